// A control read finds the interaction's completion scope with a read: with
// the store's write lock held from outside, a read of an interaction that
// has its scope answers at once, and the first read of one without a scope
// still makes it, in a write, once the lock is let go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "fixtures/store_file.h"

namespace vostrek::graph_server {
namespace routes_interaction_reads_scope_check_test {

using namespace std::chrono_literals;

// A read that takes trusted control's writer.
std::string live_answers_of(std::int64_t interaction) {
  return fmt::format("/api/control/interactions/{}/live-answers", interaction);
}

TEST(ControlReadScope, AnInteractionWithItsScopeIsReadWhileTheWriteLockIsHeld) {
  testing::AuthoringServer at;
  ASSERT_FALSE(at.server.ready_line.empty()) << at.server.process->read_stderr_to_end(1s);
  const std::string db = at.database();
  // Created through the route: it has its scope from the start.
  const std::int64_t scoped = at.interaction(70);
  const auto before = testing::control_call(at.server, "GET", live_answers_of(scoped), "");
  ASSERT_TRUE(before && before->status == 200) << (before ? before->body : "no answer");
  // Written as an older store left it: no completion scope.
  const std::int64_t bare =
      testing::insert_row(db,
                          "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state) "
                          "VALUES (NULL,71,'user-interaction','user','older','An older message.','accepted')");
  const std::string scope_rows = fmt::format(
      "SELECT s.lifecycle,s.head_revision,r.transition,a.authority_epoch,o.event_kind FROM completion_states s "
      "JOIN current_revisions r ON r.interaction_node_id=s.interaction_node_id "
      "JOIN completion_authorities a ON a.interaction_node_id=s.interaction_node_id "
      "JOIN graph_projection_outbox o ON o.interaction_node_id=s.interaction_node_id "
      "WHERE s.interaction_node_id={}",
      bare);
  ASSERT_TRUE(testing::read_rows(db, scope_rows).empty());

  std::optional<std::future<std::optional<testing::RawResponse>>> first_bare_read;
  {
    // Every write of the server now waits for this transaction.
    SQLite::Database holder(db, SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    const auto held = testing::control_call(at.server, "GET", live_answers_of(scoped), "");
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->status, 200);
    EXPECT_EQ(held->body, before->body);
    first_bare_read = std::async(std::launch::async,
                                 [&] { return testing::control_call(at.server, "GET", live_answers_of(bare), ""); });
    holder.exec("ROLLBACK");
  }
  const auto made = first_bare_read->get();
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->status, 200) << made->body;
  EXPECT_EQ(testing::read_rows(db, scope_rows), std::vector<std::string>{"active|0|initial|0|initialized"});
}

}  // namespace routes_interaction_reads_scope_check_test
}  // namespace vostrek::graph_server
