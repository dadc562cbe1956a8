// Activating a completion's authority when a graph token is bound. The
// cut-over's tests sit with the scope checks they stale (graph/scope_test).
#include "graph/completion/authority.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "fixtures/db_fixture.h"
#include "graph/interaction_creation.h"

namespace vostrek::graph {
namespace completion_authority_test {

using testing::DbFixture;

class CompletionAuthorityTest : public DbFixture {};

TEST_F(CompletionAuthorityTest, ActivationRaisesTheEpochOfAnActiveEligibleCompletionOnly) {
  InvocationInteractionRequest request{std::nullopt, ThreadId::unchecked(1), "hello", std::nullopt, {}};
  auto created = run(create_interaction_with_invocation_and_context(db(), request));
  ASSERT_TRUE(created) << created.error().display();
  const NodeId interaction = created->node.id;
  const auto epoch_sql = fmt::format("SELECT authority_epoch FROM completion_authorities WHERE interaction_node_id={}",
                                     interaction.value());

  // Two activations in a row must give 1 and then 2, so a repeated call raises the epoch again and
  // does not hand back the old one. The returned number must also equal the stored one.
  for (std::uint64_t expected : {1u, 2u}) {
    auto epoch = run(activate_completion_authority(db(), interaction));
    ASSERT_TRUE(epoch) << epoch.error().display();
    EXPECT_EQ(*epoch, expected);
    EXPECT_EQ(scalar(epoch_sql), static_cast<std::int64_t>(expected));
  }

  // The setups build on each other. The second one first restores author_eligible, so the stopped
  // lifecycle is the only reason left for its refusal.
  const std::string refusals[] = {
      fmt::format("UPDATE completion_authorities SET author_eligible=0 WHERE interaction_node_id={}",
                  interaction.value()),
      fmt::format(
          "UPDATE completion_authorities SET author_eligible=1 WHERE interaction_node_id={0};"
          "UPDATE completion_states SET lifecycle='stopped',safe_reason='user_stopped' WHERE interaction_node_id={0}",
          interaction.value()),
  };
  for (const auto& setup : refusals) {
    sql(setup);
    auto epoch = run(activate_completion_authority(db(), interaction));
    ASSERT_FALSE(epoch) << setup;
    // Both reasons give the same code, path and message, so a caller cannot tell an ineligible
    // completion from an ended one.
    const auto* validation = epoch.error().get_if<GraphError::Validation>();
    ASSERT_NE(validation, nullptr) << epoch.error().display();
    EXPECT_EQ(validation->code, "terminal_completion");
    EXPECT_EQ(validation->path, "completion");
    EXPECT_EQ(validation->message, "Only an active author-eligible completion can activate execution authority.");
    // The epoch stays at the 2 reached above, so a refused activation must not raise it.
    EXPECT_EQ(scalar(epoch_sql), 2) << setup;
  }

  // An interaction id without a completion must fail too. Which error it gives is left open here.
  auto missing = run(activate_completion_authority(db(), NodeId::unchecked(9999)));
  ASSERT_FALSE(missing);
}

}  // namespace completion_authority_test
}  // namespace vostrek::graph
