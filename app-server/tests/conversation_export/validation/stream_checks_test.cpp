// Turns in their place in the stream, the whole-file checks, the two
// policies, image contents and the definitions kept across the file.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>

#include "app_server/conversation_export/record_stream.h"
#include "app_server/conversation_export/validator_detail.h"
#include "conversation_export/validation/export_fixture.h"
#include "support/text/base64.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace stream_checks_test {

using namespace export_fixture;

// Checks what depends on more than one record: turn order, references back to earlier turns, and
// definitions that must stay the same wherever an id appears again. Most cases edit a passing file
// and compare the text of the first error, where the header is record 0 and the first record after
// it is record[1]. Later tests repeat this with several variants of one file, compare fingerprints
// with hashes of the written text, and run one file under both policies. The last test repairs a
// stored file in memory and pushes it through a validator record by record.
struct Case {
  std::string name;
  // Takes the file by reference so that an edit can also replace it completely, as the rows on
  // converted invokes do.
  std::function<void(File&)> edit;
  std::string expected;
};

// The target is a snapshot of node:n1 and equals that node in the fixture while the title is
// "Beds"; another title makes it drift. No ownerTurnId is set, so a row that tests ownership adds
// it.
json context_on(const std::string& id, const std::string& owner_layer, const std::string& node_title = "Beds") {
  return {{"id", id},
          {"target",
           {{"id", "node:n1"},
            {"kind", "task"},
            {"icon", "sprout"},
            {"title", node_title},
            {"detail", "Two beds."},
            {"state", "accepted"}}},
          {"source", {{"interactionNodeId", "node:root1"}, {"layerId", owner_layer}}},
          {"annotations", json::array()}};
}

// An accepted navigate that expands into the target and carries the convertedFromInvoke mark. The
// mark is what brings in the version and origin rules.
json converted(const std::string& id, const std::string& source_node, const std::string& source_layer,
               const std::string& target) {
  return {{"convertedFromInvoke", true},
          {"id", id},
          {"sourceNodeId", source_node},
          {"sourceLayerId", source_layer},
          {"kind", "navigate"},
          {"relation", "expand"},
          {"label", "Go"},
          {"variant", "chip"},
          {"targetLayerId", target},
          {"state", "accepted"}};
}

json reference(const std::string& id, const std::string& source_node, const std::string& source_layer,
               const std::string& target) {
  // Drops the mark and turns the relation into reference, which leaves an ordinary navigate that
  // claims no result turn.
  json out = converted(id, source_node, source_layer, target);
  out.erase("convertedFromInvoke");
  out["relation"] = "reference";
  return out;
}

// Turn 1 shows a converted invoke into layer:l2, which turn 2 has as its root.
File converted_pair() {
  File file = File::accepted(2);
  // Adding the layer below to the same view lets the action's target resolve within turn 1.
  file.turn(1)["acceptedView"]["layers"][0]["actions"].push_back(
      converted("action:conv", "node:n1", "layer:l1", "layer:l2"));
  // Must equal the root layer of turn 2 in every compared member, since layer:l2 now appears in
  // two turns and a difference would be an identity conflict.
  file.turn(1)["acceptedView"]["layers"].push_back(layer("layer:l2", "node:n2"));
  // Ties the result back to its source: the turn that shows the action and the action's id. The
  // rows below break this link or give it to a second turn.
  file.turn(2)["origin"] = {{"kind", "action"}, {"source_turn_id", "turn:1"}, {"source_action_id", "action:conv"}};
  return file;
}

const std::vector<Case>& stream_cases() {
  // The first row appends to the records alone, while add_turn extends the header's manifest as
  // well. That is why the extra record there is undeclared.
  static const std::vector<Case> table = {
      {"a second turn record for one declared turn", [](File& f) { f.records.push_back(turn(2)); },
       "turn_inventory_mismatch at records: Header declares 1 turns but the stream contains at least 2 turn records."},
      {"the first turn record carries the second entry",
       [](File& f) {
         f.add_turn(turn(2));
         // Swaps the records but not the manifest, so turn:2 arrives where turn:1 is declared.
         std::swap(f.records[0], f.records[1]);
       },
       "turn_manifest_mismatch at record[1]: Expected turn turn:1 at sequence 1, received turn:2 at sequence 2."},
      {"a converted invoke in version 2, before any other check of the turn",
       [](File& f) {
         // The turn has an empty createdAt and an action into a layer it does not show, besides
         // the old version. Only the version error is expected, so it must be found ahead of both.
         f.header["exportVersion"] = 2;
         f.turn(1)["createdAt"] = "";
         f.turn(1)["acceptedView"]["layers"][0]["actions"].push_back(
             converted("action:conv", "node:n1", "layer:l1", "layer:l9"));
       },
       "converted_invoke_version at record[1]: Converted invoke provenance requires export V3."},
      {"a converted invoke and its result turn pass", [](File& f) { f = converted_pair(); }, "ok"},
      {"a result turn of a converted invoke with a user origin",
       [](File& f) {
         f = converted_pair();
         // The result turn is still the destination of action:conv, but no longer says so.
         f.turn(2)["origin"] = {{"kind", "user"}};
       },
       "converted_invoke_origin_missing at record[2].origin: An included converted invoke result must retain its "
       "source action origin."},
      {"two turns claiming one converted invoke",
       [](File& f) {
         f = converted_pair();
         f.add_turn(turn(3));
         // Turn 3 also has layer:l2 as its root, with the same node and title, so its view agrees
         // with turn 2 and the repeated origin is the only fault.
         f.turn(3)["acceptedView"] = view(3, {layer("layer:l2", "node:n2")});
         f.turn(3)["origin"] = f.turn(2)["origin"];
       },
       "converted_invoke_origin_duplicate at record[3]: A converted invoke has exactly one result origin."},
      {"two converted invokes into one result",
       [](File& f) {
         f = converted_pair();
         // Both actions lead to the root layer of turn 2, while its origin can name just one of
         // them. The error path is records as a whole and not one record.
         f.turn(1)["acceptedView"]["layers"][0]["actions"].push_back(
             converted("action:conv2", "node:n1", "layer:l1", "layer:l2"));
       },
       "converted_invoke_origin_ambiguous at records: An included accepted result cannot be the destination of "
       "distinct converted invokes."},
      {"one submitted input id in two turns",
       [](File& f) {
         f.add_turn(turn(2));
         f.add_turn(turn(3));
         // Turn 1 offers the question, so the answers in turns 2 and 3 both refer to an input in
         // an earlier turn.
         f.turn(1)["acceptedView"]["layers"][0]["actions"].push_back(
             {{"id", "action:ask"},
              {"sourceNodeId", "node:n1"},
              {"sourceLayerId", "layer:l1"},
              {"kind", "input"},
              {"label", "Which?"},
              {"variant", "chip"},
              {"input", {{"control", "text"}, {"prompt", "Which?"}}},
              {"state", "accepted"}});
         json input = {{"id", "input-child:c1"},
                       {"rootTurnId", "turn:2"},
                       {"source",
                        {{"interactionNodeId", "node:root1"},
                         {"layerId", "layer:l1"},
                         {"actionId", "action:ask"},
                         {"nodeId", "node:n1"}}},
                       {"action", {{"control", "text"}, {"prompt", "Which?"}}},
                       {"value", {{"kind", "text"}, {"text", "north"}}}};
         f.turn(2)["submittedInputs"] = {input};
         // Each copy names its own turn as root, which leaves the repeated id input-child:c1 as
         // the one thing wrong.
         input["rootTurnId"] = "turn:3";
         f.turn(3)["submittedInputs"] = {input};
       },
       "duplicate_submitted_input at record[3].submittedInputs[0].id: A submitted input child belongs to exactly one "
       "portable turn."},
      {"a context owner in version 2",
       [](File& f) {
         f.header["exportVersion"] = 2;
         f.add_turn(turn(2));
         f.turn(2)["contexts"] = {context_on("action:ctx", "layer:l1")};
         // The named owner does show layer:l1 and comes earlier, so the context would be sound in
         // version 3 and fails on the version alone.
         f.turn(2)["contexts"][0]["source"]["ownerTurnId"] = "turn:1";
       },
       "context_owner_version at record[2]: Context layer ownership requires export V3."},
      {"a context owner that is a later turn",
       [](File& f) {
         f.add_turn(turn(2));
         f.turn(1)["contexts"] = {context_on("action:ctx", "layer:l2")};
         // Turn 2 does show layer:l2, but it follows turn 1 in the file, and an owner has to come
         // before the turn that refers to it.
         f.turn(1)["contexts"][0]["source"]["ownerTurnId"] = "turn:2";
       },
       "context_owner_invalid at record[1]: Context ownership must identify an exact occurrence in an earlier "
       "included accepted turn."},
      {"a context that drifts from the node it shows",
       [](File& f) {
         f.add_turn(turn(2));
         // Turn 1 shows node:n1 as "Beds", so a context that remembers it as "Renamed" contradicts
         // a definition already kept.
         f.turn(2)["contexts"] = {context_on("action:ctx", "layer:l1", "Renamed")};
       },
       "context_target_snapshot_drift at record[2]: Portable ID node:n1 has conflicting immutable definitions."},
      {"a context with the id of an earlier root action",
       [](File& f) {
         f.add_turn(turn(2));
         // Here the graph action comes first and the context second. The next row reverses the
         // order, so the clash must be noticed from both sides.
         f.turn(2)["contexts"] = {context_on("action:root1", "layer:l1")};
       },
       "context_action_id_conflict at record[2].contexts[action:root1].id: A context action ID cannot also identify "
       "an authored graph action."},
      {"a layer action reusing a context id",
       [](File& f) {
         f.add_turn(turn(2));
         f.turn(1)["contexts"] = {context_on("action:ctx", "layer:l1")};
         // Points the context at a node that no view shows, so that it has no node definition in
         // the file to agree with.
         f.turn(1)["contexts"][0]["target"]["id"] = "node:other";
         f.turn(2)["acceptedView"]["layers"][0]["actions"].push_back(
             reference("action:ctx", "node:n2", "layer:l2", "layer:l2"));
       },
       "context_action_id_conflict at record[2].acceptedView: A model-authored graph action cannot reuse a context "
       "action ID."},
      {"two turns sharing an interaction node",
       [](File& f) {
         f.add_turn(turn(2));
         // The interaction node is written in three places of a turn. All three are changed
         // together, so turn 2 agrees with itself and only clashes with turn 1.
         f.turn(2)["interactionNodeId"] = "node:root1";
         f.turn(2)["acceptedView"]["interactionNodeId"] = "node:root1";
         f.turn(2)["acceptedView"]["rootAction"]["sourceNodeId"] = "node:root1";
       },
       "duplicate_interaction_node_id at record[2].acceptedView.interactionNodeId: Each turn must have a distinct "
       "canonical interaction node ID."},
      {"a layer shown twice with another node title",
       [](File& f) {
         f.add_turn(turn(2));
         // The layer and its node both changed, but the layer conflict is the one reported, so
         // layers are compared before the nodes in them.
         f.turn(2)["acceptedView"] = view(2, {layer("layer:l1", "node:n1", "Renamed")});
       },
       "layer_identity_conflict at record[2]: Portable ID layer:l1 has conflicting immutable definitions."},
      {"a node in two layers of two turns with different titles",
       [](File& f) {
         f.add_turn(turn(2));
         // A new layer id avoids the layer conflict of the row above, and the changed node is then
         // found by its own id.
         f.turn(2)["acceptedView"] = view(2, {layer("layer:l2", "node:n1", "Renamed")});
       },
       "node_identity_conflict at record[2]: Portable ID node:n1 has conflicting immutable definitions."},
      {"a layer action with the id of an earlier root action",
       [](File& f) {
         f.add_turn(turn(2));
         // action:root1 is the root action of turn 1, so the clash reaches across turns and not
         // only within one view.
         f.turn(2)["acceptedView"]["layers"][0]["actions"].push_back(
             reference("action:root1", "node:n2", "layer:l2", "layer:l2"));
       },
       "root_action_repeated at record[2].acceptedView.action[action:root1]: A root action cannot also appear as a "
       "resolved layer action."},
      {"a manifest of three and two turn records",
       [](File& f) {
         f.add_turn(turn(2));
         // Declares a third turn without a record. The shortage can only be known once the stream
         // has ended.
         f.header["turns"].push_back({{"id", "turn:3"}, {"sequence", 3}});
       },
       "turn_inventory_mismatch at records: Header declares 3 turns but the stream contains 2 turn records."},
  };
  return table;
}

TEST(ExportStreamChecks, EachRowBreaksOneRule) {
  for (const auto& c : stream_cases()) {
    SCOPED_TRACE(c.name);
    // A fresh file for every row, since edits may change any part of it.
    File file = File::accepted();
    c.edit(file);
    EXPECT_EQ(run(file), c.expected);
  }
}

// The layer named as the source is given separately from the layer that the action is put into, so
// a copy in layer:l2 can still name layer:l1.
json ask(const std::string& source_layer, const std::string& prompt = "Which?") {
  return {{"id", "action:ask"},
          {"sourceNodeId", "node:n1"},
          {"sourceLayerId", source_layer},
          {"kind", "input"},
          {"label", "Which?"},
          {"variant", "chip"},
          {"input", {{"control", "text"}, {"prompt", prompt}}},
          {"state", "accepted"}};
}

// An accepted capture whose one argument answers action:ask on node:n1.
json capture() {
  // Everything needed for an accepted capture is present: a presenting layer beside the capture
  // state, and one argument for the one defined binding. Its frozen prompt "Which?" is the default
  // prompt of ask, so the two match unless a test changes one.
  return {{"schemaVersion", 1},
          {"id", "invocation:i1"},
          {"source",
           {{"interactionNodeId", "node:root1"},
            {"actionId", "action:call1"},
            {"parentNodeId", "node:n1"},
            {"layerId", "layer:l1"},
            {"presentingLayerId", "layer:l1"},
            {"captureState", "accepted"},
            {"instruction", "Plant the bed"},
            {"label", "Plant"},
            {"icon", "sprout"},
            {"variant", "pill"},
            {"inputActionIds", {"action:ask"}},
            {"inputBindingsDefined", true},
            {"parentTitle", "Beds"},
            {"parentDetail", ""},
            {"state", "accepted"}}},
          {"childInteractionNodeId", "node:child1"},
          {"lifecycle", "active"},
          {"headRevision", 4},
          {"arguments",
           {{{"source",
              {{"interactionNodeId", "node:root1"},
               {"layerId", "layer:l1"},
               {"actionId", "action:ask"},
               {"nodeId", "node:n1"}}},
             {"action", {{"control", "text"}, {"prompt", "Which?"}}},
             {"value", {{"kind", "text"}, {"text", "north"}}}}}}};
}

// The input action that a capture answers stands in two layers: each copy
// is held to the frozen question before the view's own checks compare the
// copies.
TEST(ExportStreamChecks, EveryCopyOfAnAnsweredInputMatchesTheFrozenQuestion) {
  const auto two_layers = [](File& f, const std::string& second_prompt) {
    // Replaces the whole list, so this capture is the only call in the file.
    f.header["invocations"] = {capture()};
    json& layers = f.turn(1)["acceptedView"]["layers"];
    layers.push_back(layer("layer:l2", "node:n1"));
    // Pushed first, so the question ends up at index 1 of the first layer. The third case below
    // edits it by that index.
    layers[0]["actions"].push_back(reference("action:on", "node:n1", "layer:l1", "layer:l2"));
    layers[0]["actions"].push_back(ask("layer:l1"));
    // Same id and same source as the copy in the first layer, so with equal prompts the two are
    // one definition shown twice.
    layers[1]["actions"].push_back(ask("layer:l1", second_prompt));
  };
  File alike = File::accepted();
  two_layers(alike, "Which?");
  EXPECT_EQ(run(alike), "ok");
  File unlike = File::accepted();
  // Only the copy in layer:l2 differs from the frozen prompt. The mismatch with the snapshot is
  // expected, not a conflict between the copies.
  two_layers(unlike, "Which one?");
  EXPECT_EQ(run(unlike),
            "invocation_argument_snapshot_mismatch at record[1]: Included input action must match the frozen argument "
            "snapshot.");
  File first_unlike = File::accepted();
  two_layers(first_unlike, "Which?");
  // The reverse case: the first copy is wrong and the second is right. With the case above it
  // shows that checking only the first or only the last copy would not be enough.
  first_unlike.turn(1)["acceptedView"]["layers"][0]["actions"][1]["input"]["prompt"] = "Which one?";
  EXPECT_EQ(run(first_unlike),
            "invocation_argument_snapshot_mismatch at record[1]: Included input action must match the frozen argument "
            "snapshot.");
}

// A layer's fingerprint and its actions' are those of their written texts,
// though each action is written once for both.
TEST(ExportStreamChecks, ALayerAndItsActionsAreFingerprintedByTheirWrittenTexts) {
  json record = turn(1);
  // A reference into the record, so the edits below change the record itself.
  json& resolved = record["acceptedView"]["layers"][0];
  resolved["layer"]["layout"] = {{"version", 1}, {"placements", {{{"nodeId", "node:n1"}, {"x", 0.5}, {"y", 0.25}}}}};
  resolved["actions"].push_back(reference("action:again", "node:n1", "layer:l1", "layer:l1"));
  resolved["actions"].push_back(ask("layer:l1"));
  json pictured = reference("action:picture", "node:n1", "layer:l1", "layer:l1");
  // The quote and the tab have to be escaped in JSON, so a fingerprint built from pieces of text
  // must escape them just as the full writer does.
  pictured["icon"] = {{"kind", "image"}, {"assetId", "a\"b"}, {"framing", "tab\there"}};
  resolved["actions"].push_back(pictured);
  json bare = record;
  // A layer without actions covers the empty list. The copy is taken after the edits, so it keeps
  // the layout.
  bare["acceptedView"]["layers"][0]["actions"] = json::array();
  for (const json& written : {record, bare}) {
    auto line = ce::read_export_line(written.dump(), 2);
    ASSERT_TRUE(line) << line.error().text();
    // Refers into the line that was read, so it may be used only while that line is alive.
    const ce::ExportResolvedLayer& layer = std::get<2>(*line)->accepted_view->layers.at(0);
    std::vector<ce::Fingerprint> actions;
    // Returns the layer's fingerprint and fills the vector with those of the actions, in the order
    // of the layer.
    EXPECT_EQ(ce::validation::layer_fingerprint(layer, actions),
              vostrek::text::sha256(vostrek::json::write_text(layer)));
    // Stops the test on a different size, because the loop below indexes both lists with the same
    // number.
    ASSERT_EQ(actions.size(), layer.actions.size());
    for (std::size_t a = 0; a < actions.size(); ++a) {
      EXPECT_EQ(actions[a], vostrek::text::sha256(vostrek::json::write_text(layer.actions[a]))) << a;
    }
  }
}

TEST(ExportStreamChecks, ANodeGainsAnAuthoredDetailItLackedAndKeepsIt) {
  // Turn 1 shows node:n1 without an authored detail. The other three turns show it again, each in
  // a layer of its own, so that no layer id repeats and only the node is compared.
  File file = File::accepted(4);
  const json detail = {{"assets", json::array()}, {"body", "Soil"}};
  file.turn(2)["acceptedView"] = view(2, {layer("layer:l2", "node:n1")});
  // The first detail seen for the node is taken as its definition and is no conflict with the bare
  // copy in turn 1.
  file.turn(2)["acceptedView"]["layers"][0]["nodes"][0]["authoredDetail"] = detail;
  // This copy has no detail. It passes and does not clear the stored one: "Clay" in turn 4 still
  // conflicts with "Soil" from turn 2.
  file.turn(3)["acceptedView"] = view(3, {layer("layer:l3", "node:n1")});
  file.turn(4)["acceptedView"] = view(4, {layer("layer:l4", "node:n1")});
  file.turn(4)["acceptedView"]["layers"][0]["nodes"][0]["authoredDetail"] = {{"assets", json::array()},
                                                                             {"body", "Clay"}};
  // Member order inside the detail does not matter; a copy without it passes.
  EXPECT_EQ(run(file),
            "node_identity_conflict at record[4]: Portable ID node:n1 has conflicting immutable definitions.");
  file.turn(4)["acceptedView"]["layers"][0]["nodes"][0]["authoredDetail"] = {{"body", "Soil"},
                                                                             {"assets", json::array()}};
  // The clientKey differs from the earlier copies and the file still passes, so this member is not
  // part of the node's compared definition.
  file.turn(4)["acceptedView"]["layers"][0]["nodes"][0]["clientKey"] = "other";
  EXPECT_EQ(run(file), "ok");
}

TEST(ExportStreamChecks, TheImportPolicySkipsExactlyTwoChecks) {
  // A submitted input naming an occurrence that only its own turn shows,
  // answered twice.
  File file = File::accepted();
  // The question stands in the same turn that answers it. Export demands an earlier turn, so the
  // answer below has no valid source there.
  file.turn(1)["acceptedView"]["layers"][0]["actions"].push_back(
      {{"id", "action:ask"},
       {"sourceNodeId", "node:n1"},
       {"sourceLayerId", "layer:l1"},
       {"kind", "input"},
       {"label", "Which?"},
       {"variant", "chip"},
       {"input", {{"control", "text"}, {"prompt", "Which?"}}},
       {"state", "accepted"}});
  json input = {{"id", "input-child:c1"},
                {"rootTurnId", "turn:1"},
                {"source",
                 {{"interactionNodeId", "node:root1"},
                  {"layerId", "layer:l1"},
                  {"actionId", "action:ask"},
                  {"nodeId", "node:n1"}}},
                {"action", {{"control", "text"}, {"prompt", "Which?"}}},
                {"value", {{"kind", "text"}, {"text", "north"}}}};
  file.turn(1)["submittedInputs"] = {input};
  EXPECT_EQ(run(file, ce::ExportValidationPolicy::Export),
            "submitted_input_source_unresolved at record[1].submittedInputs[0].source: Submitted input provenance "
            "must reference an input action occurrence in an earlier accepted turn.");
  // The same unchanged file passes, so the lookup of the source is left out under Import.
  EXPECT_EQ(run(file, ce::ExportValidationPolicy::Import), "ok");
  // A new child id avoids the rule against repeated ids. Both inputs now answer the same
  // occurrence, and Export reports that ahead of the unresolved source, which is also still wrong.
  input["id"] = "input-child:c2";
  file.turn(1)["submittedInputs"].push_back(input);
  EXPECT_EQ(run(file, ce::ExportValidationPolicy::Export),
            "duplicate_submitted_input_occurrence at record[1].submittedInputs[1].source: One consuming turn may "
            "answer each exact input action occurrence once.");
  EXPECT_EQ(run(file, ce::ExportValidationPolicy::Import), "ok");
}

TEST(ExportStreamChecks, RecordListsStartWithTheirOneHeader) {
  File file = File::accepted();
  // The unedited file passes through the record list as well, which makes the two failures below a
  // matter of the headers alone.
  EXPECT_EQ(run_records(file), "ok");
  File two_headers = file;
  // Both headers carry version 9, yet the second header is what gets reported: the shape of the
  // list is checked before the content of its header.
  two_headers.header["exportVersion"] = 9;
  two_headers.records.push_back(two_headers.header);
  EXPECT_EQ(run_records(two_headers), "duplicate_header at records: Only the first JSONL record may be a header.");
  // An empty list has no first record, so it fails as a missing header at record[0].
  EXPECT_EQ(ce::validate_export_records({}).error().text(),
            "header_required at record[0]: The first JSONL record must be the single header.");
}

std::string fixture_bytes(const char* name) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string here and no error.
  std::ifstream in(std::string(VOSTREK_EXPORT_DATA) + "/" + name, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The records' fixture was written for reading, with placeholders where the
// checks want real values: its second image's digest, its plan digests, an
// authored detail without its pins, an image node without its association,
// a plan without its selection and an empty result text. Made real, the file
// passes every check under both policies.
TEST(ExportStreamChecks, TheRecordsFixtureValidatesUnderBothPolicies) {
  std::string bytes = fixture_bytes("conversation.jsonl");
  {
    // This first reading only serves to find the image contents. The digests are then corrected in
    // the raw text and the file is read again.
    const auto raw = ce::read_export_file(bytes);
    ASSERT_TRUE(raw) << raw.error().text();
    for (const auto& record : *raw) {
      if (record.index() != 1) continue;
      const auto& content = *std::get<1>(record);
      // The digest is taken over the decoded bytes, not over the base64 text.
      const std::string real = vostrek::text::sha256_hex(*vostrek::text::base64_decode(content.content_base64));
      // Replaces the old digest wherever it occurs in the file, so the records that cite it change
      // along with the content record. The search resumes behind the inserted text: if the old
      // digest was already right, searching from the same place would find it again without end.
      for (auto at = bytes.find(content.digest_sha256); at != std::string::npos;
           at = bytes.find(content.digest_sha256, at + real.size())) {
        bytes.replace(at, real.size(), real);
      }
    }
  }
  auto records = ce::read_export_file(bytes);
  ASSERT_TRUE(records) << records.error().text();
  // Refers into the list, which may be changed in its elements below but must not grow or shrink.
  const auto& header = *std::get<0>(records->front());
  std::map<std::string, ce::ExportVisualAssetAssociation> associations;
  for (const auto& record : *records) {
    if (record.index() != 2) continue;
    const auto& turn_record = *std::get<2>(record);
    // Contexts that show an image carry the association of their icon, so they serve as the source
    // for nodes that lack it. If an asset occurs twice, the first association is kept.
    for (const auto& context : turn_record.contexts) {
      if (context.target.icon_asset)
        associations.emplace(context.target.icon_asset->asset_id, *context.target.icon_asset);
    }
  }
  // A second pass, because a node may need an association that only a later turn's context
  // provides.
  for (auto& record : *records) {
    if (record.index() != 2) continue;
    auto& turn_record = *std::get<2>(record);
    auto& completion = turn_record.completion;
    if (auto& plan = completion.admitted_model_plan) {
      // Computed from the plan as it was read, replacing the placeholder.
      plan->digest = *ce::admitted_model_plan_digest(*plan);
      if (!completion.model_selection) {
        // Filled in only where it is missing, and from the plan's own orchestrator and family, so
        // that selection and plan agree.
        completion.model_selection =
            ce::ExportModelSelection{plan->orchestrator.provider_id, plan->orchestrator.model_id, plan->family_id};
      }
    }
    if (turn_record.accepted_view) {
      for (auto& layer : turn_record.accepted_view->layers) {
        for (auto& node : layer.nodes) {
          // A detail that already has an assets member is left alone. Otherwise one entry is
          // written per association of the node, and a node without associations gets an empty
          // list.
          if (node.authored_detail && !node.authored_detail->value().contains("assets")) {
            json detail = node.authored_detail->value();
            detail["assets"] = json::array();
            for (const auto& a : node.authored_detail_assets) {
              detail["assets"].push_back({{"id", a.asset_id},
                                          {"digestSha256", a.digest_sha256},
                                          {"mediaType", a.media_type},
                                          {"representation", "image"}});
            }
            // The detail is edited as a copy and then set as a new value.
            node.authored_detail = vostrek::json::SharedValue(detail);
          }
          // An icon is either a plain name or the text of a JSON object. Parsing without
          // exceptions turns a name such as sprout into a discarded value, which is not an object
          // and so is skipped.
          const json icon = json::parse(node.icon, nullptr, false);
          if (icon.is_object() && node.authored_detail_assets.empty()) {
            // Throws when no context showed this asset, so a gap in the stored file fails the test
            // instead of leaving the node without its pin.
            node.authored_detail_assets.push_back(associations.at(icon["assetId"].get<std::string>()));
          }
        }
      }
    }
    for (const auto& invocation : header.invocations) {
      // The turn that holds a call's result takes the instruction of that call as its text.
      if (invocation.result_turn_id == turn_record.id) turn_record.text = invocation.source.instruction;
    }
  }
  for (const auto policy : {ce::ExportValidationPolicy::Export, ce::ExportValidationPolicy::Import}) {
    // A new validator for each policy, since one keeps its definitions and its first error from
    // push to push.
    auto validator = ce::ConversationExportValidator::with_policy(header, policy);
    ASSERT_TRUE(validator) << validator.error().text();
    std::string outcome = "ok";
    // Starts at 1 because the header has already gone in through with_policy. The loop ends at the
    // first error, so the outcome shows that one.
    for (std::size_t i = 1; i < records->size() && outcome == "ok"; ++i) {
      const auto pushed = records->at(i).index() == 1
                              ? validator->push_visual_asset_content(*std::get<1>(records->at(i)))
                              : validator->push_turn(*std::get<2>(records->at(i)));
      outcome = text_of(pushed);
    }
    // The checks on the file as a whole run here, after the last record has been pushed.
    if (outcome == "ok") outcome = text_of(validator->finish());
    EXPECT_EQ(outcome, "ok");
  }
  // The same records must also pass as one list, through the entry point that takes the header
  // along with the rest.
  EXPECT_EQ(text_of(ce::validate_export_records(*records)), "ok");
}

}  // namespace stream_checks_test
