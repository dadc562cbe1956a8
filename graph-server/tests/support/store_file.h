#pragma once
// The running server's SQLite file seen from the test: reads through a
// read-only connection, and set-up writes that stand in for routes that do
// not exist yet. Both wait for the server's own locks.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vostrek::graph_server::testing {

// Every row of `sql`, cells as text ("NULL" for null) joined by '|'.
std::vector<std::string> read_rows(const std::string& database, std::string_view sql);
// The first column of the first row as an integer; -1 without a row.
std::int64_t read_integer(const std::string& database, std::string_view sql);

// Runs statements on a read-write connection with foreign keys on.
void write_sql(const std::string& database, std::string_view sql);
// Runs one INSERT and answers the id of its row.
std::int64_t insert_row(const std::string& database, std::string_view sql);

}  // namespace vostrek::graph_server::testing
