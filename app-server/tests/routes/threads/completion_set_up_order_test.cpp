// One stored state read on several copies of it. A published import whose
// failed turns have no completion on the graph server yet; both stores
// copied whole, the two programs started over each copy and one read made.
// The completions that read sets up take the graph store's outbox
// sequences in the turns' order, alike on every copy, whichever of the
// lists that project a thread's interactions makes the read.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "conversation_export/validation/export_fixture.h"
#include "fixtures/app_server.h"
#include "fixtures/composer.h"
#include "fixtures/runtime_options.h"
#include "graph_records/graph_server_process.h"
#include "support/sqlite/connection.h"
#include "testing/sql_rows.h"
#include "testing/stand_in_server.h"
#include "testing/temp_dir.h"

namespace vostrek::app_server::testing {
namespace completion_set_up_order_test {

using nlohmann::json;
using Rows = std::vector<std::string>;

constexpr std::string_view imports_path = "/api/internal/conversation-imports";
constexpr int failed_turns = 6;
constexpr int copies = 4;

// An accepted turn, then `failed_turns` failed ones, none with a picture.
std::string export_file() {
  auto file = export_fixture::File::accepted(1);
  for (int n = 2; n <= failed_turns + 1; ++n) {
    auto failed = export_fixture::turn(n, false);
    failed["text"] = "Try again " + std::to_string(n);
    failed["completion"]["error"] = "The model stopped early.";
    file.add_turn(std::move(failed));
  }
  std::string out;
  for (const auto& line : file.lines()) out += line + "\n";
  return out;
}

Rows store_rows(const std::filesystem::path& database, std::string_view sql) {
  auto opened = sqlite::Connection::open({.path = database, .create_if_missing = false});
  EXPECT_TRUE(opened) << database << ": " << (opened ? std::string() : opened.error().text());
  if (!opened) return {};
  return vostrek::testing::rows(*opened, sql);
}

// Both stores of one app, as a folder that can be copied whole.
struct Stores {
  Stores() { std::filesystem::create_directories(dir / "graph"); }

  vostrek::testing::TempDir dir{"vostrek-stores"};
  std::filesystem::path graph_database() const { return dir / "graph" / "graph.sqlite3"; }
  std::filesystem::path data() const { return dir / "data"; }
  std::filesystem::path product_database() const { return data() / "product.sqlite3"; }

  void copy_from(const Stores& other) const {
    std::filesystem::copy(other.dir.path, dir.path,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
  }
};

// The graph server over the stores' graph store and the app server over a
// copy of their data folder, with the import allowed; end() stops both,
// the app server first, and puts the app server's data back in the stores.
class Programs {
 public:
  explicit Programs(const Stores& stores)
      : stores_(stores),
        graph_(std::in_place, stores.graph_database(), std::vector<std::string>{}),
        app_(std::in_place, arguments(), true, std::nullopt, [&stores](const AppFolder& folder) {
          if (std::filesystem::exists(stores.data())) {
            std::filesystem::copy(stores.data(), folder.data(), std::filesystem::copy_options::recursive);
          }
        }) {}

  RunningAppServer& app() { return *app_; }

  void end() {
    EXPECT_EQ(app_->end_cleanly(), "");
    std::filesystem::remove_all(stores_.data());
    std::filesystem::copy(app_->folder().data(), stores_.data(), std::filesystem::copy_options::recursive);
    app_.reset();
    graph_.reset();
  }

 private:
  std::vector<std::string> arguments() const {
    auto args = runtime_args(
        {"http://127.0.0.1:" + std::to_string(graph_->port()), "http://127.0.0.1:" + std::to_string(harness_.port())},
        catalog_.path);
    args.push_back("--allow-conversation-import");
    return args;
  }

  const Stores& stores_;
  vostrek::testing::StandInServer harness_{[](const vostrek::testing::RecordedRequest&) {
    return vostrek::testing::ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  }};
  CatalogFile catalog_{catalog_text({catalog_entry("codex-basic")})};
  std::optional<GraphServerProcess> graph_;
  std::optional<RunningAppServer> app_;
};

json answer_of(const std::optional<RawResponse>& answer, const std::string& what) {
  EXPECT_TRUE(answer) << what << " got no answer";
  if (!answer) return nullptr;
  EXPECT_EQ(answer->status, 200) << what << ": " << answer->body.substr(0, 500);
  return json::parse(answer->body, nullptr, false);
}

// The imported thread, uploaded and published through the import routes;
// its id.
std::int64_t publish_import(RunningAppServer& app) {
  const json staged = answer_of(app.request("POST", imports_path, {write_cookie}, export_file()), "the upload");
  const json identity = {{"importId", staged["importId"]}};
  const json published =
      answer_of(app.request("PUT", imports_path, {write_cookie, json_content}, identity.dump()), "the publish");
  EXPECT_EQ(published["turns"].size(), static_cast<std::size_t>(failed_turns + 1)) << published.dump();
  return published["threadId"].get<std::int64_t>();
}

TEST(CompletionSetUpOrder, EachListNumbersTheSetUpsOfOneStoredStateInTheTurnsOrderOnEveryCopy) {
  Stores source;
  std::int64_t thread = 0;
  {
    Programs programs(source);
    thread = publish_import(programs.app());
    programs.end();
  }
  ASSERT_GT(thread, 0);
  const std::string id = std::to_string(thread);
  const Rows failed =
      store_rows(source.product_database(), "SELECT graph_node_id FROM interactions WHERE thread_id=" + id +
                                                " AND completion_status='failed' ORDER BY sequence");
  ASSERT_EQ(failed.size(), static_cast<std::size_t>(failed_turns));
  std::string nodes;
  for (const auto& node : failed) nodes += (nodes.empty() ? "" : ",") + node;
  // What the read is to set up: none of the failed turns has a completion.
  ASSERT_EQ(store_rows(source.graph_database(),
                       "SELECT count(*) FROM completion_states WHERE interaction_node_id IN (" + nodes + ")"),
            Rows{"0"});
  const Rows last = store_rows(source.graph_database(), "SELECT max(sequence) FROM graph_projection_outbox");
  ASSERT_EQ(last.size(), 1U);
  const std::int64_t before = std::stoll(last.front());
  Rows expected;
  for (std::size_t k = 0; k < failed.size(); ++k) {
    expected.push_back(std::to_string(before + 1 + static_cast<std::int64_t>(k)) + "|" + failed[k] + "|initialized");
  }

  struct Read {
    const char* name;
    std::string target;
  };
  const std::vector<Read> reads = {
      {"the thread detail", "/api/threads/" + id},
      {"the interaction list", "/api/threads/" + id + "/interactions"},
      {"the application state", "/api/state?threadId=" + id},
  };
  for (const auto& read : reads) {
    for (int copy = 1; copy <= copies; ++copy) {
      SCOPED_TRACE(std::string(read.name) + ", copy " + std::to_string(copy));
      Stores copied;
      copied.copy_from(source);
      {
        Programs programs(copied);
        const json answer = answer_of(programs.app().request("GET", read.target, {read_only_cookie}), read.name);
        EXPECT_EQ(answer["interactions"].size(), static_cast<std::size_t>(failed_turns + 1));
        programs.end();
      }
      EXPECT_EQ(store_rows(copied.graph_database(),
                           "SELECT sequence,interaction_node_id,event_kind FROM graph_projection_outbox WHERE "
                           "sequence>" +
                               std::to_string(before) + " ORDER BY sequence"),
                expected);
    }
  }
}

}  // namespace completion_set_up_order_test
}  // namespace vostrek::app_server::testing
