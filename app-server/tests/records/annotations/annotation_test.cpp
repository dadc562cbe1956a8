// Annotation records: what the anchor reader takes and refuses, the member
// order of everything written, the first failing rule of the two checks,
// and the stored state texts.
#include "app_server/records/annotations/annotation.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/json/record.h"

namespace vostrek::app_server::annotations {
namespace annotation_test {

// The anchor read from `text` and written back, or the reader's message.
std::string anchor_round_trip(const std::string& text) {
  // A successful read is written back at once, so one string shows both the kind chosen and the
  // ids kept. On failure the message is kept and the path dropped, so a row cannot tell where in
  // the text the refusal arose.
  auto anchor = json::read_text<AnnotationAnchor>(text, json::Profile::app);
  if (!anchor) return "error: " + anchor.error().message;
  return json::write_text(*anchor);
}

// Inputs give their members in shuffled order and outputs in the fixed one, so a writer that
// echoed its input would fail. Accepted and refused inputs can share a table because "error: "
// never begins a JSON object.
TEST(AnnotationAnchorJson, ReadsEachKindAndWritesItsMembersInRecordOrder) {
  struct Case {
    std::string input;
    std::string output;  // the anchor written back, or "error: " and the reader's message
  };
  // Thread tolerates strays, while turn and layer refuse a member they do not own. A repeated
  // member is refused even when both values agree, as with `layerId` 2 twice. An id must be an
  // integer in form too, so 1.0 is refused. 9223372036854775807, the largest signed 64-bit value,
  // is read; one more is an invalid value, not an invalid type.
  const std::vector<Case> cases = {
      {R"({"kind":"thread"})", R"({"kind":"thread"})"},
      // A thread anchor ignores members of other kinds, and anything else.
      {R"({"kind":"thread","interactionId":5})", R"({"kind":"thread"})"},
      {R"({"extra":[1,{"x":2}],"kind":"thread"})", R"({"kind":"thread"})"},
      {R"({"interactionId":3,"kind":"turn"})", R"({"kind":"turn","interactionId":3})"},
      {R"({"layerId":2,"kind":"layer","interactionId":1})", R"({"kind":"layer","interactionId":1,"layerId":2})"},
      {R"({"nodeId":3,"layerId":2,"interactionId":1,"kind":"node"})",
       R"({"kind":"node","interactionId":1,"layerId":2,"nodeId":3})"},
      {R"({"kind":"edge","edgeId":4,"layerId":2,"interactionId":1})",
       R"({"kind":"edge","interactionId":1,"layerId":2,"edgeId":4})"},
      {R"({"actionId":5,"nodeId":4,"sourceLayerId":3,"presentationLayerId":2,"interactionId":1,"kind":"action"})",
       R"({"kind":"action","interactionId":1,"presentationLayerId":2,"sourceLayerId":3,"nodeId":4,"actionId":5})"},
      // Zero and negative ids are read; validate_ids refuses them.
      {R"({"kind":"node","interactionId":3,"layerId":0,"nodeId":-1})",
       R"({"kind":"node","interactionId":3,"layerId":0,"nodeId":-1})"},
      {R"({"kind":"turn","interactionId":9223372036854775807})",
       R"({"kind":"turn","interactionId":9223372036854775807})"},

      {R"({"kind":"turn","interactionId":5,"layerId":1})", "error: unknown field `layerId`, expected `interactionId`"},
      {R"({"kind":"layer","interactionId":1,"layerId":2,"nodeId":3})",
       "error: unknown field `nodeId`, expected `interactionId` or `layerId`"},
      {R"({"kind":"node","interactionId":1,"layerId":2})", "error: missing field `nodeId`"},
      {R"({"kind":"action","interactionId":1,"presentationLayerId":2,"sourceLayerId":3,"nodeId":4})",
       "error: missing field `actionId`"},
      {R"({"kind":"edge","interactionId":1,"layerId":2,"layerId":2,"edgeId":3})", "error: duplicate field `layerId`"},
      {R"({"kind":"turn","kind":"turn","interactionId":1})", "error: duplicate field `kind`"},
      {R"({"interactionId":1})", "error: missing field `kind`"},
      {R"({"kind":"message"})",
       "error: unknown variant `message`, expected one of `thread`, `turn`, `layer`, `node`, `edge`, `action`"},
      {R"({"kind":"turn","interactionId":"5"})", R"(error: invalid type: string "5", expected i64)"},
      {R"({"kind":"turn","interactionId":1.0})", "error: invalid type: floating point `1.0`, expected i64"},
      {R"({"kind":"turn","interactionId":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"kind":"turn","interactionId":null})", "error: invalid type: null, expected i64"},
      {R"(["turn",1])", "error: invalid type: sequence, expected internally tagged enum AnnotationAnchor"},
      {R"("thread")", R"(error: invalid type: string "thread", expected internally tagged enum AnnotationAnchor)"},
  };
  for (const auto& c : cases) EXPECT_EQ(anchor_round_trip(c.input), c.output) << c.input;
}

// The two routes meet the members in different orders. The text has `kind` last, while
// nlohmann::json keeps members sorted by name, which puts `kind` third, after `actionId` and
// `interactionId`.
TEST(AnnotationAnchorJson, ReadsAlikeFromAParsedValue) {
  const std::string text =
      R"({"actionId":5,"nodeId":4,"sourceLayerId":3,"presentationLayerId":2,"interactionId":1,"kind":"action"})";
  auto from_text = json::read_text<AnnotationAnchor>(text, json::Profile::app);
  auto from_value = json::read_value<AnnotationAnchor>(nlohmann::json::parse(text), json::Profile::app);
  ASSERT_TRUE(from_text) << from_text.error().with_path();
  ASSERT_TRUE(from_value) << from_value.error().with_path();
  EXPECT_EQ(*from_text, *from_value);
  // Agreement alone would also hold if both readers swapped the same two ids. Five different
  // numbers settle it: interaction 1, presentation layer 2, source layer 3, node 4, action 5.
  EXPECT_EQ(from_text->value, (AnnotationAnchor::Variant{ActionAnchor{1, 2, 3, 4, 5}}));
}

// Rows with several bad ids fix the order of the checks. LayerAnchor{0, 0} reports the
// interaction, NodeAnchor{3, 0, -1} the layer, and ActionAnchor{1, 2, 0, 0, 0} the source layer.
// std::monostate holds no ids and therefore passes.
TEST(AnnotationAnchorIds, ReportsTheFirstIdThatIsNotPositiveInMemberOrder) {
  struct Case {
    AnnotationAnchor::Variant anchor;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {std::monostate{}, ""},
      {TurnAnchor{1}, ""},
      {TurnAnchor{0}, "interaction id must be a positive integer"},
      {TurnAnchor{-9}, "interaction id must be a positive integer"},
      {LayerAnchor{1, 0}, "layer id must be a positive integer"},
      {LayerAnchor{0, 0}, "interaction id must be a positive integer"},
      {NodeAnchor{3, 0, -1}, "layer id must be a positive integer"},
      {NodeAnchor{3, 1, -1}, "node id must be a positive integer"},
      {NodeAnchor{3, 1, 1}, ""},
      {EdgeAnchor{3, 1, 0}, "edge id must be a positive integer"},
      {EdgeAnchor{3, 1, 2}, ""},
      {ActionAnchor{1, 0, 0, 0, 0}, "presentation layer id must be a positive integer"},
      {ActionAnchor{1, 2, 0, 0, 0}, "source layer id must be a positive integer"},
      {ActionAnchor{1, 2, 3, -4, 0}, "node id must be a positive integer"},
      {ActionAnchor{1, 2, 3, 4, 0}, "action id must be a positive integer"},
      {ActionAnchor{1, 2, 3, 4, 5}, ""},
  };
  for (const auto& c : cases) {
    const AnnotationAnchor anchor{c.anchor};
    auto checked = anchor.validate_ids();
    // A pass becomes the empty string, so passes and failures are compared in one expression. The
    // anchor's JSON labels a failing row, which works for refused ids too because the writer does
    // not check them.
    EXPECT_EQ(checked ? std::string() : checked.error(), c.error) << json::write_text(anchor);
  }
}

// Matching is exact: neither the capital in "Active" nor the trailing space in "retracted " is
// forgiven. The message repeats the text unchanged, so for an empty text it ends in the space
// after "state".
TEST(AnnotationStateText, ReadsOnlyTheTwoStoredTexts) {
  struct Case {
    std::string text;
    std::string outcome;  // the state's text, or the error
  };
  const std::vector<Case> cases = {
      {"active", "active"},
      {"retracted", "retracted"},
      {"Active", "unsupported annotation state Active"},
      {"retracted ", "unsupported annotation state retracted "},
      {"", "unsupported annotation state "},
  };
  for (const auto& c : cases) {
    auto state = AnnotationState::from_database(c.text);
    EXPECT_EQ(state ? std::string(state->as_str()) : state.error(), c.outcome) << c.text;
  }
  // The rows above compare texts alone, so they would still pass if the two states had their texts
  // swapped. This checks the state itself.
  EXPECT_EQ(AnnotationState::from_database("retracted").value(), AnnotationState::retracted);
  EXPECT_EQ(AnnotationState{}, AnnotationState::active);
}

// A navigation context whose compact text is `bytes` long: a string.
json::SharedValue context_of_size(std::size_t bytes) {
  // The quotes around a JSON string take 2 bytes and 'x' needs no escape, so 65536 gives 65534
  // letters and a text of exactly 65536 bytes. `bytes` must be at least 2, because the unsigned
  // subtraction would wrap below that.
  return json::SharedValue(nlohmann::json(std::string(bytes - 2, 'x')));
}

std::string repeated(std::string_view text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

// Rows with two faults pin the order: a comment that is too long wins over rating 7, and rating 9
// wins over a context of 65537 bytes. For references the count is judged before the contents.
TEST(RevisionContent, ReportsTheFirstFailingRuleAndReturnsTheTrimmedComment) {
  struct Case {
    const char* name;
    std::string comment;
    std::optional<std::uint8_t> rating;
    // Lets a comment that trims to nothing pass. The result is then the empty text, even for " \n
    // ".
    bool allow_empty = false;
    json::SharedValue context;
    std::vector<std::string> refs;
    std::string outcome;  // "ok: " and the stored comment, or the message
  };
  const std::vector<std::string> twenty(20, "ref");
  std::vector<std::string> twenty_one(21, "ref");
  // With an empty entry the list breaks two rules at once, so its row shows which one is reported.
  twenty_one[3] = "";
  std::vector<std::string> twenty_with_empty = twenty;
  // The fault sits in the last place, so a check that stopped early would miss it.
  twenty_with_empty[19] = "";
  const std::string limit = std::string(16384, 'a');
  // The comment limit counts bytes after trimming. 5462 characters of 3 bytes make 16386 and fail,
  // while 16384 letters with 5 bytes of white space around them pass. References are measured
  // untrimmed, so a single space is kept, and duplicates are allowed. A context that has no valid
  // JSON text comes back as a message with its own prefix, not as an exception.
  const std::vector<Case> cases = {
      {"plain", "looks right", 3, false, {}, {}, "ok: looks right"},
      {"three spaces", "   ", std::nullopt, false, {}, {}, "comment must contain non-whitespace text"},
      {"Unicode white space only",
       "\u3000\u00a0\u2028",
       std::nullopt,
       false,
       {},
       {},
       "comment must contain non-whitespace text"},
      {"empty retraction", "", std::nullopt, true, {}, {}, "ok: "},
      {"blank retraction stores the empty text", " \n ", std::nullopt, true, {}, {}, "ok: "},
      {"trimmed around", "\n\t  the layer is wrong \r\n", std::nullopt, false, {}, {}, "ok: the layer is wrong"},
      {"Unicode white space trimmed", "\u3000note\u00a0", std::nullopt, false, {}, {}, "ok: note"},
      {"16384 bytes within white space", "  \n" + limit + "\t ", std::nullopt, false, {}, {}, "ok: " + limit},
      {"16385 bytes", limit + "a", std::nullopt, false, {}, {}, "comment exceeds 16384 bytes"},
      {"5462 three-byte characters",
       repeated("\u20ac", 5462),
       std::nullopt,
       false,
       {},
       {},
       "comment exceeds 16384 bytes"},
      {"too long and rating 7", limit + "a", 7, false, {}, {}, "comment exceeds 16384 bytes"},
      {"rating 0", "ok", 0, false, {}, {}, "rating must be 1, 2, 3, 4, or null"},
      {"rating 5", "ok", 5, false, {}, {}, "rating must be 1, 2, 3, 4, or null"},
      {"rating 1", "ok", 1, false, {}, {}, "ok: ok"},
      {"rating 4", "ok", 4, false, {}, {}, "ok: ok"},
      {"context of 65536 bytes", "ok", std::nullopt, false, context_of_size(65536), {}, "ok: ok"},
      {"context of 65537 bytes",
       "ok",
       std::nullopt,
       false,
       context_of_size(65537),
       {},
       "navigation context exceeds 65536 bytes"},
      {"context that has no JSON text",
       "ok",
       std::nullopt,
       false,
       json::SharedValue(nlohmann::json::binary({1, 2})),
       {},
       "navigation context is invalid: binary values have no compact JSON text"},
      {"context with a text that is not UTF-8",
       "ok",
       std::nullopt,
       false,
       json::SharedValue(nlohmann::json::array({"fine", std::string("\xff")})),
       {},
       "navigation context is invalid: a JSON string is not valid UTF-8"},
      {"context with a member name that is not UTF-8",
       "ok",
       std::nullopt,
       false,
       json::SharedValue(nlohmann::json::object({{std::string("\xc3"), 1}})),
       {},
       "navigation context is invalid: a JSON member name is not valid UTF-8"},
      {"a bad rating before a bad context",
       "ok",
       9,
       false,
       context_of_size(65537),
       {},
       "rating must be 1, 2, 3, 4, or null"},
      {"20 references", "ok", std::nullopt, false, {}, twenty, "ok: ok"},
      {"21 references, one empty",
       "ok",
       std::nullopt,
       false,
       {},
       twenty_one,
       "no more than 20 evidence references are allowed"},
      {"an empty reference among 20",
       "ok",
       std::nullopt,
       false,
       {},
       twenty_with_empty,
       "evidence references must contain 1 to 512 bytes"},
      {"a reference of 512 bytes", "ok", std::nullopt, false, {}, {std::string(512, 'r')}, "ok: ok"},
      {"a reference of 513 bytes",
       "ok",
       std::nullopt,
       false,
       {},
       {std::string(513, 'r')},
       "evidence references must contain 1 to 512 bytes"},
      {"the same reference twice", "ok", std::nullopt, false, {}, {"node:1", "node:1"}, "ok: ok"},
      {"a reference of white space is kept", "ok", std::nullopt, false, {}, {" "}, "ok: ok"},
  };
  for (const auto& c : cases) {
    auto checked = validate_revision_content(c.comment, c.rating, c.allow_empty, c.context, c.refs);
    // On success the result holds the trimmed comment, not the input, so that is what follows "ok:
    // ". The row's name is the label because some comments run to 16 KB.
    EXPECT_EQ(checked ? "ok: " + *checked : checked.error(), c.outcome) << c.name;
  }
}

TEST(RevisionContent, MeasuresTheNormalisedCompactContextNotTheRequestText) {
  // 65536 bytes once compact: {"a":"xxx…"} is 8 bytes around the string.
  const std::string value(65536 - 8, 'x');
  // There are 11 bytes before the value and 3 after it, against 6 and 2 in the compact form. The
  // text is therefore 65542 bytes long, over the limit, and its compact form exactly 65536.
  const std::string spaced = "{ \"a\" :   \"" + value + "\" }";
  ASSERT_GT(spaced.size(), 65536U);
  auto context = json::read_text<json::SharedValue>(spaced, json::Profile::app);
  ASSERT_TRUE(context) << context.error().with_path();
  EXPECT_TRUE(validate_revision_content("ok", std::nullopt, false, *context, {}));
  // A name given twice keeps its last value, so the shorter text counts.
  auto repeated_name = json::read_text<json::SharedValue>("{\"a\":\"" + value + "y\",\"a\":\"" + value + "\"}");
  // The first value is one byte longer and would make 65537 bytes. A repeated name is accepted in
  // this free-form value, while the anchor reader refuses one among its own members.
  ASSERT_TRUE(repeated_name) << repeated_name.error().with_path();
  EXPECT_TRUE(validate_revision_content("ok", std::nullopt, false, *repeated_name, {}));
}

TEST(AnnotationJson, WritesEveryMemberInOrderWithNullRatingsAndSortedContexts) {
  // The names are out of order at both levels and é comes as an escape. The written form sorts the
  // names, keeps the array's order, writes é as plain UTF-8 and leaves the newline escaped.
  auto context = json::read_text<json::SharedValue>(R"({"b":{"z":1,"y":[true,null]},"a":"\u00e9\n"})");
  ASSERT_TRUE(context) << context.error().with_path();
  // The first revision has a context but no rating, the second a rating but no context. Designated
  // initialisers must follow the order of declaration, so reordering the struct's members stops
  // this from compiling.
  Annotation annotation{.id = 7,
                        .thread_id = 3,
                        .anchor = {NodeAnchor{11, 12, 13}},
                        .created_at = "1700000000000",
                        .latest_revision = 2,
                        .revisions = {
                            AnnotationRevision{.revision = 1,
                                               .author_id = "rev-1",
                                               .author_display_name = "Ada",
                                               .comment = "first",
                                               .rating = std::nullopt,
                                               .state = AnnotationState::active,
                                               .navigation_context = *context,
                                               .evidence_refs = {},
                                               .created_at = "1700000000000"},
                            AnnotationRevision{.revision = 2,
                                               .author_id = "rev-1",
                                               .author_display_name = "Ada",
                                               .comment = "",
                                               .rating = 4,
                                               .state = AnnotationState::retracted,
                                               .navigation_context = {},
                                               .evidence_refs = {"node:13", "node:13"},
                                               .created_at = "1700000000001"},
                        }};
  const std::string written = json::write_text(annotation);
  // A missing rating and a default context are written as null, not left out, and an empty
  // reference list as []. Equal references both survive.
  EXPECT_EQ(written,
            R"({"id":7,"threadId":3,"anchor":{"kind":"node","interactionId":11,"layerId":12,"nodeId":13},)"
            R"("createdAt":"1700000000000","latestRevision":2,"revisions":[)"
            R"({"revision":1,"authorId":"rev-1","authorDisplayName":"Ada","comment":"first","rating":null,)"
            R"("state":"active","navigationContext":{"a":"é\n","b":{"y":[true,null],"z":1}},"evidenceRefs":[],)"
            R"("createdAt":"1700000000000"},)"
            R"({"revision":2,"authorId":"rev-1","authorDisplayName":"Ada","comment":"","rating":4,)"
            R"("state":"retracted","navigationContext":null,"evidenceRefs":["node:13","node:13"],)"
            R"("createdAt":"1700000000001"}]})");
  auto read_back = json::read_text<Annotation>(written, json::Profile::app);
  ASSERT_TRUE(read_back) << read_back.error().with_path();
  // The nulls must come back as no rating and the default context, and the context must be equal
  // although its members now arrive sorted.
  EXPECT_EQ(*read_back, annotation);
}

}  // namespace annotation_test
}  // namespace vostrek::app_server::annotations
