// The bodies of the current routes as the reader takes them: the two
// control-side records refuse members they do not know, a completion
// submission ignores them, and each has its array form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graph_server/routes/current/current_records.h"
#include "support/json/record.h"

namespace vostrek::graph_server {
namespace routes_current_current_records_test {

// "ok", or "syntax"/"data" with the reader's message and its path.
template <class T>
std::string read_outcome(std::string_view text) {
  // The path is written only when the reader gives one. A bad value inside a member reads "data:
  // expectedRevision: invalid value...", while a missing member, which is a matter of the whole
  // record, reads "data: missing field...".
  auto read = json::read_text<T>(text);
  if (read) return "ok";
  std::string out = read.error().kind == json::ReadError::Kind::syntax ? "syntax: " : "data: ";
  if (!read.error().path.empty()) out += read.error().path + ": ";
  return out + read.error().message;
}

// The outcome is compared as a whole string, so a change in the reader's wording or path fails a
// case just as a change of verdict does.
struct Case {
  const char* body;
  std::string outcome;
};

// Covers the object form and the array form, where members are told apart by position alone. Each
// refused object departs from a good one in a single respect, so its message can have only one
// cause; the unknown `reason`, for instance, stands beside three valid members.
TEST(CurrentRequests, TransitionRequestReadsStrictly) {
  const Case cases[] = {
      {R"({"expectedRevision":3,"operationKey":"stop-1","transition":{"kind":"stop","reason":"user_cancelled"}})",
       "ok"},
      {R"([3,"k",{"kind":"advance","layerId":4}])", "ok"},
      {R"({"expectedRevision":3,"operationKey":"k","transition":{"kind":"stop","reason":"x"},"reason":"x"})",
       "data: unknown field `reason`, expected one of `expectedRevision`, `operationKey`, `transition`"},
      {R"({"operationKey":"k","transition":{"kind":"stop","reason":"x"}})", "data: missing field `expectedRevision`"},
      {R"({"expectedRevision":1,"expectedRevision":1,"operationKey":"k","transition":{"kind":"stop","reason":"x"}})",
       "data: duplicate field `expectedRevision`"},
      {R"({"expectedRevision":-1,"operationKey":"k","transition":{"kind":"stop","reason":"x"}})",
       "data: expectedRevision: invalid value: integer `-1`, expected u64"},
      {R"({"expectedRevision":1.5,"operationKey":"k","transition":{"kind":"stop","reason":"x"}})",
       "data: expectedRevision: invalid type: floating point `1.5`, expected u64"},
      {R"({"expectedRevision":1,"operationKey":null,"transition":{"kind":"stop","reason":"x"}})",
       "data: operationKey: invalid type: null, expected a string"},
      {R"({"expectedRevision":1,"operationKey":"k","transition":{"kind":"pause"}})",
       "data: transition: unknown variant `pause`, expected one of `advance`, `return`, `stop`, `fail`"},
      {R"([3,"k"])", "data: invalid length 2, expected struct CurrentTransitionRequest with 3 elements"},
      {R"("k")", "data: invalid type: string \"k\", expected struct CurrentTransitionRequest"},
  };
  // The trace prints the body of a failing case, and EXPECT lets the remaining cases run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_outcome<CurrentTransitionRequest>(c.body), c.outcome);
  }
  // Checks the values, not just the verdict, with the members in another order. The revision is
  // 2^64-1, which would not survive a signed 64-bit integer or a double, and the spaces around the
  // key must be kept.
  const auto read = json::read_text<CurrentTransitionRequest>(
      R"({"transition":{"kind":"return","layerId":9},"operationKey":" a-b ","expectedRevision":18446744073709551615})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->expected_revision, 18446744073709551615u);
  EXPECT_EQ(read->operation_key, " a-b ");
  EXPECT_EQ(read->transition,
            graph::CurrentTransition(graph::current_transition::Return{graph::LayerId::unchecked(9)}));
}

// The digest is taken as any string at this stage, so "not even a digest" reads without error;
// only its presence and type are checked. With two known members the message says "`a` or `b`"
// instead of "one of".
TEST(CurrentRequests, ReceiptRequestReadsStrictly) {
  const Case cases[] = {
      {R"({"operationKey":"stop-1","requestDigest":"not even a digest"})", "ok"},
      {R"(["stop-1","sha256:00"])", "ok"},
      {R"({"operationKey":"k","requestDigest":"d","revision":1})",
       "data: unknown field `revision`, expected `operationKey` or `requestDigest`"},
      {R"({"operationKey":"k"})", "data: missing field `requestDigest`"},
      {R"({"operationKey":"k","requestDigest":null})", "data: requestDigest: invalid type: null, expected a string"},
      {R"(["k"])", "data: invalid length 1, expected struct CurrentReceiptRequest with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_outcome<CurrentReceiptRequest>(c.body), c.outcome);
  }
}

// Being lenient covers unknown members only: a repeated or missing `nodeId` is still refused. Zero
// and negative ids share one message, since the rule is a positive integer. The array form differs
// by length: too short is a data error, while [42,43] is a syntax error, because the reader is
// done after one element and finds more text where the array should close.
TEST(CurrentRequests, CompleteRequestIgnoresWhatItDoesNotKnow) {
  const Case cases[] = {
      {R"({"nodeId":42,"summary":"done","nodes":[1,2]})", "ok"},
      {R"([42])", "ok"},
      {R"({"nodeId":0})", "data: nodeId: NodeId must be a positive integer"},
      {R"({"nodeId":-1})", "data: nodeId: NodeId must be a positive integer"},
      {R"({})", "data: missing field `nodeId`"},
      {R"({"nodeId":1,"nodeId":1})", "data: duplicate field `nodeId`"},
      {R"([])", "data: invalid length 0, expected struct CompleteRequest with 1 element"},
      {R"([42,43])", "syntax: trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(read_outcome<CompleteRequest>(c.body), c.outcome);
  }
  // A `nodeId` nested in an ignored member is neither taken as the value nor counted as a
  // duplicate: the answer is 42, not 1.
  EXPECT_EQ(json::read_text<CompleteRequest>(R"({"extra":{"nodeId":1},"nodeId":42})")->node_id,
            graph::NodeId::unchecked(42));
}

}  // namespace routes_current_current_records_test
}  // namespace vostrek::graph_server
