/*
 * Pins how local database-style ids turn into portable texts such as "node:1". Two operations fill
 * an id map: bind_id records a number that came with an import, and next_id hands out a new one
 * that must not collide with those. PortableIds keeps separate tables per kind and numbers ids as
 * they are first met, so the order of calls decides the result. The last tests cover the range of
 * sequences, repeatability and the cost of large imports.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "app_server/conversation_export/builder/portable_ids.h"
#include "graph/model/ids.h"

namespace portable_ids_test {

using namespace vostrek::app_server::conversation_export_service;
namespace graph = vostrek::graph;

// All four kinds use local id 70 at first, so a table shared between kinds would give "edge:2" or
// a clash instead of "edge:1".
TEST(PortableIds, EachKindCountsFromOneInTheOrderItsIdsAreMet) {
  PortableIds ids;
  EXPECT_EQ(ids.node(graph::NodeId::unchecked(70)), "node:1");
  EXPECT_EQ(ids.edge(graph::EdgeId::unchecked(70)), "edge:1");
  EXPECT_EQ(ids.layer(graph::LayerId::unchecked(70)), "layer:1");
  EXPECT_EQ(ids.action(graph::ActionId::unchecked(70)), "action:1");
  EXPECT_EQ(ids.node(graph::NodeId::unchecked(3)), "node:2");
  // Met again: the same text, nothing added.
  EXPECT_EQ(ids.node(graph::NodeId::unchecked(70)), "node:1");
  // Ids 70 and 3 were met, 70 twice, so a lookup of a known id must not grow the table; the size
  // also sets where the next search begins.
  EXPECT_EQ(ids.nodes.size(), 2U);
  // Through the graph's interface, as the share detail mapping calls it.
  graph::PortableIdTables& tables = ids;
  EXPECT_EQ(tables.action(graph::ActionId::unchecked(9)), "action:2");
}

TEST(PortableIds, NewIdsPassOverTheNumbersThatImportedIdsTook) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::int64_t, std::string>> bound;
    std::vector<std::string> expected;  // next_id for locals 5, 6, 7
  };
  // The search starts at the map's size plus one and moves up past taken numbers. With node:2
  // bound the size is 1, so node:2 is tried and refused and node:3 is given; the size is then 2,
  // node:3 is taken, and node:4 follows.
  const std::vector<Case> cases = {
      {"node:2 bound: the first candidate node:2 is taken", {{70, "node:2"}}, {"node:3", "node:4", "node:5"}},
      {"node:1 bound: numbering starts at node:2", {{70, "node:1"}}, {"node:2", "node:3", "node:4"}},
      // A free number below the size plus one is never handed out.
      {"node:9 bound: node:2 onwards", {{70, "node:9"}}, {"node:2", "node:3", "node:4"}},
      {"a run taken", {{70, "node:2"}, {71, "node:3"}, {72, "node:4"}}, {"node:5", "node:6", "node:7"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortableIdMap map;
    // Imports are bound before any new id is asked for; the other way round a new id could already
    // hold a number the import needs.
    for (const auto& [local, portable] : c.bound) ASSERT_TRUE(bind_id(map, local, portable, "node"));
    std::vector<std::string> handed;
    for (std::int64_t local = 5; local <= 7; ++local) handed.push_back(next_id(map, local, "node"));
    EXPECT_EQ(handed, c.expected);
  }
}

TEST(PortableIds, BindingRefusesAConflictAndChangesNothing) {
  PortableIdMap map;
  ASSERT_TRUE(bind_id(map, 70, "node:2", "node"));
  // Binding the same pair again succeeds, so an import that mentions one record several times is
  // no conflict.
  EXPECT_TRUE(bind_id(map, 70, "node:2", "node"));
  EXPECT_TRUE(bind_id(map, 70, "node:2", "node"));

  // Local 70 already has node:2, and one local id may carry only one portable id.
  const auto conflicting = bind_id(map, 70, "node:3", "node");
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(conflicting.error().display(),
            "invalid durable conversation export state: imported node 70 has conflicting portable IDs");

  // The reverse clash: two local ids may not share one portable id, or references to node:2 would
  // be ambiguous.
  const auto shared = bind_id(map, 71, "node:2", "node");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().display(),
            "invalid durable conversation export state: portable node ID node:2 identifies multiple imported records");

  // Neither refusal bound anything: node:3 is still free and 71 unbound.
  EXPECT_EQ(map.size(), 1U);
  EXPECT_EQ(map.find(71), nullptr);
  // With one entry the search starts at node:2, which is taken. Had the refused binding left
  // node:3 marked as used, this would give node:4.
  EXPECT_EQ(next_id(map, 71, "node"), "node:3");
}

TEST(PortableIds, SequencesFitThirtyTwoBits) {
  EXPECT_EQ(sequence(0), 0U);
  EXPECT_EQ(sequence(4'294'967'295LL), 4'294'967'295U);
  // The nearest values outside the range on both sides. They must be refused, since a plain
  // conversion to 32 bits would turn -1 into 4294967295 and 4294967296 into 0.
  for (const std::int64_t refused : {std::int64_t{-1}, std::int64_t{4'294'967'296LL}}) {
    const auto result = sequence(refused);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "invalid durable conversation export state: invalid interaction sequence " + std::to_string(refused));
  }
}

TEST(PortableIds, TwoAttemptsOverOneGraphNumberAlike) {
  // Each call builds its own PortableIds, so equal output can come only from the order of ids, not
  // from leftover state.
  const auto attempt = [] {
    PortableIds ids;
    std::vector<std::string> out;
    for (const std::int64_t local : {40, 12, 40, 7, 99}) out.push_back(ids.node(graph::NodeId::unchecked(local)));
    for (const std::int64_t local : {3, 1}) out.push_back(ids.layer(graph::LayerId::unchecked(local)));
    return out;
  };
  const auto first = attempt();
  EXPECT_EQ(first, attempt());
  EXPECT_EQ(first, (std::vector<std::string>{"node:1", "node:2", "node:1", "node:3", "node:4", "layer:1", "layer:2"}));
}

TEST(PortableIds, ManyImportedIdsKeepNewIdsCheap) {
  // 20,000 imported ids numbered 1..20000 and as many new ones: each new id
  // is found at once past the taken run, not by scanning the map.
  PortableIdMap map;
  // Local ids start above 1,000,000 to stay clear of the new locals 1 to 20,000 used below.
  for (std::int64_t i = 1; i <= 20'000; ++i)
    ASSERT_TRUE(bind_id(map, 1'000'000 + i, "node:" + std::to_string(i), "node"));
  for (std::int64_t i = 1; i <= 20'000; ++i) {
    EXPECT_EQ(next_id(map, i, "node"), "node:" + std::to_string(20'000 + i)) << i;
    // Stops at the first wrong id; otherwise one early slip could print thousands of failures.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace portable_ids_test
