/*
 * Exercises a map from session token to RuntimeAuthority that can also drop the tokens of one
 * interaction at once. Both tests fill it through bind, drop an interaction, then check that
 * lookups by token and by interaction still agree.
 */
#include "graph_server/state/session_map.h"

#include <gtest/gtest.h>

#include <string>

namespace vostrek::graph_server {
namespace state_session_map_test {

RuntimeAuthority bound_to(std::int64_t interaction, std::uint64_t epoch = 1) {
  return RuntimeAuthority{
      .interaction = graph::NodeId::unchecked(interaction), .authority_epoch = epoch, .profile = {}};
}

TEST(SessionMapTest, DroppingAnInteractionTakesExactlyItsTokens) {
  SessionMap map;
  map.bind("token-a1", bound_to(1));
  map.bind("token-a2", bound_to(1));
  map.bind("token-b", bound_to(2));
  // Rebinding a token to another interaction moves it out of the first.
  map.bind("token-moved", bound_to(1));
  map.bind("token-moved", bound_to(3, 7));
  // Rebinding within one interaction keeps it listed once.
  map.bind("token-b", bound_to(2, 2));

  // Six binds leave four tokens: a1 and a2 under 1, b under 2 and moved under 3. Dropping 1
  // therefore takes two, not three.
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map.drop_interaction(graph::NodeId::unchecked(1)), 2u);
  EXPECT_FALSE(map.has_interaction(graph::NodeId::unchecked(1)));
  EXPECT_FALSE(map.find("token-a1"));
  EXPECT_EQ(map.find("token-moved"), bound_to(3, 7));
  EXPECT_EQ(map.find("token-b"), bound_to(2, 2));
  EXPECT_EQ(map.drop_interaction(graph::NodeId::unchecked(2)), 1u);
  EXPECT_EQ(map.drop_interaction(graph::NodeId::unchecked(2)), 0u);
  EXPECT_TRUE(map.has_interaction(graph::NodeId::unchecked(3)));
  EXPECT_EQ(map.size(), 1u);
}

TEST(SessionMapTest, ManyLiveTokensStayFindable) {
  SessionMap map;
  for (int i = 0; i < 2000; ++i) map.bind("t" + std::to_string(i), bound_to(i % 50 + 1));
  // i % 50 + 1 is 7 for i = 6, 56 and so on up to 1956, so 40 of the 2000 tokens go. t6 is one of
  // them, while t7 belongs to 8.
  EXPECT_EQ(map.drop_interaction(graph::NodeId::unchecked(7)), 40u);
  EXPECT_EQ(map.size(), 1960u);
  EXPECT_EQ(map.find("t7"), bound_to(8));
  EXPECT_FALSE(map.find("t6"));
}

}  // namespace state_session_map_test
}  // namespace vostrek::graph_server
