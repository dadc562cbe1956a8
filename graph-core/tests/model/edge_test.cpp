/*
 * Checks an edge between two nodes as draft JSON, as a validated pair and as a finished record.
 * Reading turns text into typed ids and refuses malformed input, while validation yields the ids
 * in ascending order or one finding. Drafts are driven by tables whose rows hold either the
 * expected ids or the expected failure, and the loop over each table picks its branch by which one
 * is present. The tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "graph/model/edge.h"
#include "support/json/record.h"

namespace vostrek::graph {
namespace model_edge_test {

// Lets the tables hold plain integers, which become typed ids only where a draft or edge is built.
NodeId node(std::int64_t id) { return NodeId::unchecked(id); }

// One validation row. The three finding texts are compared only when pair is empty, so rows that
// succeed leave them at their defaults.
struct EdgeDraftCase {
  std::string_view label;
  std::string_view client_key;
  std::int64_t first;
  std::int64_t second;
  // Either the ordered pair or the one finding.
  std::optional<std::pair<std::int64_t, std::int64_t>> pair;
  std::string_view code = "";
  std::string_view path = "";
  std::string_view message = "";
};

constexpr std::string_view self_edge_message = "An edge must connect two different nodes. Choose a second node.";

// The rows cover reordering (7, 3 gives 3, 7), the largest 64-bit id, and keys made only of white
// space, including the non-ASCII U+3000. " k " counts as filled and keeps its spaces. The last row
// breaks two rules at once, a blank key and 5 joined to 5, and fixes which one is reported.
const EdgeDraftCase edge_draft_cases[] = {
    {"higher first is reordered", "k", 7, 3, std::pair<std::int64_t, std::int64_t>{3, 7}},
    {"lower first stays", "k", 3, 7, std::pair<std::int64_t, std::int64_t>{3, 7}},
    {"client key keeps spaces", " k ", 1, 9'223'372'036'854'775'807,
     std::pair<std::int64_t, std::int64_t>{1, 9'223'372'036'854'775'807}},
    {"self edge", "k", 5, 5, std::nullopt, "self_edge", "endpoints", self_edge_message},
    {"empty key", "", 1, 2, std::nullopt, "required", "clientKey", "clientKey must not be empty."},
    {"white space key", " \t\n\u3000", 1, 2, std::nullopt, "required", "clientKey", "clientKey must not be empty."},
    {"blank key wins over self edge", "   ", 5, 5, std::nullopt, "required", "clientKey",
     "clientKey must not be empty."},
};

TEST(EdgeDraftValidate, Table) {
  for (const EdgeDraftCase& c : edge_draft_cases) {
    SCOPED_TRACE(c.label);
    const EdgeDraft draft{std::string(c.client_key), {node(c.first), node(c.second)}};
    const auto result = draft.validate();
    if (c.pair) {
      ASSERT_TRUE(result.has_value()) << result.error().display();
      EXPECT_EQ(result->first.value(), c.pair->first);
      EXPECT_EQ(result->second.value(), c.pair->second);
    } else {
      // A failing ASSERT returns from the whole test, so the rows after it are not run; the trace
      // label tells which row stopped it.
      ASSERT_FALSE(result.has_value());
      // The pointer refers into result, which must stay alive while the finding is compared.
      const auto* found = result.error().get_if<GraphError::Validation>();
      ASSERT_NE(found, nullptr) << result.error().display();
      EXPECT_EQ(found->code, c.code);
      EXPECT_EQ(found->path, c.path);
      EXPECT_EQ(found->message, c.message);
    }
    // The draft itself is left as submitted.
    EXPECT_EQ(draft.endpoints[0].value(), c.first);
    EXPECT_EQ(draft.client_key, c.client_key);
  }
}

struct EdgeDraftReadCase {
  std::string_view text;
  std::optional<std::pair<std::int64_t, std::int64_t>> endpoints;  // none: refused
  std::string_view error = "";                                     // part of the refusal text
};

// Unknown members such as "label" and "more" are skipped, but a repeated known member is refused.
// Endpoints must be exactly two positive integers: one or three entries, 0, -4 and the string "2"
// all fail while reading, before validation is involved.
const EdgeDraftReadCase edge_draft_read_cases[] = {
    {R"({"endpoints":[7,3],"clientKey":"a"})", std::pair<std::int64_t, std::int64_t>{7, 3}},
    {R"({"clientKey":"a","label":"x","endpoints":[1,2],"more":{"a":[1]}})",
     std::pair<std::int64_t, std::int64_t>{1, 2}},
    {R"({"clientKey":"a"})", std::nullopt, "missing field `endpoints`"},
    {R"({"endpoints":[1,2]})", std::nullopt, "missing field `clientKey`"},
    {R"({"clientKey":"a","endpoints":[1,2,3]})", std::nullopt, "endpoints"},
    {R"({"clientKey":"a","endpoints":[1]})", std::nullopt, "endpoints"},
    {R"({"clientKey":"a","endpoints":[0,2]})", std::nullopt, "NodeId must be a positive integer"},
    {R"({"clientKey":"a","endpoints":[1,-4]})", std::nullopt, "NodeId must be a positive integer"},
    {R"({"clientKey":"a","endpoints":[1,"2"]})", std::nullopt, "endpoints[1]"},
    {R"({"clientKey":"a","clientKey":"b","endpoints":[1,2]})", std::nullopt, "duplicate field `clientKey`"},
};

TEST(EdgeDraftRead, Table) {
  for (const EdgeDraftReadCase& c : edge_draft_read_cases) {
    SCOPED_TRACE(c.text);
    const auto read = json::read_text<EdgeDraft>(c.text);
    if (c.endpoints) {
      ASSERT_TRUE(read.has_value()) << read.error().with_path();
      // The key is fixed here, so every accepted row has to use "a" as its clientKey.
      EXPECT_EQ(read->client_key, "a");
      // Reading keeps the submitted order; only validation orders the pair.
      EXPECT_EQ(read->endpoints[0].value(), c.endpoints->first);
      EXPECT_EQ(read->endpoints[1].value(), c.endpoints->second);
    } else {
      ASSERT_FALSE(read.has_value());
      // Matches a fragment of the refusal, so a row can name the field or the rule without
      // repeating the full text.
      EXPECT_NE(read.error().with_path().find(c.error), std::string::npos) << read.error().with_path();
    }
  }
}

// Compares whole strings, which pins the member order id, endpoints, state, the lack of white
// space and the lower-case state names.
TEST(GraphEdgeJson, WritesEveryMemberInOrder) {
  const GraphEdge edge{EdgeId::unchecked(12), {node(3), node(7)}, RecordState::accepted};
  EXPECT_EQ(json::write_text(edge), R"({"id":12,"endpoints":[3,7],"state":"accepted"})");
  const GraphEdge stopped{EdgeId::unchecked(1), {node(1), node(2)}, RecordState::stopped};
  EXPECT_EQ(json::write_text(stopped), R"({"id":1,"endpoints":[1,2],"state":"stopped"})");
}

TEST(GraphEdgeJson, ReadsWhatItWritesAndRefusesGaps) {
  const GraphEdge edge{EdgeId::unchecked(9), {node(2), node(40)}, RecordState::draft};
  const auto back = json::read_text<GraphEdge>(json::write_text(edge));
  ASSERT_TRUE(back.has_value()) << back.error().with_path();
  EXPECT_EQ(*back, edge);

  // Members may come in any order and an unknown one is ignored, so this text must give the same
  // edge as the round trip above.
  const auto reordered = json::read_text<GraphEdge>(R"({"state":"draft","extra":1,"endpoints":[2,40],"id":9})");
  ASSERT_TRUE(reordered.has_value()) << reordered.error().with_path();
  EXPECT_EQ(*reordered, edge);

  // In turn: no state, no endpoints, no id, an id of zero, and a state whose capital letter makes
  // it an unknown name.
  for (std::string_view text :
       {R"({"id":9,"endpoints":[2,40]})", R"({"id":9,"state":"draft"})", R"({"endpoints":[2,40],"state":"draft"})",
        R"({"id":0,"endpoints":[2,40],"state":"draft"})", R"({"id":9,"endpoints":[2,40],"state":"Draft"})"}) {
    EXPECT_FALSE(json::read_text<GraphEdge>(text).has_value()) << text;
  }
}

}  // namespace model_edge_test
}  // namespace vostrek::graph
