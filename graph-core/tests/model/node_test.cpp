/*
 * Pins the JSON forms and the checks of node drafts, graph nodes, interaction invocations and
 * detail assets. Tables of cases feed JSON text through vostrek::json::read_text and compare
 * either the value read or the error's path, message and column. Small builders supply the
 * fixtures, and round trips write a value and read it back. Reading and validating a draft are
 * separate steps, so validation has its own parameterised suite that starts from built drafts, not
 * from JSON. Strictness differs by type: drafts, nodes and invocations skip unknown members, while
 * PreparedDetailAsset refuses them.
 */
#include "graph/model/node.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph {
namespace model_node_test {

using nlohmann::json;

// Takes the strings by value and moves them in. The argument order is the member order of the
// aggregate, so swapping two members of NodeDraft would still compile and silently mix up the
// cases.
NodeDraft draft(std::string client_key, std::string kind, std::string icon, std::string title, std::string detail) {
  return NodeDraft{std::move(client_key), std::move(kind), std::move(icon), std::move(title), std::move(detail)};
}

// ---- NodeDraft reading ---------------------------------------------------------

TEST(NodeDraftReading, TakesTheFiveMembersOfTheBody) {
  struct Case {
    std::string_view text;
    NodeDraft expected;
  };
  // The first body leaves out kind and expects "concept". The second shows that reading neither
  // trims nor rejects blanks (" T " and an empty detail survive) and skips authoredDetail and
  // artifact whatever their JSON type.
  const Case cases[] = {
      {R"({"clientKey":"k","icon":"compass","title":"T","detail":"D"})", draft("k", "concept", "compass", "T", "D")},
      {R"({"clientKey":"k","kind":"file","icon":"x","title":" T ","detail":"","authoredDetail":{"v":1},"artifact":null})",
       draft("k", "file", "x", " T ", "")},
      // An object icon becomes its compact text with sorted members, unvalidated.
      {R"({"clientKey":"k","icon":{"kind":"image","fit":"cover","assetId":"a-17"},"title":"T","detail":"D"})",
       draft("k", "concept", R"({"assetId":"a-17","fit":"cover","kind":"image"})", "T", "D")},
  };
  for (const auto& c : cases) {
    // The leading vostrek:: is needed because the using declaration above makes plain json mean
    // the nlohmann type in this namespace.
    const auto read = vostrek::json::read_text<NodeDraft>(c.text);
    // ASSERT leaves the test at the first failed read, since the next line dereferences the
    // result. The streamed error text is evaluated only on failure, so error() is not called on a
    // good result.
    ASSERT_TRUE(read) << c.text << ": " << read.error().with_path();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // Ties the default that reading fills in to default_kind(), so the two can't drift apart
  // unnoticed.
  EXPECT_EQ(default_kind(), "concept");
}

// A missing kind takes the default, but an explicit null is refused, so absent and null are not
// the same for this member.
TEST(NodeDraftReading, RefusesMalformedBodies) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The column is where the reader stopped. For icon 7 the prefix up to the colon is 24
  // characters, so the value ends at column 25. A missing member is noticed at the closing brace,
  // column 42 here, and a duplicate at the end of the second key, column 47, before its value is
  // read.
  const Case cases[] = {
      {R"({"clientKey":"k","kind":null,"icon":"x","title":"T","detail":"D"})",
       "kind: invalid type: null, expected a string at line 1 column 28"},
      {R"({"clientKey":"k","icon":7,"title":"T","detail":"D"})",
       "icon: icon must be a symbol string or typed image reference at line 1 column 25"},
      {R"({"clientKey":"k","title":"T","detail":"D"})", "missing field `icon` at line 1 column 42"},
      {R"({"clientKey":"k","icon":"x","title":"T","title":"U","detail":"D"})",
       "duplicate field `title` at line 1 column 47"},
  };
  for (const auto& c : cases) {
    const auto read = vostrek::json::read_text<NodeDraft>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().with_path(), c.message);
  }
}

// ---- NodeDraft validation --------------------------------------------------------

struct ValidateCase {
  // Becomes part of the test name, so it must be unique in the table and hold only letters, digits
  // and underscores.
  std::string name;
  NodeDraft draft;
  std::string canonical;  // empty: the draft is refused
  std::string code;
  std::string path;
  std::string message;
};

// Kept in a constant defined before validate_cases, so it is initialised before the table that
// copies it.
const std::string unsupported_message =
    "Use a supported symbol such as compass or box, a registered image icon, or discover icons through "
    "graph.icons.discover.";
const std::string image_message =
    "Use a registered image asset with contain/cover fit and none/circle/rounded framing.";

std::vector<ValidateCase> validate_cases() {
  return {
      {"symbol_resolves", draft("k", "concept", "Compass", " T ", "D"), "compass"},
      {"image_canonicalised", draft("k", "file", R"({"fit":"cover","assetId":"a1","kind":"image"})", "T", "D"),
       R"({"kind":"image","assetId":"a1","fit":"cover"})"},
      {"blank_client_key_first", draft(" ", "", "", "", ""), "", "required", "clientKey",
       "clientKey must not be empty."},
      {"blank_kind", draft("k", "  ", "compass", "T", "D"), "", "required", "kind", "kind must not be empty."},
      {"empty_kind", draft("k", "", "compass", "T", "D"), "", "required", "kind", "kind must not be empty."},
      {"blank_icon", draft("k", "concept", "\t", "", "D"), "", "required", "icon", "icon must not be empty."},
      {"blank_title", draft("k", "concept", "compass", "\u3000", ""), "", "required", "title",
       "title must not be empty."},
      {"blank_detail", draft("k", "concept", "compass", "T", "\n"), "", "required", "detail",
       "detail must not be empty."},
      {"unknown_symbol_after_texts", draft("k", "concept", "no-such-icon", "T", "D"), "", "unsupported_icon", "icon",
       unsupported_message},
      {"invalid_image", draft("k", "concept", R"({"kind":"image","assetId":"  "})", "T", "D"), "", "invalid_image_icon",
       "icon", image_message},
  };
}

// Needs no state of its own; the base class supplies GetParam.
class NodeDraftValidate : public testing::TestWithParam<ValidateCase> {};

// A good draft yields the icon in canonical form, such as "Compass" to "compass", or an image
// object with its members put in the order kind, assetId, fit. A bad one yields a single finding.
TEST_P(NodeDraftValidate, GivesCanonicalIconOrFirstFinding) {
  const ValidateCase& c = GetParam();
  // The copy lets the next check prove that validation leaves the draft as it was: the canonical
  // icon is returned, not stored back.
  const NodeDraft before = c.draft;
  const auto result = c.draft.validate();
  EXPECT_EQ(c.draft, before);
  if (!c.canonical.empty()) {
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, c.canonical);
    return;
  }
  ASSERT_FALSE(result);
  // get_if gives null when the error is of another kind, so the pointer is asserted before its
  // fields are read.
  const auto* finding = result.error().get_if<GraphError::Validation>();
  ASSERT_NE(finding, nullptr);
  EXPECT_EQ(finding->code, c.code);
  EXPECT_EQ(finding->path, c.path);
  EXPECT_EQ(finding->message, c.message);
}

// ValuesIn copies the vector, so passing a temporary is fine. The lambda replaces the default
// numeric suffix with the case name.
INSTANTIATE_TEST_SUITE_P(Cases, NodeDraftValidate, testing::ValuesIn(validate_cases()),
                         [](const auto& info) { return info.param.name; });

// ---- GraphNode ---------------------------------------------------------------------

GraphNode bare_node() {
  // Client key, leased action, authored detail and artifact stay unset, so tests built on this
  // node show how absent members are written and read.
  GraphNode node;
  node.id = NodeId::unchecked(7);
  node.kind = "user-interaction";
  node.icon = "user";
  node.title = "T";
  node.detail = "D";
  node.state = RecordState::accepted;
  return node;
}

// Starts from bare_node and fills in the optional members as well, so the two fixtures cover both
// ends.
GraphNode full_node() {
  GraphNode node = bare_node();
  node.client_key = "k";
  node.leased_action_id = ActionId::unchecked(12);
  node.kind = "file";
  node.icon = R"({"kind":"image","assetId":"a-17","fit":"cover"})";
  // The default nlohmann object keeps its keys sorted, so "blocks" comes out before "version"
  // although it is given second.
  node.authored_detail = json{{"version", 1}, {"blocks", json::array({"x"})}};
  node.artifact = json{{"path", "a.txt"}};
  node.state = RecordState::draft;
  return node;
}

TEST(GraphNodeWriting, KeepsTableOrderAndOmissions) {
  // Absent members are not treated alike: leasedActionId is written as null, while clientKey,
  // authoredDetail and artifact are left out.
  EXPECT_EQ(vostrek::json::write_text(bare_node()),
            R"({"id":7,"leasedActionId":null,"kind":"user-interaction","icon":"user","title":"T","detail":"D",)"
            R"("state":"accepted"})");
  // The icon is held as a string but written as a nested object, without quotes or escapes around
  // it. A symbol such as "user" stays a JSON string.
  EXPECT_EQ(vostrek::json::write_text(full_node()),
            R"({"id":7,"clientKey":"k","leasedActionId":12,"kind":"file",)"
            R"("icon":{"kind":"image","assetId":"a-17","fit":"cover"},"title":"T","detail":"D",)"
            R"("authoredDetail":{"blocks":["x"],"version":1},"artifact":{"path":"a.txt"},"state":"draft"})");
  // A generic value keeps its members sorted, in the image icon too.
  EXPECT_EQ(vostrek::json::write_value(vostrek::json::to_value(full_node())),
            R"({"artifact":{"path":"a.txt"},"authoredDetail":{"blocks":["x"],"version":1},"clientKey":"k",)"
            R"("detail":"D","icon":{"assetId":"a-17","fit":"cover","kind":"image"},"id":7,"kind":"file",)"
            R"("leasedActionId":12,"state":"draft","title":"T"})");
}

TEST(GraphNodeReading, RoundTripsAndTreatsNullAsAbsent) {
  // An image icon object reads back as its compact text with sorted members.
  GraphNode full_read = full_node();
  full_read.icon = R"({"assetId":"a-17","fit":"cover","kind":"image"})";
  // The first of each pair is written, the second is what reading must give. They differ only in
  // the icon text of the full node.
  const std::pair<GraphNode, GraphNode> cases[] = {{bare_node(), bare_node()}, {full_node(), full_read}};
  for (const auto& [node, expected] : cases) {
    const std::string text = vostrek::json::write_text(node);
    const auto from_text = vostrek::json::read_text<GraphNode>(text);
    ASSERT_TRUE(from_text) << from_text.error().with_path();
    EXPECT_EQ(*from_text, expected);
    // Must hold for the full node too, whose icon now has sorted members. The writer therefore has
    // to put image members back in the order kind, assetId, fit and not copy the held text.
    EXPECT_EQ(vostrek::json::write_text(*from_text), text);
    const auto from_value = vostrek::json::read_value<GraphNode>(vostrek::json::to_value(node));
    ASSERT_TRUE(from_value) << from_value.error().with_path();
    EXPECT_EQ(*from_value, expected);
  }
  // Mixes the ways a member can be absent: clientKey, authoredDetail and artifact are null,
  // leasedActionId is not there at all, and the unknown member "other" is skipped. The result must
  // still equal the bare node.
  const auto read = vostrek::json::read_text<GraphNode>(
      R"({"id":7,"clientKey":null,"kind":"user-interaction","icon":"user","title":"T","detail":"D",)"
      R"("authoredDetail":null,"artifact":null,"state":"accepted","other":[1]})");
  ASSERT_TRUE(read) << read.error().with_path();
  EXPECT_EQ(*read, bare_node());
}

TEST(GraphNodeReading, RefusesMissingAndMistypedMembers) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Zero is refused as an id, icon can't be null, and state names are case-sensitive, so "Draft"
  // is not "draft". The first text also lacks leasedActionId, yet only state is reported, because
  // the former is optional.
  const Case cases[] = {
      {R"({"id":7,"kind":"k","icon":"user","title":"T","detail":"D"})", "missing field `state` at line 1 column 58"},
      {R"({"id":0,"kind":"k","icon":"user","title":"T","detail":"D","state":"draft"})",
       "id: NodeId must be a positive integer at line 1 column 7"},
      {R"({"id":7,"kind":"k","icon":null,"title":"T","detail":"D","state":"draft"})",
       "icon: icon must be a symbol string or typed image reference at line 1 column 30"},
      {R"({"id":7,"kind":"k","icon":"user","title":"T","detail":"D","state":"Draft"})",
       "state: unknown variant `Draft`, expected one of `draft`, `accepted`, `stopped` at line 1 column 73"},
  };
  for (const auto& c : cases) {
    const auto read = vostrek::json::read_text<GraphNode>(c.text);
    ASSERT_FALSE(read) << c.text;
    EXPECT_EQ(read.error().with_path(), c.message);
  }
}

TEST(GraphNodeEquality, ComparesEveryFieldAndJsonValues) {
  const GraphNode node = full_node();
  EXPECT_EQ(node, full_node());
  GraphNode other = full_node();
  // Equality must compare JSON by value; the order in which the members were added does not count.
  other.authored_detail = json{{"blocks", json::array({"x"})}, {"version", 1}};  // same value, other build order
  EXPECT_EQ(node, other);
  other.artifact = json{{"path", "b.txt"}};
  EXPECT_NE(node, other);
  // Starting again from a fresh full node makes each later inequality rest on one changed field
  // alone.
  other = full_node();
  other.leased_action_id.reset();
  EXPECT_NE(node, other);
  other = full_node();
  other.state = RecordState::stopped;
  EXPECT_NE(node, other);
}

// ---- InteractionInvocation ------------------------------------------------------------

TEST(InteractionInvocation, ReadsAndWrites) {
  const auto read = vostrek::json::read_text<InteractionInvocation>(
      R"({"sourceActionId":5,"note":true,"sourceInteractionNodeId":4})");
  ASSERT_TRUE(read) << read.error().with_path();
  // The extra parentheses keep the preprocessor from splitting the braced list at its comma into
  // two macro arguments.
  EXPECT_EQ(*read, (InteractionInvocation{NodeId::unchecked(4), ActionId::unchecked(5)}));
  // The input had the members the other way round with an unknown one between them; writing
  // restores the fixed order and drops the extra.
  EXPECT_EQ(vostrek::json::write_text(*read), R"({"sourceInteractionNodeId":4,"sourceActionId":5})");

  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // Both members are required and must be positive. A repeated member is refused even when both
  // values agree.
  const Case refusals[] = {
      {R"({"sourceInteractionNodeId":4,"sourceActionId":0})",
       "sourceActionId: ActionId must be a positive integer at line 1 column 47"},
      {R"({"sourceInteractionNodeId":-4,"sourceActionId":5})",
       "sourceInteractionNodeId: NodeId must be a positive integer at line 1 column 29"},
      {R"({"sourceInteractionNodeId":4,"sourceActionId":5,"sourceActionId":5})",
       "duplicate field `sourceActionId` at line 1 column 64"},
      {R"({"sourceInteractionNodeId":4})", "missing field `sourceActionId` at line 1 column 29"},
  };
  for (const auto& c : refusals) {
    const auto refused = vostrek::json::read_text<InteractionInvocation>(c.text);
    ASSERT_FALSE(refused) << c.text;
    EXPECT_EQ(refused.error().with_path(), c.message);
  }
}

// ---- PreparedDetailAsset ---------------------------------------------------------------

std::string asset_text(std::string_view content, std::string_view more = "") {
  // content is inserted as raw JSON, so callers bring their own quotes and can also pass a wrong
  // type such as [65]. more goes in just before the closing brace and so must begin with a comma.
  return std::string(R"({"assetId":"a1","digestSha256":"d","mediaType":"image/png","byteLength":3,)"
                     R"("provenanceSource":"user","provenanceFileName":"f.png","content":)") +
         std::string(content) + std::string(more) + "}";
}

TEST(PreparedDetailAsset, WritesAllSevenMembersWithBase64Content) {
  const PreparedDetailAsset asset{"a1", "d", "image/png", 3, "user", "f.png", {0x00, 0xFF, 0x10}};
  // base64 of 00 ff 10 is "AP8Q" (printf '\x00\xff\x10' | base64).
  EXPECT_EQ(vostrek::json::write_text(asset), asset_text(R"("AP8Q")"));
  // Lengths 0, 1, 2 and 7 cover empty content and both kinds of padding: one byte left over gives
  // "==", two give "=". byte_length stays 3 throughout, so the round trip must not depend on it
  // matching the content.
  for (const std::vector<std::uint8_t>& content :
       {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0x89}, std::vector<std::uint8_t>{'P', 'N'},
        std::vector<std::uint8_t>{0, 1, 2, 3, 254, 255, 0}}) {
    PreparedDetailAsset copy = asset;
    copy.content = content;
    const auto back = vostrek::json::read_text<PreparedDetailAsset>(vostrek::json::write_text(copy));
    ASSERT_TRUE(back) << back.error().with_path();
    EXPECT_EQ(*back, copy);
  }
}

TEST(PreparedDetailAsset, ReadsStrictly) {
  struct Case {
    std::string text;
    std::optional<std::vector<std::uint8_t>> content;  // none: refused
  };
  // "QQ==" decodes to 010000 010000, that is 01000001 ('A') and four spare zero bits. In "QR=="
  // the second digit is 010001, so a spare bit is set and the text is refused, which leaves one
  // accepted spelling per byte string.
  const Case cases[] = {
      {asset_text(R"("")"), std::vector<std::uint8_t>{}},
      {asset_text(R"("QQ==")"), std::vector<std::uint8_t>{'A'}},
      {asset_text(R"("QUI=")"), std::vector<std::uint8_t>{'A', 'B'}},
      {asset_text(R"("QUI")"), std::nullopt},    // padding left off
      {asset_text(R"("QQ=")"), std::nullopt},    // padding cut short
      {asset_text(R"("QR==")"), std::nullopt},   // trailing bits not zero
      {asset_text(R"("Q-I=")"), std::nullopt},   // URL alphabet
      {asset_text(R"("QU I=")"), std::nullopt},  // white space
      {asset_text("[65]"), std::nullopt},
      {asset_text(R"("QQ==")", R"(,"extra":1)"), std::nullopt},
      {asset_text(R"("QQ==")", R"(,"content":"QQ==")"), std::nullopt},
      {R"({"assetId":"a1","digestSha256":"d","mediaType":"image/png","byteLength":3,"provenanceSource":"user",)"
       R"("content":"QQ=="})",
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = vostrek::json::read_text<PreparedDetailAsset>(c.text);
    // Tests whether a value is present, not whether it is empty: the first case expects an empty
    // vector and must be read successfully.
    if (!c.content) {
      EXPECT_FALSE(read) << c.text;
      continue;
    }
    ASSERT_TRUE(read) << c.text << ": " << read.error().with_path();
    EXPECT_EQ(read->content, *c.content);
    EXPECT_EQ(read->byte_length, 3u);  // as reported, not checked
  }
}

TEST(PreparedDetailAsset, RefusalTextsNameTheMembers) {
  const auto extra = vostrek::json::read_text<PreparedDetailAsset>(asset_text(R"("QQ==")", R"(,"extra":1)"));
  ASSERT_FALSE(extra);
  // message holds neither path nor position; with_path() in the tests above adds those.
  EXPECT_EQ(extra.error().message,
            "unknown field `extra`, expected one of `assetId`, `digestSha256`, `mediaType`, `byteLength`, "
            "`provenanceSource`, `provenanceFileName`, `content`");
  const auto missing = vostrek::json::read_text<PreparedDetailAsset>(
      R"({"assetId":"a1","digestSha256":"d","mediaType":"image/png","byteLength":3,"provenanceSource":"user",)"
      R"("content":"QQ=="})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `provenanceFileName`");
  const auto wrong_type = vostrek::json::read_text<PreparedDetailAsset>(asset_text("[65]"));
  ASSERT_FALSE(wrong_type);
  // A value of the wrong type is reported under the member's own path.
  EXPECT_EQ(wrong_type.error().path, "content");
  EXPECT_EQ(wrong_type.error().message, "invalid type: sequence, expected a string");
}

}  // namespace model_node_test
}  // namespace vostrek::graph
