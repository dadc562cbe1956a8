/*
 * Opens the embedded database at a path and either plants a marker row or checks the one an
 * earlier run left, depending on whether the path existed beforehand. Each library call that may
 * throw goes through one wrapper, which turns the exception into a StartupError with a context.
 * Success is printed as one JSON line, and in hold mode the process then keeps the database open
 * until its input ends.
 */
#include "graph_server/startup/qualification.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <system_error>

#include <fmt/format.h>
#include <lbug.hpp>

namespace vostrek::graph_server {

namespace {

using Outcome = std::expected<void, StartupError>;

StartupError failed(std::string_view context, std::string_view cause) {
  return StartupError(std::string(cause)).context(context);
}

// The library reports most failures by throwing; nothing of that crosses
// out of this file.
template <class F>
auto guarded(std::string_view context, F&& step) -> std::expected<decltype(step()), StartupError> {
  try {
    // A query that fails without throwing comes back as an ordinary value, so callers must still
    // test isSuccess() on what they get.
    return step();
  } catch (const std::exception& error) {
    return std::unexpected(failed(context, error.what()));
  }
}

// With state "created", version 7 and clean set, the output is
// {"dodovadQualification":true,"ready":true,"shutdown":"clean","state":"created","storageVersion":7}.
// The flush matters in hold mode, where the process goes on waiting and a reader on a pipe would
// otherwise not see the line.
void write_line(std::FILE* out, std::string_view state, std::uint64_t storage_version, bool clean) {
  // Members in name order.
  const auto line = fmt::format(R"({{"dodovadQualification":true,"ready":true,{}"state":"{}","storageVersion":{}}})",
                                clean ? R"("shutdown":"clean",)" : "", state, storage_version);
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
  std::fflush(out);
}

Outcome run_query(lbug::main::Connection& connection, std::string_view context, const std::string& text) {
  auto result = guarded(context, [&] { return connection.query(text); });
  if (!result) return std::unexpected(std::move(result.error()));
  if (!(*result)->isSuccess()) return std::unexpected(failed(context, (*result)->getErrorMessage()));
  return {};
}

Outcome check_marker(lbug::main::Connection& connection) {
  constexpr std::string_view context = "read Dodovad qualification marker after reopen";
  auto result = guarded(
      context, [&] { return connection.query("MATCH (n:Qualification) WHERE n.id='lifecycle' RETURN n.value"); });
  if (!result) return std::unexpected(std::move(result.error()));
  auto& rows = **result;
  if (!rows.isSuccess()) return std::unexpected(failed(context, rows.getErrorMessage()));
  // Gives 0 for exactly one matching row, 1 for no row and 2 for a wrong value or a second row.
  // Codes keep these mismatches apart from thrown errors, which guarded() reports with the
  // context.
  auto checked = guarded(context, [&]() -> int {
    if (!rows.hasNext()) return 1;
    auto first = rows.getNext();
    const auto* value = first->getValue(0);
    // The null and type tests must come first: && stops at the first that fails, so the string is
    // read only from a non-null STRING value.
    const bool persisted = value != nullptr && !value->isNull() &&
                           value->getDataType().getLogicalTypeID() == lbug::common::LogicalTypeID::STRING &&
                           value->getValue<std::string>() == "persisted";
    if (!persisted || rows.hasNext()) return 2;
    return 0;
  });
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (*checked == 1) return std::unexpected(StartupError("Dodovad qualification marker was not persisted"));
  if (*checked == 2) return std::unexpected(StartupError("Dodovad qualification marker did not reopen exactly"));
  return {};
}

Outcome wait_for_end_of_input(int in_fd) {
  char chunk[256];
  for (;;) {
    const auto got = ::read(in_fd, chunk, sizeof chunk);
    // Input bytes are thrown away; only end of input ends the wait normally, and a read
    // interrupted by a signal is repeated.
    if (got > 0) continue;
    if (got == 0) return {};
    if (errno == EINTR) continue;
    return std::unexpected(failed("wait for qualification shutdown", std::strerror(errno)));
  }
}

}  // namespace

Outcome run_dodovad_qualification(const std::filesystem::path& database, bool hold, int in_fd, std::FILE* out) {
  // Anything the file system can report at the path (even a dangling link)
  // means an earlier run was here.
  std::error_code error;
  // Must run before the database is opened, since opening creates it at the path and a first run
  // would then look like a reopened one.
  const auto status = std::filesystem::symlink_status(database, error);
  // A failed status query also counts as "created", so such a run takes the schema-creating
  // branch.
  const bool created = error || status.type() == std::filesystem::file_type::not_found;
  const std::string_view state = created ? "created" : "reopened";

  auto db = guarded("open Dodovad qualification database",
                    [&] { return std::make_unique<lbug::main::Database>(database.string()); });
  if (!db) return std::unexpected(std::move(db.error()));
  auto connection = guarded("connect Dodovad qualification database",
                            [&] { return std::make_unique<lbug::main::Connection>(db->get()); });
  if (!connection) return std::unexpected(std::move(connection.error()));
  // The connection goes before its database on every path.
  struct Closer {
    std::unique_ptr<lbug::main::Connection>& connection;
    std::unique_ptr<lbug::main::Database>& db;
    ~Closer() {
      connection.reset();
      db.reset();
    }
  } closer{*connection, *db};

  if (created) {
    if (auto done = run_query(**connection, "create Dodovad qualification schema",
                              "CREATE NODE TABLE Qualification(id STRING, value STRING, PRIMARY KEY(id))");
        !done) {
      return done;
    }
    if (auto done = run_query(**connection, "create Dodovad qualification marker",
                              "CREATE (:Qualification {id:'lifecycle',value:'persisted'})");
        !done) {
      return done;
    }
  } else if (auto checked = check_marker(**connection); !checked) {
    return checked;
  }

  const std::uint64_t storage_version = lbug::main::Version::getStorageVersion();
  write_line(out, state, storage_version, false);
  if (!hold) return {};
  if (auto waited = wait_for_end_of_input(in_fd); !waited) return waited;
  write_line(out, state, storage_version, true);
  return {};
}

}  // namespace vostrek::graph_server
