// Which bound input actions travel in the header, and how they meet the
// ones an imported thread brought along.
#include "app_server/conversation_export/builder/bound_inputs.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/conversation_export/header.h"

namespace bound_inputs_test {

using namespace vostrek::app_server::conversation_export_service;
namespace conversation_export = vostrek::app_server::conversation_export;
namespace graph = vostrek::graph;
using conversation_export::Boxed;
using conversation_export::ConversationExportHeader;
using conversation_export::ConversationExportRecord;
using conversation_export::ExportAction;

// Tests tell these actions apart by id, and by label where two with the same id must be
// distinguished.
graph::GraphAction input(std::int64_t id, std::string label = "Pick") {
  graph::GraphAction a;
  a.id = graph::ActionId::unchecked(id);
  a.kind = graph::ActionKind::input;
  a.source_node_id = graph::NodeId::unchecked(1);
  a.label = std::move(label);
  a.state = graph::RecordState::accepted;
  return a;
}

// Takes layer actions and the root action separately, because being the root action does not count
// as being held by a layer.
graph::AcceptedGraphClosure closure_with(std::vector<graph::GraphAction> layer_actions, graph::GraphAction root) {
  graph::AcceptedGraphClosure c;
  c.root_action = std::move(root);
  graph::ResolvedLayer layer;
  layer.actions = std::move(layer_actions);
  c.layers.push_back(std::move(layer));
  return c;
}

// Keeps order and repeats, so the comparisons below also notice a sorted or thinned-out result.
std::vector<std::int64_t> ids_of(const std::vector<graph::GraphAction>& actions) {
  std::vector<std::int64_t> out;
  for (const auto& a : actions) out.push_back(a.id.value());
  return out;
}

TEST(StandaloneBoundInputs, OnlyActionsNoCapturedLayerHolds) {
  // 1 lies in a turn's layer, 2 only as a root action, 3 in an invocation's
  // current view, 4 nowhere (and twice), 5 under a closure that is absent.
  const std::vector<std::optional<graph::AcceptedGraphClosure>> turns = {closure_with({input(1)}, input(2)),
                                                                         std::nullopt};
  graph::InvocationGraphSnapshot invocation;
  graph::AcceptedGraphPublication current;
  graph::ResolvedLayer layer;
  layer.actions = {input(3)};
  current.layers.push_back(layer);
  invocation.current = current;
  // An invocation without a current view adds nothing to the held actions and must not be
  // dereferenced.
  graph::InvocationGraphSnapshot without_current;
  const std::vector<graph::InvocationGraphSnapshot> snapshots = {invocation, without_current};
  const std::vector<graph::GraphAction> bound = {input(4), input(3), input(2), input(1), input(4), input(5)};

  // From 4, 3, 2, 1, 4, 5 the call removes 3, held by the invocation's view, and 1, held by the
  // turn's layer. What is left keeps its order, and the repeated 4 stays twice, so removing
  // duplicates is not this function's job.
  EXPECT_EQ(ids_of(standalone_bound_inputs(bound, turns, snapshots)), (std::vector<std::int64_t>{4, 2, 4, 5}));
  // The same call also takes closures that are not optional. With no invocation snapshots nothing
  // holds 3 any more, so it comes back between 4 and 2.
  const std::vector<graph::AcceptedGraphClosure> shared = {*turns[0]};
  EXPECT_EQ(ids_of(standalone_bound_inputs(bound, shared, {})), (std::vector<std::int64_t>{4, 3, 2, 4, 5}));
}

// A stand-in for the attempt's action export: "action:{id}", and a
// refusal for id 99.
ExportStateResult<ExportAction> exported(const graph::GraphAction& action) {
  if (action.id.value() == 99) return std::unexpected(InvalidExportState{"action 99 is not accepted"});
  ExportAction out;
  out.id = "action:" + std::to_string(action.id.value());
  out.source_node_id = "node:1";
  out.kind = conversation_export::ExportActionKind::input;
  out.label = action.label;
  return out;
}

// Builds the shape the attach step works on: a record list whose first entry is the header.
std::vector<ConversationExportRecord> records_with_version(std::uint32_t version) {
  ConversationExportHeader header;
  header.export_version = version;
  std::vector<ConversationExportRecord> records;
  records.emplace_back(Boxed<ConversationExportHeader>(std::move(header)));
  return records;
}

// Returns a reference into the list, so the list must outlive it. It must not be called on an
// empty list, and std::get throws if the first record is of another type.
const ConversationExportHeader& header_of(const std::vector<ConversationExportRecord>& records) {
  return *std::get<Boxed<ConversationExportHeader>>(records.front());
}

std::vector<std::string> labels(const ConversationExportHeader& header) {
  std::vector<std::string> out;
  for (const auto& a : header.bound_inputs) out.push_back(a.id + " " + a.label);
  return out;
}

// The export version is raised only when there is something to carry, so a header without bound
// inputs stays at 2.
TEST(AttachBoundInputs, NothingToAttachLeavesTheHeader) {
  auto records = records_with_version(2);
  ASSERT_TRUE(attach_bound_inputs(records, {}, {}, exported, {}));
  EXPECT_EQ(header_of(records).export_version, 2U);
  EXPECT_TRUE(header_of(records).bound_inputs.empty());

  // Without a header there is no place for the action; the call still succeeds and adds no record.
  std::vector<ConversationExportRecord> none;
  ASSERT_TRUE(attach_bound_inputs(none, std::vector<graph::GraphAction>{input(3)}, {}, exported, {}));
  EXPECT_TRUE(none.empty());
}

TEST(AttachBoundInputs, StandaloneAndImportedMeetById) {
  ExportAction stored_three = *exported(input(3, "Stored"));
  ExportAction stored_seven = *exported(input(7, "Seven"));
  ExportAction earlier_seven = *exported(input(7, "Earlier"));
  const conversation_export::ExportVisualAssetAssociation logo{
      "logo", std::string(64, 'a'), "image/png", 3, {"user", "logo.png"}};
  // Icons are looked up by the graph's action id, while the merge goes by the exported id text.
  std::unordered_map<graph::ActionId, conversation_export::ExportVisualAssetAssociation> icons;
  icons.emplace(graph::ActionId::unchecked(12), logo);

  auto records = records_with_version(1);
  // 3 collides with a different imported action and is dropped; 12 is new
  // and takes its icon asset; 7 is imported only (the later of two wins).
  const std::vector<graph::GraphAction> standalone = {input(3, "Fresh"), input(12, "Twelve")};
  // The earlier action 7 is passed before the stored one, so the expected label Seven also proves
  // which of the two is kept.
  ASSERT_TRUE(attach_bound_inputs(records, standalone, {earlier_seven, stored_three, stored_seven}, exported, icons));
  const auto& header = header_of(records);
  EXPECT_EQ(header.export_version, 4U);
  // The header is ordered by id as text and not by number: "action:12" comes before "action:3"
  // because 1 sorts before 3. Stored in place of Fresh shows that the imported action wins.
  EXPECT_EQ(labels(header), (std::vector<std::string>{"action:12 Twelve", "action:3 Stored", "action:7 Seven"}));
  EXPECT_EQ(header.bound_inputs[0].icon_asset, logo);
  // Action 3 has no entry in the icon map, so it must not pick up the logo of action 12.
  EXPECT_FALSE(header.bound_inputs[1].icon_asset);

  // A re-export with no standalone inputs of its own carries the stored ones.
  auto again = records_with_version(2);
  ASSERT_TRUE(attach_bound_inputs(again, {}, {stored_three}, exported, {}));
  EXPECT_EQ(header_of(again).export_version, 4U);
  EXPECT_EQ(labels(header_of(again)), std::vector<std::string>{"action:3 Stored"});
}

// Action 12 exports without trouble before 99 is refused, so a header filled step by step would be
// left half changed. The version must stay 3 and the list empty, without even the imported action
// 3, which means the merge has to be complete before the header is touched.
TEST(AttachBoundInputs, AFailedExportChangesNothing) {
  auto records = records_with_version(3);
  const std::vector<graph::GraphAction> standalone = {input(12), input(99)};
  const auto failed = attach_bound_inputs(records, standalone, {*exported(input(3))}, exported, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "action 99 is not accepted");
  EXPECT_EQ(header_of(records).export_version, 3U);
  EXPECT_TRUE(header_of(records).bound_inputs.empty());
}

}  // namespace bound_inputs_test
