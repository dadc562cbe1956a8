/*
 * Pins the texts and parsing rules that callers of the graph's basic types can see: how each kind
 * of error prints, what counts as blank, how record states are spelled, and which row ids are
 * accepted. The tests call the functions directly and need no database. Messages are compared word
 * for word, so rewording one means changing it here as well. Refusals are checked along with their
 * cause, which also fixes the order in which the parsers apply their rules.
 */
#include "graph/error.h"
#include "graph/model/ids.h"
#include "graph/model/record_state.h"

#include <gtest/gtest.h>

#include <limits>

namespace vostrek::graph {
namespace graph_error_test {

TEST(GraphError, DisplayTexts) {
  struct Case {
    GraphError error;
    std::string_view display;
  };
  const Case cases[] = {
      {GraphError::validation("required", "title", "title must not be empty."), "title must not be empty."},
      {GraphError::not_found("node 7"), "not found: node 7"},
      {GraphError::forbidden("layer 3"), "access denied: layer 3"},
      {GraphError::storage("database is locked"), "graph storage failed: database is locked"},
      {GraphError::migration("checksum mismatch"), "graph migration failed: checksum mismatch"},
      {GraphError::internal("unknown record state x"), "graph engine failed: unknown record state x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
  // cause returns a pointer. A storage error points at the underlying text without the prefix that
  // display adds, while the internal and validation errors below give null, so callers must check
  // before dereferencing.
  EXPECT_EQ(*GraphError::storage("disk I/O error").cause(), "disk I/O error");
  EXPECT_EQ(GraphError::internal("x").cause(), nullptr);
  EXPECT_EQ(GraphError::validation("a", "b", "c").cause(), nullptr);
}

TEST(GraphError, ValidationIssuesJoinMessagesInOrder) {
  auto single = GraphError::validation_issues({ValidationIssue("required", "title", "Give a title.")});
  EXPECT_EQ(single.display(), "Give a title.");

  // The codes are deliberately out of alphabetical order. The joined message, with one space
  // between parts, and the issue list must both keep the order given.
  auto several = GraphError::validation_issues(
      {ValidationIssue("b_code", "b", "Second comes first."), ValidationIssue("a_code", "a", "Then this.")});
  ASSERT_EQ(several.kind(), GraphError::Kind::validation_issues);
  const auto* v = several.get_if<GraphError::ValidationIssues>();
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->message, "Second comes first. Then this.");
  ASSERT_EQ(v->issues.size(), 2u);
  EXPECT_EQ(v->issues[0].code, "b_code");
  EXPECT_EQ(v->issues[1].path, "a");
}

TEST(RequireNonempty, BlankValuesFail) {
  // The last value consists of a no-break space and an ideographic space, both outside ASCII, so a
  // check for ASCII blanks alone would let it through.
  for (std::string_view blank : {"", "   ", "\t\r\n", "\u00a0\u3000"}) {
    auto r = require_nonempty(blank, "title");
    ASSERT_FALSE(r) << blank;
    const auto* v = r.error().get_if<GraphError::Validation>();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->code, "required");
    EXPECT_EQ(v->path, "title");
    EXPECT_EQ(v->message, "title must not be empty.");
  }
  // Surrounding blanks do not make a value empty; one visible character is enough.
  EXPECT_TRUE(require_nonempty(" a ", "title"));
}

TEST(RecordState, ParseIsExactAndCaseSensitive) {
  EXPECT_EQ(parse_record_state("draft").value(), RecordState::draft);
  EXPECT_EQ(parse_record_state("accepted").value(), RecordState::accepted);
  EXPECT_EQ(parse_record_state("stopped").value(), RecordState::stopped);
  // Each state must survive being printed and parsed again, so the two functions have to change
  // together.
  for (auto state : {RecordState::draft, RecordState::accepted, RecordState::stopped}) {
    EXPECT_EQ(parse_record_state(to_string(state)).value(), state);
  }
  auto bad = parse_record_state("Draft");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "graph engine failed: unknown record state Draft");
}

TEST(RowIds, PositivityAndDistinctTypes) {
  // Zero and negative numbers are refused with a message that names the id type. The smallest and
  // largest 64-bit values are tried too, and the largest is valid.
  EXPECT_EQ(NodeId::from(0).error(), "NodeId must be a positive integer");
  EXPECT_EQ(LayerId::from(-1).error(), "LayerId must be a positive integer");
  EXPECT_EQ(ThreadId::from(std::numeric_limits<std::int64_t>::min()).error(), "ThreadId must be a positive integer");
  EXPECT_EQ(EdgeId::from(std::numeric_limits<std::int64_t>::max())->value(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ActionId::invalid_row_message(), "database returned an invalid action ID");
  // The compiler enforces these two: one kind of id cannot stand in for another, and a raw integer
  // cannot become an id without going through a named function such as from or unchecked.
  static_assert(!std::is_convertible_v<NodeId, LayerId>);
  static_assert(!std::is_constructible_v<NodeId, std::int64_t>);
}

TEST(InteractionInputChildId, ParseText) {
  struct Case {
    std::string_view text;
    // Zero can mark a refusal because a valid id is at least 1.
    std::int64_t value;  // 0 when refused
    std::string_view refusal;
  };
  // The rules apply in order: the exact prefix, then the digits, then the range, then the sign. So
  // -9223372036854775808 still fits 64 bits and is refused for not being positive, while one less
  // is too small to parse. A leading plus and leading zeros are allowed, but a space is an invalid
  // digit.
  const Case cases[] = {
      {"interaction-input-child:1", 1, ""},
      {"interaction-input-child:+1", 1, ""},
      {"interaction-input-child:007", 7, ""},
      {"interaction-input-child:9223372036854775807", 9223372036854775807, ""},
      {"interaction-input-child:0", 0, "InteractionInputChildId must be a positive integer"},
      {"interaction-input-child:-3", 0, "InteractionInputChildId must be a positive integer"},
      {"interaction-input-child:-9223372036854775808", 0, "InteractionInputChildId must be a positive integer"},
      {"interaction-input-child:", 0, "cannot parse integer from empty string"},
      {"interaction-input-child:1a", 0, "invalid digit found in string"},
      {"interaction-input-child:+", 0, "invalid digit found in string"},
      {"interaction-input-child: 1", 0, "invalid digit found in string"},
      {"interaction-input-child:9223372036854775808", 0, "number too large to fit in target type"},
      {"interaction-input-child:-9223372036854775809", 0, "number too small to fit in target type"},
      {"Interaction-input-child:1", 0, "InteractionInputChildId has an invalid namespace"},
      {"input-child:1", 0, "InteractionInputChildId has an invalid namespace"},
      {"", 0, "InteractionInputChildId has an invalid namespace"},
  };
  for (const auto& c : cases) {
    auto id = InteractionInputChildId::parse(c.text);
    if (c.value) {
      ASSERT_TRUE(id) << c.text << ": " << id.error();
      EXPECT_EQ(id->value(), c.value) << c.text;
    } else {
      ASSERT_FALSE(id) << c.text;
      EXPECT_EQ(id.error(), c.refusal) << c.text;
    }
  }
  // Printing gives the plain form, so the accepted spelling +1 comes back as 1. Text that parses
  // is therefore not always equal to what to_string returns.
  EXPECT_EQ(InteractionInputChildId::parse("interaction-input-child:+1")->to_string(), "interaction-input-child:1");
}

}  // namespace graph_error_test
}  // namespace vostrek::graph
