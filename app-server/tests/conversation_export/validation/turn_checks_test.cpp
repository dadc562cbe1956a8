// One turn's own content, through the whole run so that every earlier check
// has passed: text, contexts, submitted inputs, receipt, plan, origin, view.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app_server/conversation_export/validator.h"
#include "conversation_export/validation/export_fixture.h"
#include "support/json/record.h"

namespace turn_checks_test {

using namespace export_fixture;

// One table row: an edit that changes a fresh accepted file, and the whole string that run must
// then return. A failing row expects the error code, the path and the message together, so a
// reworded message or a moved path fails it as surely as a wrong code. Paths count records so that
// turn(n) is reported as record[n]. Since run reports a single error, an edit has to leave the
// file valid for the checks that come before the one it aims at.
struct Case {
  std::string name;
  std::function<void(File&)> edit;
  std::string expected;
};

// Turn 1 shows the input action:ask on node:n1; turn 2 answers it.
File answered(const json& value, const json& question) {
  File file = File::accepted(2);
  json& first = file.turn(1);
  first["acceptedView"]["layers"][0]["actions"].push_back({{"id", "action:ask"},
                                                           {"sourceNodeId", "node:n1"},
                                                           {"sourceLayerId", "layer:l1"},
                                                           {"kind", "input"},
                                                           {"label", "Which?"},
                                                           {"variant", "chip"},
                                                           {"input", question},
                                                           {"state", "accepted"}});
  json& second = file.turn(2);
  // The source repeats the ids used for the action above: action:ask on node:n1 in layer:l1. If
  // one is changed on one side only, the answer no longer names the action that turn 1 shows. The
  // extra outer braces make this an array holding one object.
  second["submittedInputs"] = {{{"id", "input-child:c1"},
                                {"rootTurnId", "turn:2"},
                                {"source",
                                 {{"interactionNodeId", "node:root1"},
                                  {"layerId", "layer:l1"},
                                  {"actionId", "action:ask"},
                                  {"nodeId", "node:n1"}}},
                                {"action", question},
                                {"value", value}}};
  return file;
}

const json text_question = {{"control", "text"}, {"prompt", "Which?"}};
// Carries no minimumSelections, so an empty selection is a valid answer to it. The option keys a
// and b are in byte order, the order a selection must also follow.
const json multi_question = {{"control", "multi_select"},
                             {"prompt", "Which?"},
                             {"options", {{{"key", "a"}, {"label", "A"}}, {{"key", "b"}, {"label", "B"}}}}};
// Offers the same options as multi_question and differs only in its control, so differing results
// for the same selection come from the control alone.
const json single_question = {{"control", "single_select"},
                              {"prompt", "Which?"},
                              {"options", {{{"key", "a"}, {"label", "A"}}, {{"key", "b"}, {"label", "B"}}}}};

json selected(const json& options) { return {{"kind", "selected"}, {"selected", options}}; }

// Builds a consistent plan whose roster holds one copy of the orchestrator route. The digest is
// left blank here and has to be filled by signed_plan after any edits.
json plan(int version) {
  json route = {{"providerId", "local"},
                {"adapterId", "openai"},
                {"accessContract", "chat"},
                {"modelId", "m-1"},
                {"adapterImplementationVersion", "1.0"}};
  // Must run before route is copied into out. Both the orchestrator and its roster entry then
  // carry the role, as a version 2 plan needs.
  if (version == 2) route["roles"] = {{{"name", "orchestrator"}}};
  json out = {{"familyId", 1},
              {"familyRevision", 1},
              {"orchestrator", route},
              {"roster", {route}},
              {"harnessPolicyDigest", "sha256:cc"},
              {"digest", ""}};
  // A version 1 plan is written without the field, rather than with the value 1.
  if (version == 2) out["schemaVersion"] = 2;
  return out;
}

// The plan with its digest made right.
json signed_plan(json value) {
  auto record =
      vostrek::json::read_text<ce::ExportAdmittedExecutionModelPlan>(value.dump(), vostrek::json::Profile::app);
  value["digest"] = *ce::admitted_model_plan_digest(*record);
  return value;
}

// Sets the three fields that have to agree: the selection, the admission id and the plan. The
// selection repeats the provider, model and family written by plan(), so rows that want a mismatch
// change one side after this call or pass in an altered plan.
void admit(File& f, const json& admitted) {
  json& completion = f.turn(1)["completion"];
  completion["modelSelection"] = {{"providerId", "local"}, {"modelId", "m-1"}, {"modelFamilyId", 1}};
  completion["attemptAdmissionId"] = "admission-1";
  completion["admittedModelPlan"] = admitted;
}

// The label is padding: each l adds one byte to the serialized receipt, since the letter needs no
// escaping. The profile id bounded matches the fixture's completion, which is why a receipt within
// the size limit passes.
json receipt(std::size_t label_bytes) {
  return {{"schemaVersion", 1},
          {"permissionProfileId", "bounded"},
          {"label", std::string(label_bytes, 'l')},
          {"authority", "user"},
          {"reviewer", "none"},
          {"bindingPresent", false},
          {"unconfinedHostAccess", false}};
}

// Built once, on the first call. The edits capture nothing and work only on the file they are
// given, so rows do not affect one another.
const std::vector<Case>& cases() {
  static const std::vector<Case> table = {
      {"a text of 4194304 bytes passes", [](File& f) { f.turn(1)["text"] = std::string(4194304, 't'); }, "ok"},
      {"a text of 4194305 bytes", [](File& f) { f.turn(1)["text"] = std::string(4194305, 't'); },
       "string_too_large at record[1].text: String exceeds 4194304 UTF-8 bytes."},
      {"a blank creation time", [](File& f) { f.turn(1)["createdAt"] = " "; },
       "string_empty at record[1].createdAt: Value must not be empty."},
      {"a blank accepted turn", [](File& f) { f.turn(1)["text"] = " "; },
       "interaction_input_empty at record[1].text: A nonterminal or accepted portable turn requires message text, an "
       "annotation, or submitted input."},
      {"a blank failed turn passes",
       [](File& f) {
         // Swaps in the fixture's failed turn, which has no accepted view to object to. The blank
         // text then passes, because the content rule covers only nonterminal and accepted turns.
         f.turn(1) = turn(1, false);
         f.turn(1)["text"] = "";
       },
       "ok"},
      {"a failed turn with outcome accepted",
       [](File& f) {
         f.turn(1) = turn(1, false);
         f.turn(1)["completion"]["attemptOutcome"] = "accepted";
       },
       "attempt_outcome_status_mismatch at record[1].completion.attemptOutcome: An accepted attempt outcome belongs "
       "only to an accepted completion, and an accepted completion cannot report a different terminal or running "
       "attempt outcome."},
      {"an accepted turn with outcome running", [](File& f) { f.turn(1)["completion"]["attemptOutcome"] = "running"; },
       "attempt_outcome_status_mismatch at record[1].completion.attemptOutcome: An accepted attempt outcome belongs "
       "only to an accepted completion, and an accepted completion cannot report a different terminal or running "
       "attempt outcome."},
      {"an accepted turn without view", [](File& f) { f.turn(1)["acceptedView"] = nullptr; },
       "accepted_view_missing at record[1].acceptedView: An accepted turn must include its immutable accepted view."},
      {"a failed turn with a view", [](File& f) { f.turn(1)["completion"]["status"] = "failed"; },
       "accepted_view_unexpected at record[1].acceptedView: Only an accepted turn may include an accepted view."},
      {"an interaction node other than the view's", [](File& f) { f.turn(1)["interactionNodeId"] = "node:other"; },
       "interaction_node_mismatch at record[1].interactionNodeId: Turn interactionNodeId must match "
       "acceptedView.interactionNodeId."},
      {"an accepted turn without interaction node skips the comparison",
       [](File& f) { f.turn(1).erase("interactionNodeId"); }, "ok"},
      {"a blank optional completion text", [](File& f) { f.turn(1)["completion"]["error"] = ""; },
       "string_empty at record[1].completion.error: Value must not be empty."},
      {"a model family id of 0",
       [](File& f) {
         f.turn(1)["completion"]["modelSelection"] = {{"providerId", "local"}, {"modelId", "m"}, {"modelFamilyId", 0}};
       },
       "model_family_id_invalid at record[1].completion.modelSelection.modelFamilyId: Model family ID must be a "
       "positive producer-local identifier."},
      {"an admission id without plan", [](File& f) { f.turn(1)["completion"]["attemptAdmissionId"] = "a1"; },
       "admitted_model_plan_pair_invalid at record[1].completion.admittedModelPlan: Attempt admission identity and "
       "admitted model plan must appear together."},
      {"a version 1 plan passes", [](File& f) { admit(f, signed_plan(plan(1))); }, "ok"},
      {"a version 2 plan passes", [](File& f) { admit(f, signed_plan(plan(2))); }, "ok"},
      {"an uppercase plan digest",
       [](File& f) {
         // Signs first and alters the digest afterwards, the reverse of the other plan rows,
         // because here the digest itself is what must be wrong. The comparison is exact, so a
         // change of letter case is enough.
         json p = signed_plan(plan(2));
         std::string digest = p["digest"];
         // The cast to unsigned char is needed because std::toupper is undefined for negative char
         // values.
         for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         p["digest"] = digest;
         admit(f, p);
       },
       "admitted_model_plan_digest_mismatch at record[1].completion.admittedModelPlan.digest: Admitted model plan "
       "digest does not match its immutable snapshot."},
      {"a version 1 plan whose orchestrator carries roles",
       [](File& f) {
         json p = plan(1);
         // Only the orchestrator gets the role; the roster copy stays without it. A version 1 plan
         // may not carry roles at all.
         p["orchestrator"]["roles"] = {{{"name", "orchestrator"}}};
         admit(f, signed_plan(p));
       },
       "admitted_model_plan_roles_invalid at record[1].completion.admittedModelPlan: Model-plan version and role "
       "membership must agree with exactly one designated orchestrator."},
      {"a version 2 plan with two orchestrator routes",
       [](File& f) {
         json p = plan(2);
         // The copy brings its orchestrator role along. Giving it another model id makes it a
         // separate route, so the roster holds two different routes that both claim the role.
         p["roster"].push_back(p["orchestrator"]);
         p["roster"][1]["modelId"] = "m-2";
         admit(f, signed_plan(p));
       },
       "admitted_model_plan_roles_invalid at record[1].completion.admittedModelPlan: Model-plan version and role "
       "membership must agree with exactly one designated orchestrator."},
      {"a version 2 roster route that differs only in its implementation version",
       [](File& f) {
         json p = plan(2);
         // The roster route still has the role, but 1.1 against the orchestrator's 1.0 makes it a
         // different route. In version 2 this is reported as a role error, not as a missing
         // orchestrator.
         p["roster"][0]["adapterImplementationVersion"] = "1.1";
         admit(f, signed_plan(p));
       },
       "admitted_model_plan_roles_invalid at record[1].completion.admittedModelPlan: Model-plan version and role "
       "membership must agree with exactly one designated orchestrator."},
      {"a version 1 roster without the orchestrator",
       [](File& f) {
         json p = plan(1);
         // With no roles in version 1, the role rule has nothing to reject, and the check goes on
         // to look for the orchestrator m-1 in a roster that holds only m-2.
         p["roster"][0]["modelId"] = "m-2";
         admit(f, signed_plan(p));
       },
       "admitted_orchestrator_missing at record[1].completion.admittedModelPlan.orchestrator: The admitted "
       "orchestrator must be present in the admitted roster."},
      {"an empty roster",
       [](File& f) {
         json p = plan(1);
         // An explicit empty array is needed, since assigning empty braces would store null.
         p["roster"] = json::array();
         admit(f, signed_plan(p));
       },
       "admitted_model_plan_invalid at record[1].completion.admittedModelPlan: An admitted model plan requires "
       "positive family identity and a non-empty roster."},
      {"a selection of another model",
       [](File& f) {
         admit(f, signed_plan(plan(1)));
         // Changed after admit, so the provider and family still match and the plan's digest stays
         // right; only the model differs.
         f.turn(1)["completion"]["modelSelection"]["modelId"] = "m-9";
       },
       "admitted_model_selection_mismatch at record[1].completion.modelSelection: Model selection must match the "
       "admitted family and orchestrator route."},
      {"a plan without selection",
       [](File& f) {
         admit(f, signed_plan(plan(1)));
         f.turn(1)["completion"].erase("modelSelection");
       },
       "admitted_model_selection_missing at record[1].completion.modelSelection: An admitted model plan requires the "
       "model selection it admitted."},
      {"a permission receipt of exactly 65536 bytes passes",
       [](File& f) {
         // Measures the receipt with an empty label, which is 151 bytes. The label then gets 65536
         // - 151 = 65385 letters, and the whole serialized receipt is exactly 65536 bytes.
         const std::size_t frame = receipt(0).dump().size();  // nlohmann's dump is compact, keys sorted
         f.turn(1)["completion"]["effectivePermissionReceipt"] = receipt(65536 - frame);
       },
       "ok"},
      {"a permission receipt of 65537 bytes",
       [](File& f) {
         const std::size_t frame = receipt(0).dump().size();
         // One letter more than the row above gives 65537 bytes, the smallest size that is
         // refused.
         f.turn(1)["completion"]["effectivePermissionReceipt"] = receipt(65537 - frame);
       },
       "permission_receipt_too_large at record[1].completion.effectivePermissionReceipt: Permission receipt exceeds "
       "65536 bytes."},
      {"a receipt of another profile",
       [](File& f) {
         json r = receipt(4);
         r["permissionProfileId"] = "open";
         f.turn(1)["completion"]["effectivePermissionReceipt"] = r;
       },
       "permission_receipt_mismatch at record[1].completion.effectivePermissionReceipt: The normalized V1 permission "
       "receipt must match completion.permissionProfileId."},
      {"an invocation origin in version 3",
       [](File& f) {
         f.header["exportVersion"] = 3;
         f.turn(1)["origin"] = {{"kind", "invocation"}, {"invocation_id", "bad"}};
       },
       "invocation_version at record[1].origin: Invocation origin requires export V4."},
      {"an action origin naming a later turn",
       [](File& f) {
         // Turn 2 has to exist, so that the origin fails for naming a later turn and not for
         // naming an absent one.
         f.add_turn(turn(2));
         f.turn(1)["origin"] = {{"kind", "action"}, {"source_turn_id", "turn:2"}, {"source_action_id", "action:x"}};
       },
       "action_origin_unresolved at record[1].origin: An action-created turn must reference an earlier invoke or a "
       "converted invoke targeting its exact accepted root."},
      {"two contexts with one target",
       [](File& f) {
         json context = {{"id", "action:ctx1"},
                         {"target",
                          {{"id", "node:n1"},
                           {"kind", "task"},
                           {"icon", "sprout"},
                           {"title", "Beds"},
                           {"detail", "Two beds."},
                           {"state", "accepted"}}},
                         {"source", {{"interactionNodeId", "node:root1"}, {"layerId", "layer:l1"}}},
                         {"annotations", json::array()}};
         f.add_turn(turn(2));
         f.turn(2)["contexts"] = {context, context};
         // Distinct context ids leave the shared target node:n1 as the only repetition. The error
         // points at the second context, where the repeat is found.
         f.turn(2)["contexts"][1]["id"] = "action:ctx2";
       },
       "duplicate_context_target at record[2].contexts[1].target.id: A turn may attach each target node only once."},
      {"256 submitted inputs pass the limit and meet the next check",
       [](File& f) {
         // Builds a separate file only to take one well-formed input from it. The input names
         // turn:2 as its root, so it is added to turn 2 here.
         json input = answered(json{{"kind", "text"}, {"text", "north"}}, text_question).turn(2)["submittedInputs"][0];
         f.add_turn(turn(2));
         // The copies share one id. With 256 of them the count is accepted and the first repeat,
         // at index 1, is reported.
         for (int i = 0; i < 256; ++i) f.turn(2)["submittedInputs"].push_back(input);
       },
       "duplicate_submitted_input at record[2].submittedInputs[1].id: A submitted input child may appear only once "
       "in a turn."},
      {"257 submitted inputs",
       [](File& f) {
         json input = answered(json{{"kind", "text"}, {"text", "north"}}, text_question).turn(2)["submittedInputs"][0];
         f.add_turn(turn(2));
         // The same repeated ids are present, yet the limit is reported, which shows that the
         // count is checked before duplicates.
         for (int i = 0; i < 257; ++i) f.turn(2)["submittedInputs"].push_back(input);
       },
       "submitted_input_limit_exceeded at record[2].submittedInputs: A turn may contain at most 256 input children."},
  };
  return table;
}

TEST(ExportTurnChecks, EachRowBreaksOneRule) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    // A new file for each row keeps one edit from leaking into the next.
    File file = File::accepted();
    c.edit(file);
    EXPECT_EQ(run(file), c.expected);
  }
}

TEST(ExportTurnChecks, SubmittedInputsAnswerTheirFrozenQuestion) {
  const std::string s = "record[2].submittedInputs[0]";
  // The first two fields are the arguments of answered.
  struct Row {
    json value;
    json question;
    std::string expected;
  };
  // A value whose kind does not fit the control is a snapshot mismatch. A single select needs
  // exactly one option, so both none and two fail. For a multi select, b before a is an order
  // error, while a twice passes the order check and is reported as a duplicate. An option must
  // match in label as well as key: key a with the label Other is unknown.
  const std::vector<Row> rows = {
      {{{"kind", "text"}, {"text", "north"}}, text_question, "ok"},
      {{{"kind", "text"}, {"text", " "}},
       text_question,
       "input_text_blank at " + s + ".value: Enter non-whitespace text or detach the input."},
      {selected(json::array()), text_question,
       "input_action_snapshot_mismatch at " + s + ": Refresh the accepted action and recommit its value."},
      {{{"kind", "text"}, {"text", "a"}},
       single_question,
       "input_action_snapshot_mismatch at " + s + ": Refresh the accepted action and recommit its value."},
      {selected(json::array()), single_question,
       "input_selection_count at " + s + ".value: Meet that action's exact selection count or minimum."},
      {selected({{{"key", "a"}, {"label", "A"}}, {{"key", "b"}, {"label", "B"}}}), single_question,
       "input_selection_count at " + s + ".value: Meet that action's exact selection count or minimum."},
      {selected(json::array()), multi_question, "ok"},
      {selected({{{"key", "b"}, {"label", "B"}}, {{"key", "a"}, {"label", "A"}}}), multi_question,
       "input_selection_order_invalid at " + s +
           ".value.selected: Sort selected options by exact UTF-8 key bytes "
           "before import."},
      {selected({{{"key", "a"}, {"label", "A"}}, {{"key", "a"}, {"label", "A"}}}), multi_question,
       "input_option_duplicate at " + s + ".value: Remove repeated multi-select keys."},
      {selected({{{"key", "a"}, {"label", "Other"}}}), multi_question,
       "input_option_unknown at " + s + ".value: Select only keys from the accepted action snapshot."},
      {selected({{{"key", "a"}, {"label", "A"}, {"zeta", 1}}}), multi_question,
       "input_action_payload_unexpected at " + s +
           ".value.selected[0].zeta: Remove every field not defined by the "
           "selected input control, including navigate, invoke, or unknown "
           "subtype fields."},
  };
  for (const auto& row : rows) {
    // Rows have no name, so the serialized value identifies the failing one.
    SCOPED_TRACE(row.value.dump());
    EXPECT_EQ(run(answered(row.value, row.question)), row.expected);
  }
  json minimum = multi_question;
  // One option is selected where two are required. The question is changed before answered copies
  // it to both places, so the snapshots still agree.
  minimum["minimumSelections"] = 2;
  EXPECT_EQ(run(answered(selected({{{"key", "a"}, {"label", "A"}}}), minimum)),
            "input_selection_count at " + s + ".value: Meet that action's exact selection count or minimum.");
}

TEST(ExportTurnChecks, SubmittedInputsStandInCanonicalOrder) {
  File file = answered(json{{"kind", "text"}, {"text", "b"}}, text_question);
  json& inputs = file.turn(2)["submittedInputs"];
  // The reference names the array itself, not an element, so it stays valid when the array grows.
  inputs.push_back(inputs[0]);
  // A separate id avoids the duplicate input error; the source and value remain equal.
  inputs[1]["id"] = "input-child:c2";
  // Equal keys pass the order check; the occurrence is answered twice.
  EXPECT_EQ(run(file, ce::ExportValidationPolicy::Import), "ok");
  // The values now read b, then a. The ids still ascend from c1 to c2, so the failure shows that
  // the order is not decided by id.
  inputs[1]["value"]["text"] = "a";
  EXPECT_EQ(run(file, ce::ExportValidationPolicy::Import),
            "submitted_input_order_invalid at record[2].submittedInputs: Submitted input siblings must use the "
            "canonical encoding order.");
}

}  // namespace turn_checks_test
