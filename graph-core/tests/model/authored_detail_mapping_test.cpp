/*
 * Tests the rewriting of action references inside an authored detail package into the portable ids
 * an export hands out. Fixtures build graph actions and sealed packages, and the rewrite is run
 * over them either whole, through map_authored_detail_actions with a callback that replaces
 * references, or by calling the share mapping directly on a single reference. Tables stands in for
 * the export's id tables and is shared by reference, so a test can bind ids before the run and
 * read afterwards what was assigned. Expected results are compared as canonical JSON text, digests
 * and complete issues, so a changed id order, message or member shows up as a failure.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "graph/model/authored_detail.h"
#include "graph/model/authored_detail_mapping.h"
#include "support/json/record.h"

namespace vostrek::graph {
namespace model_authored_detail_mapping_test {

using Json = nlohmann::json;

Json parse(std::string_view text) {
  auto value = json::read_text<Json>(text);
  if (!value) ADD_FAILURE() << "test JSON does not parse: " << text;
  return value ? std::move(*value) : Json();
}

// The export's tables as the export keeps them: graph id to text, the next
// free number on first sight.
class Tables final : public PortableIdTables {
 public:
  // Public so that a test can bind an id before the rewrite and check afterwards which ids were
  // handed out.
  std::map<std::int64_t, std::string> nodes, layers, actions;

  std::string node(NodeId id) override { return next(nodes, id.value(), "node"); }
  std::string layer(LayerId id) override { return next(layers, id.value(), "layer"); }
  std::string action(ActionId id) override { return next(actions, id.value(), "action"); }

 private:
  // Nodes, layers and actions share this numbering but count separately, because each passes its
  // own table.
  static std::string next(std::map<std::int64_t, std::string>& table, std::int64_t id, std::string_view prefix) {
    // An id seen before keeps its text. That is why two mounts that point at the same action end
    // up with the same portable key.
    if (auto found = table.find(id); found != table.end()) return found->second;
    // The table is keyed by graph id, so finding out whether a text is in use takes a scan over
    // the values.
    auto taken = [&](const std::string& text) {
      for (const auto& [other, bound] : table) {
        if (bound == text) return true;
      }
      return false;
    };
    // Counting starts one past the table size and moves on while the text is in use. With action
    // 104 already bound to "action:1" the size is 1, so the next action tries "action:2" and gets
    // it. Were the single entry "action:2" instead, the first try would collide and the result
    // would be "action:3".
    std::size_t n = table.size() + 1;
    std::string text;
    while (taken(text = std::string(prefix) + ":" + std::to_string(n))) ++n;
    return table[id] = text;
  }
};

// One component; one capability mount per element, in order; sealed.
Json package(const std::vector<Json>& capabilities, Json assets = Json::array(), Json extra_mounts = Json::array()) {
  // Extra mounts come first and the capability mounts follow, named m0, m1 and so on by their
  // position in the argument rather than in the final array.
  Json mounts = std::move(extra_mounts);
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    mounts.push_back({{"id", "m" + std::to_string(i)},
                      {"kind", "capability"},
                      {"componentId", "c"},
                      {"host", "h"},
                      {"capability", capabilities[i]}});
  }
  Json result = {{"version", 1},
                 {"components", Json::array({{{"id", "c"}, {"order", 0}, {"html", "<p></p>"}, {"css", ""}}})},
                 {"mounts", std::move(mounts)},
                 {"assets", std::move(assets)}};
  // The seal goes on last, once mounts and assets are in place. Changing the package after this
  // leaves a stale digest, which the tampering test relies on.
  result["integritySha256"] = authored_detail_integrity(result);
  return result;
}

// Plain values for one action, filled in by position, so the order of the members matters to every
// table of cases below. An empty pair of braces leaves an optional unset. The members with
// defaults come last so that ordinary accepted actions can stop after layer_key.
struct ActionFixture {
  std::int64_t id;
  std::optional<std::string> client_key;
  ActionKind kind;
  std::optional<NavigateRelation> relation;
  std::optional<std::int64_t> layer;
  std::optional<std::string> layer_key;
  RecordState state = RecordState::accepted;
  std::optional<std::int64_t> target = std::nullopt;
  bool converted = false;
  std::optional<std::int64_t> resolved = std::nullopt;
};

// The one graph node all fixtures belong to: built actions name it as their source, the action
// maps use it as their key, and share() exports it. On fresh tables it becomes "node:1".
constexpr std::int64_t node_id = 10;

GraphAction action(const ActionFixture& given) {
  GraphAction a;
  a.id = ActionId::unchecked(given.id);
  a.client_key = given.client_key;
  a.source_node_id = NodeId::unchecked(node_id);
  // Layer id and layer key are set independently, which lets a case build an action that sits in a
  // layer but has no key for it.
  if (given.layer) a.source_layer_id = LayerId::unchecked(*given.layer);
  a.source_layer_client_key = given.layer_key;
  a.kind = given.kind;
  a.relation = given.relation;
  a.label = "L";
  a.state = given.state;
  if (given.target) a.target_layer_id = LayerId::unchecked(*given.target);
  a.converted_from_invoke = given.converted;
  if (given.resolved) a.resolved_invoke_interaction_id = NodeId::unchecked(*given.resolved);
  return a;
}

const auto nav = ActionKind::navigate;
const auto expand = NavigateRelation::expand;
const auto reference = NavigateRelation::reference;

// The node's accepted actions: a layerless expand, an input, an invoke
// resolved into a navigation, a reference, and a draft and a stopped one
// that share keys with the others.
ActionsBySourceNode card_actions() {
  return {{NodeId::unchecked(node_id),
           {action({101, "open", nav, expand, {}, {}}), action({102, "pick", ActionKind::input, {}, 20, "main"}),
            action({103, "run", nav, expand, 20, "main", RecordState::accepted, 30, true}),
            action({104, "see", nav, reference, 21, "side"}),
            action({105, "open", nav, expand, {}, {}, RecordState::draft}),
            action({106, "pick", ActionKind::input, {}, 20, "main", RecordState::stopped})}}};
}

Json short_ref(std::string_view key, std::string_view node = "card") {
  // The doubled braces matter: a list holding one key and value pair becomes an object, while the
  // bare pair would become a two-element array.
  return {{"clientKey", key}, {"sourceNode", {{"clientKey", node}}}};
}
Json layer_ref(std::string_view key, std::string_view layer, std::string_view node = "card") {
  return {{"clientKey", key}, {"sourceNode", {{"clientKey", node}}}, {"sourceLayer", {{"clientKey", layer}}}};
}
Json capability(std::string_view kind, Json ref) { return {{"kind", kind}, {"action", std::move(ref)}}; }

// The default client key equals the default node of short_ref and layer_ref, so those references
// name the exported node unless a test says otherwise.
ShareDetailMapping share(const ActionsBySourceNode& actions, Tables& tables,
                         std::optional<std::string> client_key = "card") {
  return ShareDetailMapping(NodeId::unchecked(node_id), std::move(client_key), actions, tables);
}

TEST(AuthoredDetailMapping, RewritesEveryReferenceToPortableIdsAndSealsThePackage) {
  const ActionsBySourceNode actions = card_actions();
  Tables tables;
  tables.actions[104] = "action:1";  // already bound by the export
  // The asset mount is passed as an extra mount and so comes first in the output. It carries no
  // action and has to come through untouched.
  Json given = package(
      {capability("expand", short_ref("open")), capability("input", layer_ref("pick", "main")),
       // Graph ids beside the keys are the author's; they do not survive.
       capability("invoke", {{"clientKey", "run"},
                             {"sourceNode", {{"clientKey", "card"}, {"id", 10}}},
                             {"sourceLayer", {{"clientKey", "main"}, {"id", 20}}}}),
       capability("reference", layer_ref("see", "side")), capability("expand", short_ref("open")),
       Json{{"kind", "link"}, {"href", "https://example.com/"}}},
      Json::array({{{"id", "a"},
                    {"digestSha256", std::string(64, 'a')},
                    {"mediaType", "image/png"},
                    {"representation", "image"}}}),
      Json::array({{{"id", "plain"}, {"kind", "asset"}, {"componentId", "c"}, {"host", "h"}, {"assetId", "a"}}}));
  // Kept to show that the rewrite works on its own copy and leaves the caller's package as it was.
  const Json before = given;

  auto mapped = map_authored_detail_actions(given, share(actions, tables));
  ASSERT_TRUE(mapped) << mapped.error().code << " " << mapped.error().message;
  EXPECT_EQ(given, before);

  // The digest is taken out so the comparison covers the content alone; it is checked on its own
  // below.
  Json without = *mapped;
  without.erase("integritySha256");
  // Ids follow mount order. Action 101 is met first and gets "action:2", since "action:1" is taken
  // by 104; then 102 gets "action:3" and 103 "action:4". The reference mount finds 104's existing
  // "action:1", and the second "open" repeats "action:2". Layer 20 is seen before 21, so they
  // become "layer:1" and "layer:2".
  EXPECT_EQ(canonical_json(without),
            R"({"assets":[{"digestSha256":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","id":"a",)"
            R"("mediaType":"image/png","representation":"image"}],"components":[{"css":"","html":"<p></p>",)"
            R"("id":"c","order":0}],"mounts":[{"assetId":"a","componentId":"c","host":"h","id":"plain",)"
            R"("kind":"asset"},{"capability":{"action":{"clientKey":"action:2","sourceNode":{"clientKey":)"
            R"("node:1"}},"kind":"expand"},"componentId":"c","host":"h","id":"m0","kind":"capability"},)"
            R"({"capability":{"action":{"clientKey":"action:3","sourceLayer":{"clientKey":"layer:1"},)"
            R"("sourceNode":{"clientKey":"node:1"}},"kind":"input"},"componentId":"c","host":"h","id":"m1",)"
            R"("kind":"capability"},{"capability":{"action":{"clientKey":"action:4","sourceLayer":{"clientKey":)"
            R"("layer:1"},"sourceNode":{"clientKey":"node:1"}},"kind":"invoke"},"componentId":"c","host":"h",)"
            R"("id":"m2","kind":"capability"},{"capability":{"action":{"clientKey":"action:1","sourceLayer":)"
            R"({"clientKey":"layer:2"},"sourceNode":{"clientKey":"node:1"}},"kind":"reference"},)"
            R"("componentId":"c","host":"h","id":"m3","kind":"capability"},{"capability":{"action":)"
            R"({"clientKey":"action:2","sourceNode":{"clientKey":"node:1"}},"kind":"expand"},"componentId":"c",)"
            R"("host":"h","id":"m4","kind":"capability"},{"capability":{"href":"https://example.com/",)"
            R"("kind":"link"},"componentId":"c","host":"h","id":"m5","kind":"capability"}],"version":1})");
  // sha256 of the text above, computed apart from this code (python hashlib).
  EXPECT_EQ((*mapped)["integritySha256"], "0b9e121b5a33ef803bb2027bbc0d32c319b2bd0e2292531555c32614dab6607c");
  // The rewritten package must pass the same validator as an authored one, new digest included.
  EXPECT_TRUE(validate_authored_detail(*mapped).has_value());
  // Exactly four entries: the draft 105 and the stopped 106 share keys with 101 and 102, yet
  // neither makes the lookup ambiguous nor uses up a number.
  EXPECT_EQ(tables.actions, (std::map<std::int64_t, std::string>{
                                {101, "action:2"}, {102, "action:3"}, {103, "action:4"}, {104, "action:1"}}));
}

TEST(AuthoredDetailMapping, PackageWithoutActionsKeepsItsContentAndDigest) {
  const Json given = package({Json{{"kind", "link"}, {"href", "https://example.com/"}}});
  int calls = 0;
  // The null this returns would spoil the package if it were used, and the counter shows that a
  // link mount never reaches the callback.
  auto mapped = map_authored_detail_actions(given, [&](const Json&, std::string_view) -> IssueResult<Json> {
    ++calls;
    return Json();
  });
  ASSERT_TRUE(mapped);
  EXPECT_EQ(*mapped, given);
  EXPECT_EQ(calls, 0);
}

TEST(AuthoredDetailMapping, MappingSeesEachReferenceInMountOrderAndItsIssueEndsTheRewrite) {
  const Json given = package({capability("expand", short_ref("one")), capability("input", layer_ref("two", "l")),
                              capability("reference", short_ref("three"))});
  std::vector<std::string> seen;
  auto mapped = map_authored_detail_actions(given, [&](const Json& ref, std::string_view kind) -> IssueResult<Json> {
    seen.push_back(std::string(kind) + " " + ref["clientKey"].get<std::string>());
    // The call is recorded before this check, so the size is 2 during the second call. The issue
    // returned there must stop the walk, leaving "three" unseen, and reach the caller unaltered.
    if (seen.size() == 2) return std::unexpected(ValidationIssue("own_code", "own.path", "own message"));
    return ref;
  });
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error(), ValidationIssue("own_code", "own.path", "own message"));
  EXPECT_EQ(seen, (std::vector<std::string>{"expand one", "input two"}));
}

TEST(AuthoredDetailMapping, ValidatorIssuesComeBackUnchangedBeforeAndAfterTheRewrite) {
  const ActionsBySourceNode actions = card_actions();
  Tables tables;
  Json tampered = package({capability("expand", short_ref("open"))});
  // The host changes from "h" to "other" after sealing, so the content no longer matches its
  // digest.
  tampered["mounts"][0]["host"] = "other";
  auto mismatch = map_authored_detail_actions(tampered, share(actions, tables));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(),
            ValidationIssue("authored_detail_integrity_mismatch", "authoredDetail.integritySha256",
                            "Authored Node Detail canonical integrity does not match its package content."));
  // Validation comes before mapping: a package that fails it must not cause any action id to be
  // assigned.
  EXPECT_TRUE(tables.actions.empty());

  // An authored reference with a member of its own is not a valid package.
  Json labelled = short_ref("open");
  labelled["label"] = "Open";
  // package() seals the labelled reference too, so the digest matches and the schema issue is what
  // gets reported.
  auto extra = map_authored_detail_actions(package({capability("expand", labelled)}), share(actions, tables));
  ASSERT_FALSE(extra);
  EXPECT_EQ(extra.error(), ValidationIssue("authored_detail_invalid", "authoredDetail",
                                           "Authored Node Detail mount schema or reference is invalid."));

  // A replacement the validator refuses is reported with its issue.
  auto refused = map_authored_detail_actions(package({capability("expand", short_ref("open"))}),
                                             [](const Json&, std::string_view) -> IssueResult<Json> { return 42; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ValidationIssue("authored_detail_invalid", "authoredDetail",
                                             "Authored Node Detail mount schema or reference is invalid."));
}

// Calls the mapping directly, without the package validator in front, so a reference with extra
// members does get through to it. The result is built from the portable keys alone: the label and
// the graph id are dropped.
TEST(ShareDetailMapping, WritesOnlyThePortableReference) {
  const ActionsBySourceNode actions = card_actions();
  Tables tables;
  Json labelled = layer_ref("pick", "main");
  labelled["label"] = "Pick";
  labelled["sourceNode"]["id"] = 10;
  auto mapped = share(actions, tables)(labelled, "input");
  ASSERT_TRUE(mapped);
  EXPECT_EQ(canonical_json(*mapped),
            R"({"clientKey":"action:1","sourceLayer":{"clientKey":"layer:1"},"sourceNode":{"clientKey":"node:1"}})");
}

TEST(ShareDetailMapping, RefusesEveryReferenceThatDoesNotBindExactly) {
  // Each case is one reference, the actions it is looked up among, and the kind of the mount that
  // holds it. node_key is the exported node's own client key, and nullopt stands for a node
  // without one.
  struct Case {
    std::string_view name;
    std::vector<ActionFixture> actions;  // of the node; empty: no entry for it
    Json ref;
    std::string_view kind;
    std::optional<std::string> node_key = "card";
  };
  const ActionFixture open{101, "open", nav, expand, {}, {}};
  const ActionFixture pick{102, "pick", ActionKind::input, {}, 20, "main"};
  const ActionFixture invoke{107, "call", ActionKind::invoke, {}, 20, "main"};
  // Two rules are easy to miss here. Two accepted actions with equal keys are refused even though
  // their layer ids, 20 and 22, differ, so a match has to be unique. A navigation passes as an
  // invoke only with both a target and a sign that it came from one: action 103 fails once with
  // target 30 but no such sign, and once converted but without a target.
  const std::vector<Case> cases = {
      {"another node's key", {open}, short_ref("open", "other"), "expand"},
      {"exported node without a client key", {open}, short_ref("open"), "expand", std::nullopt},
      {"source node key not a text", {open}, {{"clientKey", "open"}, {"sourceNode", {{"id", 10}}}}, "expand"},
      {"no actions for the node", {}, short_ref("open"), "expand"},
      {"no action with that key", {open}, short_ref("shut"), "expand"},
      {"two accepted actions with the same keys",
       {pick, {108, "pick", ActionKind::input, {}, 22, "main"}},
       layer_ref("pick", "main"),
       "input"},
      {"only a draft action", {{101, "open", nav, expand, {}, {}, RecordState::draft}}, short_ref("open"), "expand"},
      {"only a stopped action",
       {{102, "pick", ActionKind::input, {}, 20, "main", RecordState::stopped}},
       layer_ref("pick", "main"),
       "input"},
      {"action without a client key", {{101, {}, nav, expand, {}, {}}}, short_ref("open"), "expand"},
      {"layer key differs", {pick}, layer_ref("pick", "side"), "input"},
      {"layered action without its layer key",
       {{102, "pick", ActionKind::input, {}, 20, {}}},
       layer_ref("pick", "main"),
       "input"},
      {"layered reference to a layerless action", {open}, layer_ref("open", "main"), "expand"},
      {"layerless action that is not a navigation",
       {{109, "ask", ActionKind::input, {}, {}, {}}},
       short_ref("ask"),
       "input"},
      {"expand of an invoke action", {invoke}, layer_ref("call", "main"), "expand"},
      {"invoke of an input action", {pick}, layer_ref("pick", "main"), "invoke"},
      {"reference of an expand", {open}, short_ref("open"), "reference"},
      {"expand of a reference", {{104, "see", nav, reference, {}, {}}}, short_ref("see"), "expand"},
      {"input of a navigation", {open}, short_ref("open"), "input"},
      {"a kind the share does not know", {open}, short_ref("open"), "link"},
      {"invoke of an expand that was never an invoke",
       {{103, "run", nav, expand, 20, "main", RecordState::accepted, 30}},
       layer_ref("run", "main"),
       "invoke"},
      {"invoke of a converted expand without a target",
       {{103, "run", nav, expand, 20, "main", RecordState::accepted, {}, true}},
       layer_ref("run", "main"),
       "invoke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActionsBySourceNode actions;
    // Indexing creates the node's entry on the first push, so a case with no actions leaves the
    // map without any entry for the node.
    for (const ActionFixture& given : c.actions) actions[NodeId::unchecked(node_id)].push_back(action(given));
    Tables tables;
    auto mapped = share(actions, tables, c.node_key)(c.ref, c.kind);
    // A failed assertion here ends the whole test, so the remaining cases do not run; the trace
    // names the case that stopped it.
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error(), ValidationIssue("share_detail_binding_invalid", "authoredDetail.mounts",
                                              "A shared detail action must resolve to its exact accepted source "
                                              "node, layer, and action."));
    // A refusal must come before any table is asked for a text. Otherwise a rejected reference
    // would still leave an entry such as "node:1" behind and shift later numbering.
    EXPECT_TRUE(tables.actions.empty() && tables.nodes.empty() && tables.layers.empty());
  }
}

TEST(ShareDetailMapping, AcceptsEachKindOnTheActionsItFits) {
  struct Case {
    std::string_view name;
    ActionFixture action;
    std::string_view kind;
  };
  // The counterpart of the refusals above. The last two cases are expands with target 9 that still
  // count as invokes, one through the converted flag and the other through the resolved
  // interaction 77.
  const std::vector<Case> cases = {
      {"expand", {1, "k", nav, expand, 5, "l"}, "expand"},
      {"reference", {1, "k", nav, reference, 5, "l"}, "reference"},
      {"input", {1, "k", ActionKind::input, {}, 5, "l"}, "input"},
      {"invoke", {1, "k", ActionKind::invoke, {}, 5, "l"}, "invoke"},
      {"invoke of a converted expand", {1, "k", nav, expand, 5, "l", RecordState::accepted, 9, true}, "invoke"},
      {"invoke of a resolved expand", {1, "k", nav, expand, 5, "l", RecordState::accepted, 9, false, 77}, "invoke"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Actions and tables are new for each case, so numbering starts at 1 every time and a single
    // expected text fits all six. The target and the resolved interaction do not appear in it.
    const ActionsBySourceNode actions{{NodeId::unchecked(node_id), {action(c.action)}}};
    Tables tables;
    auto mapped = share(actions, tables)(layer_ref("k", "l"), c.kind);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(canonical_json(*mapped),
              R"({"clientKey":"action:1","sourceLayer":{"clientKey":"layer:1"},"sourceNode":{"clientKey":"node:1"}})");
  }
}

}  // namespace model_authored_detail_mapping_test
}  // namespace vostrek::graph
