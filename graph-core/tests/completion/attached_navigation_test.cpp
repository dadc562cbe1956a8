// Navigation added to an accepted node of an earlier response: which
// controls of a replacement presentation count as usable, which actions a
// control names, the rules a staged replacement must keep, and the check a
// planned completion runs over its attached navigation.
#include "graph/completion/attached_navigation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "graph/interaction_handle.h"
#include "graph/model/authored_detail.h"
#include "graph/scope.h"
#include "graph/writer/actions.h"
#include "fixtures/writer_fixture.h"
#include "testing/detail_package.h"
#include "fixtures/published_completion.h"
#include "testing/sql_rows.h"

namespace vostrek::graph {
namespace completion_attached_navigation_test {

using Json = nlohmann::json;
using testing::WriterFixture;

// "<ok>", "code at path: message" for a validation issue, otherwise the
// display text.
std::string outcome(const GraphResult<void>& result) {
  if (result) return "<ok>";
  // A validation issue is spelled out with its code and path, so a test pins where the caller is
  // pointed as well as the wording. Errors of another kind fall through to their display text,
  // which is where expectations such as "access denied: ..." and "graph engine failed: ..." come
  // from.
  if (const auto* issue = result.error().get_if<GraphError::Validation>()) {
    return issue->code + " at " + issue->path + ": " + issue->message;
  }
  return result.error().display();
}

// The order written here does not last: package() overwrites it with the component's position, so
// a second component ends up with order 1. The id must equal the componentId of the mounts meant
// for it.
Json component(std::string id, std::string html) {
  return Json{{"id", std::move(id)}, {"order", 0}, {"html", std::move(html)}, {"css", ""}};
}

// A sealed package: components get their order from their position.
Json package(std::vector<Json> components, std::vector<Json> mounts, std::vector<Json> assets = {}) {
  // Works on the by-value copy, so the caller's components keep their own order values. It has to
  // run before the digest is taken, because the digest is computed from the object that holds
  // these numbers.
  for (std::size_t i = 0; i < components.size(); ++i) components[i]["order"] = i;
  Json out{{"version", 1}, {"components", components}, {"mounts", mounts}, {"assets", assets}};
  // The right side of an assignment is evaluated first, so the digest comes from an object that
  // has no integritySha256 key yet. Changing components, mounts or assets after this line would
  // leave a digest of the old content, so the tests build a new package for a changed document.
  out["integritySha256"] = authored_detail_integrity(out);
  return out;
}

// Two kinds are nested: the outer one is the fixed word capability, and the kind argument lands
// inside the capability object as expand, reference, invoke or input. The id has to equal the
// data-pv-mount value of its element, and the default component "c" is the one replacement()
// builds.
Json action_control(std::string id, std::string kind, std::string host, Json binding, std::string component = "c") {
  return Json{{"id", std::move(id)},
              {"kind", "capability"},
              {"componentId", std::move(component)},
              {"host", std::move(host)},
              {"capability", {{"kind", std::move(kind)}, {"action", std::move(binding)}}}};
}

// A link has an href and no action binding. It therefore cannot stand for an action that must be
// exposed, and staging does not report it as an unknown binding either, as the accepted case with
// the extra "web" link shows.
Json link(std::string id, std::string host = "a") {
  return Json{{"id", std::move(id)},
              {"kind", "capability"},
              {"componentId", "c"},
              {"host", std::move(host)},
              {"capability", {{"kind", "link"}, {"href", "https://example.com/"}}}};
}

TEST(AttachedNavigationMounts, OnlyOneVisibleEnabledElementOfTheRightKindInItsComponentIsUsable) {
  // The binding is the same in each case and names rows that exist nowhere. Usability is judged
  // from the document and the mount alone, without looking up the action.
  const Json binding{{"clientKey", "k"}, {"sourceNode", {{"id", 1}}}, {"sourceLayer", {{"id", 2}}}};
  struct Case {
    std::string name;
    std::vector<std::string> html;  // one component each: "c", "d", ...
    std::string kind;
    std::string host;
    bool usable;
  };
  // A span is refused even though the declared host says span too, so agreement between markup and
  // host is not enough: the host must also suit the capability kind. A second element with the
  // same mount value spoils the first one even when it sits in another component and is hidden.
  const std::vector<Case> cases = {
      {"a link", {R"(<p>See <a data-pv-mount="m">more</a></p>)"}, "expand", "a", true},
      {"a button", {R"(<button data-pv-mount="m">Go</button>)"}, "reference", "button", true},
      {"upper-case names", {R"(<A DATA-PV-MOUNT="m">more</A>)"}, "expand", "a", true},
      {"table rows outside a table",
       {R"(<tr><td><button data-pv-mount="m">Go</button></td></tr>)"},
       "expand",
       "button",
       true},
      {"a text area for an input", {R"(<textarea data-pv-mount="m"></textarea>)"}, "input", "textarea", true},
      {"a select for an input", {R"(<select data-pv-mount="m"><option>a</option></select>)"}, "input", "select", true},
      {"an input field", {R"(<input data-pv-mount="m">)"}, "input", "input", true},
      {"an invoke on a button", {R"(<button data-pv-mount="m">Run</button>)"}, "invoke", "button", true},
      {"hidden", {R"(<a data-pv-mount="m" hidden>more</a>)"}, "expand", "a", false},
      {"disabled", {R"(<button data-pv-mount="m" disabled>Go</button>)"}, "expand", "button", false},
      {"inside a hidden element",
       {R"(<div hidden><span><a data-pv-mount="m">x</a></span></div>)"},
       "expand",
       "a",
       false},
      {"inside a template", {R"(<template><a data-pv-mount="m">x</a></template>)"}, "expand", "a", false},
      {"text of a style", {R"(<style><a data-pv-mount="m">x</a></style>)"}, "expand", "a", false},
      {"text of a script", {R"(<script><a data-pv-mount="m">x</a></script>)"}, "expand", "a", false},
      {"twice in one component", {R"(<a data-pv-mount="m">x</a><a data-pv-mount="m">y</a>)"}, "expand", "a", false},
      {"twice across components",
       {R"(<a data-pv-mount="m">x</a>)", R"(<a hidden data-pv-mount="m">y</a>)"},
       "expand",
       "a",
       false},
      {"only in another component", {"<p>nothing</p>", R"(<a data-pv-mount="m">x</a>)"}, "expand", "a", false},
      {"another mount's element", {R"(<a data-pv-mount="n">x</a>)"}, "expand", "a", false},
      {"not the declared host", {R"(<a data-pv-mount="m">x</a>)"}, "expand", "button", false},
      {"an input hosted on a button", {R"(<button data-pv-mount="m">x</button>)"}, "input", "button", false},
      {"an expand hosted on an input", {R"(<input data-pv-mount="m">)"}, "expand", "input", false},
      {"a span", {R"(<span data-pv-mount="m">x</span>)"}, "expand", "span", false},
  };
  for (const auto& c : cases) {
    std::vector<Json> components;
    // Component ids follow the position: index 0 becomes "c" and index 1 becomes "d". The mount
    // below keeps the default componentId "c", so markup in the second entry is foreign to it.
    for (std::size_t i = 0; i < c.html.size(); ++i)
      components.push_back(component(std::string(1, static_cast<char>('c' + i)), c.html[i]));
    const Json mount = action_control("m", c.kind, c.host, binding);
    const Json document = package(components, {mount});
    // The package must pass validation first. Otherwise a false from usable_mount could come from
    // a malformed document instead of from the hidden, duplicated or mismatched element that the
    // case is about.
    ASSERT_TRUE(validate_authored_detail(document)) << c.name;
    EXPECT_EQ(attached_navigation::usable_mount(document, mount), c.usable) << c.name;
  }
}

TEST(AttachedNavigationBindings, ReferencesNameARowByWholeIdAndByClientKey) {
  struct Case {
    Json reference;
    std::optional<std::string> client_key;
    bool matches;
  };
  // The row under test has id 7. The id must be the whole number 7, so 7.0, -7 and the string "7"
  // all miss. When id and clientKey are both given, both must fit, and a reference with neither
  // matches nothing. A null clientKey is a statement of its own: it fits a row without a key and
  // refuses one that has a key.
  const std::vector<Case> cases = {
      {Json::object(), "k", false},
      {{{"id", 7}}, "k", true},
      {{{"id", 8}}, "k", false},
      {{{"id", 7.0}}, "k", false},
      {{{"id", -7}}, "k", false},
      {{{"id", "7"}}, "k", false},
      {{{"clientKey", "k"}}, "k", true},
      {{{"clientKey", "k"}}, "j", false},
      {{{"clientKey", "k"}}, std::nullopt, false},
      {{{"clientKey", nullptr}}, std::nullopt, true},
      {{{"clientKey", nullptr}}, "k", false},
      {{{"id", 7}, {"clientKey", "k"}}, "k", true},
      {{{"id", 7}, {"clientKey", "j"}}, "k", false},
      {{{"id", 8}, {"clientKey", "k"}}, "k", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attached_navigation::reference_matches(c.reference, 7, c.client_key), c.matches)
        << c.reference.dump() << " " << c.client_key.value_or("<none>");
  }
}

TEST(AttachedNavigationBindings, AControlNamesAnActionByKindClientKeySourceNodeAndSourceLayer) {
  // The base action has a relation but no source layer, which matters below: a binding that adds a
  // sourceLayer to it must fail. The variants are copies that differ in one field, so a changed
  // result can be traced to that field.
  GraphAction expand{.id = ActionId::unchecked(30),
                     .client_key = "more",
                     .source_node_id = NodeId::unchecked(5),
                     .kind = ActionKind::navigate,
                     .relation = NavigateRelation::expand};
  // A navigate action whose invoke interaction has been resolved may be shown by an invoke
  // control. The same action without that id may not, as the case "plain navigate shown as invoke"
  // checks.
  GraphAction resolved = expand;
  resolved.resolved_invoke_interaction_id = NodeId::unchecked(9);
  GraphAction no_relation = expand;
  no_relation.relation.reset();
  GraphAction keyless = expand;
  keyless.client_key.reset();
  // The source layer is known both by id 4 and by the key "answer", so a binding may name it
  // either way. Unlike the navigate action above, this one is not matched by a binding that leaves
  // the layer out.
  GraphAction run{.id = ActionId::unchecked(31),
                  .client_key = "run",
                  .source_node_id = NodeId::unchecked(5),
                  .source_layer_id = LayerId::unchecked(4),
                  .source_layer_client_key = "answer",
                  .kind = ActionKind::invoke};
  // Copied from run with its source node and layer, so that kind and client key are the only
  // differences. The case "input as invoke" then fails on the kind alone, since its key, node and
  // layer all fit.
  GraphAction ask = run;
  ask.kind = ActionKind::input;
  ask.client_key = "ask";

  // The key "first" belongs to the source node and not to the action. It reaches binding_matches
  // as the third argument, because the action itself stores just the node's id, 5.
  const Json node_by_key{{"clientKey", "first"}};
  const Json by_layer_id{{"id", 4}};
  struct Case {
    std::string name;
    GraphAction action;
    std::string kind;
    Json binding;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"expand", expand, "expand", {{"clientKey", "more"}, {"sourceNode", {{"id", 5}}}}, true},
      {"node by client key", expand, "expand", {{"clientKey", "more"}, {"sourceNode", node_by_key}}, true},
      {"other node", expand, "expand", {{"clientKey", "more"}, {"sourceNode", {{"id", 6}}}}, false},
      {"as a reference", expand, "reference", {{"clientKey", "more"}, {"sourceNode", node_by_key}}, false},
      {"without relation", no_relation, "expand", {{"clientKey", "more"}, {"sourceNode", node_by_key}}, false},
      {"wrong client key", expand, "expand", {{"clientKey", "less"}, {"sourceNode", node_by_key}}, false},
      {"key for a keyless action", keyless, "expand", {{"clientKey", "more"}, {"sourceNode", node_by_key}}, false},
      {"no key for a keyless action", keyless, "expand", {{"clientKey", nullptr}, {"sourceNode", node_by_key}}, true},
      {"a source layer the action lacks",
       expand,
       "expand",
       {{"clientKey", "more"}, {"sourceNode", node_by_key}, {"sourceLayer", by_layer_id}},
       false},
      {"resolved invoke shown as invoke",
       resolved,
       "invoke",
       {{"clientKey", "more"}, {"sourceNode", node_by_key}},
       true},
      {"plain navigate shown as invoke", expand, "invoke", {{"clientKey", "more"}, {"sourceNode", node_by_key}}, false},
      {"invoke",
       run,
       "invoke",
       {{"clientKey", "run"}, {"sourceNode", node_by_key}, {"sourceLayer", by_layer_id}},
       true},
      {"invoke by layer key",
       run,
       "invoke",
       {{"clientKey", "run"}, {"sourceNode", node_by_key}, {"sourceLayer", {{"clientKey", "answer"}}}},
       true},
      {"invoke from another layer",
       run,
       "invoke",
       {{"clientKey", "run"}, {"sourceNode", node_by_key}, {"sourceLayer", {{"id", 3}}}},
       false},
      {"invoke without its layer", run, "invoke", {{"clientKey", "run"}, {"sourceNode", node_by_key}}, false},
      {"input", ask, "input", {{"clientKey", "ask"}, {"sourceNode", node_by_key}, {"sourceLayer", by_layer_id}}, true},
      {"input as invoke",
       ask,
       "invoke",
       {{"clientKey", "ask"}, {"sourceNode", node_by_key}, {"sourceLayer", by_layer_id}},
       false},
  };
  for (const auto& c : cases) {
    // The host is "a" even for input and invoke controls, which usable_mount would refuse. That
    // does no harm here, since binding_matches compares identity and kind and is given no markup
    // to look at.
    const Json mount = action_control("m", c.kind, "a", c.binding);
    EXPECT_EQ(attached_navigation::binding_matches(mount, c.action, "first"), c.matches) << c.name;
  }
  // A link has no action object to compare, so the answer must be a plain false and not an error
  // about the absent field.
  EXPECT_FALSE(attached_navigation::binding_matches(link("m"), expand, "first"));
}

// An earlier completion in thread 1 published node "first" with the input
// actions "pick" and "tags" and the invoke "run" in its layer "answer"; this
// interaction was granted navigation on that node and added the draft
// reference "more" to it.
class AttachedNavigationTest : public WriterFixture {
 protected:
  void SetUp() override {
    WriterFixture::SetUp();
    // The published node, layers and actions have to exist first, since the context of the new
    // interaction and the draft action below both refer to their ids.
    published = vostrek::testing::publish_completion([this](std::string_view sql) { return insert(sql); },
                                                     [this](std::string_view script) { sql(script); }, std::nullopt, 1);
    sql("UPDATE interaction_permission_config SET enabled=1");
    me = granted_interaction();
    writer.emplace(agent(me));
    // The draft points at the published layer but sets no source layer. Its control must therefore
    // leave sourceLayer out, as the last entry of all_controls() does.
    auto added =
        run(writer::add_action_with_prepared_icon(*writer,
                                                  ActionDraft{.client_key = "more",
                                                              .source_node_id = node(),
                                                              .kind = ActionKind::navigate,
                                                              .relation = NavigateRelation::reference,
                                                              .label = "More",
                                                              .target_layer_id = LayerId::unchecked(published.layer)},
                                                  std::nullopt));
    // A fatal failure in SetUp keeps googletest from running the test body, so no test goes on
    // with an unset id in more.
    ASSERT_TRUE(added) << added.error().display();
    more = added->id;
  }

  // Returns the id of the row just inserted, read as the highest id of its table. The table is
  // taken from the start of the statement, and whatever is neither nodes nor layers counts as
  // actions, so a statement with leading blanks or for a fourth table would yield the wrong id.
  std::int64_t insert(std::string_view statement) {
    sql(statement);
    const std::string table = statement.starts_with("INSERT INTO nodes")    ? "nodes"
                              : statement.starts_with("INSERT INTO layers") ? "layers"
                                                                            : "actions";
    return scalar("SELECT max(id) FROM " + table);
  }

  // Creates an interaction in thread 1 whose context names the published node with its source
  // interaction and layer. SetUp uses it for me, and a staging test calls it again to get a second
  // interaction with the same grant but no added action.
  NodeId granted_interaction() {
    const InteractionContextDraft context{.target = {.node_id = node(),
                                                     .source_interaction_node_id = NodeId::unchecked(published.source),
                                                     .source_layer_id = LayerId::unchecked(published.layer)},
                                          .annotations = {"this one"}};
    auto created = run(create_interaction_with_context(
        db(), {.project = std::nullopt, .thread = ThreadId::unchecked(1), .text = "more", .contexts = {context}}));
    if (!created) {
      // ASSERT macros cannot be used in a function that returns a value, so the failure is
      // recorded and a filler id is returned. The test is marked as failed but keeps running.
      ADD_FAILURE() << created.error().display();
      return NodeId::unchecked(1);
    }
    return created->node.id;
  }

  NodeId node() const { return NodeId::unchecked(published.node); }

  // Gives the full identity of an action in the published layer, naming node and layer by id. The
  // control for "more" cannot use it, because that draft has no source layer.
  Json in_answer(std::string key) const {
    return Json{{"clientKey", std::move(key)},
                {"sourceNode", {{"id", published.node}}},
                {"sourceLayer", {{"id", published.layer}}}};
  }

  // The controls of every action of the node, in one component.
  std::vector<Json> all_controls() const {
    // The order is relied on: "more" is at index 3 and last, so one test edits element 3 and
    // another removes it with pop_back. Its binding names the node by client key and not by id,
    // which exercises the second way to refer to a row.
    return {
        action_control("pick", "input", "input", in_answer("pick")),
        action_control("tags", "input", "select", in_answer("tags")),
        action_control("run", "invoke", "button", in_answer("run")),
        action_control("more", "reference", "a", {{"clientKey", "more"}, {"sourceNode", {{"clientKey", "first"}}}})};
  }
  // The "web" anchor has no control in all_controls(). It is a spare element for cases that add a
  // link or a binding that should be refused, so that those fail on the binding and not on a
  // missing element.
  static constexpr std::string_view all_html =
      R"(<input data-pv-mount="pick"><select data-pv-mount="tags"></select>)"
      R"(<button data-pv-mount="run">Run</button><a data-pv-mount="more">More</a><a data-pv-mount="web">Web</a>)";

  Json replacement(std::vector<Json> mounts, std::string html = std::string(all_html),
                   std::vector<Json> assets = {}) const {
    return package({component("c", std::move(html))}, std::move(mounts), std::move(assets));
  }

  // By default the fixture's writer stages on the published node with expected revision 0, which
  // fits as long as the node has no row in node_presentation_revisions. A test that inserts such a
  // row must pass its revision, for example 2.
  GraphResult<void> stage(const Json& document, std::uint64_t revision = 0,
                          std::vector<PreparedDetailAsset> assets = {}, std::optional<NodeId> at = std::nullopt,
                          const GraphWriter* as = nullptr) {
    return run(attached_navigation::stage_presentation(as != nullptr ? *as : *writer, at.value_or(node()), revision,
                                                       document, std::move(assets)));
  }

  // The connection and the scope are obtained anew on each call, so rows changed through sql()
  // between two calls are seen. A failure to get either is returned like a validation result and
  // shows up in the compared text.
  GraphResult<void> validate() {
    auto connection = db().store().acquire_sync();
    if (!connection) return std::unexpected(std::move(connection.error()));
    auto scope = InteractionScope::read(*connection, me);
    if (!scope) return std::unexpected(std::move(scope.error()));
    return attached_navigation::validate(*connection, *scope);
  }

  std::vector<std::string> query(std::string_view statement) {
    auto connection = db().store().acquire_sync();
    if (!connection) {
      // The failure is recorded and an empty list returned, so a comparison with expected rows
      // fails as well instead of passing unnoticed.
      ADD_FAILURE() << connection.error().display();
      return {};
    }
    return vostrek::testing::rows(*connection, statement);
  }

  vostrek::testing::PublishedCompletion published;
  NodeId me;
  // Held in an optional because it can be built only after SetUp has created the interaction it
  // acts for.
  std::optional<GraphWriter> writer;
  // The id of the draft reference added in SetUp. The message about a required binding carries
  // this number when the control for it is absent or unfit.
  ActionId more;
};

TEST_F(AttachedNavigationTest, StagingRefusesReplacementsThatDropHideOrInventControls) {
  // The braces are filled with the id of the action that lost its control. The text is a run-time
  // string, so fmt needs fmt::runtime to accept it as a format.
  const std::string required =
      "attached_action_binding_required at authoredDetail.mounts: Replacement must expose "
      "preserved or new action {} with its exact identity and kind.";
  const std::string unknown =
      "attached_action_binding_unknown at authoredDetail.mounts: Replacement controls must "
      "bind actions on this exact persistent node.";
  // Extras are added to the complete set of controls. The demand to expose the known actions is
  // thus met, and a refusal must come from the added control.
  auto with = [&](std::vector<Json> extra) {
    std::vector<Json> mounts = all_controls();
    for (Json& mount : extra) mounts.push_back(std::move(mount));
    return mounts;
  };
  // Drops just the control. Its element stays in the markup, so the case shows that a mount
  // attribute without a matching control does not expose the action.
  auto without = [&](std::string_view id) {
    std::vector<Json> mounts;
    for (const Json& mount : all_controls()) {
      if (mount["id"] != id) mounts.push_back(mount);
    }
    return mounts;
  };
  auto more_with_layer = all_controls();
  more_with_layer[3]["capability"]["action"]["sourceLayer"] = {{"id", published.layer}};
  // Replaces the seven characters "<input " and so hides the element of "pick", while its control
  // and binding stay intact. An action with a correct binding still counts as not exposed when its
  // mount is unusable.
  auto pick_hidden = std::string(all_html);
  pick_hidden.replace(pick_hidden.find("<input "), 7, "<input hidden ");

  struct Case {
    std::string name;
    Json document;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"every action exposed, a link beside", replacement(with({link("web")})), "<ok>"},
      {"the new action dropped", replacement(without("more")), fmt::format(fmt::runtime(required), more.value())},
      {"an accepted action dropped", replacement(without("run")), fmt::format(fmt::runtime(required), published.run)},
      {"an accepted action hidden", replacement(all_controls(), pick_hidden),
       fmt::format(fmt::runtime(required), published.pick)},
      {"the new action under a source layer it lacks", replacement(more_with_layer),
       fmt::format(fmt::runtime(required), more.value())},
      {"a control for another node's action",
       replacement(with({action_control("web", "invoke", "a",
                                        {{"clientKey", "run"},
                                         {"sourceNode", {{"id", published.other_node}}},
                                         {"sourceLayer", {{"id", published.layer}}}})})),
       unknown},
      {"a control under a wrong client key",
       replacement(with({action_control("web", "invoke", "a", in_answer("walk"))})), unknown},
      {"an invalid package", Json{{"version", 1}},
       "authored_detail_invalid at authoredDetail: Authored Node Detail must use the exact canonical package fields."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(stage(c.document)), c.expected) << c.name;
  // The first case is the one that stages a row. A count of 1 after the loop shows that the
  // refused documents neither added a second row nor removed the first.
  EXPECT_EQ(query("SELECT count(*) FROM pending_node_presentations"), std::vector<std::string>{"1"});
}

TEST_F(AttachedNavigationTest, StagingChecksGrantRevisionAdditionAndPinnedAssetsBeforeWriting) {
  const auto first = vostrek::testing::prepared("first", "first image bytes");
  const auto second = vostrek::testing::prepared("second", "second image bytes");
  // Flips one bit of the last byte, which keeps the length but not the digest. The next variant
  // does the reverse: the bytes are intact and the declared length is one more than they have.
  // Both must be refused as an integrity mismatch.
  auto tampered = second;
  tampered.content.back() ^= 1;
  auto short_length = second;
  short_length.byte_length += 1;
  // The package lists first and then second. The prepared assets must come in that same order, so
  // passing second before first is a snapshot mismatch even though both are present.
  const Json with_assets = replacement(all_controls(), std::string(all_html),
                                       {vostrek::testing::asset_entry(first), vostrek::testing::asset_entry(second)});

  // Another interaction with the same grant but no navigation of its own there.
  const NodeId bystander = granted_interaction();
  const GraphWriter bystander_writer = agent(bystander);

  const std::string snapshot =
      "authored_detail_asset_snapshot_mismatch at authoredDetail.assets: Prepared assets "
      "must match the full replacement package.";
  const std::string integrity =
      "authored_detail_asset_integrity_mismatch at authoredDetail.assets: Prepared asset "
      "bytes do not match the pinned digest.";
  // Holds a finished result and not an input: the stage calls run while the list is being built,
  // from top to bottom, and the loop merely compares.
  struct Case {
    std::string name;
    GraphResult<void> result;
    std::string expected;
  };
  // Must come before the list, whose stage calls already depend on it. The published revision
  // becomes 2, so an expected revision of 2 fits and 1 counts as stale.
  sql(fmt::format("INSERT INTO node_presentation_revisions(node_id,revision) VALUES ({},2)", published.node));
  const std::vector<Case> cases = {
      {"assets in another order", stage(with_assets, 2, {second, first}), snapshot},
      {"an asset missing", stage(with_assets, 2, {first}), snapshot},
      {"bytes that do not match the digest", stage(with_assets, 2, {first, tampered}), integrity},
      {"a length that does not match", stage(with_assets, 2, {first, short_length}), integrity},
      {"the revision read before a publication", stage(with_assets, 1, {first, second}),
       "stale_presentation_revision at expectedRevision: The node presentation changed. Reread its presentation and "
       "actions, then repair the full replacement."},
      {"a node without a grant", stage(with_assets, 2, {first, second}, NodeId::unchecked(published.other_node)),
       "access denied: This interaction does not authorize the exact operation."},
      {"no navigation added by this interaction", stage(with_assets, 2, {first, second}, node(), &bystander_writer),
       "attached_addition_required at authoredDetail: Replacement requires at least one new authorized navigate "
       "action."},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.result), c.expected) << c.name;
  // None of the seven refusals may leave a row behind, which shows that the checks are done before
  // anything is written.
  EXPECT_EQ(query("SELECT count(*) FROM pending_node_presentations"), std::vector<std::string>{"0"});

  ASSERT_EQ(outcome(stage(with_assets, 2, {first, second})), "<ok>");
  // The WHERE clause compares the stored package with the canonical JSON text, so a package saved
  // in another spelling would give no row. In the expected line the first 2 is the revision and
  // the second the number of assets.
  EXPECT_EQ(query("SELECT interaction_node_id||'|'||node_id||'|'||expected_revision||'|'||"
                  "json_array_length(assets)||'|'||json_extract(assets,'$[1].assetId') FROM pending_node_presentations"
                  " WHERE package='" +
                  canonical_json(with_assets) + "'"),
            std::vector<std::string>{fmt::format("{}|{}|2|2|second", me.value(), published.node)});

  // Staging again replaces the staged row.
  const Json plain = replacement(all_controls());
  // This package has no assets, so the stored list must become empty and not keep the two from
  // before. The query has no WHERE clause, so getting a single line back also proves that the
  // earlier row is gone.
  ASSERT_EQ(outcome(stage(plain, 2)), "<ok>");
  EXPECT_EQ(query("SELECT expected_revision||'|'||assets||'|'||(package='" + canonical_json(plain) +
                  "') FROM pending_node_presentations"),
            std::vector<std::string>{"2|[]|1"});
}

TEST_F(AttachedNavigationTest, StagingNeedsAWritableCompletion) {
  // Grant, revision and package are those that staging accepts elsewhere. The ended lifecycle is
  // the one change and must be enough for a refusal.
  sql(fmt::format("UPDATE completion_states SET lifecycle='failed',safe_reason='gone' WHERE interaction_node_id={}",
                  me.value()));
  EXPECT_EQ(outcome(stage(replacement(all_controls()))),
            "authority_generation_expired at authority: This completion broker generation is expired or terminal.");
  EXPECT_EQ(query("SELECT count(*) FROM pending_node_presentations"), std::vector<std::string>{"0"});
}

TEST_F(AttachedNavigationTest, PlanningChecksStagedReplacementsAndUnstagedNodesAgainstTheirPresentation) {
  // A node without an authored presentation takes the navigation as it is.
  EXPECT_EQ(outcome(validate()), "<ok>");

  // A node with one must already show the new action when nothing is staged.
  auto present = [&](const Json& document) {
    // Writes the presentation straight into the node and adds no revision row, so the published
    // revision stays at 0 until the test inserts one. The JSON is put between single quotes, so
    // the documents used here must not contain one.
    sql(fmt::format("UPDATE nodes SET authored_detail='{}' WHERE id={}", canonical_json(document), published.node));
  };
  std::vector<Json> old_controls = all_controls();
  // Removes "more", the last entry, and leaves the controls of the accepted actions. This is what
  // a presentation looks like that was made before the navigation was added.
  old_controls.pop_back();
  present(replacement(old_controls));
  EXPECT_EQ(outcome(validate()),
            fmt::format("attached_action_binding_required at authoredDetail.mounts: Replacement must expose preserved "
                        "or new action {} with its exact identity and kind.",
                        more.value()));
  present(replacement(all_controls()));
  EXPECT_EQ(outcome(validate()), "<ok>");

  // A staged replacement stands in for the current presentation, and must
  // still fit the published revision when the completion is planned.
  present(replacement(old_controls));
  ASSERT_EQ(outcome(stage(replacement(all_controls()))), "<ok>");
  EXPECT_EQ(outcome(validate()), "<ok>");
  // The row was staged with expected revision 0, so a published revision of 1 makes it stale
  // although its content has not changed. Raising the expectation to 1 below makes the same
  // package fit again.
  sql(fmt::format("INSERT INTO node_presentation_revisions(node_id,revision) VALUES ({},1)", published.node));
  EXPECT_EQ(outcome(validate()),
            "stale_presentation_revision at expectedRevision: The node presentation changed. Reread its presentation "
            "and actions, then repair the full replacement.");
  sql("UPDATE pending_node_presentations SET expected_revision=1");
  EXPECT_EQ(outcome(validate()), "<ok>");

  // The staged package is read back as it is stored.
  sql(fmt::format("UPDATE pending_node_presentations SET package='{}'", replacement(old_controls).dump()));
  EXPECT_EQ(outcome(validate()),
            fmt::format("attached_action_binding_required at authoredDetail.mounts: Replacement must expose preserved "
                        "or new action {} with its exact identity and kind.",
                        more.value()));
  // Text that is not JSON in this column is no mistake the author of a replacement could repair.
  // It must surface as an internal error and not as a validation issue.
  sql("UPDATE pending_node_presentations SET package='{not json'");
  auto broken = validate();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), GraphError::Kind::internal) << broken.error().display();

  // An attached action that vanished is the store's fault.
  sql("DELETE FROM pending_node_presentations");
  // The row still exists but now belongs to thread 2, which is enough for it to count as missing.
  // The node's own presentation lacks "more" at this point, yet the lost action is reported and
  // not the absent control.
  sql(fmt::format("UPDATE actions SET thread_id=2 WHERE id={}", more.value()));
  EXPECT_EQ(outcome(validate()), "graph engine failed: Missing attached action.");
}

}  // namespace completion_attached_navigation_test
}  // namespace vostrek::graph
