#include "graph/model/input.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph {
namespace model_input_test {

// Expected hex digests below were computed with
//   python3 -c 'import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest())' '<document>'
// over the document written by hand next to each of them (members sorted by
// name at every depth, compact). The tests re-hash those documents too, so
// a typo in a document cannot hide behind a pasted digest.

SubmittedInputDraft draft_from(std::string_view text) {
  auto read = json::read_text<SubmittedInputDraft>(text);
  if (!read) ADD_FAILURE() << read.error().with_path() << " in " << text;
  return read ? *read : SubmittedInputDraft{};
}

// A text question answered with surrounding spaces.
std::string text_answer(int node, int layer, int action) {
  return R"({"presentingInteractionNodeId":)" + std::to_string(node) + R"(,"presentingLayerId":)" +
         std::to_string(layer) + R"(,"actionId":)" + std::to_string(action) +
         R"(,"action":{"control":"text","prompt":"Name?"},"value":{"text":" Ada "}})";
}

// A multi-select question with an extra member on an option, answered in
// non-canonical order with a fractional extra member on a selected option.
std::string select_answer(
    std::string_view selected = R"([{"key":"b","label":"Bee"},{"key":"a","label":"Ay","weight":0.5}])") {
  return std::string(R"({"presentingInteractionNodeId":10,"presentingLayerId":21,"actionId":31,)") +
         R"("action":{"control":"multi_select","prompt":"Pick","options":[{"key":"b","label":"Bee"},)" +
         R"({"key":"a","label":"Ay","color":"red"}],"minimumSelections":1},"value":{"selected":)" +
         std::string(selected) + "}}";
}

const std::string text_input_bytes = R"({"action":{"control":"text","prompt":"Name?"},"value":{"text":" Ada "}})";
const std::string select_action_bytes =
    R"({"control":"multi_select","minimumSelections":1,"options":[{"key":"b","label":"Bee"},)"
    R"({"color":"red","key":"a","label":"Ay"}],"prompt":"Pick"})";
const std::string select_value_bytes =
    R"({"selected":[{"key":"a","label":"Ay","weight":0.5},{"key":"b","label":"Bee"}]})";
const std::string select_input_bytes =
    R"({"action":)" + select_action_bytes + R"(,"value":)" + select_value_bytes + "}";

std::string text_attachment_bytes(int node, int layer, int action) {
  return R"({"action":{"control":"text","prompt":"Name?"},"actionId":)" + std::to_string(action) +
         R"(,"presentingInteractionNodeId":)" + std::to_string(node) + R"(,"presentingLayerId":)" +
         std::to_string(layer) + R"(,"value":{"text":" Ada "}})";
}
const std::string select_attachment_bytes =
    R"({"action":)" + select_action_bytes +
    R"(,"actionId":31,"presentingInteractionNodeId":10,"presentingLayerId":21,"value":)" + select_value_bytes + "}";

TEST(SubmittedInputCanonicalJson, SortsMembersAtEveryDepthAndCanonicalisesNothingElse) {
  const SubmittedInputDraft select = draft_from(select_answer());
  // The value as read keeps its order; only canonicalized() sorts it.
  EXPECT_EQ(canonical_json(select.value),
            R"({"selected":[{"key":"b","label":"Bee"},{"key":"a","label":"Ay","weight":0.5}]})");
  EXPECT_EQ(canonical_json(select.value.canonicalized()), select_value_bytes);
  EXPECT_EQ(canonical_submitted_input_bytes({select.action, select.value.canonicalized()}), select_input_bytes);

  const SubmittedInputDraft text = draft_from(text_answer(10, 20, 30));
  EXPECT_EQ(canonical_submitted_input_bytes({text.action, text.value.canonicalized()}), text_input_bytes);
  // "action" before "actionId": a prefix sorts first.
  EXPECT_EQ(canonical_json(text), text_attachment_bytes(10, 20, 30));
}

TEST(SubmittedInputValueCanonical, SortsSelectionStablyByKeyBytes) {
  auto option = [](std::string key, std::string label) { return InputOption{std::move(key), std::move(label), {}}; };
  const SubmittedInputValue value =
      SubmittedInputValue::selection({option("\xc3\xa9", "e acute"), option("ab", "1"), option("a", "first"),
                                      option("B", "2"), option("a", "second")});
  const SubmittedInputValue original = value;
  const SubmittedInputValue canonical = value.canonicalized();
  EXPECT_EQ(value, original);  // the value itself is untouched
  ASSERT_NE(canonical.as_selected(), nullptr);
  std::vector<std::string> order;
  for (const auto& o : canonical.as_selected()->selected) order.push_back(o.key + "/" + o.label);
  // Upper case before lower case, a prefix first, non-ASCII (0xC3) last,
  // equal keys in their given order.
  EXPECT_EQ(order, (std::vector<std::string>{"B/2", "a/first", "a/second", "ab/1", "\xc3\xa9/e acute"}));

  const SubmittedInputValue text = SubmittedInputValue::text("  b a  ");
  EXPECT_EQ(text.canonicalized(), text);
}

struct DigestVector {
  const char* name;
  std::vector<std::string> drafts;  // JSON texts, in the order listed
  std::string document;
  const char* hex;
};

TEST(SubmittedInputDigests, SemanticMatchesIndependentVectors) {
  const std::string both = R"({"schemaVersion":1,"submittedInputs":[)" + select_input_bytes + "," + text_input_bytes +
                           R"(],"text":"Answer"})";
  const DigestVector vectors[] = {
      {"no inputs",
       {},
       R"({"schemaVersion":1,"submittedInputs":[],"text":"hello"})",
       "f5a1fd47d1b51fb892b51c3a50373cedbe7750e0b411d79a9f13cf833cedc4d7"},
      // Sorted by canonical bytes: "multi_select" < "text" whatever the
      // listing order or the occurrences.
      {"listed text first",
       {text_answer(10, 20, 30), select_answer()},
       both,
       "bee14955e341b1f9f2df87a64a380546857e88a85a44467e78a0108dab7b9d5c"},
      {"listed select first",
       {select_answer(), text_answer(10, 20, 30)},
       both,
       "bee14955e341b1f9f2df87a64a380546857e88a85a44467e78a0108dab7b9d5c"},
      {"other layer",
       {text_answer(10, 22, 30), select_answer()},
       both,
       "bee14955e341b1f9f2df87a64a380546857e88a85a44467e78a0108dab7b9d5c"},
      {"selection in canonical order",
       {text_answer(9, 50, 50), select_answer(R"([{"key":"a","label":"Ay","weight":0.5},{"key":"b","label":"Bee"}])")},
       both,
       "bee14955e341b1f9f2df87a64a380546857e88a85a44467e78a0108dab7b9d5c"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    ASSERT_EQ(text::sha256_hex(v.document), v.hex);
    std::vector<SubmittedInputDraft> drafts;
    for (const auto& d : v.drafts) drafts.push_back(draft_from(d));
    const std::string text = v.drafts.empty() ? "hello" : "Answer";
    const std::string digest = interaction_input_semantic_digest(text, drafts);
    EXPECT_EQ(digest, std::string("sha256:interaction-input-semantic:v1:") + v.hex);
    EXPECT_EQ(digest.size(), 101u);
  }
}

TEST(SubmittedInputDigests, AuthorityMatchesIndependentVectors) {
  auto document = [](const std::string& first, const std::string& second) {
    return R"({"attachments":[)" + first + "," + second + R"(],"schemaVersion":1,"text":"Answer"})";
  };
  const DigestVector vectors[] = {
      {"no inputs",
       {},
       R"({"attachments":[],"schemaVersion":1,"text":"hello"})",
       "e6aa9a96f2c302d84be5fcbacb242c4185aea6ee1234da45d74d2ec8bc7d9198"},
      {"occurrence order",
       {select_answer(), text_answer(10, 20, 30)},
       document(text_attachment_bytes(10, 20, 30), select_attachment_bytes),
       "7f0a3fa004a075791ecba1b89d1db986e75d23cf2c0e87ea3a6e20ec834b5e73"},
      {"listing order does not count",
       {text_answer(10, 20, 30), select_answer()},
       document(text_attachment_bytes(10, 20, 30), select_attachment_bytes),
       "7f0a3fa004a075791ecba1b89d1db986e75d23cf2c0e87ea3a6e20ec834b5e73"},
      // Layer 22 after layer 21 although its action id 30 is below 31.
      {"layer before action",
       {text_answer(10, 22, 30), select_answer()},
       document(select_attachment_bytes, text_attachment_bytes(10, 22, 30)),
       "cf235e265f6525706d3dd0779dac2c32a4684519d09b9db8d687b4126c8237c5"},
      // Numbers, not texts: interaction 9 before 10.
      {"interaction numerically",
       {select_answer(), text_answer(9, 50, 50)},
       document(text_attachment_bytes(9, 50, 50), select_attachment_bytes),
       "10396ae153642bb81aa911a561303481640d73dc276a90c9506d6204ada34e61"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    ASSERT_EQ(text::sha256_hex(v.document), v.hex);
    std::vector<SubmittedInputDraft> drafts;
    for (const auto& d : v.drafts) drafts.push_back(draft_from(d));
    const std::string text = v.drafts.empty() ? "hello" : "Answer";
    const std::string digest = interaction_input_authority_digest(text, drafts);
    EXPECT_EQ(digest, std::string("sha256:interaction-input-authority:v1:") + v.hex);
    EXPECT_EQ(digest.size(), 102u);
  }
}

TEST(SubmittedInputDigests, SensitiveToWhatWasAnswered) {
  const std::vector<SubmittedInputDraft> base{draft_from(select_answer())};
  struct Variant {
    const char* name;
    std::string text;
    std::vector<SubmittedInputDraft> drafts;
  };
  const Variant variants[] = {
      {"trailing space in message", "Answer ", base},
      {"key named twice",
       "Answer",
       {draft_from(select_answer(
           R"([{"key":"b","label":"Bee"},{"key":"a","label":"Ay","weight":0.5},{"key":"a","label":"Ay","weight":0.5}])"))}},
      {"label changed",
       "Answer",
       {draft_from(select_answer(R"([{"key":"b","label":"Bee"},{"key":"a","label":"AY","weight":0.5}])"))}},
      {"extra member dropped",
       "Answer",
       {draft_from(select_answer(R"([{"key":"b","label":"Bee"},{"key":"a","label":"Ay"}])"))}},
      {"empty selection", "Answer", {draft_from(select_answer("[]"))}},
  };
  const std::string semantic = interaction_input_semantic_digest("Answer", base);
  const std::string authority = interaction_input_authority_digest("Answer", base);
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    EXPECT_NE(interaction_input_semantic_digest(v.text, v.drafts), semantic);
    EXPECT_NE(interaction_input_authority_digest(v.text, v.drafts), authority);
  }
}

TEST(SubmittedInputOrder, OccurrenceSortIsStableAndNumeric) {
  std::vector<SubmittedInputDraft> drafts{draft_from(text_answer(10, 2, 5)), draft_from(text_answer(9, 7, 7)),
                                          draft_from(text_answer(10, 2, 4)), draft_from(select_answer()),
                                          draft_from(text_answer(10, 2, 5))};
  drafts[4].value = SubmittedInputValue::text("second");
  sort_by_occurrence(drafts);
  std::vector<std::string> order;
  for (const auto& d : drafts) {
    order.push_back(std::to_string(d.presenting_interaction_node_id.value()) + "/" +
                    std::to_string(d.presenting_layer_id.value()) + "/" + std::to_string(d.action_id.value()));
  }
  EXPECT_EQ(order, (std::vector<std::string>{"9/7/7", "10/2/4", "10/2/5", "10/2/5", "10/21/31"}));
  EXPECT_EQ(drafts[2].value, SubmittedInputValue::text(" Ada "));
  EXPECT_EQ(drafts[3].value, SubmittedInputValue::text("second"));
  EXPECT_EQ(drafts[0].occurrence(),
            (PresentingInputOccurrence{NodeId::unchecked(9), LayerId::unchecked(7), ActionId::unchecked(7)}));

  // Equal occurrences keep their listing order, so swapping them changes
  // the authority digest but not the semantic one.
  std::vector<SubmittedInputDraft> twins{draft_from(text_answer(10, 2, 5)), draft_from(text_answer(10, 2, 5))};
  twins[1].value = SubmittedInputValue::text("other");
  const std::vector<SubmittedInputDraft> swapped{twins[1], twins[0]};
  EXPECT_NE(interaction_input_authority_digest("x", twins), interaction_input_authority_digest("x", swapped));
  EXPECT_EQ(interaction_input_semantic_digest("x", twins), interaction_input_semantic_digest("x", swapped));
}

TEST(SubmittedInputOrder, CanonicalSortByBytes) {
  const SubmittedInputDraft text = draft_from(text_answer(1, 1, 1));
  const SubmittedInputDraft select = draft_from(select_answer());
  std::vector<SubmittedInput> inputs{{text.action, text.value},
                                     {select.action, select.value.canonicalized()},
                                     {text.action, SubmittedInputValue::text(" Ada")}};
  sort_canonically(inputs);
  std::vector<std::string> bytes;
  for (const auto& input : inputs) bytes.push_back(canonical_submitted_input_bytes(input));
  // "multi_select" < "text"; " Ada " before " Ada": its space (0x20) meets
  // the other's closing quote (0x22).
  EXPECT_EQ(bytes[0], select_input_bytes);
  EXPECT_EQ(bytes[1], text_input_bytes);
  EXPECT_EQ(bytes[2], R"({"action":{"control":"text","prompt":"Name?"},"value":{"text":" Ada"}})");
  EXPECT_TRUE(std::ranges::is_sorted(bytes));
}

struct ValueCase {
  const char* json;
  bool text;  // read as Text, else as Selected
  bool ok;
};

TEST(SubmittedInputValueJson, ReadsExactlyOneShape) {
  const ValueCase cases[] = {
      {R"({"text":"x"})", true, true},
      {R"({"text":""})", true, true},
      {R"({"selected":[]})", false, true},
      {R"({"selected":[{"key":"a","label":"A","note":[1,{"z":null}]}]})", false, true},
      {R"({"text":"x","selected":[]})", false, false},
      {R"({"selected":[],"text":"x"})", false, false},
      {R"({"text":1})", false, false},
      {R"({"text":null})", false, false},
      {R"({"text":"x","other":1})", false, false},
      {R"({"text":"a","text":"b"})", false, false},
      {R"({"selected":[{"key":"a"}]})", false, false},
      {R"({})", false, false},
      {R"(["x"])", false, false},
      {R"("x")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = json::read_text<SubmittedInputValue>(c.json);
    if (!c.ok) {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().message, "data did not match any variant of untagged enum SubmittedInputValue");
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().with_path();
    EXPECT_EQ(read->as_text() != nullptr, c.text);
    // Written back as the one member of its shape.
    EXPECT_EQ(json::write_text(*read), c.json);
  }
}

TEST(SubmittedInputDraftJson, Reading) {
  const char* ok_forms[] = {
      R"({"presentingInteractionNodeId":10,"presentingLayerId":20,"actionId":30,"action":{"control":"text","prompt":"Name?"},"value":{"text":" Ada "}})",
      R"({"value":{"text":" Ada "},"action":{"prompt":"Name?","control":"text"},"actionId":30,"presentingLayerId":20,"presentingInteractionNodeId":10,"sourceNodeId":4})",
  };
  const SubmittedInputDraft expected = draft_from(text_answer(10, 20, 30));
  for (const char* form : ok_forms) {
    SCOPED_TRACE(form);
    const auto read = json::read_text<SubmittedInputDraft>(form);
    ASSERT_TRUE(read.has_value()) << read.error().with_path();
    EXPECT_EQ(*read, expected);
  }
  EXPECT_EQ(json::write_text(expected), ok_forms[0]);

  struct Refusal {
    const char* json;
    const char* path;
    const char* message;
  };
  const Refusal refusals[] = {
      {R"({"presentingInteractionNodeId":0,"presentingLayerId":20,"actionId":30,"action":{"control":"text"},"value":{"text":"a"}})",
       "presentingInteractionNodeId", "NodeId must be a positive integer"},
      {R"({"presentingInteractionNodeId":1,"presentingLayerId":-2,"actionId":30,"action":{"control":"text"},"value":{"text":"a"}})",
       "presentingLayerId", "LayerId must be a positive integer"},
      {R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":0,"action":{"control":"text"},"value":{"text":"a"}})",
       "actionId", "ActionId must be a positive integer"},
      {R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3,"action":{"control":"text"}})", "",
       "missing field `value`"},
      {R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3,"value":{"text":"a"}})", "",
       "missing field `action`"},
      {R"({"presentingInteractionNodeId":1,"presentingLayerId":2,"actionId":3,"action":{"control":"text"},"value":{"text":"a","selected":[]}})",
       "value", "data did not match any variant of untagged enum SubmittedInputValue"},
      {R"([1,2,3,{"control":"text"},{"text":"a"}])", "", "invalid type: sequence, expected struct SubmittedInputDraft"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.json);
    const auto read = json::read_text<SubmittedInputDraft>(r.json);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().path, r.path);
    EXPECT_EQ(read.error().message, r.message);
  }
}

TEST(InteractionInputChildJson, WritesEveryMemberInOrderAndReadsBack) {
  const SubmittedInputDraft select = draft_from(select_answer());
  const InteractionInputChild child{InteractionInputChildId::unchecked(7),
                                    NodeId::unchecked(40),
                                    select.occurrence(),
                                    NodeId::unchecked(12),
                                    select.action,
                                    select.value.canonicalized(),
                                    "attempt-1",
                                    "sha256:interaction-input-authority:v1:00",
                                    "sha256:interaction-input-semantic:v1:11"};
  const std::string written = json::write_text(child);
  EXPECT_EQ(
      written,
      R"({"id":"interaction-input-child:7","parentInteractionNodeId":40,)"
      R"("occurrence":{"presentingInteractionNodeId":10,"presentingLayerId":21,"actionId":31},"sourceNodeId":12,)"
      R"("action":{"control":"multi_select","prompt":"Pick","options":[{"key":"b","label":"Bee"},{"key":"a","label":"Ay","color":"red"}],"minimumSelections":1},)"
      R"("value":{"selected":[{"key":"a","label":"Ay","weight":0.5},{"key":"b","label":"Bee"}]},)"
      R"("attemptKey":"attempt-1","authorityDigest":"sha256:interaction-input-authority:v1:00",)"
      R"("semanticDigest":"sha256:interaction-input-semantic:v1:11"})");
  const auto back = json::read_text<InteractionInputChild>(written);
  ASSERT_TRUE(back.has_value()) << back.error().with_path();
  EXPECT_EQ(*back, child);
}

}  // namespace model_input_test
}  // namespace vostrek::graph
