// Building the read permit of a graph capability from the store: the
// project's threads that hold an accepted interaction of their own, the
// interaction's own thread, and the capability's authority.
#include "graph/query_read_permit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/writer_fixture.h"
#include "graph/completion/authority.h"

namespace vostrek::graph {
namespace graph_query_read_permit_test {

// Each test creates interactions, activates an authority for one of them and asks for the permit.
// In the calls to interaction the first number is the thread and the second, when given, is the
// project.
class QueryReadPermitTest : public testing::WriterFixture {
 protected:
  // The authority a freshly minted graph token carries.
  CompletionAuthority minted(NodeId interaction) {
    // Activation issues a new epoch each time, so calling this twice for one interaction makes the
    // first result stale. AStaleOrEndedAuthorityIsRefused depends on that.
    auto epoch = run(activate_completion_authority(db(), interaction));
    EXPECT_TRUE(epoch) << epoch.error().display();
    // The expectation above does not end the function, so a failed activation still gets here and
    // must not be dereferenced; epoch 0 stands in.
    return {.interaction = interaction, .epoch = epoch.value_or(0)};
  }

  GraphResult<QueryReadPermit> permit(CompletionAuthority authority) { return run(query_read_permit(db(), authority)); }

  static std::vector<ThreadId> threads(std::initializer_list<std::int64_t> ids) {
    std::vector<ThreadId> out;
    for (const auto id : ids) out.push_back(ThreadId::unchecked(id));
    return out;
  }
};

TEST_F(QueryReadPermitTest, AProjectInteractionReadsTheThreadsWithInteractionsOfTheirOwn) {
  const NodeId reader = interaction(5, 4);
  interaction(3, 4);
  interaction(7, 4);
  interaction(7, 4);  // a second interaction in one thread lists it once
  interaction(6, 9);  // another project
  interaction(2);     // no project
  // Threads of the project without an accepted top-level interaction: one
  // only owned by another interaction, one only a draft, one only content.
  sql(fmt::format(
      "INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES "
      "(4,8,'user-interaction','user','nested','nested','accepted',{0},'nested'),"
      "(4,10,'user-interaction','user','draft','draft','draft',NULL,NULL),"
      "(4,11,'concept','box','c','c','accepted',{0},'c');",
      reader.value()));

  auto built = permit(minted(reader));
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->project, ProjectId::unchecked(4));
  EXPECT_EQ(built->current_thread, ThreadId::unchecked(5));
  // The threads come back in ascending order although they were created as 5, 3, 7, 7. Threads 6
  // and 2 drop out by project, and 8, 10 and 11 for want of an accepted interaction without an
  // owner.
  EXPECT_EQ(built->threads, threads({3, 5, 7}));
  EXPECT_FALSE(built->foreign_draft);
}

TEST_F(QueryReadPermitTest, AnInteractionWithoutAProjectReadsItsOwnThreadAlone) {
  const NodeId reader = interaction(2);
  // Thread 3 has no project either, as the reader does. Two missing projects must not count as the
  // same project, or thread 3 would join the list.
  interaction(3);
  interaction(4, 1);
  auto built = permit(minted(reader));
  ASSERT_TRUE(built) << built.error().display();
  EXPECT_EQ(built->project, std::nullopt);
  EXPECT_EQ(built->current_thread, ThreadId::unchecked(2));
  EXPECT_EQ(built->threads, threads({2}));
}

TEST_F(QueryReadPermitTest, AStaleOrEndedAuthorityIsRefused) {
  const NodeId reader = interaction(5, 4);
  // Two activations of one interaction: the second raises the epoch, so the first token is out of
  // date while the second still gets a permit.
  const CompletionAuthority first = minted(reader);
  const CompletionAuthority second = minted(reader);
  ASSERT_TRUE(permit(second));

  // The assertions inside return from the lambda alone, so a failed case is reported with its
  // reason and the later cases still run.
  const auto expect_expired = [&](CompletionAuthority authority, const char* why) {
    auto refused = permit(authority);
    ASSERT_FALSE(refused) << why;
    const auto* validation = refused.error().get_if<GraphError::Validation>();
    ASSERT_NE(validation, nullptr) << why << ": " << refused.error().display();
    EXPECT_EQ(validation->code, "authority_generation_expired") << why;
    EXPECT_EQ(validation->path, "authority") << why;
    EXPECT_EQ(validation->message, "This completion broker generation is expired or terminal.") << why;
  };
  expect_expired(first, "an earlier token");
  // A higher epoch is refused just like a lower one, so the epoch has to match exactly.
  expect_expired({.interaction = reader, .epoch = second.epoch + 1}, "an epoch never issued");
  // The epoch of the second token is still the current one here; the changed lifecycle alone
  // causes the refusal. The update needs no filter because the reader's completion is the one that
  // was activated.
  sql("UPDATE completion_states SET lifecycle='stopped',safe_reason='stopped by the user'");
  expect_expired(second, "a stopped completion");
}

TEST_F(QueryReadPermitTest, OnlyAnAcceptedTopLevelInteractionHasAPermit) {
  const NodeId reader = interaction(5, 4);
  sql(
      fmt::format("INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,"
                  "client_key) VALUES (500,4,5,'concept','box','c','c','accepted',{},'c')",
                  reader.value()));
  // Node 500 exists but is a concept owned by the reader, and 999 does not exist. Both get the
  // access refusal instead of an expired authority, although neither has an authority row for
  // epoch 1 to match.
  for (const std::int64_t id : {std::int64_t{500}, std::int64_t{999}}) {
    auto refused = permit({.interaction = NodeId::unchecked(id), .epoch = 1});
    ASSERT_FALSE(refused) << id;
    EXPECT_EQ(refused.error().display(), "access denied: graph writer requires an accepted user-interaction node");
  }
}

}  // namespace graph_query_read_permit_test
}  // namespace vostrek::graph
