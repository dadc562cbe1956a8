// The export file's records in the graph server's import shapes, checked on
// the export records fixture as the graph server reads them.
#include "app_server/conversation_import/import_mapping.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/action.h"
#include "app_server/conversation_export/input_records.h"
#include "app_server/conversation_export/turn.h"
#include "fixtures/import_staging.h"
#include "graph/model/imported.h"
#include "support/json/record.h"

namespace import_mapping_test {

namespace conversation_import = vostrek::app_server::conversation_import;
using nlohmann::json;
using vostrek::app_server::conversation_export::ConversationExportTurn;
using vostrek::app_server::conversation_export::ExportAction;
using vostrek::app_server::conversation_export::ExportInputActionSnapshot;

// The fixture's turn `id` (with `change` laid over it) mapped, as the
// graph server would read it.
json imported_turn(const std::string& id, const json& change = json::object()) {
  // Returns json null after recording a failure if the changed turn cannot be read, so callers
  // that index the result should expect that.
  auto lines = vostrek::app_server::testing::export_lines(vostrek::app_server::testing::export_fixture_text());
  // Makes a copy of the fixture's record, which the steps below may change. The id must exist in
  // the fixture, as the result is dereferenced without a check.
  json line = *vostrek::app_server::testing::export_turn(lines, id);
  // The record type marks the kind of line and is taken off before the rest is read as a turn.
  line.erase("recordType");
  // A merge patch merges objects member by member, removes members set to null and replaces arrays
  // whole. The default empty object changes nothing.
  line.merge_patch(change);
  auto turn = vostrek::json::read_text<ConversationExportTurn>(line.dump(), vostrek::json::Profile::app);
  EXPECT_TRUE(turn) << turn.error().with_path();
  // An ASSERT macro cannot be used in a function that returns a value, so the expectation above
  // reports the error and this line stops before the empty result is used.
  if (!turn) return nullptr;
  // Written to text and parsed again, so the tests compare member names and nulls as they are
  // sent, not the fields of the C++ type.
  return json::parse(vostrek::json::write_text(conversation_import::import_turn(std::move(*turn))));
}

TEST(ImportMapping, OnlyAnActionOriginIsCarried) {
  EXPECT_EQ(imported_turn("turn:2")["invokeOrigin"],
            json::parse(R"({"sourceTurnId":"turn:1","sourceActionId":"action:plant"})"));
  // Asks for absence, not null: a turn with another kind of origin must not have the member at
  // all.
  EXPECT_FALSE(imported_turn("turn:1").contains("invokeOrigin"));  // user
  EXPECT_FALSE(imported_turn("turn:3").contains("invokeOrigin"));  // invocation
}

TEST(ImportMapping, ATurnKeepsItsIdsAndDropsWhatTheGraphDoesNotTake) {
  // Turn 1 has an accepted view and turn 2 has none, so both outcomes are covered below.
  const json turn = imported_turn("turn:1");
  EXPECT_EQ(turn["sourceTurnId"], "turn:1");
  EXPECT_EQ(turn["text"], "Plan the garden");
  EXPECT_EQ(turn["interactionNodeId"], "node:root1");
  // The id is in this list because it lives on as sourceTurnId.
  for (const char* dropped : {"sequence", "createdAt", "completion", "origin", "id"}) {
    EXPECT_FALSE(turn.contains(dropped)) << dropped;
  }
  const json& view = turn["acceptedView"];
  // Stops the test here if there is no view, since the lookups below need an object.
  ASSERT_TRUE(view.is_object()) << turn;
  EXPECT_EQ(view["rootAction"]["kind"], "navigate");
  EXPECT_FALSE(view["rootAction"].contains("state"));
  // The state must be gone at both levels, from the layer snapshot and from each resolved node.
  for (const auto& layer : view["layers"]) {
    EXPECT_FALSE(layer["layer"].contains("state"));
    for (const auto& node : layer["nodes"]) EXPECT_FALSE(node.contains("state")) << node;
  }
  EXPECT_TRUE(imported_turn("turn:2")["acceptedView"].is_null());
}

TEST(ImportMapping, ContextsAndSubmittedInputs) {
  const json turn = imported_turn("turn:2");
  // The size is asserted first because the checks below index into the list.
  ASSERT_EQ(turn["contexts"].size(), 2u);
  // The nested source object is flattened: its interaction node becomes a member of the context
  // itself.
  for (const auto& context : turn["contexts"]) {
    EXPECT_FALSE(context.contains("source")) << context;
    EXPECT_TRUE(context.contains("sourceInteractionNodeId"));
    EXPECT_FALSE(context["target"].contains("state"));
    EXPECT_FALSE(context["target"].contains("clientKey"));
  }
  EXPECT_EQ(turn["contexts"][0]["annotations"], json::array({"the north one"}));
  ASSERT_EQ(turn["submittedInputs"].size(), 1u);
  const json& input = turn["submittedInputs"][0];
  // The input is tied to the turn that submitted it.
  EXPECT_EQ(input["rootTurnId"], "turn:2");
  EXPECT_EQ(input["source"].size(), 4u);
}

TEST(ImportMapping, AContextTargetsIconBecomesItsOnlyDetailAsset) {
  // The patch replaces the whole contexts array, so the fixture's two contexts give way to this
  // one.
  const json with_icon = imported_turn(
      "turn:2", json::parse(R"({"contexts":[{"id":"context:1","target":{"id":"node:n1","kind":"task","icon":"sprout",)"
                            R"("iconAsset":{"assetId":"asset:1","digestSha256":"ab","mediaType":"image/png",)"
                            R"("byteLength":8,"provenance":{"source":"user","fileName":"a.png"}},"title":"T",)"
                            R"("detail":"D","state":"accepted"},"source":{"ownerTurnId":"turn:1",)"
                            R"("interactionNodeId":"node:root1","layerId":"layer:l1"},"annotations":[]}]})"));
  ASSERT_EQ(with_icon["contexts"].size(), 1u);
  // The icon asset moves into a list of one, and its provenance object is split into
  // provenanceSource and provenanceFileName.
  EXPECT_EQ(with_icon["contexts"][0]["target"]["authoredDetailAssets"],
            json::parse(R"([{"assetId":"asset:1","digestSha256":"ab","mediaType":"image/png","byteLength":8,)"
                        R"("provenanceSource":"user","provenanceFileName":"a.png"}])"));
  EXPECT_EQ(with_icon["contexts"][0]["sourceLayerId"], "layer:l1");
  // Searches the whole text, so the owner turn's id may not survive at any depth.
  EXPECT_EQ(with_icon.dump().find("ownerTurnId"), std::string::npos);
}

TEST(ImportMapping, ActionsAsTheGraphServerReadsThem) {
  // The expected value is the complete mapped action. It is compared for equality, so an extra
  // member would fail as well.
  struct Case {
    std::string action;  // an export action
    json expected;       // members of the mapped action
  };
  // Optional fields missing from the export come out as explicit nulls, and the state is dropped.
  // The first action is a card without a description and still maps: card rules are not applied at
  // this step. The last keeps its option order and its minimum of 2.
  const std::vector<Case> cases = {
      {R"({"id":"action:1","sourceNodeId":"node:1","kind":"navigate","label":"Go","variant":"card","state":"accepted"})",
       json::parse(R"({"id":"action:1","sourceNodeId":"node:1","kind":"navigate","label":"Go","variant":"card",)"
                   R"("sourceLayerId":null,"relation":null,"description":null,"targetLayerId":null,)"
                   R"("interactionText":null,"input":null,"icon":null})")},
      {R"({"id":"action:2","sourceNodeId":"node:1","kind":"navigate","relation":"reference","label":"See",)"
       R"("variant":"wide","targetLayerId":"layer:9","state":"accepted"})",
       json::parse(R"({"id":"action:2","sourceNodeId":"node:1","kind":"navigate","relation":"reference",)"
                   R"("label":"See","variant":"wide","targetLayerId":"layer:9","sourceLayerId":null,)"
                   R"("description":null,"interactionText":null,"input":null,"icon":null})")},
      {R"({"id":"action:3","sourceNodeId":"node:1","kind":"input","label":"Pick","variant":"pill",)"
       R"("input":{"control":"multi_select","prompt":"Which?","options":[{"key":"a","label":"A"},)"
       R"({"key":"b","label":"B"},{"key":"c","label":"C"}],"minimumSelections":2},"state":"accepted"})",
       json::parse(R"({"id":"action:3","sourceNodeId":"node:1","kind":"input","label":"Pick","variant":"pill",)"
                   R"("sourceLayerId":null,"relation":null,"description":null,"targetLayerId":null,)"
                   R"("interactionText":null,"input":{"control":"multi_select","prompt":"Which?","options":)"
                   R"([{"key":"a","label":"A"},{"key":"b","label":"B"},{"key":"c","label":"C"}],)"
                   R"("minimumSelections":2},"icon":null})")},
  };
  for (const auto& test : cases) {
    auto action = vostrek::json::read_text<ExportAction>(test.action, vostrek::json::Profile::app);
    // Ends the whole test at the first action that cannot be read, before the value is moved from.
    ASSERT_TRUE(action) << action.error().with_path();
    EXPECT_EQ(json::parse(vostrek::json::write_text(conversation_import::import_action(std::move(*action)))),
              test.expected)
        << test.action;
  }
}

// An unsupported control has no counterpart to map to, so the mapping throws instead of returning
// an error. Callers must have ruled such a control out beforehand.
TEST(ImportMapping, TheUnsupportedControlIsAProgrammingFault) {
  ExportInputActionSnapshot snapshot;
  snapshot.control = vostrek::app_server::conversation_export::ExportInputControl::unsupported;
  EXPECT_THROW((void)conversation_import::import_input_action(snapshot), std::logic_error);
}

}  // namespace import_mapping_test
