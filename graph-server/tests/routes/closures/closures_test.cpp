// The accepted-closure routes over HTTP: one interaction's closure and a
// conversation's snapshot, for every kind of interaction the graph holds
// (accepted, still running, invoked, nested, of another project,
// imported), the order of the checks, the bound on the ids, and the
// members of the two answers (the record's own order, sorted throughout).
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures/control_call.h"
#include "fixtures/running_server.h"
#include "routes/closures/read_views.h"
#include "routes/closures/read_world.h"

namespace vostrek::graph_server {
namespace routes_closures_closures_test {

using namespace std::chrono_literals;
using testing::refusal;

// A string_view, while Case::target and the target that raw() is given here are strings; the
// conversion is explicit in C++, so each use below wraps it in std::string.
constexpr std::string_view many_route = "/api/control/accepted-closures";

// The refusals are compared as whole bodies, so code, message and JSON layout must all match to
// the byte. This one answers for a content node and for an id without any node alike, so a caller
// can't tell the two apart.
const std::string writer_refused = refusal("forbidden", "graph writer requires an accepted user-interaction node");
const std::string no_output = refusal("completion_not_found", "This node has no accepted completion output yet.");
const std::string unauthorized = refusal("unauthorized", "A valid bearer token is required.");

// Pass false for the GET routes, which carry no body, and for the one POST case that has to
// provoke the 415 for a missing content type; the token is sent either way.
std::vector<std::string> control_headers(bool json = true) {
  std::vector<std::string> headers{"Authorization: Bearer " + std::string(testing::test_control_token)};
  if (json) headers.emplace_back("Content-Type: application/json");
  return headers;
}

// Puts the member names in braces before the closure, as in "{a,b} closure of ...", so a
// reordered, added or dropped member fails the comparison even when the values are right. The
// blank after the brace is matched by the one that ends record_order.
std::string closure_record_view(const std::string& body) {
  const auto j = testing::Ordered::parse(body);
  return fmt::format("{{{}}} {}", testing::member_order(j), testing::closure_view(j));
}

// The snapshot, one line: each closure, the invocations with their source
// and child, the bound inputs and the exhausted actions.
std::string snapshot_view(const std::string& body) {
  // Ids are printed with dump(), which gives their JSON text: the number 7 shows as 7, but a
  // string "7" would keep its quotes. A change of an id's type therefore breaks the expected line
  // as well as a change of its value.
  const auto j = testing::Ordered::parse(body);
  std::string closures;
  // A root without an accepted closure shows as "null" at its own place instead of being skipped,
  // so the line still proves that answers stand in the order of the roots asked for. The separator
  // is "; " because the layer list inside a closure already uses commas.
  for (const auto& closure : j["closures"]) {
    closures +=
        (closures.empty() ? "" : "; ") + (closure.is_null() ? std::string("null") : testing::closure_view(closure));
  }
  std::string invocations;
  // With invocation 12, source completion 7, source action 9 and child 15, an entry reads "12 from
  // 7 by 9 to 15". The action comes from the sourceAction record next to the invocation, the other
  // three from the invocation itself.
  for (const auto& entry : j["invocations"]) {
    invocations +=
        fmt::format("{}{} from {} by {} to {}", invocations.empty() ? "" : ", ", entry["invocation"]["id"].dump(),
                    entry["invocation"]["sourceCompletionId"].dump(), entry["sourceAction"]["id"].dump(),
                    entry["invocation"]["childInteractionNodeId"].dump());
  }
  std::string sources;
  // The pairs are printed beside the plain list of exhausted ids, so a test sees both that an
  // action is exhausted and which node it is found on; the two lists could otherwise disagree
  // unnoticed.
  for (const auto& source : j["exhaustedActionSources"]) {
    sources += fmt::format("{}{} on {}", sources.empty() ? "" : ", ", source["actionId"].dump(),
                           source["sourceNodeId"].dump());
  }
  return fmt::format("{{{}}} sorted {} | closures [{}] | invocations [{}] | bound {} | exhausted {} [{}]",
                     testing::member_order(j), testing::sorted_everywhere(j), closures, invocations,
                     testing::ids(j["boundInputs"]), testing::ids(j["exhaustedActionIds"]), sources);
}

// One request and its expected answer. With a view, `answer` holds the view's text for a 200;
// otherwise it holds the exact body.
struct Case {
  std::string name;
  std::string method;
  std::string target;
  std::vector<std::string> headers;
  std::string body;
  int status;
  std::string answer;
  // Null means that the body is compared verbatim. Refusals leave it null, and so do the short
  // successes whose complete JSON is known beforehand.
  std::string (*view)(const std::string&) = nullptr;
};

// GoogleTest builds a new fixture object for each test, so each one gets its own world. The test
// that accepts the reader's submission can't disturb those that expect the reader to be still
// running.
class AcceptedClosures : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running on a half-built world. The server's
  // stderr is read only when the assertion fails, so a ready server costs no wait.
  void SetUp() override { ASSERT_TRUE(w_.ready) << w_.s.at.server.process->read_stderr_to_end(1s); }

  // Takes any number, 0 included, since the cases also need targets that must be refused.
  std::string single(std::int64_t id) const { return fmt::format("/api/control/interactions/{}/accepted-closure", id); }
  // Keeps order and duplicates as given: {4,0} becomes {"interactionNodeIds":[4,0]}, and an empty
  // list becomes an empty JSON array. The doubled braces are fmt's escape for single ones.
  std::string ids_body(const std::vector<std::int64_t>& ids) const {
    std::string out;
    for (const auto id : ids) out += (out.empty() ? "" : ",") + std::to_string(id);
    return fmt::format(R"({{"interactionNodeIds":[{}]}})", out);
  }

  // ASSERT_TRUE returns from this function only, so a request without an answer skips the
  // remaining cases, while a wrong status or body is recorded and the loop goes on. SCOPED_TRACE
  // puts the case's name on each failure.
  void run_cases(const std::vector<Case>& cases) const {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      const auto answer = w_.raw(c.method, c.target, c.headers, c.body);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status);
      // The view runs on a 200 only, because it parses the body and picks members that a refusal
      // or a plain-text error doesn't have. An unexpected error thus shows up as a readable
      // difference of bodies.
      if (answer->status == 200 && c.view != nullptr) {
        EXPECT_EQ(c.view(answer->body), c.answer) << answer->body;
      } else {
        EXPECT_EQ(answer->body, c.answer);
      }
    }
  }

  // The closure of the published completion `p` as closure_view shows it.
  std::string earlier_closure() const {
    return fmt::format("closure of {} root action {} root layer {} layers [{}] persistent false reusable true",
                       w_.earlier.source, w_.earlier.run - 3, w_.earlier.layer, w_.earlier.layer);
  }

  testing::ReadWorld w_;
};

// Covers both orders of refusal: a malformed id is answered with 400 even without a token, whereas
// a well-formed id without a valid control token gets 401 before anything is said about the node.
// With the token, 403 stands for "no accepted interaction node" and 404 for an interaction that
// has no output yet.
TEST_F(AcceptedClosures, EachInteractionIsAnsweredByWhatItsCompletionMadeDurable) {
  const auto control = control_headers(false);
  const std::string record_order =
      "{detailAssetRevisions,hasPersistentMutations,hasReusableInvocations,nodeId,interaction,rootAction,"
      "rootLayerId,layers} ";
  // The invoked child's root action is run - 1, not run - 3 as for the other completions: its
  // output has fewer records between the two. The token "reader" is good for the graph routes, yet
  // here it is refused like no token at all.
  const std::vector<Case> cases{
      {"an accepted completion", "GET", single(w_.earlier.source), control, "", 200, record_order + earlier_closure(),
       closure_record_view},
      {"another project's", "GET", single(w_.foreign.source), control, "", 200,
       fmt::format("{}closure of {} root action {} root layer {} layers [{}] persistent false reusable false",
                   record_order, w_.foreign.source, w_.foreign.run - 3, w_.foreign.layer, w_.foreign.layer),
       closure_record_view},
      {"an imported thread's", "GET", single(w_.imported.source), control, "", 200,
       fmt::format("{}closure of {} root action {} root layer {} layers [{}] persistent false reusable false",
                   record_order, w_.imported.source, w_.imported.run - 3, w_.imported.layer, w_.imported.layer),
       closure_record_view},
      {"an invoked child with its own output", "GET", single(w_.child), control, "", 200,
       fmt::format("{}closure of {} root action {} root layer {} layers [{}] persistent false reusable true",
                   record_order, w_.child, w_.child_output.run - 1, w_.child_output.layer, w_.child_output.layer),
       closure_record_view},
      {"a nested child not yet answered", "GET", single(w_.grandchild), control, "", 404, no_output},
      {"a running interaction", "GET", single(w_.reader), control, "", 404, no_output},
      {"a content node", "GET", single(w_.earlier.node), control, "", 403, writer_refused},
      {"no node at all", "GET", single(999999), control, "", 403, writer_refused},
      {"a graph token", "GET", single(w_.earlier.source), {"Authorization: Bearer reader"}, "", 401, unauthorized},
      {"no token", "GET", single(w_.earlier.source), {}, "", 401, unauthorized},
      {"id 0 without a token", "GET", single(0), {}, "", 400, "Invalid URL: NodeId must be a positive integer"},
      {"id abc", "GET", "/api/control/interactions/abc/accepted-closure", control, "", 400,
       "Invalid URL: Cannot parse `abc` to a `i64`"},
  };
  run_cases(cases);
}

// Closures follow the request, one for each root named, duplicates included; the invocations are a
// set gathered from all roots, so naming a root twice doesn't repeat them.
TEST_F(AcceptedClosures, TheSnapshotReadsEveryRootAndTheInvocationTreeOnce) {
  const auto& e = w_.earlier;
  // This is compared as finished text and passed to fmt only as an argument, so its braces are
  // single, unlike those in the format strings around it.
  const std::string order = "{boundInputs,closures,exhaustedActionIds,exhaustedActionSources,invocations} sorted true";
  // Two levels: the earlier completion invoked the child, whose own output then invoked the
  // grandchild. Starting from the earlier source gives both entries; starting from the child gives
  // only the nested one.
  const std::string tree = fmt::format("{} from {} by {} to {}, {} from {} by {} to {}", w_.invocation, e.source, e.run,
                                       w_.child, w_.nested_invocation, w_.child, w_.child_output.run, w_.grandchild);
  const auto control = control_headers();
  // The exhausted action shows only when the child itself is the root; with the earlier source as
  // root the lists are empty, although the tree reaches the child. One content node among the ids
  // refuses the whole request with 403 instead of leaving a gap. In the array form, the outer
  // array stands for the object and its one element is the list of ids.
  const std::vector<Case> cases{
      {"no roots", "POST", std::string(many_route), control, ids_body({}), 200,
       R"({"boundInputs":[],"closures":[],"exhaustedActionIds":[],"exhaustedActionSources":[],"invocations":[]})"},
      {"a root twice beside a running one", "POST", std::string(many_route), control,
       ids_body({e.source, w_.reader, e.source}), 200,
       fmt::format("{} | closures [{}; null; {}] | invocations [{}] | bound [] | exhausted [] []", order,
                   earlier_closure(), earlier_closure(), tree),
       snapshot_view},
      {"the invoked child alone", "POST", std::string(many_route), control, ids_body({w_.child}), 200,
       fmt::format("{} | closures [closure of {} root action {} root layer {} layers [{}] persistent false reusable "
                   "true] | invocations [{} from {} by {} to {}] | bound [] | exhausted [{}] [{} on {}]",
                   order, w_.child, w_.child_output.run - 1, w_.child_output.layer, w_.child_output.layer,
                   w_.nested_invocation, w_.child, w_.child_output.run, w_.grandchild, w_.child_output.run,
                   w_.child_output.run, w_.child_output.node),
       snapshot_view},
      {"another project's and an imported thread's", "POST", std::string(many_route), control,
       ids_body({w_.foreign.source, w_.imported.source}), 200,
       fmt::format("{} | closures [closure of {} root action {} root layer {} layers [{}] persistent false reusable "
                   "false; closure of {} root action {} root layer {} layers [{}] persistent false reusable false] | "
                   "invocations [] | bound [] | exhausted [] []",
                   order, w_.foreign.source, w_.foreign.run - 3, w_.foreign.layer, w_.foreign.layer, w_.imported.source,
                   w_.imported.run - 3, w_.imported.layer, w_.imported.layer),
       snapshot_view},
      {"the one-element array form", "POST", std::string(many_route), control, fmt::format("[[{}]]", w_.reader), 200,
       R"({"boundInputs":[],"closures":[null],"exhaustedActionIds":[],"exhaustedActionSources":[],"invocations":[]})"},
      {"a content node among interactions", "POST", std::string(many_route), control, ids_body({e.source, e.node}), 403,
       writer_refused},
      {"a graph token",
       "POST",
       std::string(many_route),
       {"Authorization: Bearer reader", "Content-Type: application/json"},
       ids_body({e.source}),
       401,
       unauthorized},
  };
  run_cases(cases);
}

// A body that can't be parsed or has the wrong shape gets its 400 or 422 without any token, while
// 10001 well-formed ids without a token get 401. The limit is therefore tested after the token,
// and the cases must keep their headers to show it.
TEST_F(AcceptedClosures, BodiesAreReadBeforeTheTokenAndTheCountAfterIt) {
  const auto control = control_headers();
  const std::vector<std::string> no_token{"Content-Type: application/json"};
  // Parentheses matter: braces would make a vector of the two numbers instead of 10000 copies. One
  // id repeated is enough, because the limit counts entries and not distinct nodes.
  std::vector<std::int64_t> most(10000, w_.reader);
  std::vector<std::int64_t> too_many(10001, w_.reader);
  const std::string too_many_answer =
      R"({"error":{"code":"too_many_interactions","message":"At most 10000 interaction roots may be read together."}})";
  std::string null_closures;
  // The reader is still running, so each of the 10000 entries is answered by null; the comma goes
  // before every entry but the first.
  for (std::size_t i = 0; i < most.size(); ++i) null_closures += i == 0 ? "null" : ",null";
  // The columns count the characters read when the error is noticed. The opening
  // {"interactionNodeIds":[ is 23 long, hence column 23 for the cut-off list; with 4,0 added the
  // bad id ends at 26. Changing a body means counting its column again.
  const std::vector<Case> cases{
      {"10000 ids", "POST", std::string(many_route), control, ids_body(most), 200,
       R"({"boundInputs":[],"closures":[)" + null_closures +
           R"(],"exhaustedActionIds":[],"exhaustedActionSources":[],"invocations":[]})"},
      {"10001 ids", "POST", std::string(many_route), control, ids_body(too_many), 400, too_many_answer},
      {"10001 ids without a token", "POST", std::string(many_route), no_token, ids_body(too_many), 401, unauthorized},
      {"no JSON content type", "POST", std::string(many_route), control_headers(false), ids_body({w_.reader}), 415,
       "Expected request with `Content-Type: application/json`"},
      {"malformed JSON without a token", "POST", std::string(many_route), no_token, R"({"interactionNodeIds":[)", 400,
       "Failed to parse the request body as JSON: EOF while parsing a list at line 1 column 23"},
      {"an unknown member", "POST", std::string(many_route), no_token, R"({"interactionNodeIds":[],"limit":5})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `limit`, expected "
       "`interactionNodeIds` at line 1 column 32"},
      {"the member twice", "POST", std::string(many_route), no_token,
       R"({"interactionNodeIds":[],"interactionNodeIds":[]})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `interactionNodeIds` at line 1 "
       "column 45"},
      {"no member", "POST", std::string(many_route), no_token, "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `interactionNodeIds` at line 1 column "
       "2"},
      {"null", "POST", std::string(many_route), no_token, R"({"interactionNodeIds":null})", 422,
       "Failed to deserialize the JSON body into the target type: interactionNodeIds: invalid type: null, expected a "
       "sequence at line 1 column 26"},
      {"an id of 0", "POST", std::string(many_route), no_token, R"({"interactionNodeIds":[4,0]})", 422,
       "Failed to deserialize the JSON body into the target type: interactionNodeIds[1]: NodeId must be a positive "
       "integer at line 1 column 26"},
  };
  run_cases(cases);
}

// The same interaction is answered by 404 and by a null closure in the tests above; here
// acceptance comes first, and both routes must then give the same closure.
TEST_F(AcceptedClosures, AnAcceptedSubmissionBecomesReadableToBoth) {
  const auto accepted = w_.accept_reader();
  ASSERT_TRUE(accepted);
  ASSERT_EQ(accepted->status, 200) << accepted->body;
  const auto& mine = w_.mine;
  // The root layer comes first and the detail layer after it, so this also checks a closure of
  // more than one layer. Here the ids are taken from the drafts themselves and not derived from
  // another action's id.
  const std::string closure =
      fmt::format("closure of {} root action {} root layer {} layers [{},{}] persistent false reusable false",
                  w_.reader, mine.root_action, mine.root_layer, mine.root_layer, mine.detail_layer);
  const auto one = w_.raw("GET", single(w_.reader), control_headers(false));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->status, 200) << one->body;
  EXPECT_EQ(testing::closure_view(testing::Ordered::parse(one->body)), closure);
  const auto many = w_.raw("POST", std::string(many_route), control_headers(), ids_body({w_.reader}));
  ASSERT_TRUE(many);
  ASSERT_EQ(many->status, 200) << many->body;
  // The expected closure is the very string used for the single route, so the two answers can't
  // drift apart. The accepted drafts have invoked nothing, which leaves the other lists empty.
  EXPECT_EQ(snapshot_view(many->body),
            fmt::format("{{boundInputs,closures,exhaustedActionIds,exhaustedActionSources,invocations}} sorted true | "
                        "closures [{}] | invocations [] | bound [] | exhausted [] []",
                        closure));
}

}  // namespace routes_closures_closures_test
}  // namespace vostrek::graph_server
