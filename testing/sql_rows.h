#pragma once
// Query results as plain text, so a test can compare whole tables at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::testing {

// One cell as text: NULL, the integer, the text, the real, or <blob>.
inline std::string cell(const sqlite::Row& row, int index) {
  if (row.is_null(index)) return "NULL";
  if (auto value = row.get<std::int64_t>(index)) return std::to_string(*value);
  if (auto value = row.get<std::string>(index)) return *value;
  if (auto value = row.get<double>(index)) return fmt::format("{}", *value);
  return "<blob>";
}

// Every row of `sql`, its cells joined by '|'.
inline std::vector<std::string> rows(sqlite::Session& session, std::string_view sql) {
  std::vector<std::string> out;
  auto statement = session.prepare(sql);
  EXPECT_TRUE(statement) << sql << ": " << statement.error().text();
  if (!statement) return out;
  while (true) {
    auto row = statement->step();
    EXPECT_TRUE(row) << sql << ": " << row.error().text();
    if (!row || !*row) return out;
    std::string line;
    for (int i = 0; i < (*row)->column_count(); ++i) line += (i == 0 ? "" : "|") + cell(**row, i);
    out.push_back(std::move(line));
  }
}

}  // namespace vostrek::testing
