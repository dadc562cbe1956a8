// The header checks of `with_policy`: version table, manifest, invocation
// inventory and bound inputs, one broken rule per row.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "conversation_export/validation/export_fixture.h"

namespace header_checks_test {

using namespace export_fixture;

// Edits a passing export file as JSON, runs the validator over it and compares the complete result
// text, so a row pins the error code, the path, the wording and which of several errors is
// reported first. The builders below supply well-formed calls, arguments, bound inputs and turn
// lists, and a row then changes a few members. Each row starts from its own file, so rows share no
// state and can stand in any order. The last two tests leave the table: one feeds records to a
// validator by hand to see its first error stick, the other calls the definition registry
// directly.
struct Case {
  std::string name;
  // Runs on the JSON before it is turned into lines, so an edit can produce members and values
  // that the typed records would not hold.
  std::function<void(File&)> edit;
  // Compared as a whole string with the result of run, so a change of wording in the validator
  // breaks the row as much as a change of code.
  std::string expected;
};

// An active call of a draft source, no current, no arguments.
json invocation(int n) {
  // The number goes into the call id, the action id and the child node id, so two calls with
  // different numbers collide in none of them: 2 gives invocation:i2, action:call2 and
  // node:child2. The parent node, layer and source interaction node stay the same for all calls,
  // which the validator accepts.
  const std::string id = std::to_string(n);
  // No safeReason, current, captureState or resultTurnId is set, so the active call passes
  // unchanged and a row that adds one of them tests that member alone. The source is a pill with a
  // null description, which becomes invalid as soon as a row turns it into a card.
  return json{{"schemaVersion", 1},
              {"id", "invocation:i" + id},
              {"source",
               {{"interactionNodeId", "node:root1"},
                {"actionId", "action:call" + id},
                {"parentNodeId", "node:n1"},
                {"layerId", "layer:l1"},
                {"instruction", "Plant the bed"},
                {"label", "Plant"},
                {"description", nullptr},
                {"icon", "sprout"},
                {"iconAsset", nullptr},
                {"variant", "pill"},
                {"inputActionIds", json::array()},
                {"inputBindingsDefined", false},
                {"parentTitle", "Beds"},
                {"parentDetail", ""},
                {"state", "draft"}}},
              {"childInteractionNodeId", "node:child" + id},
              {"lifecycle", "active"},
              {"headRevision", 4},
              {"arguments", json::array()}};
}

// The action part freezes two options, north and south, while the selection is placed in the value
// untouched, so the caller decides whether the two agree. An empty array means that nothing was
// chosen.
json select_argument(const json& selected, const std::string& control = "single_select") {
  return json{{"source",
               {{"interactionNodeId", "node:root1"},
                {"layerId", "layer:l1"},
                {"actionId", "action:ask"},
                {"nodeId", "node:n1"}}},
              {"action",
               {{"control", control},
                {"prompt", "Which bed?"},
                {"options", {{{"key", "north"}, {"label", "North bed"}}, {{"key", "south"}, {"label", "South bed"}}}}}},
              {"value", {{"kind", "selected"}, {"selected", selected}}}};
}

// Two calls with the default id give identical records, which is how the duplicate row is built.
json bound_input(const std::string& id = "action:ask") {
  return json{{"id", id},
              {"sourceNodeId", "node:n1"},
              {"sourceLayerId", "layer:l1"},
              {"kind", "input"},
              {"label", "Which bed?"},
              {"variant", "chip"},
              {"input", {{"control", "text"}, {"prompt", "Which bed?"}}},
              {"state", "accepted"}};
}

// Appends to the header's list, and a list that is still null becomes an array on the first push.
void with_invocation(File& file, json call) { file.header["invocations"].push_back(std::move(call)); }

// Builds only the header's manifest. The turn records of the file stay as they are, so a row that
// declares more turns than the file holds can pass the header and fail later.
json turns(int count) {
  // Starting from an explicit array keeps a count of zero an empty list instead of null.
  json out = json::array();
  for (int i = 1; i <= count; ++i) out.push_back({{"id", "turn:" + std::to_string(i)}, {"sequence", i}});
  return out;
}

// Call invocation:7, succeeded into a current whose root layer is layer:l7.
json succeeded_into(const json& layers) {
  json call = invocation(7);
  // Drops the "i" that the builder puts before the number. The row on the root action of a current
  // relies on this id, since it reuses action:validation-invocation-7, the root action id expected
  // for invocation:7.
  call["id"] = "invocation:7";
  call["lifecycle"] = "succeeded";
  // The current layer, the returned layer and the root layer of the current must name the same
  // layer, or the call would fail as a mismatch before the current itself is looked at as a view.
  // Callers therefore have to include layer:l7 in the layers they pass.
  call["currentLayerId"] = "layer:l7";
  call["returnedLayerId"] = "layer:l7";
  call["current"] = {{"rootLayerId", "layer:l7"}, {"layers", layers}};
  return call;
}

// The first call with the lifecycle and, when given, the safe reason.
Case reason_case(std::string name, std::string lifecycle, std::optional<std::string> reason, std::string expected) {
  // The lambda captures copies of the lifecycle and reason, because the table keeps it long after
  // this function has returned.
  return {std::move(name),
          [lifecycle, reason](File& f) {
            with_invocation(f, invocation(1));
            f.header["invocations"][0]["lifecycle"] = lifecycle;
            // A missing reason leaves the member out, while an empty string writes it as "". The
            // table needs both: an active call without the member passes, but one with an empty
            // reason is refused.
            if (reason) f.header["invocations"][0]["safeReason"] = *reason;
          },
          std::move(expected)};
}

// Also expected for failed and stopped calls whose reason is empty or made of spaces: there a
// blank reason counts as no reason at all.
const std::string reason_mismatch =
    "invocation_lifecycle_reason_mismatch at header.invocations[invocation:i1]: Failed and stopped calls require a "
    "safe reason; active and succeeded calls omit it.";
// Expected when an active or succeeded call has a blank reason. The blank text is reported ahead
// of the rule that such calls carry no reason, while a filled one such as "done" gives the
// mismatch above.
const std::string blank_reason = "string_empty at header.invocations[invocation:i1]: Value must not be empty.";

const std::vector<Case>& cases() {
  // Built once, on the first call, and shared by reference afterwards. The edits are only run
  // against files the test owns, so the table itself does not change.
  static const std::vector<Case> table = {
      {"the fixture passes", [](File&) {}, "ok"},
      {"version 5 and no turns: the version is reported first",
       [](File& f) {
         // Two rules are broken on purpose. Only the version error is expected, which fixes that
         // the version is checked before the number of turns.
         f.header["exportVersion"] = 5;
         f.header["turns"] = json::array();
       },
       "unsupported_export_version at header.exportVersion: Readers support exportVersion 1 through 4, received 5."},
      {"version 0", [](File& f) { f.header["exportVersion"] = 0; },
       "unsupported_export_version at header.exportVersion: Readers support exportVersion 1 through 4, received 0."},
      {"legacy contents in the header", [](File& f) { f.header["visualAssetContents"] = {content("abc")}; },
       "visual_asset_content_record_required at header.visualAssetContents: Visual asset bytes must use dedicated "
       "bounded content records."},
      {"an invocation in version 3",
       [](File& f) {
         // The call itself is valid, so the version is the only reason for the refusal. Too old a
         // version and too many calls share one error code.
         f.header["exportVersion"] = 3;
         with_invocation(f, invocation(1));
       },
       "invocation_inventory_version at header.invocations: Bounded Invocation inventory requires export V4."},
      {"10001 invocations",
       [](File& f) {
         // One more than the limit. The calls have distinct ids, so the count is what fails and
         // not a repeated identity.
         for (int i = 1; i <= 10001; ++i) with_invocation(f, invocation(i));
       },
       "invocation_inventory_version at header.invocations: Bounded Invocation inventory requires export V4."},
      {"10000 invocations pass",
       [](File& f) {
         // The limit itself still passes, which together with the row above places the boundary
         // between 10000 and 10001.
         for (int i = 1; i <= 10000; ++i) with_invocation(f, invocation(i));
       },
       "ok"},
      {"head revision 9007199254740991 passes",
       [](File& f) {
         with_invocation(f, invocation(1));
         // This is 2^53 - 1, the largest integer that a reader using doubles can tell from its
         // neighbours. The next row adds one and must fail.
         f.header["invocations"][0]["headRevision"] = 9007199254740991ULL;
       },
       "ok"},
      {"head revision 9007199254740992",
       [](File& f) {
         with_invocation(f, invocation(1));
         f.header["invocations"][0]["headRevision"] = 9007199254740992ULL;
       },
       "invocation_head_revision_invalid at header.invocations[invocation:i1]: Invocation head revision must be a "
       "JSON-safe integer."},
      {"child equals the source interaction node",
       [](File& f) {
         with_invocation(f, invocation(1));
         // The base call has node:root1 as its source interaction node, so the child now repeats
         // it.
         f.header["invocations"][0]["childInteractionNodeId"] = "node:root1";
       },
       "invocation_identity_invalid at header.invocations[invocation:i1]: Calls require distinct identities/children "
       "and supported schema, source state, and lifecycle."},
      {"schema version 2",
       [](File& f) {
         with_invocation(f, invocation(1));
         // Expects the same code as a repeated child, because identity, schema version, source
         // state and lifecycle are reported by one combined error.
         f.header["invocations"][0]["schemaVersion"] = 2;
       },
       "invocation_identity_invalid at header.invocations[invocation:i1]: Calls require distinct identities/children "
       "and supported schema, source state, and lifecycle."},
      {"an id of the wrong kind",
       [](File& f) {
         with_invocation(f, invocation(1));
         // The path in the expected text shows the bad id as it was given, so the call can be
         // found in the file even though its id is unusable.
         f.header["invocations"][0]["id"] = "call:i1";
       },
       "portable_id_invalid at header.invocations[call:i1]: Expected an authority-free invocation:<local-id> "
       "identifier."},
      {"capture state without presenting layer",
       [](File& f) {
         with_invocation(f, invocation(1));
         // The builder sets no presentingLayerId, and a capture state is refused without one even
         // when the state is a known value.
         f.header["invocations"][0]["source"]["captureState"] = "draft";
       },
       "invocation_presenting_layer_missing at header.invocations[invocation:i1]: Known capture state requires its "
       "frozen presenting Layer."},
      {"a card source without description",
       [](File& f) {
         with_invocation(f, invocation(1));
         // The description is still null from the builder. The rule depends on the variant: the
         // same null passes for a pill.
         f.header["invocations"][0]["source"]["variant"] = "card";
       },
       "invocation_source_invalid at header.invocations[invocation:i1]: Only card sources require a nonempty "
       "description."},
      reason_case("failed without safe reason", "failed", std::nullopt, reason_mismatch),
      reason_case("succeeded with a safe reason", "succeeded", "done", reason_mismatch),
      reason_case("stopped with a reason of spaces", "stopped", "   ", reason_mismatch),
      reason_case("failed with an empty reason", "failed", "", reason_mismatch),
      reason_case("stopped with a reason passes", "stopped", "The user stopped it.", "ok"),
      reason_case("active with a reason of spaces", "active", "   ", blank_reason),
      reason_case("active with an empty reason", "active", "", blank_reason),
      reason_case("succeeded with a reason of spaces, before its missing current", "succeeded", " ", blank_reason),
      {"succeeded without current",
       [](File& f) {
         with_invocation(f, invocation(1));
         // Succeeded without a safe reason satisfies the reason rule, so the check goes on to the
         // missing current.
         f.header["invocations"][0]["lifecycle"] = "succeeded";
       },
       "invocation_current_returned_mismatch at header.invocations[invocation:i1]: Current is distinct from Return; "
       "only succeeded calls have a Returned layer matching their final Current."},
      {"two invocations naming one result turn",
       [](File& f) {
         with_invocation(f, invocation(1));
         with_invocation(f, invocation(2));
         // turn:1 exists, so the first claim is fine and the error falls on the second call, i2. A
         // result turn must be both included and unclaimed.
         f.header["invocations"][0]["resultTurnId"] = "turn:1";
         f.header["invocations"][1]["resultTurnId"] = "turn:1";
       },
       "invocation_result_unresolved at header.invocations[invocation:i2]: Result turn must identify one included "
       "turn."},
      {"a binding given twice",
       [](File& f) {
         with_invocation(f, invocation(1));
         // inputBindingsDefined is still false here, so duplicates are refused whether or not the
         // bindings are declared as defined.
         f.header["invocations"][0]["source"]["inputActionIds"] = {"action:ask", "action:ask"};
       },
       "invocation_binding_duplicate at header.invocations[invocation:i1]: Call input bindings must be unique."},
      {"a single select with two selected options",
       [](File& f) {
         with_invocation(f, invocation(1));
         // Both options exist in the frozen action with matching labels, so the count alone breaks
         // the single select.
         f.header["invocations"][0]["arguments"] = {
             select_argument({{{"key", "north"}, {"label", "North bed"}}, {{"key", "south"}, {"label", "South bed"}}})};
       },
       "invocation_argument_value_invalid at header.invocations[invocation:i1]: Selected values must exactly match "
       "the frozen action options and cardinality."},
      {"a selected label that differs from the question's",
       [](File& f) {
         with_invocation(f, invocation(1));
         // The key north matches an option, but the label must match too: "North" is not "North
         // bed".
         f.header["invocations"][0]["arguments"] = {select_argument({{{"key", "north"}, {"label", "North"}}})};
       },
       "invocation_argument_value_invalid at header.invocations[invocation:i1]: Selected values must exactly match "
       "the frozen action options and cardinality."},
      {"a blank text argument",
       [](File& f) {
         with_invocation(f, invocation(1));
         // Only the source of this argument is kept. Action and value are both replaced by text
         // ones, so control and kind agree and the blank text is the one thing wrong.
         json argument = select_argument(json::array());
         argument["action"] = {{"control", "text"}, {"prompt", "Why?"}};
         argument["value"] = {{"kind", "text"}, {"text", "  "}};
         f.header["invocations"][0]["arguments"] = {argument};
       },
       "invocation_argument_value_invalid at header.invocations[invocation:i1]: Argument value must match its frozen "
       "input control."},
      {"an empty multi select without minimum passes",
       [](File& f) {
         with_invocation(f, invocation(1));
         // The argument answers action:ask although the call lists no bindings. That passes
         // because inputBindingsDefined is false.
         f.header["invocations"][0]["arguments"] = {select_argument(json::array(), "multi_select")};
       },
       "ok"},
      {"arguments that miss a defined binding",
       [](File& f) {
         with_invocation(f, invocation(1));
         f.header["invocations"][0]["source"]["inputActionIds"] = {"action:ask", "action:other"};
         // This flag turns on the comparison of arguments with bindings. Two are bound and only
         // action:ask is answered, so action:other is missing.
         f.header["invocations"][0]["source"]["inputBindingsDefined"] = true;
         f.header["invocations"][0]["arguments"] = {select_argument(json::array(), "multi_select")};
       },
       "invocation_argument_binding_mismatch at header.invocations[invocation:i1]: Arguments must answer exactly the "
       "frozen callable input bindings, once each."},
      {"an empty multi select answering its binding passes",
       [](File& f) {
         with_invocation(f, invocation(1));
         f.header["invocations"][0]["source"]["inputActionIds"] = {"action:ask"};
         // With one binding and one argument for it the sets agree. An empty selection still
         // counts as an answer.
         f.header["invocations"][0]["source"]["inputBindingsDefined"] = true;
         f.header["invocations"][0]["arguments"] = {select_argument(json::array(), "multi_select")};
       },
       "ok"},
      {"a current is checked as a view with its own root action",
       [](File& f) {
         json layer_record = layer("layer:l7", "node:n7");
         // Source node and target layer both exist in the current, so the action is sound apart
         // from its id, which is that of the view's own root action.
         layer_record["actions"].push_back({{"id", "action:validation-invocation-7"},
                                            {"sourceNodeId", "node:n7"},
                                            {"sourceLayerId", "layer:l7"},
                                            {"kind", "navigate"},
                                            {"relation", "reference"},
                                            {"label", "Again"},
                                            {"variant", "chip"},
                                            {"targetLayerId", "layer:l7"},
                                            {"state", "accepted"}});
         with_invocation(f, succeeded_into(json::array({layer_record})));
       },
       "root_action_repeated at header.invocations.current.acceptedView.action[action:validation-invocation-7]: The "
       "root action is represented once outside resolved layers."},
      {"a node of a current in two layers with an image icon that gives no pin",
       [](File& f) {
         std::vector<json> layers = {layer("layer:l7", "node:n7"), layer("layer:l8", "node:n7")};
         // Links the second layer from the first, so that both belong to one connected view.
         layers[0]["actions"].push_back({{"id", "action:on"},
                                         {"sourceNodeId", "node:n7"},
                                         {"kind", "navigate"},
                                         {"relation", "reference"},
                                         {"label", "On"},
                                         {"variant", "chip"},
                                         {"targetLayerId", "layer:l8"},
                                         {"state", "accepted"}});
         // Both copies of the node get the same icon, which keeps their definitions equal. The
         // missing asset pin is then the error that remains.
         for (auto& resolved : layers) resolved["nodes"][0]["icon"] = {{"kind", "image"}, {"assetId", "asset-1"}};
         with_invocation(f, succeeded_into(layers));
       },
       "authored_detail_asset_inventory_mismatch at header.invocations.current.nodes.authoredDetailAssets: Portable "
       "authored detail assets must include every package pin or remain absent for a legacy export."},
      {"bound inputs below version 4",
       [](File& f) {
         // The bound input is valid in version 4, so lowering the version alone causes the
         // refusal.
         f.header["exportVersion"] = 3;
         f.header["boundInputs"] = {bound_input()};
       },
       "bound_input_version at header.boundInputs: Standalone bound input definitions require export V4."},
      {"a bound navigate",
       [](File& f) {
         json bound = bound_input();
         bound["kind"] = "navigate";
         // Input is removed and relation and target are added, so the record is a proper navigate
         // and is refused for its kind, not for its shape.
         bound.erase("input");
         bound["relation"] = "expand";
         bound["targetLayerId"] = "layer:l1";
         f.header["boundInputs"] = {bound};
       },
       "bound_input_definition_invalid at header.boundInputs: Bound definitions must be distinct accepted Input "
       "actions, never executable calls or navigation."},
      {"a second bound input with the same id",
       [](File& f) {
         // The copies are identical, and still refused: repeating a bound definition is not
         // treated as harmless.
         f.header["boundInputs"] = {bound_input(), bound_input()};
       },
       "bound_input_definition_invalid at header.boundInputs: Bound definitions must be distinct accepted Input "
       "actions, never executable calls or navigation."},
      {"a blank producer platform", [](File& f) { f.header["producer"]["platform"] = " "; },
       "string_empty at header.producer.platform: Value must not be empty."},
      {"no turns", [](File& f) { f.header["turns"] = json::array(); },
       "turn_count_out_of_bounds at header.turns: A V1 export must declare 1 to 10000 turns."},
      {"10001 turns", [](File& f) { f.header["turns"] = turns(10001); },
       "turn_count_out_of_bounds at header.turns: A V1 export must declare 1 to 10000 turns."},
      {"10000 turns pass the header and are then missing from the stream",
       [](File& f) { f.header["turns"] = turns(10000); },
       "turn_inventory_mismatch at records: Header declares 10000 turns but the stream contains 1 turn records."},
      {"sequences 1, 2, 4",
       [](File& f) {
         f.header["turns"] = turns(3);
         // Index 2 is the third turn, which should carry sequence 3. The path counts from 0 while
         // the sequences count from 1.
         f.header["turns"][2]["sequence"] = 4;
       },
       "turn_sequence_invalid at header.turns[2].sequence: Turn sequence must be contiguous from 1; expected 3."},
      {"a turn declared twice",
       [](File& f) {
         f.header["turns"] = turns(2);
         // The sequence stays 2, so only the repeated id is wrong.
         f.header["turns"][1]["id"] = "turn:1";
       },
       "duplicate_turn_id at header.turns[1].id: Turn ID turn:1 is declared more than once."},
  };
  return table;
}

TEST(ExportHeaderChecks, EachRowBreaksOneRule) {
  for (const auto& c : cases()) {
    // Names the row in a failure message. The expectation does not end the test, so the rows after
    // a failing one still run.
    SCOPED_TRACE(c.name);
    File file = File::accepted();
    c.edit(file);
    EXPECT_EQ(run(file), c.expected);
  }
}

TEST(ExportHeaderChecks, TheTextFormJoinsCodePathAndMessage) {
  File file = File::accepted();
  file.header["turns"] = turns(2);
  // The header fails before the stream is compared with the manifest, so it does not matter that
  // the file holds one turn record for two declared turns.
  file.header["turns"][1]["sequence"] = 3;
  EXPECT_EQ(run(file),
            "turn_sequence_invalid at header.turns[1].sequence: Turn sequence must be contiguous from 1; expected 2.");
}

TEST(ExportHeaderChecks, ACallAfterTheFirstErrorReturnsItAgain) {
  File file = File::accepted(2);
  // Changes the record only. The header still declares turn:1, so the header passes and the first
  // push fails.
  file.turn(1)["id"] = "turn:9";
  const auto lines = file.lines();
  auto header = ce::read_export_line(lines[0], 1);
  ASSERT_TRUE(header);
  // The alternatives of a read line are the header at 0, a content record at 1 and a turn at 2.
  auto validator =
      ce::ConversationExportValidator::with_policy(*std::get<0>(*header), ce::ExportValidationPolicy::Export);
  ASSERT_TRUE(validator);
  auto first = ce::read_export_line(lines[1], 2);
  auto second = ce::read_export_line(lines[2], 3);
  ASSERT_TRUE(first && second);
  const auto failed = validator->push_turn(*std::get<2>(*first));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "turn_manifest_mismatch");
  // The second turn matches the manifest, yet the validator returns the stored error, equal in
  // code, path and message. A caller may therefore keep pushing and look at the result of finish
  // alone.
  EXPECT_EQ(validator->push_turn(*std::get<2>(*second)), failed);
  EXPECT_EQ(validator->finish(), failed);
}

TEST(ExportHeaderChecks, RegisteringAnActionTwiceNeedsTheSameRecord) {
  // Holds what was registered under each id and is carried through the three calls below.
  ce::Fingerprints fingerprints;
  ce::ExportAction action;
  action.id = "action:a";
  action.label = "Open";
  EXPECT_TRUE(ce::register_definition(fingerprints, action.id, action, "record[1]"));
  EXPECT_TRUE(ce::register_definition(fingerprints, action.id, action, "record[1]"));
  // The same id with another label is a conflict, and the error names the place of the new record,
  // record[2], not that of the first.
  action.label = "Close";
  EXPECT_EQ(text_of(ce::register_definition(fingerprints, action.id, action, "record[2]")),
            "action_identity_conflict at record[2]: Portable ID action:a has conflicting immutable definitions.");
}

}  // namespace header_checks_test
