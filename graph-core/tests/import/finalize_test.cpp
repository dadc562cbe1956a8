// Finalising a staged import as a whole, on a real store: the refusals of
// the action, context, completion and origin phases (each leaves nothing of
// the import behind), the submitted inputs that are skipped instead, the
// receipt with its outputs, a repeated finalize, and a failure just before
// the commit.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/db_fixture.h"
#include "fixtures/fake_search_index.h"
#include "graph/import/finalize.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph::import {
namespace import_finalize_test {

using graph::testing::FakeSearchIndex;

// A whole import held in memory. A test builds and alters it freely, then stage() writes each part
// to its own table.
struct Import {
  std::vector<ImportedAction> standalone_inputs;
  std::vector<ImportedTurn> turns;
  // (digest, media type, bytes)
  std::vector<std::tuple<std::string, std::string, std::string>> contents;
};

// Title and detail derive from the id, so two calls with one id give equal nodes and a node can be
// shown in several layers without a conflicting definition.
ImportedNode node(std::string id) {
  ImportedNode out;
  out.id = id;
  out.kind = "concept";
  out.icon = "box";
  out.title = "Title " + id;
  out.detail = "Detail " + id;
  return out;
}

// Sets what the kinds have in common; callers add the question, relation, target or bound inputs.
// The layer defaults to L0, so an action for a node elsewhere must name its layer.
ImportedAction action(std::string id, std::string source, std::string kind, std::string layer = "L0") {
  ImportedAction out;
  out.id = std::move(id);
  out.source_node_id = std::move(source);
  out.source_layer_id = std::move(layer);
  out.kind = std::move(kind);
  out.label = "Label";
  out.variant = "pill";
  return out;
}

// Equal prompts give equal questions. The tests rely on this when a submitted answer has to match
// the snapshot of the action that was shown.
InputAction question(std::string prompt) {
  InputAction out;
  out.control = InputControl::text;
  out.prompt = std::move(prompt);
  return out;
}

// Builds a turn whose view has one layer with the given nodes and a root action leading from the
// interaction node to that layer. The same interaction id goes into the turn, the view and the
// root action, since a view naming another interaction is refused.
ImportedTurn answered_turn(std::string turn_id, std::string interaction, std::string layer,
                           std::vector<std::string> nodes) {
  ImportedResolvedLayer resolved;
  resolved.layer.id = layer;
  for (const std::string& id : nodes) {
    resolved.layer.nodes.push_back(id);
    resolved.nodes.push_back(node(id));
  }
  // The root starts at the interaction node, which lies in no layer, so its source layer stays
  // unset. That omission is allowed for a navigation.
  ImportedAction root;
  root.id = "root-" + interaction;
  root.source_node_id = interaction;
  root.kind = "navigate";
  root.relation = "expand";
  root.label = "Answer";
  root.variant = "pill";
  root.target_layer_id = layer;
  ImportedTurn turn;
  turn.source_turn_id = std::move(turn_id);
  turn.text = "Asked " + interaction;
  turn.interaction_node_id = interaction;
  turn.accepted_view = ImportedAcceptedView{
      .interaction_node_id = interaction, .root_action = root, .root_layer_id = layer, .layers = {resolved}};
  return turn;
}

// Two answered turns; the first shows an invoke and an input with its
// question on node "a" of layer L0, the second a layer L1 of node "c".
Import base_import() {
  Import out;
  out.turns.push_back(answered_turn("t0", "i0", "L0", {"a", "b"}));
  // This reference points into the first turn. Adding the second turn may reallocate the vector,
  // so the actions have to be complete before that push_back.
  auto& actions = out.turns[0].accepted_view->layers[0].actions;
  actions.push_back(action("inv", "a", "invoke"));
  ImportedAction in = action("in", "a", "input");
  in.input = question("Why?");
  actions.push_back(in);
  out.turns.push_back(answered_turn("t1", "i1", "L1", {"c"}));
  return out;
}

// The defaults point at the input "in" on node "a" of layer L0 with its exact question, so an
// unchanged answer is valid when a turn after t0 submits it. root_turn has to name the submitting
// turn.
ImportedSubmittedInput answer(std::string id, std::string root_turn, std::string text = "Because") {
  return ImportedSubmittedInput{
      .id = std::move(id),
      .root_turn_id = std::move(root_turn),
      .source = ImportedInputSource{.interaction_node_id = "i0", .layer_id = "L0", .action_id = "in", .node_id = "a"},
      .action = question("Why?"),
      .value = SubmittedInputValue{.value = SubmittedInputValue::Text{.text = std::move(text)}},
  };
}

// The source is fixed to i0 and L0; the target varies, and taking it from node() keeps its
// definition equal to the one shown in a layer.
ImportedInteractionContext context(std::string id, std::string target, std::vector<std::string> annotations = {}) {
  return ImportedInteractionContext{.id = std::move(id),
                                    .target = node(std::move(target)),
                                    .source_interaction_node_id = "i0",
                                    .source_layer_id = "L0",
                                    .annotations = std::move(annotations)};
}

// Returns a reference into the import so that a case can edit the shown action in place. It
// searches the first layer of the first turn and throws on an unknown id, so a mistyped id cannot
// leave a case unchanged. The reference does not outlive an insertion into that action list.
ImportedAction& layer_action(Import& import, std::string_view id) {
  for (ImportedAction& a : import.turns[0].accepted_view->layers[0].actions) {
    if (a.id == id) return a;
  }
  throw std::logic_error("no such action");
}

// The PNG signature followed by four letters, 12 bytes in all. Digest and length are computed from
// it, so the content only has to agree with its pin and need not be a complete picture.
constexpr std::string_view icon_bytes = "\x89PNG\r\n\x1a\nicon";

// Digest and length come from the same bytes that the refusal test stages, so the pin matches
// until a case edits its copy.
ImportedDetailAsset icon_pin() {
  return ImportedDetailAsset{.asset_id = "glyph",
                             .digest_sha256 = text::sha256_hex(icon_bytes),
                             .media_type = "image/png",
                             .byte_length = icon_bytes.size(),
                             .provenance_source = "user",
                             .provenance_file_name = "glyph.png"};
}

// The icon field carries this JSON as text. Building it from a pin makes both agree by default,
// and passing a different pin creates a mismatch on purpose. Doubled braces are literal braces to
// fmt.
std::string image_icon_text(const ImportedDetailAsset& pin) {
  return fmt::format(R"({{"kind":"image","assetId":"{}","digestSha256":"{}","mediaType":"{}"}})", pin.asset_id,
                     pin.digest_sha256, pin.media_type);
}

// A standalone input on node "b" of the first answer.
ImportedAction standalone(std::string id = "name-it") {
  // Node "b" matters: the base import's invoke sits on "a", so this input exists in the import but
  // cannot be bound by that invoke.
  ImportedAction out = action(std::move(id), "b", "input");
  out.input = question("Name?");
  return out;
}

// "code path message" of a validation error, else its display text.
std::string refusal_of(const GraphError& error) {
  // Validation errors are compared by code and path as well as message, so a case cannot pass on a
  // similar message raised for another field.
  if (const auto* v = error.get_if<GraphError::Validation>()) return v->code + " " + v->path + " " + v->message;
  return error.display();
}

// Import id and thread are members, not constants, so one test can finalise many imports in a
// single store and count the rows of each separately.
class FinalizeImportTest : public graph::testing::DbFixture {
 protected:
  // The base sets up first, and the index must exist before open receives it. The test keeps its
  // own pointer in order to read the index log later.
  void SetUp() override {
    graph::testing::DbFixture::SetUp();
    index = std::make_shared<FakeSearchIndex>();
    open(index);
  }

  // Writes the rows with plain SQL, so that combinations the finaliser must refuse can be stored.
  // The import row goes first because the others carry its id. A failed ASSERT here leaves this
  // helper only; the calling test continues.
  void stage(const Import& import) {
    auto connection = db().store().acquire_sync();
    ASSERT_TRUE(connection) << connection.error().display();
    auto begun = connection->execute(
        "INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at,standalone_inputs_json) "
        "VALUES (?3,'digest',NULL,?1,'2026-01-01T00:00:00Z',?2)",
        thread, json::write_text(import.standalone_inputs), import_id);
    ASSERT_TRUE(begun) << begun.error().text();
    for (std::size_t i = 0; i < import.turns.size(); ++i) {
      // Parameters are bound by number, so the import id is passed last although its column comes
      // first. The index becomes the stored position, which decides what counts as an earlier
      // turn.
      auto staged = connection->execute(
          "INSERT INTO graph_import_turns(import_id,position,source_turn_id,turn_json) VALUES (?4,?1,?2,?3)",
          static_cast<std::int64_t>(i), import.turns[i].source_turn_id, json::write_text(import.turns[i]), import_id);
      ASSERT_TRUE(staged) << staged.error().text();
    }
    for (const auto& [digest, media_type, bytes] : import.contents) {
      // The CAST gives the stored value blob type even if the string is bound as text; the length
      // is taken from the string itself.
      auto staged = connection->execute(
          "INSERT INTO graph_import_asset_contents(import_id,digest_sha256,media_type,byte_length,content) VALUES "
          "(?5,?1,?2,?3,CAST(?4 AS BLOB))",
          digest, media_type, static_cast<std::int64_t>(bytes.size()), bytes, import_id);
      ASSERT_TRUE(staged) << staged.error().text();
    }
  }

  // Runs the operation to its result. Calling it again with the same import_id is how the tests
  // repeat or retry a finalisation.
  GraphResult<ImportedConversationReceipt> finalize(FinalizeOptions options = {}) {
    return run(finalize_imported_conversation(db(), import_id, std::move(options)));
  }

  // Graph rows of the imported thread, and what finalising keeps with the
  // import.
  std::int64_t written_rows() {
    // Counts cannot be negative, so a sum of 0 proves that every one of these tables is empty for
    // this import. Graph rows are found by thread and kept rows by import id, so both must be
    // unique to the import being checked.
    return scalar(fmt::format(
        "SELECT (SELECT count(*) FROM nodes WHERE thread_id={0})+(SELECT count(*) FROM layers WHERE thread_id={0})+"
        "(SELECT count(*) FROM edges WHERE thread_id={0})+(SELECT count(*) FROM actions WHERE thread_id={0})+"
        "(SELECT count(*) FROM graph_import_receipts WHERE import_id='{1}')+"
        "(SELECT count(*) FROM inert_import_asset_contents WHERE import_id='{1}')",
        thread, import_id));
  }
  // The table name is formatted into the text because SQL parameters can stand for values but not
  // for identifiers.
  std::int64_t count_of_import(std::string_view table) {
    return scalar(fmt::format("SELECT count(*) FROM {} WHERE import_id='{}'", table, import_id));
  }

  std::shared_ptr<FakeSearchIndex> index;
  std::string import_id = "imp";
  std::int64_t thread = 5;
};

// Each case makes a small change to a valid import and expects the exact refusal. The rest is kept
// valid on purpose, so that the named rule is the one reached. When adding a case, check that no
// earlier rule catches it first.
TEST_F(FinalizeImportTest, ARefusedImportLeavesNothingOfItself) {
  // Expected when the shown input has lost its question and no submitted answer can supply it.
  // With a valid answer the same import is accepted, as a later test shows.
  const std::string snapshot_conflict =
      "graph engine failed: imported input action is missing or conflicts with its frozen child snapshot";
  struct Case {
    std::string name;
    std::function<void(Import&)> change;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"a layer action whose node is outside its layer", [](Import& i) { layer_action(i, "inv").source_node_id = "c"; },
       "imported_action_occurrence_invalid actions Imported node action must belong to its containing occurrence; "
       "only navigation can omit source-layer provenance."},
      {"an invoke without its source layer", [](Import& i) { layer_action(i, "inv").source_layer_id.reset(); },
       "imported_action_occurrence_invalid actions Imported node action must belong to its containing occurrence; "
       "only navigation can omit source-layer provenance."},
      {"one action id shown with two snapshots",
       [](Import& i) {
         // Node "c" does lie in L1, so the containment rule is satisfied. What differs from the
         // first "inv" is the source node and layer stored under the same id.
         ImportedAction other = action("inv", "c", "invoke", "L1");
         i.turns[1].accepted_view->layers[0].actions.push_back(other);
       },
       "imported_action_snapshot_mismatch actions Repeated imported action identities must retain one exact "
       "snapshot."},
      {"a standalone definition that is not an input",
       [](Import& i) {
         // The question stays in place, so the kind alone causes the refusal.
         ImportedAction navigation = standalone();
         navigation.kind = "navigate";
         i.standalone_inputs = {navigation};
       },
       "imported_bound_input_invalid standaloneInputs Standalone bound definitions must be input controls."},
      {"a standalone definition that binds inputs",
       [](Import& i) {
         // Here the kind is still input; a non-empty binding list is enough for the same refusal.
         ImportedAction binding = standalone();
         binding.input_action_ids = {"in"};
         i.standalone_inputs = {binding};
       },
       "imported_bound_input_invalid standaloneInputs Standalone bound definitions must be input controls."},
      {"a standalone definition that changes a shown input",
       [](Import& i) {
         // A copy, not a reference: the shown input must keep "Why?" while the standalone
         // definition asks "Why not?" under the same id.
         ImportedAction changed = layer_action(i, "in");
         changed.input = question("Why not?");
         i.standalone_inputs = {changed};
       },
       "imported_bound_input_mismatch standaloneInputs Repeated input definitions must preserve their exact "
       "snapshot."},
      {"a symbol icon with content",
       [](Import& i) {
         // "box" names a symbol, which has no bytes, so a pin beside it is refused even though its
         // content is staged.
         ImportedAction input = standalone();
         input.icon = "box";
         input.icon_asset = icon_pin();
         i.standalone_inputs = {input};
       },
       "import_icon_asset_unexpected standaloneInputs.iconAsset Bound input icon content requires an image icon pin."},
      {"an image icon without its pin",
       [](Import& i) {
         // The opposite case: the icon text names an image but no pin accompanies it.
         ImportedAction input = standalone();
         input.icon = image_icon_text(icon_pin());
         i.standalone_inputs = {input};
       },
       "import_icon_pin_missing standaloneInputs.icon Imported bound input image icon requires pinned content."},
      {"an image icon that names other bytes than its pin",
       [](Import& i) {
         ImportedAction input = standalone();
         // Only the copy used for the icon text gets another digest. The pin itself still matches
         // the staged bytes, so the disagreement is between text and pin.
         ImportedDetailAsset other = icon_pin();
         other.digest_sha256 = std::string(64, 'b');
         input.icon = image_icon_text(other);
         input.icon_asset = icon_pin();
         i.standalone_inputs = {input};
       },
       "import_icon_pin_mismatch standaloneInputs.icon Bound input icon does not match its frozen pin."},
      {"a pin whose bytes were not staged",
       [](Import& i) {
         // Icon text and pin agree here; clearing the contents afterwards is what makes the lookup
         // of the bytes fail.
         ImportedAction input = standalone();
         input.icon = image_icon_text(icon_pin());
         input.icon_asset = icon_pin();
         i.standalone_inputs = {input};
         i.contents.clear();
       },
       "import_asset_content_missing authoredDetailAssets Imported visual asset content was not staged for this "
       "import."},
      {"a pin whose length differs from the staged bytes",
       [](Import& i) {
         ImportedAction input = standalone();
         input.icon = image_icon_text(icon_pin());
         input.icon_asset = icon_pin();
         // The pin now claims 13 bytes while 12 are staged. The digest still matches, so the
         // length is compared in its own right.
         input.icon_asset->byte_length += 1;
         i.standalone_inputs = {input};
       },
       "import_asset_content_mismatch standaloneInputs.iconAsset Bound input icon does not match staged bytes."},
      {"a navigation that binds inputs",
       [](Import& i) {
         // The navigation sits on the same node as "in", so the binding would be acceptable for an
         // invoke; its kind is what rules it out.
         ImportedAction navigation = action("nav", "a", "navigate");
         navigation.input_action_ids = {"in"};
         i.turns[0].accepted_view->layers[0].actions.push_back(navigation);
       },
       "imported_invoke_binding_invalid inputActionIds Only an Invoke may bind input actions."},
      {"an invoke that binds an input the import lacks",
       [](Import& i) { layer_action(i, "inv").input_action_ids = {"nowhere"}; },
       "imported_invoke_binding_missing inputActionIds Bound input must be included in the imported graph."},
      {"an invoke that binds one input twice",
       [](Import& i) {
         // Both entries name an existing input on the right node, so being listed twice is the
         // only objection.
         layer_action(i, "inv").input_action_ids = {"in", "in"};
       },
       "imported_invoke_binding_invalid inputActionIds Bind distinct input actions on the same Node."},
      {"an invoke that binds an input of another node",
       [](Import& i) {
         // The input is part of the import, which gets it past the missing-input rule, but it sits
         // on "b" while the invoke sits on "a".
         i.standalone_inputs = {standalone("on-b")};
         layer_action(i, "inv").input_action_ids = {"on-b"};
       },
       "imported_invoke_binding_invalid inputActionIds Bind distinct input actions on the same Node."},
      {"an input shown without its question that nobody answered",
       [](Import& i) { layer_action(i, "in").input.reset(); }, snapshot_conflict},
      {"two contexts of one turn with one target",
       [](Import& i) {
         // The context ids differ; uniqueness is required of the target within one turn.
         i.turns[1].contexts = {context("x0", "a"), context("x1", "a")};
       },
       "graph engine failed: imported turn attaches one context target more than once"},
      {"a context id that is an action id", [](Import& i) { i.turns[1].contexts = {context("inv", "a")}; },
       "graph engine failed: imported context action ID collides with another action"},
      {"a blank annotation",
       [](Import& i) {
         // One good annotation does not make up for a blank one: spaces and tabs alone count as
         // empty.
         i.turns[1].contexts = {context("x0", "a", {"note", " \t "})};
       },
       "graph engine failed: imported context annotation is empty"},
      {"a view whose root layer is none of its layers",
       [](Import& i) { i.turns[1].accepted_view->root_layer_id = "nowhere"; },
       "graph engine failed: imported portable id nowhere was not materialized"},
      {"an origin in a turn that was not staged",
       [](Import& i) {
         // The staged turns are t0 and t1, so t9 cannot be resolved at all.
         i.turns[1].invoke_origin = ImportedInvokeOrigin{"t9", "inv"};
       },
       "graph engine failed: imported invoke origin names an unknown source turn"},
      {"an origin in a later turn",
       [](Import& i) {
         // t1 has no action "inv" either, yet the message is about order, so the position of the
         // source turn is checked before its actions are searched.
         i.turns[0].invoke_origin = ImportedInvokeOrigin{"t1", "inv"};
       },
       "graph engine failed: imported invoke origin must name an earlier turn"},
      {"an origin that is not an invoke",
       [](Import& i) {
         // "in" does exist in t0, but it is an input, and an origin must name an invoke.
         i.turns[1].invoke_origin = ImportedInvokeOrigin{"t0", "in"};
       },
       "graph engine failed: imported invoke origin does not name an invoke in its source turn"},
      {"one invoke resolved by two turns",
       [](Import& i) {
         // Either origin would be accepted alone. The third turn is added so that two later turns
         // claim the result of the same invoke.
         i.turns[1].invoke_origin = ImportedInvokeOrigin{"t0", "inv"};
         i.turns.push_back(answered_turn("t2", "i2", "L2", {"d"}));
         i.turns[2].invoke_origin = ImportedInvokeOrigin{"t0", "inv"};
       },
       "graph engine failed: imported invoke action resolves more than once"},
      {"a converted invoke whose target is not the result",
       [](Import& i) {
         // "conv" leads to L0, but the turn that names it as origin has L1 as its root layer. A
         // converted invoke has to lead to the root layer of the turn it produced.
         ImportedAction converted = action("conv", "b", "navigate");
         converted.converted_from_invoke = true;
         converted.relation = "expand";
         converted.target_layer_id = "L0";
         i.turns[0].accepted_view->layers[0].actions.push_back(converted);
         i.turns[1].invoke_origin = ImportedInvokeOrigin{"t0", "conv"};
       },
       "imported_conversion_target_mismatch invokeOrigin Converted invoke navigation must retain the exact invoked "
       "result root."},
      {"answers of a turn keyed only by its view",
       [](Import& i) {
         // The view still carries i1, which is enough to give the turn a node. Submitted answers
         // need the turn's own interaction id, so that fallback does not serve them.
         i.turns[1].interaction_node_id.reset();
         i.turns[1].submitted_inputs = {answer("s0", "t1")};
       },
       "graph engine failed: imported submitted input turn is missing its interaction root"},
  };
  for (std::size_t n = 0; n < cases.size(); ++n) {
    const Case& c = cases[n];
    SCOPED_TRACE(c.name);
    // The cases share one store. A new import id and a thread from 100 upwards keep the row counts
    // of one case apart from those of the others.
    import_id = fmt::format("imp-{}", n);
    thread = 100 + static_cast<std::int64_t>(n);
    Import import = base_import();
    import.contents = {{ icon_pin().digest_sha256, "image/png", std::string(icon_bytes) }};
    // The change runs after the icon bytes are added, so a case can also remove them.
    c.change(import);
    stage(import);
    auto finalized = finalize();
    ASSERT_FALSE(finalized);
    EXPECT_EQ(refusal_of(finalized.error()), c.refusal);
    EXPECT_EQ(written_rows(), 0);
    // The refusal rolls back what was written but keeps the staged rows. The expected sizes are
    // read after the change, so a case with a third turn expects 3 and one with cleared contents
    // expects 0.
    EXPECT_EQ(count_of_import("graph_import_turns"), static_cast<std::int64_t>(import.turns.size()));
    EXPECT_EQ(count_of_import("graph_import_asset_contents"), static_cast<std::int64_t>(import.contents.size()));
    // The log is shared by all cases and must stay empty throughout: a refused import does not
    // reach the search index.
    EXPECT_TRUE(index->log().empty());
  }
}

// Unlike the refusals above, a bad answer does not stop the import. It is left out and reported
// with a code and a path, while the remaining answers of the turn are still considered.
TEST_F(FinalizeImportTest, AnswersThatCannotBeHonouredAreSkippedAndReported) {
  Import import = base_import();
  // Takes the answer by value, so each entry starts from the valid default and differs in the one
  // field its lambda edits.
  const auto with = [](ImportedSubmittedInput input, const std::function<void(ImportedSubmittedInput&)>& change) {
    change(input);
    return input;
  };
  // The first turn answers its own occurrence.
  import.turns[0].submitted_inputs = {answer("own", "t0")};
  import.turns[1].submitted_inputs = {
      answer("other-root", "t0"),
      with(answer("unknown-action", "t1"), [](auto& s) { s.source.action_id = "nowhere";
}),
      with(answer("other-question", "t1"), [](auto& s) {
  // The source still points at "in", whose frozen question is "Why?", so the lookup succeeds and
  // the comparison of the question fails.
  s.action.prompt = "Why not?"; }),
      with(answer("other-node", "t1"), [](auto& s) {
  // Node "b" is in L0 as well, but "in" belongs to "a"; sharing the layer is not sufficient.
  s.source.node_id = "b"; }),
      answer("blank", "t1", "  "),
      answer("first", "t1"),
      answer("again", "t1", "Still because"),
      with(answer("other-layer", "t1"), [](auto& s) {
  // L1 exists but does not show "in", so the action cannot have been answered from there.
  s.source.layer_id = "L1"; }),
};  // namespace import_finalize_test
stage(import);
auto finalized = finalize();
ASSERT_TRUE(finalized) << finalized.error().display();

const auto skipped = [](std::string turn, std::string id, std::string code, std::string path, std::string message) {
  return SkippedSubmittedInput{.source_turn_id = std::move(turn),
                               .submitted_input_id = std::move(id),
                               .code = std::move(code),
                               .path = std::move(path),
                               .message = std::move(message)};
};
// Entries follow turn order and then submission order, and the number in each path is the index in
// that turn's own list. It jumps from 4 to 6 because "first", at index 5, is accepted. The blank
// answer before it does not use up the occurrence, whereas "again" comes after an accepted one and
// is a duplicate.
const std::vector<SkippedSubmittedInput> expected = {
    skipped("t0", "own", "input_occurrence_not_visible", "submittedInputs[0].source.interactionNodeId",
            "The presenting input occurrence must belong to an earlier imported turn."),
    skipped("t1", "other-root", "input_occurrence_not_visible", "submittedInputs[0].rootTurnId",
            "The submitted input names a different root turn."),
    skipped("t1", "unknown-action", "input_occurrence_not_visible", "submittedInputs[1].source",
            "The submitted input provenance names a record that was not materialized."),
    skipped("t1", "other-question", "input_action_snapshot_mismatch", "submittedInputs[2].action",
            "The submitted input action snapshot does not match the accepted action."),
    skipped("t1", "other-node", "input_action_not_in_occurrence", "submittedInputs[3].source.nodeId",
            "The submitted input names a source node that did not author the action."),
    skipped("t1", "blank", "input_text_blank", "submittedInputs[4].value",
            "Enter non-whitespace text or detach the input."),
    skipped("t1", "again", "input_attachment_duplicate", "submittedInputs[6].source",
            "A consuming turn may answer an exact presenting input occurrence only once."),
    skipped("t1", "other-layer", "input_action_not_in_occurrence", "submittedInputs[7].source.actionId",
            "Reopen and commit the input action from the exact accepted presenting layer."),
};
EXPECT_EQ(finalized->skipped_submitted_inputs, expected);
EXPECT_EQ(scalar("SELECT count(*) FROM interaction_input_children"), 1);
// The stored position is 0 although the accepted answer was submitted at index 5: skipped answers
// leave no gaps.
EXPECT_EQ(scalar("SELECT count(*) FROM interaction_input_children c JOIN nodes n ON "
                 "n.id=c.parent_interaction_node_id WHERE n.client_key='i1' AND c.position=0 AND "
                 "c.attempt_key='imported-inert:1' AND json_extract(c.value_snapshot_json,'$.text')='Because'"),
          1);
}  // namespace vostrek::graph::import

// When a view omits an input's question, it is recovered from the submitted answers. They are
// tried in order, and one that fails validation must not supply the question.
TEST_F(FinalizeImportTest, AQuestionLeftOutOfAViewIsTheFirstValidAnswers) {
  Import import = base_import();
  layer_action(import, "in").input.reset();
  // The blank answer comes first and carries a different question, so the stored prompt reveals
  // which answer was used.
  ImportedSubmittedInput blank = answer("blank", "t1", " ");
  blank.action = question("Blank?");
  ImportedSubmittedInput valid = answer("valid", "t1");
  import.turns[1].submitted_inputs = {blank, valid};
  stage(import);
  auto finalized = finalize();
  ASSERT_TRUE(finalized) << finalized.error().display();
  // The blank answer's question was met first but does not validate.
  EXPECT_EQ(scalar("SELECT count(*) FROM input_action_payloads p JOIN actions a ON a.id=p.action_id WHERE "
                   "a.client_key='in' AND p.prompt='Why?'"),
            1);
  // The blank answer is still reported as skipped; the valid one both supplies the question and is
  // kept.
  ASSERT_EQ(finalized->skipped_submitted_inputs.size(), 1u);
  EXPECT_EQ(finalized->skipped_submitted_inputs[0].submitted_input_id, "blank");
}

// Covers four kinds of turn: two with answers, the second of which resolves the first's invoke and
// attaches a context, one with a key but no view, and one with neither. The same call is then
// repeated.
TEST_F(FinalizeImportTest, TheReceiptIsComputedInsideTheWriteAndAnsweredAgain) {
  Import import = base_import();
  import.turns[1].invoke_origin = ImportedInvokeOrigin{"t0", "inv"};
  import.turns[1].contexts = {context("x0", "b", {" spaced note "})};
  ImportedTurn unanswered;
  unanswered.source_turn_id = "t2";
  unanswered.text = "Thanks";
  unanswered.interaction_node_id = "i2";
  ImportedTurn anonymous;
  anonymous.source_turn_id = "t3";
  anonymous.text = "Bye";
  import.turns.push_back(unanswered);
  import.turns.push_back(anonymous);
  stage(import);

  auto finalized = finalize();
  ASSERT_TRUE(finalized) << finalized.error().display();
  ASSERT_EQ(finalized->turns.size(), 4u);
  EXPECT_EQ(finalized->import_id, "imp");
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const ImportedTurnReceipt& turn = finalized->turns[i];
    // Asserted before the comparisons because they dereference these optionals.
    ASSERT_TRUE(turn.graph_node_id && turn.root_layer_id && turn.root_action_id && turn.output);
    // The output is JSON with database ids in it. They must equal the ids in the receipt, not the
    // portable ids of the import.
    EXPECT_EQ((*turn.output)["nodeId"], turn.graph_node_id->value());
    EXPECT_EQ((*turn.output)["rootLayer"]["layer"]["id"], turn.root_layer_id->value());
  }
  // A turn without an answer has its node but no output, and no scope is
  // created for it after the commit.
  EXPECT_TRUE(finalized->turns[2].graph_node_id);
  EXPECT_FALSE(finalized->turns[2].output || finalized->turns[2].root_layer_id || finalized->turns[2].root_action_id);
  EXPECT_FALSE(finalized->turns[3].graph_node_id);
  // Two matches the two turns with answers; t2 has a node but gets no such row.
  EXPECT_EQ(scalar("SELECT count(*) FROM completion_authorities"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM current_revisions"), 4);

  // "inv" was staged without a target. As t1 names it as its origin, finalising points it at t1's
  // root layer.
  EXPECT_EQ(scalar("SELECT count(*) FROM actions WHERE client_key='inv' AND target_layer_id=" +
                   std::to_string(finalized->turns[1].root_layer_id->value())),
            1);
  // Surrounding spaces are kept as staged; an annotation is refused when blank but is not trimmed.
  EXPECT_EQ(scalar("SELECT count(*) FROM interaction_context_annotations WHERE text=' spaced note '"), 1);
  // The context action is stored under a generated key that begins with a NUL character, not under
  // its staged id "x0". char(0) puts that character into the query.
  EXPECT_EQ(scalar("SELECT count(*) FROM actions WHERE client_key=char(0)||'import.interaction.context:0' AND "
                   "type_id='interaction.context'"),
            1);
  // After the commit the index holds a revision for the imported thread.
  ASSERT_TRUE(index->committed_revision(SearchTarget::thread(ThreadId::unchecked(thread))));
  EXPECT_FALSE(index->unknown_identity(SearchTarget::thread(ThreadId::unchecked(thread))));

  // Taken before the second call so that any further row or index call would show as a difference.
  const auto rows = written_rows();
  const auto calls = index->log();
  auto again = finalize();
  ASSERT_TRUE(again) << again.error().display();
  // The repeat returns an equal receipt, skipped answers included, without adding rows or calling
  // the index again.
  EXPECT_EQ(*again, *finalized);
  EXPECT_EQ(written_rows(), rows);
  EXPECT_EQ(index->log(), calls);
}

// Shows that the graph is written in one unit: an error returned at the last moment undoes it, and
// the stage remains usable for another attempt.
TEST_F(FinalizeImportTest, AFailureJustBeforeTheCommitLeavesNothing) {
  Import import = base_import();
  import.standalone_inputs = {standalone()};
  stage(import);
  FinalizeOptions failing;
  // The hook returns an error instead of throwing; its message must reach the caller unchanged
  // behind the usual prefix.
  failing.before_commit = [] { return GraphResult<void>(std::unexpected(GraphError::internal("injected"))); };
  auto failed = finalize(std::move(failing));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "graph engine failed: injected");
  EXPECT_EQ(written_rows(), 0);
  EXPECT_TRUE(index->log().empty());

  // The same stage is finalised again without the hook, which works only because the failed run
  // left the staged rows and no receipt.
  auto finalized = finalize();
  ASSERT_TRUE(finalized) << finalized.error().display();
  EXPECT_GT(written_rows(), 0);
  // The standalone input is shown in no layer and still gets its action row, exactly once despite
  // the earlier attempt.
  EXPECT_EQ(scalar("SELECT count(*) FROM actions WHERE client_key='name-it'"), 1);
}

// The turn has a key but no view, so there is no answer to index. The node and the receipt must be
// committed all the same, without any index call.
TEST_F(FinalizeImportTest, AnImportWithoutAnswersCommitsWithoutTheIndex) {
  Import import;
  ImportedTurn unanswered;
  unanswered.source_turn_id = "t0";
  unanswered.text = "Hello";
  unanswered.interaction_node_id = "i0";
  import.turns = {unanswered};
  stage(import);
  auto finalized = finalize();
  ASSERT_TRUE(finalized) << finalized.error().display();
  EXPECT_EQ(finalized->turns.size(), 1u);
  EXPECT_TRUE(index->log().empty());
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE thread_id=5"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM graph_import_receipts"), 1);
}

// Separates an action's definition from its appearances: the definition is stored once per id, and
// each layer that shows it has its own link.
TEST_F(FinalizeImportTest, ActionsAndLayersShownAgainAreWrittenOnce) {
  Import import = base_import();
  // The second answer shows the first answer's layer again, and the invoke
  // once more from a layer of its own that also holds node "a".
  ImportedResolvedLayer shown_again = import.turns[0].accepted_view->layers[0];
  // Refers to an element of the vector that later receives the repeated layer. That insertion may
  // reallocate, so every edit through this reference comes before it.
  ImportedResolvedLayer& own = import.turns[1].accepted_view->layers[0];
  // The layer needs both the id and the node definition of "a"; without them the invoke added next
  // would lie outside its containing layer.
  own.layer.nodes.push_back("a");
  own.nodes.push_back(node("a"));
  // The copy keeps L0 as its source layer although L1 now shows it. Repeated ids must have
  // identical snapshots, so changing it to L1 would be refused.
  own.actions.push_back(layer_action(import, "inv"));
  import.turns[1].accepted_view->layers.push_back(shown_again);
  stage(import);
  auto finalized = finalize();
  ASSERT_TRUE(finalized) << finalized.error().display();
  EXPECT_EQ(scalar("SELECT count(*) FROM actions WHERE client_key='inv'"), 1);
  // One link from L0 and one from L1. Showing L0 a second time does not add a third.
  EXPECT_EQ(scalar("SELECT count(*) FROM layer_actions la JOIN actions a ON a.id=la.action_id WHERE "
                   "a.client_key='inv'"),
            2);
  // L0 has two links, for "inv" and "in"; writing the repeated layer again would have doubled
  // them.
  EXPECT_EQ(scalar("SELECT count(*) FROM layer_actions la JOIN layers l ON l.id=la.layer_id WHERE l.client_key='L0'"),
            2);
}

// An import without turns still produces a stored receipt, so a finished empty import can be told
// from one not yet finalised.
TEST_F(FinalizeImportTest, AnEmptyImportAnswersAnEmptyReceiptThatGoesWithTheImport) {
  stage(Import{});
  auto finalized = finalize();
  ASSERT_TRUE(finalized) << finalized.error().display();
  EXPECT_EQ(*finalized, (ImportedConversationReceipt{.import_id = "imp", .turns = {}, .skipped_submitted_inputs = {}}));
  EXPECT_EQ(scalar("SELECT count(*) FROM graph_import_receipts WHERE import_id='imp'"), 1);
  // Only the import row is deleted here; its receipt must disappear with it, so receipts do not
  // outlast their import.
  sql("DELETE FROM graph_imports WHERE import_id='imp'");
  EXPECT_EQ(scalar("SELECT count(*) FROM graph_import_receipts"), 0);
}

}  // namespace import_finalize_test
}  // namespace vostrek::graph::import
