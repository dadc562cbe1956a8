// Every guarded statement of the storage modules, held against the table
// of run status moves: each registered statement runs on an interaction
// standing in every status, and what SQLite's own trigger saw it write is
// compared with the table's rows for its move, both ways. The sources of
// the storage modules are read as the compiler reads their string
// literals, and SQLite's authorizer tells which statements write or guard
// a run status, so that no such statement escapes the registry.
#include "app_server/storage/sqlite/runs/run_moves.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "testing/sql_rows.h"

namespace run_moves_test {

namespace sqlite_store = vostrek::app_server::storage::sqlite;
using vostrek::app_server::product::parse_run_status;
using vostrek::app_server::product::quarantine_prefix;
using vostrek::app_server::product::run_status_text;
using vostrek::app_server::product::run_statuses;
using vostrek::app_server::product::RunStatus;
using vostrek::app_server::storage::sqlite::run_move_allowed;
using vostrek::app_server::storage::sqlite::run_move_name;
using vostrek::app_server::storage::sqlite::run_moves;
using vostrek::app_server::storage::sqlite::RunMove;

using Value = std::variant<std::nullptr_t, std::int64_t, std::string>;
using Bindings = std::vector<Value>;
using Move = std::pair<RunStatus, RunStatus>;

// The rows a case made for the statement under test.
struct Subject {
  // Both ids stay 0 in an empty subject, which serves where only the number of runs is wanted.
  std::int64_t thread = 0;
  std::int64_t interaction = 0;
};

// Names the integer alternative of Value, so that a plain literal such as the flag in `id(0)` is
// bound as a 64-bit integer.
Value id(std::int64_t value) { return Value(value); }

std::string move_text(RunMove move, Move made) {
  return std::string(run_move_name(move)) + ": " + std::string(run_status_text(made.first)) + " -> " +
         std::string(run_status_text(made.second));
}

// ---- The sources, read as the compiler reads their string literals.

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Tells whether a quote or an `R` continues a name or number. `joined_literals` asks it of the
// character before: in `1'000` the quote follows a digit and opens no character literal.
bool identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Every run of adjacent string literals of a C++ source, joined and with
// its escapes decoded.
std::vector<std::string> joined_literals(std::string_view source) {
  std::vector<std::string> out;
  // Holds the literal being put together and is empty between literals. Adjacent pieces go into
  // the same string, so `"UPDATE " "interactions"` comes out as one text, which SQLite needs to
  // read a statement that the source splits over many lines. An empty literal still counts,
  // because the optional tells whether one is open, not the length of the text.
  std::optional<std::string> joined;
  std::size_t at = 0;
  // Moves `at` over what may stand between two adjacent literals: white space, line continuations
  // and both kinds of comment. A line comment leaves `at` on its newline, which the next turn
  // skips as white space.
  const auto skip_gap = [&] {
    while (at < source.size()) {
      if (source[at] == ' ' || source[at] == '\t' || source[at] == '\n' || source[at] == '\r') {
        ++at;
      } else if (source.substr(at, 2) == "\\\n") {
        at += 2;
      } else if (source.substr(at, 2) == "//") {
        at = source.find('\n', at);
        if (at == std::string_view::npos) at = source.size();
      } else if (source.substr(at, 2) == "/*") {
        at = source.find("*/", at);
        at = at == std::string_view::npos ? source.size() : at + 2;
      } else {
        return;
      }
    }
  };
  while (at < source.size()) {
    const char c = source[at];
    // An `R` that ends a longer name does not open a raw literal, hence the look at the character
    // before it.
    const bool raw = c == 'R' && source.substr(at, 2) == "R\"" && (at == 0 || !identifier_char(source[at - 1]));
    if (raw) {
      const auto open = source.find('(', at + 2);
      // The closing mark repeats the delimiter: for `R"sql(` it is `)sql"`. Quotes and backslashes
      // before that mark are plain text, and nothing in it is decoded.
      const std::string close = ")" + std::string(source.substr(at + 2, open - at - 2)) + "\"";
      const auto end = source.find(close, open);
      if (!joined) joined.emplace();
      *joined += source.substr(open + 1, end - open - 1);
      at = end + close.size();
      skip_gap();
      // The joined text is complete only when no further literal, ordinary or raw, follows the
      // gap; otherwise it stays open for the next turn of the loop.
      if (at >= source.size() || (source[at] != '"' && source.substr(at, 2) != "R\"")) {
        out.push_back(std::move(*joined));
        joined.reset();
      }
    } else if (c == '"') {
      if (!joined) joined.emplace();
      for (++at; at < source.size() && source[at] != '"'; ++at) {
        if (source[at] != '\\') {
          joined->push_back(source[at]);
          continue;
        }
        const char escaped = source[++at];
        // Only the escapes for newline and tab are translated; another escaped character stands
        // for itself, which covers the quote and the backslash. Stepping over it here keeps an
        // escaped quote from ending the literal.
        joined->push_back(escaped == 'n' ? '\n' : escaped == 't' ? '\t' : escaped);
      }
      ++at;
      skip_gap();
      if (at >= source.size() || (source[at] != '"' && source.substr(at, 2) != "R\"")) {
        out.push_back(std::move(*joined));
        joined.reset();
      }
    } else if (c == '\'' && (at == 0 || !identifier_char(source[at - 1]))) {
      // A character literal; after a digit it is a digit separator.
      for (++at; at < source.size() && source[at] != '\''; ++at) {
        // Skips the escaped character, so that an escaped single quote does not end the literal.
        // Character literals are passed over at all because one holding a double quote would
        // otherwise open a string.
        if (source[at] == '\\') ++at;
      }
      ++at;
    } else if (source.substr(at, 2) == "//" || source.substr(at, 2) == "/*") {
      // Comments outside literals are skipped whole, so that quotes and apostrophes in their text
      // are not taken for literals.
      skip_gap();
    } else {
      ++at;
    }
  }
  return out;
}

// The files of the storage modules, and whether each is a migration.
std::vector<std::pair<std::filesystem::path, bool>> storage_sources() {
  const std::filesystem::path root = std::filesystem::path(VOSTREK_APP_SERVER_SOURCE_DIR) / "storage";
  std::vector<std::pair<std::filesystem::path, bool>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const auto extension = entry.path().extension();
    if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
    // A migration is told by the name of the folder directly around the file, so a file deeper
    // below `migrations` would not count as one.
    const bool migration = entry.path().parent_path().filename() == "migrations";
    files.emplace_back(entry.path(), migration);
  }
  // Directory iteration has no fixed order; sorting makes failures appear in the same order on
  // every run.
  std::sort(files.begin(), files.end());
  return files;
}

// Changes ASCII letters only and keeps the length, so an offset found in the lowered text is valid
// in the original. `compared_statuses` depends on that.
std::string lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The quoted texts that `sql` compares `completion_status` with: after
// "=", "!=", "<>" or "IN (" / "NOT IN (".
std::vector<std::string> compared_statuses(std::string_view sql) {
  std::vector<std::string> out;
  // The search runs on the lowered copy, but the statuses are cut from `sql` itself, so one
  // written in the wrong case is passed on as written and not hidden.
  const std::string lower = lowered(sql);
  constexpr std::string_view column = "completion_status";
  for (auto found = lower.find(column); found != std::string::npos; found = lower.find(column, found + 1)) {
    std::size_t at = found + column.size();
    const auto spaces = [&] {
      while (at < lower.size() && (lower[at] == ' ' || lower[at] == '\n' || lower[at] == '\t')) ++at;
    };
    const auto quoted = [&] {
      const auto end = lower.find('\'', at + 1);
      out.emplace_back(sql.substr(at + 1, end - at - 1));
      at = end + 1;
    };
    spaces();
    const std::string_view rest = std::string_view(lower).substr(at);
    if (rest.starts_with("=") || rest.starts_with("!=") || rest.starts_with("<>")) {
      // Steps over the operator: two characters for `==`, `!=` and `<>`, one for `=`. What follows
      // counts only if it is a quoted text; a comparison with a parameter adds nothing.
      at += rest.starts_with("=") ? (rest.starts_with("==") ? 2 : 1) : 2;
      spaces();
      if (at < lower.size() && lower[at] == '\'') quoted();
    } else if (rest.starts_with("in") || rest.starts_with("not in")) {
      // For `completion_status IN ('paused','failed')` the step is 2, then comes the bracket, and
      // the loop below takes `paused` and, after the comma, `failed`. It ends at the first item
      // that is not quoted or where no comma follows.
      at += rest.starts_with("in") ? 2 : 6;
      spaces();
      if (at >= lower.size() || lower[at] != '(') continue;
      ++at;
      while (true) {
        spaces();
        if (at >= lower.size() || lower[at] != '\'') break;
        quoted();
        spaces();
        if (at >= lower.size() || lower[at] != ',') break;
        ++at;
      }
    }
  }
  return out;
}

// What SQLite's authorizer reports of a statement's own work (not of the
// triggers it fires).
struct StatementReach {
  // True while each statement of the text has compiled. When it is false, the other flags cover
  // only the part read before the error.
  bool prepared = false;
  bool updates_interactions = false;
  bool writes_status = false;
  bool reads_status = false;
};

// Authorizer callback, called by SQLite while it compiles a statement. For reads and updates
// `first` is the table and `second` the column, and `trigger` names the trigger or view the access
// comes from, which is why a set one is passed over. It answers SQLITE_OK in every branch, so it
// watches and denies nothing.
int record_reach(void* context, int action, const char* first, const char* second, const char*, const char* trigger) {
  auto& reach = *static_cast<StatementReach*>(context);
  if (trigger != nullptr || first == nullptr) return SQLITE_OK;
  const bool interactions = std::string_view(first) == "interactions";
  const bool status = second != nullptr && std::string_view(second) == "completion_status";
  if (action == SQLITE_UPDATE && interactions) {
    reach.updates_interactions = true;
    // An update is reported column by column, so a flag once set must survive the later calls for
    // other columns.
    reach.writes_status = reach.writes_status || status;
  }
  if (action == SQLITE_READ && interactions && status) reach.reads_status = true;
  return SQLITE_OK;
}

// Every statement of `sql`, a script of several included.
StatementReach reach_of(sqlite3* database, std::string_view sql) {
  StatementReach reach;
  // The callback keeps a pointer to the local `reach`, so it has to be taken off again before the
  // function returns. The statements are compiled but not stepped, so the database does not
  // change.
  sqlite3_set_authorizer(database, record_reach, &reach);
  reach.prepared = true;
  const char* next = sql.data();
  const char* const end = sql.data() + sql.size();
  while (reach.prepared && next < end) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    // SQLite compiles one statement at a time and sets `tail` behind it, where the next turn
    // begins. Finalizing a null statement, as after an error or for trailing blanks, does nothing.
    reach.prepared = sqlite3_prepare_v2(database, next, static_cast<int>(end - next), &statement, &tail) == SQLITE_OK;
    sqlite3_finalize(statement);
    if (tail == nullptr || tail == next) break;
    next = tail;
  }
  sqlite3_set_authorizer(database, nullptr, nullptr);
  return reach;
}

// ---- The fixture: a migrated product file, and a trigger of the test's
// own that records every update of an interaction as SQLite applies it.

class RunMovesTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // The trigger is a temporary one on this connection and not part of the file. An UPDATE fires it
  // for each row it touches, also when the status stays the same, so a move such as paused to
  // paused is seen, while a row the guards exclude leaves no trace.
  void SetUp() override {
    ProductRowsTest::SetUp();
    if (HasFatalFailure()) return;
    exec(
        "CREATE TEMP TABLE seen_moves(seq INTEGER PRIMARY KEY,id INTEGER NOT NULL,old TEXT,new TEXT);"
        "CREATE TEMP TRIGGER seen_move BEFORE UPDATE ON interactions BEGIN "
        "INSERT INTO seen_moves(id,old,new) VALUES (OLD.id,OLD.completion_status,NEW.completion_status); END;");
  }
  void TearDown() override {
    // The connection may be missing if the base's SetUp failed. The trigger goes before the table
    // it writes to, and both before the base's TearDown.
    if (connection) exec("DROP TRIGGER temp.seen_move; DROP TABLE temp.seen_moves");
    ProductRowsTest::TearDown();
  }

  // `rows` is called afresh for each probe, and `runs` gets the subject it made. The number of
  // runs must not depend on the subject, because the test first counts them with an empty one.
  struct Case {
    RunMove move;
    // Rows that meet the statement's other guards, the subject standing in
    // the given status.
    std::function<Subject(std::string_view status)> rows;
    // The parameters of each run, in the statement's order.
    std::function<std::vector<Bindings>(const Subject&)> runs;
  };

  // The move one run of `sql` made of the subject, as the statement wrote
  // it: the first update SQLite applied to the subject's row, before any
  // trigger of the schema reacted to it.
  std::optional<Move> probe(const Case& c, std::string_view sql, RunStatus status, std::size_t run_index) {
    // Everything a probe does, making the rows and running the statement, happens inside this
    // savepoint, so each status and run starts from the same stored rows.
    exec("SAVEPOINT probe");
    std::optional<Move> made;
    {
      const Subject subject = c.rows(run_status_text(status));
      const std::vector<Bindings> runs = c.runs(subject);
      // Making the rows may itself have updated interactions; only what the statement does from
      // here on counts.
      exec("DELETE FROM temp.seen_moves");
      auto statement = connection->prepare(sql);
      EXPECT_TRUE(statement) << statement.error().text();
      if (statement && run_index < runs.size()) {
        const Bindings& run = runs[run_index];
        // The number of bindings is held against the statement's parameters, so a parameter added
        // to the SQL fails here instead of passing unnoticed as NULL.
        EXPECT_EQ(statement->parameter_count(), static_cast<int>(run.size())) << run_move_name(c.move);
        for (std::size_t i = 0; i < run.size(); ++i) {
          // The visit picks the `bind` overload that fits the stored alternative; SQLite counts
          // parameters from 1, hence `i + 1`.
          auto bound =
              std::visit([&](const auto& value) { return statement->bind(static_cast<int>(i + 1), value); }, run[i]);
          EXPECT_TRUE(bound) << bound.error().text();
        }
        auto changed = statement->execute();
        // A status that the guards refuse must show as an update of no rows, not as an SQL error.
        EXPECT_TRUE(changed) << move_text(c.move, {status, status}) << ": " << changed.error().text();
      }
      auto seen = vostrek::testing::rows(
          *connection, "SELECT old||'|'||new FROM temp.seen_moves WHERE id=" + std::to_string(subject.interaction) +
                           " ORDER BY seq LIMIT 1");
      // No row means that the guards let nothing through from this status, and the result stays
      // empty.
      if (!seen.empty()) {
        const auto bar = seen[0].find('|');
        const auto from = parse_run_status(std::string_view(seen[0]).substr(0, bar));
        const auto to = parse_run_status(std::string_view(seen[0]).substr(bar + 1));
        EXPECT_TRUE(from && to) << run_move_name(c.move) << " wrote " << seen[0];
        if (from && to) made = Move{*from, *to};
      }
    }
    // Rolling back to a savepoint leaves it open, so it has to be released as well.
    exec("ROLLBACK TO probe; RELEASE probe");
    return made;
  }

  std::int64_t input_attempt(const Subject& subject) {
    exec(
        "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
        "semantic_digest,state,created_at) VALUES (" +
        std::to_string(subject.interaction) + "," + std::to_string(subject.thread) +
        ",1,'sha256:authority','sha256:semantic','reserved','1000')");
    return subject.interaction;
  }

  // The subject as the result of an invocation of action 9 on a message
  // bound to node 7000; `invocation` gives the invocation's
  // graph_lease_required, authoritative, agent_invoked and invocation_key.
  Subject invoked(std::string_view status, std::string_view invocation, std::string_view columns = "",
                  std::string_view values = "", std::string_view source_status = "accepted") {
    // The source takes sequence 1 and the subject 2 in a new thread. The values in `invocation`
    // are pasted in as SQL: `1,1,1,'legacy'` makes the subject an agent's child, `1,1,0,'legacy'`
    // does not.
    const auto t = thread();
    const auto source = interaction(t, 1, source_status, "graph_node_id", "7000");
    const Subject subject{t, interaction(t, 2, status, columns, values)};
    exec(
        "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
        "graph_lease_required,authoritative,agent_invoked,invocation_key) VALUES (" +
        std::to_string(source) + ",9," + std::to_string(subject.interaction) + ",'1000'," + std::string(invocation) +
        ")");
    return subject;
  }

  // The setup of an entry is shared by all registered statements of its move. Entries capture the
  // fixture, so they must not outlive it, and no row is written until a probe calls `rows`.
  std::vector<Case> cases() {
    using enum RunMove;
    const auto plain = [this](std::string_view status) {
      const auto t = thread();
      return Subject{t, interaction(t, 1, status)};
    };
    // The two texts are captured as views, so callers have to pass text that lives as long as the
    // case, as string literals do.
    const auto with = [this](std::string_view columns, std::string_view values) {
      return [this, columns, values](std::string_view status) {
        const auto t = thread();
        return Subject{t, interaction(t, 1, status, columns, values)};
      };
    };
    // Rows made by `given`, then `sql` with "{id}" and "{thread}" filled.
    const auto with_row = [this](auto given, std::string sql) {
      return [this, given, sql](std::string_view status) {
        const Subject subject = given(status);
        std::string filled = sql;
        for (const auto& [mark, value] : {std::pair<std::string_view, std::int64_t>{"{id}", subject.interaction},
                                          std::pair<std::string_view, std::int64_t>{"{thread}", subject.thread}}) {
          // The search goes on from the place just filled. The number put there holds no mark, so
          // each mark is replaced once and the loop ends.
          for (auto at = filled.find(mark); at != std::string::npos; at = filled.find(mark, at)) {
            filled.replace(at, mark.size(), std::to_string(value));
          }
        }
        exec(filled);
        return subject;
      };
    };
    const auto stop_requested = with_row(plain, "INSERT INTO interaction_stop_requests(interaction_id) VALUES ({id})");
    const auto only_id = [](const Subject& s) { return std::vector<Bindings>{{id(s.interaction)}}; };
    const auto id_and_harness = [](const Subject& s) {
      return std::vector<Bindings>{{id(s.interaction), "codex-basic"}};
    };
    // Bindings follow the numbering of each statement, so the subject's id stands first in some
    // and last in others. Where a setup stores a value that is bound again, such as 7001 or
    // 'codex-basic', the two have to be changed together.
    return {
        {claim_interaction_preparing, plain, only_id},
        {claim_interaction_retry, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{"retried", nullptr, nullptr, nullptr, "codex-basic", "retry-identity",
                                         "sha256:retry", id(s.interaction)}};
         }},
        {bind_prepared_interaction, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{
               {id(7001), "codex-basic", "sha256:harness", "sha256:execution", "{}", id(s.interaction)}};
         }},
        {fail_interaction_completion, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{"codex-basic", "It failed.", id(s.interaction)}};
         }},
        {fail_interrupted_submitted_input,
         [this, plain](std::string_view status) {
           const Subject subject = plain(status);
           input_attempt(subject);
           return subject;
         },
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "codex-basic", "Restarted."}};
         }},
        {fail_stale_returned_messages,
         [this](std::string_view status) {
           const auto t = thread();
           const Subject subject{t, interaction(t, 1, status, "harness_configuration_name", "'codex-basic'")};
           // The statement is bound to the thread, not to the subject; this later accepted message
           // is there to meet its guards.
           interaction(t, 2, "accepted");
           return subject;
         },
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.thread), "Superseded."}};
         }},
        {fail_unlaunched_recursive_child, [this](std::string_view status) { return invoked(status, "1,1,1,'legacy'"); },
         [](const Subject& s) {
           // Without and with the start-up's recovery of running children.
           return std::vector<Bindings>{{id(s.interaction), id(7001), "codex-basic", "Refused.", id(0)},
                                        {id(s.interaction), id(7001), "codex-basic", "Refused.", id(1)}};
         }},
        {interrupt_unidentified_message, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Restarted."}};
         }},
        {interrupt_identified_interaction, with("input_identity,input_digest", "'identity','sha256:digest'"),
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Restarted."}};
         }},
        {recover_interaction_accepted,
         with("graph_node_id,harness_configuration_name,harness_configuration_digest,effective_execution_digest,"
              "effective_permission_receipt_json,completion_error",
              "7001,'codex-basic','sha256:harness','sha256:execution','{}',"
              "'Canonical reconciliation pending: the graph did not answer.'"),
         [](const Subject& s) {
           return std::vector<Bindings>{{"{}", id(s.interaction), std::string(quarantine_prefix)}};
         }},
        {publish_personal_presentation_version, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(7001), "sha256:profile", "{}", id(s.interaction)}};
         }},
        {restart_failed_invocation_result, plain, only_id},
        {retire_harness_configuration,
         with("harness_configuration_name,graph_node_id,input_identity,input_digest",
              "'retired-harness',7001,'identity','sha256:digest'"),
         [](const Subject&) {
           // No id is bound. The first value repeats the configuration name that the setup stored,
           // and the two have to stay equal.
           return std::vector<Bindings>{{"retired-harness", "codex-basic"}};
         }},
        {queue_for_capacity, plain, only_id},
        {claim_capacity_run, with_row(plain, "INSERT INTO run_capacity_waits(interaction_id) VALUES ({id})"), only_id},
        {pause_queued_runs, plain, [](const Subject&) { return std::vector<Bindings>{{"Restarted."}}; }},
        {claim_interaction_running,
         with("graph_node_id,harness_configuration_name,harness_configuration_digest,effective_execution_digest,"
              "effective_permission_receipt_json",
              "7001,'codex-basic','sha256:harness','sha256:execution','{}'"),
         id_and_harness},
        // Both of its statements: an invocation's result, and an identified
        // message.
        {preserve_failed_activation,
         [this](std::string_view status) {
           // One setup serves both statements: the invocation row for the one, the identity and
           // digest for the other.
           return invoked(status, "1,1,0,'legacy'", "input_identity,input_digest", "'identity','sha256:digest'");
         },
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Activation failed."}};
         }},
        {rebind_message_receipts, with("graph_node_id", "7001"),
         [](const Subject& s) {
           return std::vector<Bindings>{
               {id(s.interaction), id(7001), "codex-basic", "sha256:harness", "sha256:execution", "{}"}};
         }},
        {finish_interaction_stopped, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Stopped."}};
         }},
        {stop_unstarted_run, stop_requested,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Stopped before it started."}};
         }},
        {accept_interaction_completion,
         with("graph_node_id,harness_configuration_name,harness_configuration_digest,effective_execution_digest,"
              "effective_permission_receipt_json",
              "7001,'codex-basic','sha256:harness','sha256:execution','{}'"),
         [](const Subject& s) {
           return std::vector<Bindings>{
               {id(s.interaction), "{}", id(7001), "codex-basic", "sha256:harness", "sha256:execution", "{}"}};
         }},
        {return_pre_execution_failure_to_unsent, plain, id_and_harness},
        {fail_pre_execution_model_failure, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "codex-basic", "Unavailable."}};
         }},
        {return_interaction_to_unsent, plain, id_and_harness},
        {return_model_failure_to_unsent, plain, id_and_harness},
        {fail_interaction_completion_with_attempt, plain,
         [](const Subject& s) {
           // Storing a node, and keeping the bound one.
           return std::vector<Bindings>{{id(s.interaction), id(7001), "codex-basic", "Failed.", id(0)},
                                        {id(s.interaction), nullptr, "codex-basic", "Failed.", id(1)}};
         }},
        {accept_interaction_completion_with_attempt, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{
               {id(s.interaction), id(7001), "codex-basic", "sha256:harness", "sha256:execution", "{}", "{}"}};
         }},
        {wait_for_approval, plain, only_id},
        // Its three statements: a child with nothing left open, a decision
        // with nothing left open, and a stop requested meanwhile.
        {resume_after_approval, stop_requested, only_id},
        {stop_on_cancelled_approval, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Approval request was cancelled."}};
         }},
        {fail_on_ended_approval, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Approval request expired at the provider."}};
         }},
        // Without and with the restart's recovery of a leased invocation's
        // result.
        {abort_pending_approvals, [this](std::string_view status) { return invoked(status, "1,1,0,'legacy'"); },
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Aborted.", id(0)}, {id(s.interaction), "Aborted.", id(1)}};
         }},
        {accept_recursive_child,
         with("graph_node_id,harness_configuration_name,harness_configuration_digest,effective_execution_digest,"
              "effective_permission_receipt_json",
              "7001,'codex-basic','sha256:harness','sha256:execution','{}'"),
         [](const Subject& s) {
           return std::vector<Bindings>{
               {"{}", id(s.interaction), id(7001), "codex-basic", "sha256:harness", "sha256:execution", "{}"}};
         }},
        {fail_recursive_child, with("graph_node_id", "7001"),
         [](const Subject& s) {
           return std::vector<Bindings>{{"codex-basic", "completion_failed", id(s.interaction), id(7001)}};
         }},
        {resume_unanswerable_child,
         [this](std::string_view status) { return invoked(status, "1,1,1,'legacy'", "", "", "running"); }, only_id},
        {queue_for_node,
         with_row(plain, "INSERT INTO node_runs(result_interaction_id,thread_id,node_id) VALUES ({id},{thread},7000)"),
         only_id},
        {claim_node_run, plain, only_id},
        // An untouched user reservation with its receipt.
        {reject_user_invocation_preparation,
         with_row([this](std::string_view status) { return invoked(status, "1,1,0,'k'"); },
                  "INSERT INTO invocation_input_submission_receipts(result_interaction_id,input_draft_revision,"
                  "attachments_json) VALUES ({id},NULL,'[]')"),
         [](const Subject& s) {
           return std::vector<Bindings>{{"runtime request failed with HTTP 409: {}", id(s.interaction)}};
         }},
        {accept_child_on_restart, with("graph_node_id", "7001"),
         [](const Subject& s) {
           return std::vector<Bindings>{{"{\"nodeId\":7001}", id(s.interaction), id(7001)}};
         }},
        {fail_child_on_restart, with("graph_node_id", "7001"),
         [](const Subject& s) {
           return std::vector<Bindings>{{"application_restart", id(s.interaction), id(7001)}};
         }},
        {claim_restart_run, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), id(s.thread)}};
         }},
        {restore_restart_run, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Resume starts it.", id(0)},
                                        {id(s.interaction), "Resume runs it again.", id(1)}};
         }},
        {discard_restart_run, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Discarded after Vostrek restarted."}};
         }},
        {discard_prepared_restart_run, plain, only_id},
        {mark_restart_discarded, with("completion_error", "'Stopped. Send a follow-up to continue.'"),
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Discarded after Vostrek restarted."}};
         }},
        {stop_queued_for_settlement, with("graph_node_id", "7001"), only_id},
        {stop_queued_before_start, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Stopped before it started."}};
         }},
        {finalize_quarantined_submitted_input_failure,
         [this, with](std::string_view status) {
           const Subject subject =
               with("completion_error", "'Canonical reconciliation pending: the graph did not answer.'")(status);
           input_attempt(subject);
           return subject;
         },
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Restored.", std::string(quarantine_prefix)}};
         }},
        {mark_legacy_invocation_unresolved,
         [this](std::string_view status) {
           return invoked(status, "0,1,0,'legacy'", "completion_error",
                          "'Canonical reconciliation pending: the graph did not answer.'");
         },
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Legacy.", std::string(quarantine_prefix)}};
         }},
        // The invocation decides the status: the n-th run meets the n-th
        // kind (unprepared keyed, agent's child, other leased, unleased).
        {recover_interrupted_action_invocations,
         [this, kind = std::make_shared<int>(0)](std::string_view status) {
           // The counter is shared, so copies of the case go on counting together. A probe calls
           // `rows` once, and the test's innermost loop goes over the four runs, so run 0 meets
           // kind 0 and run 3 kind 3; for the second status the counter is at 4, and 4 % 4 is 0
           // again. Another number of runs, or an extra call of `rows`, would shift the pairing.
           const auto t = thread();
           const auto source = interaction(t, 1, "accepted", "graph_node_id", "7000");
           const Subject subject{t, interaction(t, 2, status)};
           // Each text gives the prepared node, lease, agent flag and key, in that order, which is
           // not the order `invoked` uses.
           static constexpr std::string_view kinds[] = {"NULL,1,0,'k'", "7001,1,1,'k'", "7001,1,0,'k'", "7001,0,0,'k'"};
           exec(
               "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at,"
               "prepared_graph_node_id,graph_lease_required,agent_invoked,invocation_key,authoritative) VALUES (" +
               std::to_string(source) + ",9," + std::to_string(subject.interaction) + ",'1000'," +
               std::string(kinds[(*kind)++ % 4]) + ",1)");
           return subject;
         },
         [](const Subject&) {
           const Bindings texts{"Invoke again.", "Resume.", "Delegated.", "Legacy."};
           // The bindings are the same four times; the runs repeat only to give each kind its
           // turn.
           return std::vector<Bindings>{texts, texts, texts, texts};
         }},
        {recover_interrupted_interactions, plain, [](const Subject&) { return std::vector<Bindings>{{"Resume."}}; }},
        {fail_interrupted_interactions, plain,
         [](const Subject&) {
           return std::vector<Bindings>{{"Follow up.", id(0)}, {"Follow up.", id(1)}};
         }},
        {quarantine_interrupted_submitted_input,
         [this, plain](std::string_view status) {
           const Subject subject = plain(status);
           input_attempt(subject);
           return subject;
         },
         [](const Subject& s) {
           return std::vector<Bindings>{
               {id(s.interaction), "codex-basic", "Canonical reconciliation pending: the graph did not answer."}};
         }},
        {finish_restart_stopped, plain,
         [](const Subject& s) {
           return std::vector<Bindings>{{id(s.interaction), "Stopped."}};
         }},
    };
  }
};

// Fixes some moves by hand, allowed and refused, so that a table that allows too much fails here
// even when a statement agrees with it.
TEST(RunMoveTableTest, TheTableAllowsOnlyItsRows) {
  struct Case {
    RunMove move;
    RunStatus from;
    RunStatus to;
    bool allowed;
  };
  // Retiring a configuration keeps a paused run paused but sends a running one to submitted. The
  // target depends on the starting status, and as a rule holds a single target, one move can need
  // several rules.
  const Case cases[] = {
      {RunMove::claim_interaction_preparing, RunStatus::not_started, RunStatus::submitted, true},
      {RunMove::claim_interaction_preparing, RunStatus::failed, RunStatus::submitted, false},
      {RunMove::claim_interaction_preparing, RunStatus::not_started, RunStatus::running, false},
      {RunMove::recover_interaction_accepted, RunStatus::failed, RunStatus::accepted, true},
      {RunMove::recover_interaction_accepted, RunStatus::stopped, RunStatus::accepted, false},
      {RunMove::retire_harness_configuration, RunStatus::paused, RunStatus::paused, true},
      {RunMove::retire_harness_configuration, RunStatus::paused, RunStatus::submitted, false},
      {RunMove::retire_harness_configuration, RunStatus::running, RunStatus::submitted, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_move_allowed(c.move, c.from, c.to), c.allowed)
        << run_move_name(c.move) << " " << run_status_text(c.from) << " -> " << run_status_text(c.to);
  }
  for (const auto& rule : run_moves()) {
    EXPECT_FALSE(rule.from.empty()) << run_move_name(rule.move);
    EXPECT_FALSE(run_move_name(rule.move).empty()) << static_cast<int>(rule.move);
  }
}

TEST_F(RunMovesTest, EveryRegisteredStatementMakesExactlyTheMovesOfItsRowsInTheTable) {
  const auto statements = sqlite_store::run_move_statements();
  const auto all_cases = cases();
  // Without this loop a statement whose move has no case would be passed over in silence, since
  // the main loop starts from the cases.
  for (const auto& statement : statements) {
    const bool has_case =
        std::any_of(all_cases.begin(), all_cases.end(), [&](const Case& c) { return c.move == statement.move; });
    EXPECT_TRUE(has_case) << "no case for " << run_move_name(statement.move) << ":\n" << statement.sql;
  }
  for (const Case& c : all_cases) {
    const Subject none{};
    // `runs` only builds values, so calling it with an empty subject to count them touches no
    // database row.
    const auto run_count = c.runs(none).size();
    std::size_t found = 0;
    for (const auto& statement : statements) {
      if (statement.move != c.move) continue;
      ++found;
      // Collected per statement, over all statuses and runs. If a move has several statements,
      // each of them must therefore make all the moves the table lists for it.
      std::set<Move> made;
      for (const RunStatus status : run_statuses) {
        for (std::size_t run = 0; run < run_count; ++run) {
          if (auto moved = probe(c, statement.sql, status, run)) {
            // The recorded old status must be the one asked for, which shows that the setup left
            // the subject standing there.
            EXPECT_EQ(moved->first, status) << run_move_name(c.move);
            made.insert(*moved);
          }
        }
      }
      for (const Move& move : made) {
        EXPECT_TRUE(run_move_allowed(c.move, move.first, move.second))
            << "the statement makes a move the table does not allow: " << move_text(c.move, move) << "\n"
            << statement.sql;
      }
      // The other way round: each starting status of each rule for this move must have been seen.
      // Rows that miss one of the statement's guards also end in a failure here, so the cause may
      // lie in the case and not in the statement.
      for (const auto& rule : run_moves()) {
        if (rule.move != c.move) continue;
        for (const RunStatus from : run_statuses) {
          if (!rule.from.contains(from)) continue;
          EXPECT_TRUE(made.contains(Move{from, rule.to}))
              << "the table allows a move the statement never made: " << move_text(c.move, {from, rule.to}) << "\n"
              << statement.sql;
        }
      }
    }
    EXPECT_GT(found, 0U) << "no registered statement makes " << run_move_name(c.move);
  }
}

TEST_F(RunMovesTest, EveryStatementOfTheStorageModulesThatWritesOrGuardsARunStatusIsRegistered) {
  std::set<std::string, std::less<>> registered;
  for (const auto& statement : sqlite_store::run_move_statements()) registered.emplace(statement.sql);

  std::size_t guarded = 0;
  for (const auto& [path, migration] : storage_sources()) {
    if (migration) continue;
    for (const std::string& literal : joined_literals(file_text(path))) {
      const std::string lower = lowered(literal);
      // A cheap filter before SQLite is asked. It also lets through texts that merely contain the
      // word, such as a column named `updated_at`; the authorizer sorts those out.
      if (lower.find("update") == std::string::npos) continue;
      const StatementReach reach = reach_of(connection->handle(), literal);
      if (!reach.prepared) {
        // Messages and fragments do not compile and are ignored, unless they contain `update
        // interactions`: such an update must be written as one whole literal, because one
        // assembled at run time could not be checked here.
        EXPECT_EQ(lower.find("update interactions"), std::string::npos)
            << path.filename() << ": a statement that SQLite cannot read whole:\n"
            << literal;
        continue;
      }
      // Kept are statements that set the status, and those that update other columns of an
      // interaction but read the status, since such a read can be a guard.
      if (!reach.writes_status && !(reach.updates_interactions && reach.reads_status)) continue;
      ++guarded;
      // The literal must equal the registered text to the character, so a change in white space
      // alone is a mismatch.
      EXPECT_TRUE(registered.contains(literal))
          << path.filename() << ": a run status write without its move (register it in run_moves.h):\n"
          << literal;
    }
  }
  // Looks for the opposite gap: a registered text found in no source leaves the count short.
  // `guarded` counts each occurrence, so SQL written out in two places would make it too high.
  EXPECT_EQ(guarded, registered.size());
}

// Migrations are read here too. A misspelt status in a comparison raises no SQL error, it just
// matches no row, so it has to be caught in the text.
TEST_F(RunMovesTest, EveryStatusTheStoredSqlComparesWithIsARunStatus) {
  std::size_t compared = 0;
  for (const auto& [path, migration] : storage_sources()) {
    for (const std::string& literal : joined_literals(file_text(path))) {
      for (const std::string& status : compared_statuses(literal)) {
        ++compared;
        EXPECT_TRUE(parse_run_status(status)) << path.filename() << ": '" << status << "' is no run status";
      }
    }
  }
  // Keeps the test from passing because the scan found nothing, through a wrong path or a change
  // in how literals are read.
  EXPECT_GT(compared, 50U);
}

// The table takes a text that is no run status, as the setup shows, so the check lies in the
// reading: a known status is read into the enum, and an unknown one becomes an error that names
// it.
TEST_F(RunMovesTest, AnInteractionStoredWithAnUnknownStatusIsRefusedWhenRead) {
  const auto t = thread();
  const auto known = interaction(t, 1, "paused");
  const auto unknown = interaction(t, 2, "quarantined");
  auto paused = connection->query("SELECT completion_status FROM interactions WHERE id=?1", known);
  ASSERT_TRUE(paused);
  auto row = paused->step();
  ASSERT_TRUE(row && *row);
  // Starts at another status than the stored one, so the comparison below proves that the read
  // wrote it.
  RunStatus status = RunStatus::not_started;
  std::optional<vostrek::app_server::storage::StorageError> error;
  EXPECT_TRUE(sqlite_store::read_column(**row, "completion_status", status, error));
  EXPECT_EQ(status, RunStatus::paused);

  boost::asio::io_context io;
  // The coroutine runs only inside `io.run()`, so that must come before `done.get()`, which would
  // otherwise wait for a result that nothing produces.
  auto done = boost::asio::co_spawn(io, store->get_interaction(vostrek::app_server::product::InteractionId{unknown}),
                                    boost::asio::use_future);
  io.run();
  auto read = done.get();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(),
            "stored product JSON is invalid: stored interaction completion status is invalid: quarantined");
  exec("UPDATE interactions SET completion_status='not_started' WHERE id=" + std::to_string(unknown));
}

}  // namespace run_moves_test
