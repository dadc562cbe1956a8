/*
 * Follows an action from draft JSON to a stored record: reading a draft, checking its shape, and
 * writing and reading the finished GraphAction. Reading refuses JSON of the wrong type but lets
 * through what is merely unsuitable, such as an unknown variant, and validate_shape then reports
 * that with a code, a path and a message. Members the action does not claim are offered to the
 * question it may carry, and they are dropped when no question can be read from them. The draft
 * tests build their input with navigate, invoke and input, while the GraphAction tests compare
 * exact text from fixed records. Error columns are exact too, so changing a shared text shifts the
 * numbers expected elsewhere.
 */
#include "graph/model/action.h"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph {
namespace model_action_test {

// For input that is expected to be readable. A failure is recorded with its path and a default
// draft is returned, so the test goes on. The streamed message, and with it draft.error(), is
// evaluated only when the expectation fails.
ActionDraft read_draft(std::string_view text) {
  auto draft = vostrek::json::read_text<ActionDraft>(text);
  EXPECT_TRUE(draft) << text << ": " << draft.error().with_path();
  return draft.value_or(ActionDraft{});
}

// The members every draft below shares.
std::string navigate(std::string_view more = "") {
  // The extra text goes in just before the closing brace, so it has to bring its own leading
  // comma. The shared part is 104 characters long, which the error columns in
  // RefusesUnreadableBodies build on.
  return std::string(R"({"clientKey":"k","sourceNodeId":1,"kind":"navigate","relation":"expand","targetLayerId":2,)"
                     R"("label":"Open")") +
         std::string(more) + "}";
}
// Leaves out relation and targetLayerId, which validate_shape refuses on an invoke action, and
// carries the interaction text that it requires.
std::string invoke(std::string_view more = "") {
  return std::string(R"({"clientKey":"k","sourceNodeId":1,"kind":"invoke","interactionText":"Go","label":"Run")") +
         std::string(more) + "}";
}
// Has no control, so this draft can be read but passes validate_shape only when the extra text
// adds a question.
std::string input(std::string_view more = "") {
  return std::string(R"({"clientKey":"k","sourceNodeId":1,"kind":"input","label":"Ask")") + std::string(more) + "}";
}

// ---- Vocabularies ----------------------------------------------------------------

TEST(ActionVocabulary, StoredTextsParseStrictly) {
  EXPECT_EQ(parse_action_kind("navigate"), ActionKind::navigate);
  EXPECT_EQ(parse_action_kind("invoke"), ActionKind::invoke);
  EXPECT_EQ(parse_action_kind("input"), ActionKind::input);
  EXPECT_EQ(parse_action_kind("interaction.context"), ActionKind::interaction_context);
  EXPECT_EQ(parse_navigate_relation("expand"), NavigateRelation::expand);
  EXPECT_EQ(parse_navigate_relation("reference"), NavigateRelation::reference);
  // A variant has to give back the text it was parsed from, so a stored value survives reading and
  // writing unchanged.
  for (const std::string_view name : {"chip", "pill", "wide", "card"}) {
    const auto variant = parse_action_variant(name);
    ASSERT_TRUE(variant) << name;
    EXPECT_EQ(variant->text(), name);
    EXPECT_FALSE(variant->is_unsupported());
  }

  // The display of the refusal, or none when the text parsed.
  auto refusal = [](const auto& result) -> std::optional<std::string> {
    // A text that parsed gives nullopt, which equals none of the messages below, so wrongly
    // accepted input fails the comparison. A refusal must also be an internal error, not a
    // validation finding.
    if (result) return std::nullopt;
    EXPECT_EQ(result.error().kind(), GraphError::Kind::internal);
    return result.error().display();
  };
  // Matching is exact: case counts, and the interaction context kind is spelled with a dot, so the
  // underscore form used by the enumerator is refused. An empty text leaves the message ending in
  // a space.
  EXPECT_EQ(refusal(parse_action_kind("Navigate")), "graph engine failed: unknown action kind Navigate");
  EXPECT_EQ(refusal(parse_action_kind("interaction_context")),
            "graph engine failed: unknown action kind interaction_context");
  EXPECT_EQ(refusal(parse_navigate_relation("")), "graph engine failed: unknown navigate relation ");
  EXPECT_EQ(refusal(parse_navigate_relation("Expand")), "graph engine failed: unknown navigate relation Expand");
  EXPECT_EQ(refusal(parse_action_variant("Card")), "graph engine failed: unknown action variant Card");
  // The word unsupported is not a stored variant, although a variant read from a draft can be in
  // that state.
  EXPECT_EQ(refusal(parse_action_variant("unsupported")), "graph engine failed: unknown action variant unsupported");
}

// ---- ActionDraft reading -----------------------------------------------------------

TEST(ActionDraftReading, ReadsMembersAndDefaults) {
  // The draft names no variant, no reusable flag and no inputs, so these checks show the defaults:
  // pill, false and an empty list.
  const ActionDraft plain = read_draft(navigate());
  EXPECT_EQ(plain.client_key, "k");
  EXPECT_EQ(plain.source_node_id, NodeId::unchecked(1));
  EXPECT_EQ(plain.source_layer_id, std::nullopt);
  EXPECT_EQ(plain.kind, ActionKind::navigate);
  EXPECT_EQ(plain.relation, NavigateRelation::expand);
  EXPECT_EQ(plain.target_layer_id, LayerId::unchecked(2));
  EXPECT_EQ(plain.variant, ActionVariant(ActionVariant::Kind::pill));
  EXPECT_FALSE(plain.reusable);
  EXPECT_TRUE(plain.input_action_ids.empty());
  EXPECT_EQ(plain.icon, std::nullopt);
  EXPECT_EQ(plain.question, std::nullopt);

  const ActionDraft full = read_draft(
      invoke(R"(,"sourceLayerId":3,"variant":"card","description":"More","icon":{"kind":"image","assetId":"a"},)"
             R"("inputActionIds":[9,8],"reusable":true)"));
  EXPECT_EQ(full.source_layer_id, LayerId::unchecked(3));
  EXPECT_EQ(full.variant.kind(), ActionVariant::Kind::card);
  EXPECT_EQ(full.description, "More");
  // An icon object is kept as compact text with its members sorted, so assetId comes before kind
  // although the input had them the other way round. The input action ids below keep the order
  // they were given in.
  EXPECT_EQ(full.icon, R"({"assetId":"a","kind":"image"})");
  EXPECT_EQ(full.input_action_ids, (std::vector<ActionId>{ActionId::unchecked(9), ActionId::unchecked(8)}));
  EXPECT_TRUE(full.reusable);

  // null is none for the optional members and false for reusable.
  const ActionDraft nulls = read_draft(
      R"({"clientKey":"k","sourceNodeId":1,"kind":"invoke","label":"L","sourceLayerId":null,"relation":null,)"
      R"("icon":null,"description":null,"targetLayerId":null,"interactionText":null,"reusable":null})");
  EXPECT_EQ(nulls.source_layer_id, std::nullopt);
  EXPECT_EQ(nulls.relation, std::nullopt);
  EXPECT_EQ(nulls.icon, std::nullopt);
  EXPECT_EQ(nulls.description, std::nullopt);
  EXPECT_EQ(nulls.interaction_text, std::nullopt);
  EXPECT_FALSE(nulls.reusable);

  // An unknown variant does not stop the reading. Its original text is kept, so validate_shape can
  // refuse it with a proper finding.
  const ActionDraft odd_variant = read_draft(navigate(R"(,"variant":"Card")"));
  EXPECT_TRUE(odd_variant.variant.is_unsupported());
  EXPECT_EQ(odd_variant.variant.text(), "Card");
}

TEST(ActionDraftReading, QuestionComesFromTheUnclaimedMembers) {
  struct Case {
    std::string text;
    // A view is enough here because the expected texts are string literals.
    std::optional<std::string_view> question;  // as written back; none: no question
  };
  // The question is written back with control, prompt and options first, in that order, and
  // further members after them. A missing prompt becomes an empty string, while a null prompt, a
  // numeric control, a repeated control or an option without a label means there is no question at
  // all. A navigate draft can carry a question as well; refusing that is left to validate_shape.
  const Case cases[] = {
      {input(R"(,"control":"single_select","prompt":"Which?","options":[{"key":"a","label":"A"}])"),
       R"({"control":"single_select","prompt":"Which?","options":[{"key":"a","label":"A"}]})"},
      {input(R"(,"control":"text","prompt":"P","hint":"h")"), R"({"control":"text","prompt":"P","hint":"h"})"},
      // The question's members may stand anywhere among the action's own.
      {R"({"prompt":"P","clientKey":"k","control":"text","sourceNodeId":1,"kind":"input","label":"Ask"})",
       R"({"control":"text","prompt":"P"})"},
      {input(R"(,"control":"text","options":[])"), R"({"control":"text","prompt":"","options":[]})"},
      // Without a readable question the set-aside members are dropped.
      {navigate(R"(,"note":"n")"), std::nullopt},
      {input(), std::nullopt},
      {input(R"(,"control":7,"prompt":"P")"), std::nullopt},
      {input(R"(,"control":"text","control":"text")"), std::nullopt},
      {input(R"(,"control":"text","prompt":null)"), std::nullopt},
      {input(R"(,"control":"single_select","options":[{"key":"a"}])"), std::nullopt},
      {navigate(R"(,"control":"text","prompt":"P")"), R"({"control":"text","prompt":"P"})"},
  };
  for (const auto& c : cases) {
    const ActionDraft draft = read_draft(c.text);
    // Even when the set-aside members are unreadable, the draft itself has been read by now. Only
    // the question is missing.
    if (!c.question) {
      EXPECT_EQ(draft.question, std::nullopt) << c.text;
      continue;
    }
    ASSERT_TRUE(draft.question) << c.text;
    EXPECT_EQ(vostrek::json::write_text(*draft.question), *c.question) << c.text;
  }
}

TEST(ActionDraftReading, RefusesUnreadableBodies) {
  struct Case {
    std::string text;
    std::string_view message;
  };
  // A missing field is reported at the closing brace, so {} gives column 2, and the first one
  // missing in a fixed order is named. A bad value is usually reported where it ends: the 104
  // shared characters of navigate plus the 15 of ,"variant":null give column 119. In the list
  // [1,0] the column is 126, that of the 0 itself, and the path names index 1. A duplicate is
  // reported right after the repeated name, 104 plus 8 for ,"label", giving 112.
  const Case cases[] = {
      {"{}", "missing field `clientKey` at line 1 column 2"},
      {R"({"label":"L","kind":"input"})", "missing field `clientKey` at line 1 column 28"},
      {R"({"clientKey":"k","label":"L","kind":"input"})", "missing field `sourceNodeId` at line 1 column 44"},
      {R"({"clientKey":"k","sourceNodeId":1,"label":"L"})", "missing field `kind` at line 1 column 46"},
      {R"({"clientKey":"k","sourceNodeId":1,"kind":"input"})", "missing field `label` at line 1 column 49"},
      {R"({"clientKey":"k","sourceNodeId":0,"kind":"input","label":"L"})",
       "sourceNodeId: NodeId must be a positive integer at line 1 column 33"},
      {R"({"clientKey":"k","sourceNodeId":1,"kind":"Navigate","label":"L"})",
       "kind: unknown variant `Navigate`, expected one of `navigate`, `invoke`, `input`, `interaction.context` at "
       "line 1 column 51"},
      {R"({"clientKey":"k","sourceNodeId":1,"kind":"navigate","label":"Open","relation":"deeper"})",
       "relation: unknown variant `deeper`, expected `expand` or `reference` at line 1 column 86"},
      {navigate(R"(,"variant":null)"), "variant: invalid type: null, expected a string at line 1 column 119"},
      {navigate(R"(,"variant":1)"), "variant: invalid type: integer `1`, expected a string at line 1 column 116"},
      {navigate(R"(,"inputActionIds":null)"),
       "inputActionIds: invalid type: null, expected a sequence at line 1 column 126"},
      {navigate(R"(,"inputActionIds":[1,0])"),
       "inputActionIds[1]: ActionId must be a positive integer at line 1 column 126"},
      {navigate(R"(,"reusable":"yes")"),
       "reusable: invalid type: string \"yes\", expected a boolean at line 1 column 121"},
      {navigate(R"(,"icon":3)"), "icon: invalid icon at line 1 column 113"},
      {navigate(R"(,"label":"Again")"), "duplicate field `label` at line 1 column 112"},
      {navigate(R"(,"description":5)"),
       "description: invalid type: integer `5`, expected a string at line 1 column 120"},
      {"[]", "invalid type: sequence, expected struct ActionDraft at line 1 column 0"},
  };
  for (const auto& c : cases) {
    const auto read = vostrek::json::read_text<ActionDraft>(c.text);
    ASSERT_FALSE(read) << c.text;
    // with_path puts the member path in front of the message. Errors about the object as a whole,
    // such as a missing field, have no such prefix.
    EXPECT_EQ(read.error().with_path(), c.message) << c.text;
  }
}

// ---- validate_shape ---------------------------------------------------------------

std::string message_for(std::string_view code, std::string_view path) {
  // These paths have wording of their own for a code that is otherwise worded generally. The keys
  // are views of string literals, so they stay valid for as long as the static map does.
  static const std::map<std::pair<std::string_view, std::string_view>, std::string_view> by_code_and_path = {
      {{"input_action_payload_unexpected", "control"}, "Remove input control fields from a non-input action."},
      {{"input_action_payload_unexpected", "targetLayerId"}, "Remove targetLayerId from an input action."},
      {{"input_action_payload_unexpected", "relation"}, "Remove relation from an input action."},
      {{"input_action_payload_unexpected", "interactionText"}, "Remove interactionText from an input action."},
  };
  static const std::map<std::string_view, std::string_view> by_code = {
      {"reserved_action_client_key",
       "Action client keys cannot contain NUL characters, which are reserved for graph-control identities."},
      {"reusable_requires_invoke", "Only Invoke actions may opt into reuse."},
      {"unsupported_action_variant", "Action variant must be one of: chip, pill, wide, card."},
      {"unexpected_action_description", "Supporting description text is available only for card actions."},
      {"missing_action_description", "A card action needs supporting description text."},
      {"invoke_inputs_unexpected", "Only Invoke actions may bind input actions."},
      {"invoke_input_duplicate", "Bind each input action at most once."},
      {"control_only_action", "interaction.context actions are immutable input records created only by graph control."},
      {"input_action_control_unsupported", "Use text, single_select, or multi_select."},
      {"missing_interaction_text", "An invoke action needs the user interaction text it will start."},
      {"unexpected_target_layer", "An invoke action starts an interaction and does not point to a layer."},
      {"unexpected_navigate_relation",
       "An invoke action starts an interaction and cannot have an expand or reference relation."},
      {"missing_target_layer",
       "A navigate action needs a target layer. Submit or select the layer, then retry with its target."},
      {"unexpected_interaction_text", "A navigate action opens a layer and cannot also start an interaction."},
      {"missing_navigate_relation",
       "Choose relation=expand for deeper explanation or relation=reference for supporting evidence or context."},
      {"unsupported_icon",
       "Use a supported symbol such as compass or box, a registered image icon, or discover icons through "
       "graph.icons.discover."},
      {"invalid_image_icon", "Use a registered image asset with contain/cover fit and none/circle/rounded framing."},
      {"input_action_prompt_required", "Supply a non-whitespace prompt."},
      {"input_action_options_required", "Supply 1 through 50 options for a select."},
  };
  // The order of the lookups matters. The required message is built from the path, then the pair
  // table is asked, and only then does the general text for unexpected members apply. A finding on
  // "relation" thus gets its own sentence, while one on "hint" gets the general one.
  if (code == "required") return std::string(path) + " must not be empty.";
  if (auto it = by_code_and_path.find({code, path}); it != by_code_and_path.end()) return std::string(it->second);
  if (code == "input_action_payload_unexpected") {
    return "Remove fields that are not part of the selected input control grammar.";
  }
  // A code missing from the table makes at() throw, so a misspelt code in a case fails the test
  // instead of passing with an empty message.
  return std::string(by_code.at(code));
}

// An expected finding without its message, which message_for supplies from the code and the path.
// The code is a view, so it must refer to text that outlives the case, such as a literal.
struct Finding {
  std::string_view code;
  std::string path;
};

// The last two differ in the error type they stand for, not in how many findings there are:
// one_finding expects GraphError::Validation, while findings expects GraphError::ValidationIssues
// even if that holds a single issue.
enum class Outcome { valid, one_finding, findings };

struct ShapeCase {
  // The name also becomes part of the test's name, so it must be unique and consist of letters,
  // digits and underscores.
  std::string name;
  std::string text;
  Outcome outcome;
  // Listed in the order in which validate_shape reports them, since the comparison is by position.
  std::vector<Finding> findings;
  std::optional<std::string> icon;  // the canonical icon of a valid draft
};

std::vector<ShapeCase> shape_cases() {
  using enum Outcome;
  // Has neither braces nor kind and label, so a case can build a draft without the members that
  // navigate and invoke would bring along.
  const std::string base = R"("clientKey":"k","sourceNodeId":1)";
  // The first stage stops at its first finding: a blank key hides a blank label, and reusable on a
  // navigate draft hides its duplicate inputs and missing target. The second stage collects. For
  // the inputs [7,8,9,7,8,7] it reports positions 3, 4 and 5, each repeating an earlier id, while
  // the first occurrences at 0 to 2 are not reported. A draft of kind interaction.context gets its
  // single finding even though its inputs repeat too. The symbol " Compass " shows that a valid
  // icon is trimmed and lower-cased.
  return {
      {"navigate_valid", navigate(), valid, {}},
      {"navigate_reference_chip_icon", navigate(R"(,"variant":"chip","icon":" Compass ")"), valid, {}, "compass"},
      {"invoke_valid_reusable", invoke(R"(,"reusable":true,"inputActionIds":[4,5])"), valid, {}},
      {"card_with_description", invoke(R"(,"variant":"card","description":"Why")"), valid, {}},
      {"image_icon",
       invoke(R"(,"icon":{"framing":"circle","assetId":"a","kind":"image"})"),
       valid,
       {},
       R"({"kind":"image","assetId":"a","framing":"circle"})"},
      {"input_text_question", input(R"(,"control":"text","prompt":"Why?")"), valid, {}},
      // First stage: one finding, the first.
      {"blank_client_key",
       R"({"clientKey":"  ","sourceNodeId":1,"kind":"navigate","label":"L"})",
       one_finding,
       {{"required", "clientKey"}}},
      {"nul_in_client_key",
       R"({"clientKey":"a\u0000b","sourceNodeId":1,"kind":"navigate","label":"L"})",
       one_finding,
       {{"reserved_action_client_key", "clientKey"}}},
      {"blank_key_and_label",
       R"({"clientKey":" ","sourceNodeId":1,"kind":"navigate","label":""})",
       one_finding,
       {{"required", "clientKey"}}},
      {"blank_label", "{" + base + R"(,"kind":"navigate","label":"\n"})", one_finding, {{"required", "label"}}},
      {"reusable_on_navigate_alone",
       "{" + base + R"(,"kind":"navigate","label":"L","reusable":true,"inputActionIds":[1,1]})",
       one_finding,
       {{"reusable_requires_invoke", "reusable"}}},
      {"reusable_false_on_navigate", navigate(R"(,"reusable":false)"), valid, {}},
      {"unsupported_variant",
       navigate(R"(,"variant":"Card")"),
       one_finding,
       {{"unsupported_action_variant", "variant"}}},
      {"refused_icon_alone",
       "{" + base + R"(,"kind":"navigate","label":"L","icon":"no-such-icon"})",
       one_finding,
       {{"unsupported_icon", "icon"}}},
      {"refused_image_icon",
       navigate(R"(,"icon":{"kind":"image","assetId":"a","fit":"fill"})"),
       one_finding,
       {{"invalid_image_icon", "icon"}}},
      {"card_without_description",
       invoke(R"(,"variant":"card")"),
       one_finding,
       {{"missing_action_description", "description"}}},
      {"card_with_blank_description",
       invoke(R"(,"variant":"card","description":" ")"),
       one_finding,
       {{"missing_action_description", "description"}}},
      {"chip_with_empty_description",
       invoke(R"(,"variant":"chip","description":"")"),
       one_finding,
       {{"unexpected_action_description", "description"}}},
      {"chip_with_null_description", invoke(R"(,"variant":"chip","description":null)"), valid, {}},
      // Second stage: every finding.
      {"navigate_with_duplicate_inputs",
       navigate(R"(,"inputActionIds":[3,3])"),
       findings,
       {{"invoke_inputs_unexpected", "inputActionIds"}, {"invoke_input_duplicate", "inputActionIds[1]"}}},
      {"duplicate_positions",
       invoke(R"(,"inputActionIds":[7,8,9,7,8,7])"),
       findings,
       {{"invoke_input_duplicate", "inputActionIds[3]"},
        {"invoke_input_duplicate", "inputActionIds[4]"},
        {"invoke_input_duplicate", "inputActionIds[5]"}}},
      {"navigate_missing_everything",
       "{" + base + R"(,"kind":"navigate","label":"L","interactionText":""})",
       findings,
       {{"missing_target_layer", "targetLayerId"},
        {"unexpected_interaction_text", "interactionText"},
        {"missing_navigate_relation", "relation"}}},
      {"navigate_with_question",
       navigate(R"(,"control":"text","prompt":"P")"),
       findings,
       {{"input_action_payload_unexpected", "control"}}},
      {"navigate_unknown_member_ignored", navigate(R"(,"note":"n")"), valid, {}},
      {"invoke_blank_text",
       "{" + base + R"(,"kind":"invoke","label":"L","interactionText":"   "})",
       findings,
       {{"missing_interaction_text", "interactionText"}}},
      {"invoke_with_layer_and_relation",
       "{" + base + R"(,"kind":"invoke","label":"L","targetLayerId":3,"relation":"reference"})",
       findings,
       {{"missing_interaction_text", "interactionText"},
        {"unexpected_target_layer", "targetLayerId"},
        {"unexpected_navigate_relation", "relation"}}},
      {"input_without_control", input(), findings, {{"input_action_control_unsupported", "control"}}},
      {"input_with_unreadable_control",
       input(R"(,"control":1,"prompt":"P")"),
       findings,
       {{"input_action_control_unsupported", "control"}}},
      {"input_with_navigate_members",
       input(R"(,"targetLayerId":2,"relation":"expand","interactionText":"x","inputActionIds":[1],)"
             R"("control":"single_select","prompt":" ","hint":1)"),
       findings,
       {{"invoke_inputs_unexpected", "inputActionIds"},
        {"input_action_payload_unexpected", "targetLayerId"},
        {"input_action_payload_unexpected", "relation"},
        {"input_action_payload_unexpected", "interactionText"},
        {"input_action_payload_unexpected", "hint"},
        {"input_action_prompt_required", "prompt"},
        {"input_action_options_required", "options"}}},
      {"input_extra_member",
       input(R"(,"control":"text","prompt":"P","hint":"h")"),
       findings,
       {{"input_action_payload_unexpected", "hint"}}},
      {"context_drops_other_findings",
       "{" + base + R"(,"kind":"interaction.context","label":"L","inputActionIds":[2,2],"control":"text"})",
       one_finding,
       {{"control_only_action", "kind"}}},
  };
}

class ActionDraftShape : public testing::TestWithParam<ShapeCase> {};

// Runs one case: the draft is read, checked, and compared with the expected icon or with findings
// completed by message_for.
TEST_P(ActionDraftShape, Checks) {
  const ShapeCase& c = GetParam();
  const ActionDraft draft = read_draft(c.text);
  // The copy shows that the check leaves the draft untouched. The canonical icon comes back as the
  // result and is not written into the draft.
  const ActionDraft before = draft;
  const auto result = draft.validate_shape();
  EXPECT_EQ(draft, before);
  std::vector<ValidationIssue> expected;
  for (const auto& f : c.findings) expected.emplace_back(f.code, f.path, message_for(f.code, f.path));

  switch (c.outcome) {
    case Outcome::valid:
      ASSERT_TRUE(result) << result.error().display();
      // A valid draft without an icon returns an empty optional, which equals the unset icon of
      // its case.
      EXPECT_EQ(*result, c.icon);
      break;
    case Outcome::one_finding: {
      ASSERT_FALSE(result);
      // get_if gives a null pointer when the error is of another type, so this also separates a
      // single finding from a list. The pointer refers into result, which lives until the end of
      // the test.
      const auto* finding = result.error().get_if<GraphError::Validation>();
      ASSERT_NE(finding, nullptr) << result.error().display();
      // Guards the access to expected[0] against a case that lists no finding, or more than one.
      ASSERT_EQ(expected.size(), 1u);
      // Rebuilding the finding as a ValidationIssue lets code, path and message be compared in one
      // step.
      EXPECT_EQ(ValidationIssue(finding->code, finding->path, finding->message), expected[0]);
      break;
    }
    case Outcome::findings: {
      ASSERT_FALSE(result);
      const auto* issues = result.error().get_if<GraphError::ValidationIssues>();
      ASSERT_NE(issues, nullptr) << result.error().display();
      // Comparing the vectors also checks the order and number of the issues, so an extra finding
      // fails the case.
      EXPECT_EQ(issues->issues, expected);
      break;
    }
  }
}

// Names each instance after its case, so a failure shows for example duplicate_positions instead
// of an index.
INSTANTIATE_TEST_SUITE_P(Cases, ActionDraftShape, testing::ValuesIn(shape_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- GraphAction -----------------------------------------------------------------

GraphAction navigate_record() {
  // Leaves reusable, the input actions and the source layer unset, so the written text shows which
  // absent members become null and which are left out.
  GraphAction action;
  action.id = ActionId::unchecked(10);
  action.client_key = "k";
  action.source_node_id = NodeId::unchecked(1);
  action.kind = ActionKind::navigate;
  action.relation = NavigateRelation::reference;
  action.label = "Open";
  action.target_layer_id = LayerId::unchecked(2);
  action.state = RecordState::accepted;
  return action;
}

// Has no client key and sets no state. The text expected for it therefore has no clientKey member
// and ends with the default state, draft.
GraphAction input_record() {
  GraphAction action;
  action.id = ActionId::unchecked(11);
  action.source_node_id = NodeId::unchecked(1);
  action.source_layer_id = LayerId::unchecked(3);
  action.source_layer_client_key = "layer";
  action.kind = ActionKind::input;
  action.label = "Ask";
  action.variant = ActionVariant::Kind::card;
  action.description = "Pick one";
  // The icon is held as JSON text here but is expected as a nested object in the written record,
  // not as a quoted string.
  action.icon = R"({"kind":"image","assetId":"a","fit":"contain"})";
  // The last entry is a member beyond the known ones. It is written as a plain "hint" beside the
  // action's own members.
  action.question = InputAction{
      InputControl::multi_select, "Which?", {InputOption{"a", "A", {}}, InputOption{"b", "B", {}}}, 1, {{"hint", "h"}}};
  return action;
}

// Sets the members that only appear when they have a value: the conversion flag, the resolved
// interaction and the input actions.
GraphAction invoke_record() {
  GraphAction action;
  action.converted_from_invoke = true;
  action.id = ActionId::unchecked(12);
  action.resolved_invoke_interaction_id = NodeId::unchecked(40);
  action.source_node_id = NodeId::unchecked(1);
  action.kind = ActionKind::invoke;
  action.label = "Run";
  action.variant = ActionVariant::Kind::wide;
  action.icon = "compass";
  action.interaction_text = "Go";
  action.input_action_ids = {ActionId::unchecked(11), ActionId::unchecked(9)};
  // An explicit false is written out, while an unset value would leave the member out of the text.
  action.reusable = false;
  action.state = RecordState::stopped;
  return action;
}

TEST(GraphActionWriting, KeepsMemberOrderAndOmissions) {
  struct Case {
    GraphAction action;
    std::string_view text;
  };
  // Source layer, relation, icon, description, target layer and interaction text are written as
  // null when absent. Client keys, the resolved interaction, reusable, an empty input list and a
  // false conversion flag are left out instead. The question's members stand between
  // interactionText and state, and the input ids keep their order, 11 before 9.
  const Case cases[] = {
      {navigate_record(),
       R"({"id":10,"clientKey":"k","sourceNodeId":1,"sourceLayerId":null,"kind":"navigate","relation":"reference",)"
       R"("label":"Open","variant":"pill","icon":null,"description":null,"targetLayerId":2,"interactionText":null,)"
       R"("state":"accepted"})"},
      {input_record(),
       R"({"id":11,"sourceNodeId":1,"sourceLayerId":3,"sourceLayerClientKey":"layer","kind":"input","relation":null,)"
       R"("label":"Ask","variant":"card","icon":{"kind":"image","assetId":"a","fit":"contain"},)"
       R"("description":"Pick one","targetLayerId":null,"interactionText":null,"control":"multi_select",)"
       R"("prompt":"Which?","options":[{"key":"a","label":"A"},{"key":"b","label":"B"}],"minimumSelections":1,)"
       R"("hint":"h","state":"draft"})"},
      {invoke_record(),
       R"({"convertedFromInvoke":true,"id":12,"resolvedInvokeInteractionId":40,"sourceNodeId":1,"sourceLayerId":null,)"
       R"("kind":"invoke","relation":null,"label":"Run","variant":"wide","icon":"compass","description":null,)"
       R"("targetLayerId":null,"interactionText":"Go","inputActionIds":[11,9],"reusable":false,"state":"stopped"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(vostrek::json::write_text(c.action), c.text);

  // Writing does not validate: an unsupported variant goes out with the text it came in with.
  GraphAction unsupported = navigate_record();
  unsupported.variant = ActionVariant::from_text("Giant");
  EXPECT_NE(vostrek::json::write_text(unsupported).find(R"("variant":"Giant")"), std::string::npos);
}

TEST(GraphActionReading, RoundTripsThroughTextAndValue) {
  // An image icon object reads back as its compact text with sorted members.
  GraphAction input_read = input_record();
  input_read.icon = R"({"assetId":"a","fit":"contain","kind":"image"})";
  // Each pair holds the record to write and the record expected back. They differ only for the
  // input action, whose icon text changes its member order on the way.
  const std::pair<GraphAction, GraphAction> cases[] = {
      {navigate_record(), navigate_record()}, {input_record(), input_read}, {invoke_record(), invoke_record()}};
  for (const auto& [action, expected] : cases) {
    const std::string text = vostrek::json::write_text(action);
    const auto from_text = vostrek::json::read_text<GraphAction>(text);
    ASSERT_TRUE(from_text) << from_text.error().with_path();
    EXPECT_EQ(*from_text, expected);
    // The icon read back has its members sorted, yet the text comes out the same as before. The
    // writer therefore puts icon members in its own order, whatever order the held text has.
    EXPECT_EQ(vostrek::json::write_text(*from_text), text);
    // Reading from a JSON value takes a separate path from reading text, and it must arrive at the
    // same record.
    const auto from_value = vostrek::json::read_value<GraphAction>(vostrek::json::to_value(action));
    ASSERT_TRUE(from_value) << from_value.error().with_path();
    EXPECT_EQ(*from_value, expected);
  }
}

TEST(GraphActionReading, DefaultsRequiredMembersAndQuestion) {
  // The members stand in no particular order, and the unknown one is passed over without an error.
  const auto minimal = vostrek::json::read_text<GraphAction>(
      R"({"state":"draft","variant":"chip","label":"L","kind":"navigate","sourceNodeId":2,"id":3,"note":1})");
  ASSERT_TRUE(minimal) << minimal.error().with_path();
  EXPECT_FALSE(minimal->converted_from_invoke);
  EXPECT_TRUE(minimal->input_action_ids.empty());
  // Here reusable stays unset rather than becoming false, unlike in a draft. Writing the record
  // again would leave the member out.
  EXPECT_EQ(minimal->reusable, std::nullopt);
  EXPECT_EQ(minimal->icon, std::nullopt);
  EXPECT_EQ(minimal->question, std::nullopt);  // "note" alone is no question

  // The question's members lie among the action's own, as in a draft. A null reusable is accepted,
  // and a symbol icon is read as its bare name without JSON quotes.
  const auto with_question = vostrek::json::read_text<GraphAction>(
      R"({"id":3,"sourceNodeId":2,"kind":"input","label":"L","variant":"pill","state":"accepted",)"
      R"("control":"text","prompt":"P","reusable":null,"icon":"box"})");
  ASSERT_TRUE(with_question) << with_question.error().with_path();
  ASSERT_TRUE(with_question->question);
  EXPECT_EQ(with_question->question->prompt, "P");
  EXPECT_EQ(with_question->icon, "box");

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // A stored record has to name its variant and its state, whereas a draft without a variant falls
  // back to pill. The conversion flag may be missing but not null. Missing fields are again
  // reported at the closing brace, which is column 68 in the first text.
  const Case refusals[] = {
      {R"({"id":3,"sourceNodeId":2,"kind":"input","label":"L","state":"draft"})",
       "missing field `variant` at line 1 column 68"},
      {R"({"id":3,"sourceNodeId":2,"kind":"input","label":"L","variant":"pill"})",
       "missing field `state` at line 1 column 69"},
      {R"({"id":3,"sourceNodeId":2,"kind":"input","label":"L","variant":"pill","state":"draft",)"
       R"("convertedFromInvoke":null})",
       "convertedFromInvoke: invalid type: null, expected a boolean at line 1 column 111"},
  };
  for (const auto& c : refusals) {
    const auto read = vostrek::json::read_text<GraphAction>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().with_path(), c.message);
  }
}

// Changes one field at a time on a fresh copy, so an inequality can only come from that field.
TEST(GraphActionEquality, ComparesEveryFieldAndTheQuestionExactly) {
  EXPECT_EQ(input_record(), input_record());
  GraphAction other = input_record();
  // One trailing space in the label of a nested option is enough, so the texts are compared
  // without trimming.
  other.question->options[1].label = "B ";
  EXPECT_NE(other, input_record());
  other = input_record();
  other.source_layer_client_key.reset();
  EXPECT_NE(other, input_record());
  other = invoke_record();
  // An unset reusable differs from an explicit false, in line with the two being written
  // differently.
  other.reusable.reset();
  EXPECT_NE(other, invoke_record());
  other = navigate_record();
  other.variant = ActionVariant::from_text("chip");
  EXPECT_NE(other, navigate_record());
  // A default variant is pill, and parsing that text gives an equal value. Unsupported variants
  // compare by their original text, so "Pill" and "PILL" differ although neither is known.
  EXPECT_EQ(ActionVariant::from_text("pill"), ActionVariant());
  EXPECT_NE(ActionVariant::from_text("Pill"), ActionVariant::from_text("PILL"));
}

}  // namespace model_action_test
}  // namespace vostrek::graph
