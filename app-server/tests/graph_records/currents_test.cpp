// The records of a completion's current as the app server reads and writes
// them: states, lifecycles, receipts, projection events and pages, feature
// switches, and the transition text whose request digest both programs
// compute; the digest is checked against the real graph server's receipt.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/model/current.h"
#include "graph_records/graph_server_process.h"
#include "support/json/record.h"
#include "support/text/digest.h"
#include "testing/clean_end.h"
#include "testing/process.h"
#include "testing/raw_http.h"
#include "testing/temp_dir.h"

namespace vostrek::app_server {
namespace graph_records_currents_test {

using Json = nlohmann::json;
using namespace std::chrono_literals;
namespace ct = graph::current_transition;

// "ok " and the record written back, or "error " and the reader's message.
template <class T>
std::string outcome(std::string_view text) {
  // The text becomes a JSON value first, so the reader sees members in key order, and a repeated
  // key arrives once with its last value. `Json::parse` throws on broken JSON, so a case's input
  // has to be well-formed even where the record is meant to fail.
  auto read = json::read_value<T>(Json::parse(text));
  if (!read) return "error " + read.error().message;
  return "ok " + json::write_text(*read);
}

// The name is a view and has to point at a literal. Input and expected text own their characters
// because many of them are joined or formatted on the spot.
struct Case {
  std::string_view name;
  std::string input;
  std::string expected;
};

// T cannot be deduced from the table and has to be named. The trace adds the case's name to a
// failure, and the non-fatal check lets the remaining cases run after one fails.
template <class T>
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome<T>(c.input), c.expected) << c.input;
  }
}

// A complete set of switches that is pasted into inputs and also expected in outputs. It therefore
// has to stay compact and in the order the writer uses; a blank or two swapped members would break
// the expected texts and leave the inputs readable.
constexpr std::string_view features =
    R"({"configVersion":1,"schemaRead":true,"rootCurrentWrite":true,"projectionUi":false,"invokeResolution":false,"providerRecursion":false})";

// Wraps `members` in braces and adds the features behind them. The text must neither begin nor end
// with a comma, since one is put in between unless `members` is empty: `state("")` is an object
// holding nothing but `temporalFeatures`. Cases with absent or bad features have to write their
// object themselves.
std::string state(std::string_view members) {
  // In a format string `{{` stands for one brace, so the opening `{{{}{}` is a literal brace
  // followed by two fields, and the closing `{}}}` is a field followed by a literal brace.
  return fmt::format(R"({{{}{}"temporalFeatures":{}}})", members, members.empty() ? "" : ",", features);
}

const std::string written_features{features};

// An absent layer or reason and a null one read the same, and both are written back as null. An
// empty reason is kept apart from no reason. Members the record does not know are skipped and not
// written back, unlike in the completion contract's reader, which refuses them.
TEST(CompletionStateRecord, ReadsEachMemberByItsRule) {
  // The three required members besides the features. Cases append to it, so what they add starts
  // with a comma.
  const std::string base = R"("completionId":7,"lifecycle":"active","headRevision":2)";
  // The shared result for absent, null and unknown members, which all have to lead to the same
  // record.
  const std::string none = fmt::format(
      R"(ok {{"completionId":7,"lifecycle":"active","headRevision":2,"currentLayerId":null,"finalLayerId":null,"safeReason":null,"temporalFeatures":{}}})",
      written_features);
  // Whole numbers have to be written as integers: 1.0 is refused for a layer and for the revision.
  // The head revision is a u64, so 18446744073709551615 (2^64 - 1) reads and -1 does not. Layer
  // ids have to be positive, which rules out 0 and -4. When several members are absent, the first
  // in the record's own order is named, so an object with the features alone reports
  // `completionId`.
  expect_cases<graph::CompletionState>({
      {"only the required members", state(base), none},
      {"null optional members", state(base + R"(,"currentLayerId":null,"finalLayerId":null,"safeReason":null)"), none},
      {"every member", state(base + R"(,"currentLayerId":12,"finalLayerId":12,"safeReason":"cancelled_by_user")"),
       fmt::format(
           R"(ok {{"completionId":7,"lifecycle":"active","headRevision":2,"currentLayerId":12,"finalLayerId":12,"safeReason":"cancelled_by_user","temporalFeatures":{}}})",
           written_features)},
      {"an empty safe reason stays a reason", state(base + R"(,"safeReason":"")"),
       fmt::format(
           R"(ok {{"completionId":7,"lifecycle":"active","headRevision":2,"currentLayerId":null,"finalLayerId":null,"safeReason":"","temporalFeatures":{}}})",
           written_features)},
      {"extra members are skipped", state(base + R"(,"note":{"x":[1,2]})"), none},
      {"current layer 0", state(base + R"(,"currentLayerId":0)"), "error LayerId must be a positive integer"},
      {"current layer 1.0", state(base + R"(,"currentLayerId":1.0)"),
       "error invalid type: floating point `1.0`, expected i64"},
      {"final layer -4", state(base + R"(,"finalLayerId":-4)"), "error LayerId must be a positive integer"},
      {"completion 0", state(R"("completionId":0,"lifecycle":"active","headRevision":2)"),
       "error NodeId must be a positive integer"},
      {"head revision -1", state(R"("completionId":7,"lifecycle":"active","headRevision":-1)"),
       "error invalid value: integer `-1`, expected u64"},
      {"head revision 1.0", state(R"("completionId":7,"lifecycle":"active","headRevision":1.0)"),
       "error invalid type: floating point `1.0`, expected u64"},
      {"the largest head revision",
       state(R"("completionId":7,"lifecycle":"active","headRevision":18446744073709551615)"),
       fmt::format(
           R"(ok {{"completionId":7,"lifecycle":"active","headRevision":18446744073709551615,"currentLayerId":null,"finalLayerId":null,"safeReason":null,"temporalFeatures":{}}})",
           written_features)},
      {"safe reason a number", state(base + R"(,"safeReason":3)"),
       "error invalid type: integer `3`, expected a string"},
      {"without temporal features", "{" + base + "}", "error missing field `temporalFeatures`"},
      {"without a completion", state(R"("lifecycle":"active","headRevision":2)"), "error missing field `completionId`"},
      {"null features", R"({"temporalFeatures":null})",
       "error invalid type: null, expected struct TemporalFeatureConfig"},
      {"only the features", state(""), "error missing field `completionId`"},
      // Members are read before absent ones are looked for, in byte order.
      {"a bad lifecycle before a missing completion", state(R"("lifecycle":"Active","headRevision":2)"),
       "error unknown variant `Active`, expected one of `active`, `succeeded`, `stopped`, `failed`"},
      {"completionId sorts before lifecycle", state(R"("completionId":-1,"lifecycle":"Active","headRevision":2)"),
       "error NodeId must be a positive integer"},
      {"not a record", "5", "error invalid type: integer `5`, expected struct CompletionState"},
      {"a string", R"("active")", "error invalid type: string \"active\", expected struct CompletionState"},
  });
}

// Without names, an element's place is all that says what it means, so an optional member cannot
// be left out here as it can in the object form. `[7,"stopped",3,12]` is refused as length 4 and
// not filled up with nulls; absent layers and an absent reason have to be written as three nulls.
TEST(CompletionStateRecord, PositionalFormKeepsEveryPosition) {
  const std::string full = fmt::format(
      R"(ok {{"completionId":7,"lifecycle":"stopped","headRevision":3,"currentLayerId":null,"finalLayerId":null,"safeReason":null,"temporalFeatures":{}}})",
      written_features);
  // Too few elements and too many give different messages: the short one names the record and its
  // seven elements, the long one reports the full count of eight. A record inside may be
  // positional too, and both levels are written back as objects.
  expect_cases<graph::CompletionState>({
      {"seven elements with three nulls", fmt::format(R"([7,"stopped",3,null,null,null,{}])", features), full},
      {"ending with the current layer", R"([7,"stopped",3,12])",
       "error invalid length 4, expected struct CompletionState with 7 elements"},
      {"three elements", R"([7,"stopped",3])",
       "error invalid length 3, expected struct CompletionState with 7 elements"},
      {"empty", "[]", "error invalid length 0, expected struct CompletionState with 7 elements"},
      {"eight elements", fmt::format(R"([7,"stopped",3,null,null,null,{},null])", features),
       "error invalid length 8, expected fewer elements in array"},
      {"positional features inside", R"([7,"stopped",3,null,null,null,[1,true,true,false,false,false]])",
       R"(ok {"completionId":7,"lifecycle":"stopped","headRevision":3,"currentLayerId":null,"finalLayerId":null,"safeReason":null,"temporalFeatures":{"configVersion":1,"schemaRead":true,"rootCurrentWrite":true,"projectionUi":false,"invokeResolution":false,"providerRecursion":false}})"},
  });
}

// Besides the plain string, a lifecycle may come as an object whose single key is the name and
// whose value is null. Both forms give the same record and are written back as the string. Names
// are compared exactly, so `Active` is unknown in the one form and `Failed` in the other.
TEST(CompletionLifecycleName, ReadsAStringOrAOneMemberObject) {
  // Takes raw JSON, since the cases also pass objects, numbers and null. A string therefore has to
  // bring its quotes.
  const auto lifecycle_state = [](std::string_view lifecycle) {
    return state(fmt::format(R"("completionId":7,"lifecycle":{},"headRevision":0)", lifecycle));
  };
  // Takes the bare name, in contrast to the helper above, because the quotes are already part of
  // the format text.
  const auto read_as = [&](std::string_view lifecycle) {
    return fmt::format(
        R"(ok {{"completionId":7,"lifecycle":"{}","headRevision":0,"currentLayerId":null,"finalLayerId":null,"safeReason":null,"temporalFeatures":{}}})",
        lifecycle, written_features);
  };
  const std::string unknown = "expected one of `active`, `succeeded`, `stopped`, `failed`";
  // The number of keys is judged apart from the names: an object naming both `failed` and
  // `stopped` gets the same message as an empty one, although both names are good. With one good
  // name the value still has to be null, so `true` is refused.
  expect_cases<graph::CompletionState>({
      {"active", lifecycle_state(R"("active")"), read_as("active")},
      {"succeeded", lifecycle_state(R"("succeeded")"), read_as("succeeded")},
      {"stopped", lifecycle_state(R"("stopped")"), read_as("stopped")},
      {"failed", lifecycle_state(R"("failed")"), read_as("failed")},
      {"an object naming stopped", lifecycle_state(R"({"stopped":null})"), read_as("stopped")},
      {"an object naming failed", lifecycle_state(R"({"failed":null})"), read_as("failed")},
      {"capitalised", lifecycle_state(R"("Active")"), "error unknown variant `Active`, " + unknown},
      {"an object with a capitalised name", lifecycle_state(R"({"Failed":null})"),
       "error unknown variant `Failed`, " + unknown},
      {"an object holding true", lifecycle_state(R"({"stopped":true})"),
       "error invalid type: boolean `true`, expected unit"},
      {"an object with two members", lifecycle_state(R"({"failed":null,"stopped":null})"),
       "error invalid value: map, expected map with a single key"},
      {"an empty object", lifecycle_state("{}"), "error invalid value: map, expected map with a single key"},
      {"a number", lifecycle_state("1"), "error invalid type: integer `1`, expected string or map"},
      {"null", lifecycle_state("null"), "error invalid type: null, expected string or map"},
  });
}

// A switch has to be a real JSON boolean. Null, 1 and the string "true" are errors, and an absent
// switch does not count as off. A switch the record does not know is skipped, and it is lost when
// the record is written back.
TEST(TemporalFeatureConfigRecord, ReadsEverySwitchAsABoolean) {
  // Version and `projectionUi` are pasted in as raw JSON so that a case can try wrong types. The
  // last switch carries its own leading comma, so leaving it out still gives well-formed JSON.
  const auto config = [](std::string_view version, std::string_view projection_ui, bool with_recursion = true) {
    return fmt::format(
        R"({{"configVersion":{},"schemaRead":true,"rootCurrentWrite":false,"projectionUi":{},"invokeResolution":false{}}})",
        version, projection_ui, with_recursion ? R"(,"providerRecursion":true)" : "");
  };
  // The version is a u32: 4294967295 reads, 4294967296 and -1 do not. The positional form needs
  // the version and all five switches, so five elements are one short.
  expect_cases<graph::TemporalFeatureConfig>({
      // The graph server's validation is not the app server's: version 0 reads.
      {"version 0", config("0", "false"),
       R"(ok {"configVersion":0,"schemaRead":true,"rootCurrentWrite":false,"projectionUi":false,"invokeResolution":false,"providerRecursion":true})"},
      {"the largest version", config("4294967295", "true"),
       R"(ok {"configVersion":4294967295,"schemaRead":true,"rootCurrentWrite":false,"projectionUi":true,"invokeResolution":false,"providerRecursion":true})"},
      {"one past the largest version", config("4294967296", "true"),
       "error invalid value: integer `4294967296`, expected u32"},
      {"a negative version", config("-1", "true"), "error invalid value: integer `-1`, expected u32"},
      {"a null switch", config("1", "null"), "error invalid type: null, expected a boolean"},
      {"a string switch", config("1", R"("true")"), "error invalid type: string \"true\", expected a boolean"},
      {"a number switch", config("1", "1"), "error invalid type: integer `1`, expected a boolean"},
      {"without providerRecursion", config("1", "true", false), "error missing field `providerRecursion`"},
      {"a switch it does not know",
       R"({"configVersion":1,"schemaRead":false,"rootCurrentWrite":false,"projectionUi":false,"invokeResolution":false,"providerRecursion":false,"futureSwitch":"x"})",
       R"(ok {"configVersion":1,"schemaRead":false,"rootCurrentWrite":false,"projectionUi":false,"invokeResolution":false,"providerRecursion":false})"},
      {"positional", "[1,true,true,true,true,true]",
       R"(ok {"configVersion":1,"schemaRead":true,"rootCurrentWrite":true,"projectionUi":true,"invokeResolution":true,"providerRecursion":true})"},
      {"positional, short", "[1,true,true,true,true]",
       "error invalid length 5, expected struct TemporalFeatureConfig with 6 elements"},
      {"an empty object", "{}", "error missing field `configVersion`"},
  });
}

// The reader takes the key and the two digests as plain strings, so `"d"` and `"not a digest"`
// pass. Code that relies on a digest has to compare it itself, as the stop tests below do with the
// request digest.
TEST(CurrentTransitionReceiptRecord, TakesItsTextsWhole) {
  // The required members without braces, so that a case can add to them. The layers are not among
  // them, because they may be absent and are then written as null.
  const std::string all =
      R"("completionId":7,"revision":4,"lifecycle":"stopped","operationKey":"stop-1","requestDigest":"d","snapshotDigest":"not a digest","projectionSequence":9)";
  // The case with a numeric key appends a second `operationKey` to a text that already has one.
  // Parsing keeps the last value, so the reader meets 5 and not `stop-1`. Layers that are appended
  // at the end of the input come out between `lifecycle` and `operationKey`, since the writer
  // follows its own order.
  expect_cases<graph::CurrentTransitionReceipt>({
      {"without layers", "{" + all + "}",
       R"(ok {"completionId":7,"revision":4,"lifecycle":"stopped","currentLayerId":null,"finalLayerId":null,"operationKey":"stop-1","requestDigest":"d","snapshotDigest":"not a digest","projectionSequence":9})"},
      {"with layers and extra members", "{" + all + R"(,"currentLayerId":5,"finalLayerId":5,"note":[null])" + "}",
       R"(ok {"completionId":7,"revision":4,"lifecycle":"stopped","currentLayerId":5,"finalLayerId":5,"operationKey":"stop-1","requestDigest":"d","snapshotDigest":"not a digest","projectionSequence":9})"},
      {"without projectionSequence",
       R"({"completionId":7,"revision":4,"lifecycle":"stopped","operationKey":"k","requestDigest":"d","snapshotDigest":"s"})",
       "error missing field `projectionSequence`"},
      {"without anything", "{}", "error missing field `completionId`"},
      {"missing operationKey before requestDigest",
       R"({"completionId":7,"revision":4,"lifecycle":"stopped","projectionSequence":1})",
       "error missing field `operationKey`"},
      {"a numeric operation key", "{" + all + R"(,"operationKey":5})",
       "error invalid type: integer `5`, expected a string"},
      {"positional", R"([7,4,"failed",null,null,"k","d","s",1])",
       R"(ok {"completionId":7,"revision":4,"lifecycle":"failed","currentLayerId":null,"finalLayerId":null,"operationKey":"k","requestDigest":"d","snapshotDigest":"s","projectionSequence":1})"},
      {"positional without the layers", R"([7,4,"failed"])",
       "error invalid length 3, expected struct CurrentTransitionReceipt with 9 elements"},
  });
}

// An event is read member by member with no comparison between them: a previous revision of 5
// above revision 1 is taken as it is. A page reads its states and events by the same rules as
// single records, and the first bad element fails the whole page, so a caller does not get a page
// with gaps.
TEST(CurrentProjectionRecords, ReadEventsAndPagesWhole) {
  // In the positional event `[3,7,1,0,"succeeded",4,4,null]` the previous revision 0 follows the
  // revision 1, and the last null is the reason. Leaving that null off gives length 7 and an
  // error, although the reason may be absent in the object form.
  expect_cases<graph::CurrentProjectionEvent>({
      {"without previousRevision", R"({"sequence":3,"completionId":7,"revision":0,"lifecycle":"active"})",
       R"(ok {"sequence":3,"completionId":7,"revision":0,"previousRevision":null,"lifecycle":"active","currentLayerId":null,"finalLayerId":null,"safeReason":null})"},
      {"a previous revision above the revision",
       R"({"sequence":3,"completionId":7,"revision":1,"previousRevision":5,"lifecycle":"failed","safeReason":"execution","note":1})",
       R"(ok {"sequence":3,"completionId":7,"revision":1,"previousRevision":5,"lifecycle":"failed","currentLayerId":null,"finalLayerId":null,"safeReason":"execution"})"},
      {"without a lifecycle", R"({"sequence":3,"completionId":7,"revision":1})", "error missing field `lifecycle`"},
      {"positional", R"([3,7,1,0,"succeeded",4,4,null])",
       R"(ok {"sequence":3,"completionId":7,"revision":1,"previousRevision":0,"lifecycle":"succeeded","currentLayerId":4,"finalLayerId":4,"safeReason":null})"},
      {"positional without the reason", R"([3,7,1,0,"succeeded",4,4])",
       "error invalid length 7, expected struct CurrentProjectionEvent with 8 elements"},
  });
  // Leaves out the optional members on purpose: inside a page they also have to come back as
  // nulls.
  const std::string event = R"({"sequence":3,"completionId":7,"revision":0,"lifecycle":"active"})";
  // The bad event stands behind a good one, which shows that reading goes past the first element.
  // Both lists are required and have to be arrays, so null does not stand for an empty list. The
  // elements' own messages come through unchanged, with nothing added about the page.
  expect_cases<graph::CurrentProjectionPage>({
      {"empty lists", R"({"cursor":0,"hasMore":false,"states":[],"events":[],"note":"x"})",
       R"(ok {"cursor":0,"hasMore":false,"states":[],"events":[]})"},
      {"a state and an event",
       fmt::format(R"({{"cursor":3,"hasMore":true,"states":[{}],"events":[{}]}})",
                   state(R"("completionId":7,"lifecycle":"active","headRevision":0)"), event),
       fmt::format(
           R"(ok {{"cursor":3,"hasMore":true,"states":[{{"completionId":7,"lifecycle":"active","headRevision":0,"currentLayerId":null,"finalLayerId":null,"safeReason":null,"temporalFeatures":{}}}],"events":[{{"sequence":3,"completionId":7,"revision":0,"previousRevision":null,"lifecycle":"active","currentLayerId":null,"finalLayerId":null,"safeReason":null}}]}})",
           written_features)},
      {"one bad event fails the page",
       fmt::format(R"({{"cursor":3,"hasMore":true,"states":[],"events":[{},{{"sequence":-1}}]}})", event),
       "error invalid value: integer `-1`, expected u64"},
      {"one bad state fails the page", R"({"cursor":3,"hasMore":true,"states":[{"completionId":7}],"events":[]})",
       "error missing field `lifecycle`"},
      {"without hasMore", R"({"cursor":0,"states":[],"events":[]})", "error missing field `hasMore`"},
      {"hasMore a string", R"({"cursor":0,"hasMore":"true","states":[],"events":[]})",
       "error invalid type: string \"true\", expected a boolean"},
      {"states null", R"({"cursor":0,"hasMore":false,"states":null,"events":[]})",
       "error invalid type: null, expected a sequence"},
      {"positional", R"([0,false,[],[]])", R"(ok {"cursor":0,"hasMore":false,"states":[],"events":[]})"},
      {"positional, short", R"([0,false,[]])",
       "error invalid length 3, expected struct CurrentProjectionPage with 4 elements"},
  });
}

// The text matters byte for byte, because the request digest is taken over it. Order, escaping and
// the lack of blanks are therefore part of what both programs agree on.
TEST(CurrentTransitionText, IsKindThenItsOneMember) {
  struct Written {
    graph::CurrentTransition transition;
    std::string_view text;
  };
  const Written cases[] = {
      {ct::Advance{graph::LayerId::unchecked(12)}, R"({"kind":"advance","layerId":12})"},
      {ct::Return{graph::LayerId::unchecked(9223372036854775807)},
       R"({"kind":"return","layerId":9223372036854775807})"},
      {ct::Stop{""}, R"({"kind":"stop","reason":""})"},
      {ct::Stop{"cancelled_by_user"}, R"({"kind":"stop","reason":"cancelled_by_user"})"},
      {ct::Fail{"x"}, R"({"kind":"fail","reason":"x"})"},
      {ct::Fail{"quote \" and ä"}, R"({"kind":"fail","reason":"quote \" and ä"})"},
  };
  for (const auto& c : cases) {
    // The first check looks at the text that gets hashed, the second at what is sent after a trip
    // through a JSON value. That trip sorts the keys, and the two agree because `kind` sorts
    // before `layerId` and `reason`. A member sorting before `kind` would make them differ.
    EXPECT_EQ(json::write_text(c.transition), c.text);
    // The request body's value holds the same members in the same order.
    EXPECT_EQ(Json::parse(json::write_text(c.transition)).dump(), c.text);
  }
}

// The hashed text is a compact JSON array of the expected revision and the transition, with
// "sha256:" put in front of the result. Pinning the value here, without a server, shows whether a
// later mismatch comes from this side.
TEST(CurrentTransitionDigest, CoversTheRevisionAndTheTransitionText) {
  const auto digest = graph::current_transition_request_digest(3, ct::Stop{"cancelled_by_user"});
  ASSERT_TRUE(digest);
  // Start and end of the value that the revision three test below spells out in full, for the same
  // revision and the same stop.
  EXPECT_TRUE(digest->starts_with("sha256:c1c6dbfa")) << *digest;
  EXPECT_TRUE(digest->ends_with("8d0248")) << *digest;
  // Seven characters for "sha256:" and 64 hex digits for the 32 bytes of the hash.
  EXPECT_EQ(digest->size(), 7u + 64u);
  // The operation key is not covered; the revision and the reason are.
  EXPECT_NE(*graph::current_transition_request_digest(2, ct::Stop{"cancelled_by_user"}), *digest);
  // The reason and the revision are the same as above, so the difference comes from the kind
  // alone.
  EXPECT_NE(*graph::current_transition_request_digest(3, ct::Fail{"cancelled_by_user"}), *digest);
  EXPECT_EQ(*graph::current_transition_request_digest(0, ct::Advance{graph::LayerId::unchecked(12)}),
            text::sha256_digest("sha256:", R"([0,{"kind":"advance","layerId":12}])"));
  // The largest u64 has to appear with all its digits. Passing through a double or a signed number
  // would change the text and with it the digest.
  EXPECT_EQ(*graph::current_transition_request_digest(18446744073709551615u, ct::Fail{"x"}),
            text::sha256_digest("sha256:", R"([18446744073709551615,{"kind":"fail","reason":"x"}])"));
}

// The graph server the tests start beside the app server, on a fresh store in
// a temporary folder, with the control token on standard input.
class GraphServer {
 public:
  // The value written to the server's input and the bearer that `control` sends have to be the
  // same, so both take it from here.
  static constexpr std::string_view control_token = "control-token-0123456789abcdefghijklmnopqrstuv";

  // Starts the program on a database file in the temporary folder, hands it the token as one line
  // and then waits for its ready line. A constructor has no result to return, so a failed start
  // shows only as port 0, which a test has to check before its first call.
  GraphServer()
      : process_(binary(), {"--database", (dir_.path / "graph.sqlite3").string(), "--temporal-schema-read",
                            "--temporal-root-current-write"}) {
    process_.write_stdin(std::string(control_token) + "\n");
    // Waits at most 60 seconds. Without a line the port keeps its 0.
    if (auto line = process_.read_stdout_line(60s)) port_ = vostrek::testing::port_of_ready_line(*line);
  }
  // The body of a destructor runs before the members are destroyed, so the process and its
  // database folder still exist while the end is being checked.
  ~GraphServer() { vostrek::testing::expect_clean_end(process_, "vostrek-graph-server"); }
  GraphServer(const GraphServer&) = delete;
  GraphServer& operator=(const GraphServer&) = delete;

  // 0 means that no ready line came.
  std::uint16_t port() const { return port_; }
  // Meant for the message of a failed check. The streamed part of a gtest assertion is evaluated
  // only when the assertion fails, so a passing test does not spend the second this may wait.
  std::string errors() { return process_.read_stderr_to_end(1s); }

  // One JSON request with `token` as bearer; the answer's status and body.
  std::pair<int, Json> call(std::string_view target, std::string_view token, const Json& body) const {
    const auto answer = vostrek::testing::send_request(
        port_, vostrek::testing::request_text(
                   "POST", target, {"Authorization: Bearer " + std::string(token), "Content-Type: application/json"},
                   body.dump()));
    // Status 0 is no HTTP status, so a request without an answer cannot be mistaken for a reply
    // and fails the comparison with 200.
    if (!answer) return {0, nullptr};
    // The `false` turns exceptions off: a body that is not JSON becomes a discarded value, and the
    // status can still be reported.
    return {answer->status, Json::parse(answer->body, nullptr, false)};
  }
  // For the control paths, which get the server's own token. The function below takes the bearer
  // from its caller, because the graph paths are called with the token registered for an
  // interaction.
  Json control(std::string_view target, const Json& body) const {
    return expect_ok(target, call(target, control_token, body));
  }
  Json graph(std::string_view target, std::string_view token, const Json& body) const {
    return expect_ok(target, call(target, token, body));
  }

 private:
  static std::string binary() { return vostrek::app_server::testing::graph_server_binary(); }
  // The check is not fatal, and the body is returned even after a bad status. A caller that then
  // asks for an id that is absent gets a type error thrown by nlohmann::json, which ends the test;
  // the failure recorded here, with path and body, tells the cause.
  static Json expect_ok(std::string_view target, const std::pair<int, Json>& answer) {
    EXPECT_EQ(answer.first, 200) << target << ": " << answer.second.dump();
    return answer.second;
  }

  // The order of these members matters. The folder is made first because the process gets a path
  // inside it, and it is destroyed last, after the process object that uses it.
  vostrek::testing::TempDir dir_{"vostrek-currents"};
  vostrek::testing::Process process_;
  std::uint16_t port_ = 0;
};

// Compares this side's digest with one computed by the real program, which the fixed values above
// cannot do. The interaction takes one advance and then a stop, so digests of two kinds of
// transition at two revisions are checked.
TEST(CurrentTransitionDigest, EqualsTheGraphServersReceiptOfAStop) {
  GraphServer server;
  // Has to be fatal, since nothing below can work without a server. The program's error output is
  // added to the message.
  ASSERT_NE(server.port(), 0) << server.errors();
  const auto interaction = server
                               .control("/api/control/interactions",
                                        {{"threadId", 5}, {"text", "Draw it"}, {"mintCapability", false}})["node"]["id"]
                               .get<std::int64_t>();
  constexpr std::string_view token = "5b0c7c7e-3f7e-4a57-9d55-2f1b8f4c9a11";
  // Registers the test's own token for the interaction. This has to come before the first graph
  // call, which sends that token as its bearer.
  server.control("/api/control/capabilities", {{"node", interaction}, {"graphToken", token}});

  // A layer opened from the interaction, and the current advanced to it.
  const auto node =
      server
          .graph("/api/graph/nodes", token,
                 {{"clientKey", "n"}, {"icon", "box"}, {"title", "Step"}, {"detail", "A step."}})["node"]["id"]
          .get<std::int64_t>();
  // In nlohmann's brace syntax `{node}` becomes an array with one number, and the placements
  // become an array with one object. The empty edge list has to be `Json::array()`, because empty
  // braces would not give an empty array.
  const auto layer = server
                         .graph("/api/graph/layers", token,
                                {{"clientKey", "l"},
                                 {"nodes", {node}},
                                 {"edges", Json::array()},
                                 {"layout",
                                  {{"version", 1},
                                   {"edgeShape", "straight"},
                                   {"placements", {{{"nodeId", node}, {"x", 0.5}, {"y", 0.5}}}}}}})["layer"]["id"]
                         .get<std::int64_t>();
  // Links the interaction to the layer through a navigate action that expands into it; it is made
  // before the advance to that same layer.
  server.graph("/api/graph/actions", token,
               {{"clientKey", "root"},
                {"kind", "navigate"},
                {"relation", "expand"},
                {"label", "Open"},
                {"sourceNodeId", interaction},
                {"targetLayerId", layer}});
  const graph::CurrentTransition advance = ct::Advance{graph::LayerId::unchecked(layer)};
  // The body's transition is parsed from the same text that the digest covers, so what is sent and
  // what is hashed cannot drift apart.
  const auto advanced = json::read_value<graph::CurrentTransitionReceipt>(
      server.graph("/api/graph/current/transitions", token,
                   {{"expectedRevision", 0},
                    {"operationKey", "advance-1"},
                    {"transition", Json::parse(json::write_text(advance))}}));
  ASSERT_TRUE(advanced) << advanced.error().message;
  ASSERT_EQ(advanced->revision, 1u);
  // The digest covers the revision the request expected, here 0, and not the revision 1 that the
  // receipt reports.
  EXPECT_EQ(advanced->request_digest, *graph::current_transition_request_digest(0, advance));

  const graph::CurrentTransition stop = ct::Stop{"cancelled_by_user"};
  // Expects revision 1, which the advance has just reached.
  const Json body{
      {"expectedRevision", 1}, {"operationKey", "stop-1"}, {"transition", Json::parse(json::write_text(stop))}};
  // The stop goes to a control path that names the interaction and is sent with the control token.
  // The advance went to a graph path whose body and path name no interaction, with just the
  // interaction's token as bearer.
  const auto target = fmt::format("/api/control/interactions/{}/current/transitions", interaction);
  const auto receipt = json::read_value<graph::CurrentTransitionReceipt>(server.control(target, body));
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_EQ(receipt->revision, 2u);
  EXPECT_EQ(receipt->lifecycle, graph::CompletionLifecycle::stopped);

  // Computed with 1, the expected revision in the body, although the receipt is already at
  // revision 2.
  const auto digest = graph::current_transition_request_digest(1, stop);
  ASSERT_TRUE(digest);
  EXPECT_EQ(receipt->request_digest, *digest);

  // The app side's digest finds the receipt again by its operation key.
  const auto found = json::read_value<graph::CurrentTransitionReceipt>(
      server.control(fmt::format("/api/control/interactions/{}/current/receipts", interaction),
                     {{"operationKey", "stop-1"}, {"requestDigest", *digest}}));
  ASSERT_TRUE(found) << found.error().message;
  // Compares the complete records, so looking the receipt up has to return what the stop itself
  // returned, projection sequence and snapshot digest included.
  EXPECT_EQ(*found, *receipt);
}

// Three advances bring a completion to revision 3: each to a new draft
// layer that keeps a reference back to the layer shown before it, with the
// sealed completion's root expand moved onto that layer (it stays a draft
// until the completion returns). The stop sent at revision 3 carries the
// digest the app side computes, and the receipt holds the same.
TEST(CurrentTransitionDigest, EqualsTheGraphServersReceiptOfAStopAtRevisionThree) {
  // A server of its own on a new store, so the other test's interaction and operation keys cannot
  // play into this one.
  GraphServer server;
  ASSERT_NE(server.port(), 0) << server.errors();
  const auto interaction = server
                               .control("/api/control/interactions",
                                        {{"threadId", 5}, {"text", "Draw it"}, {"mintCapability", false}})["node"]["id"]
                               .get<std::int64_t>();
  constexpr std::string_view token = "0d6f8a52-77c4-4c2e-8f3b-6a1e9b2d4c70";
  server.control("/api/control/capabilities", {{"node", interaction}, {"graphToken", token}});

  // The layer the previous round advanced to. It is empty in the first round, which therefore has
  // nothing to refer back to.
  std::optional<std::int64_t> shown;
  // The counter doubles as the expected revision: rounds 0, 1 and 2 lead to revisions 1, 2 and 3.
  for (std::uint64_t revision = 0; revision < 3; ++revision) {
    SCOPED_TRACE(::testing::Message() << "advance from revision " << revision);
    // Counts from 1 and goes into the client and operation keys, giving `n1`, `l1` and `advance-1`
    // in the first round, so a later round does not repeat an earlier one's keys.
    const std::string step = std::to_string(revision + 1);
    const auto node = server
                          .graph("/api/graph/nodes", token,
                                 {{"clientKey", "n" + step},
                                  {"icon", "box"},
                                  {"title", "Step " + step},
                                  {"detail", "A step."}})["node"]["id"]
                          .get<std::int64_t>();
    const auto layer = server
                           .graph("/api/graph/layers", token,
                                  {{"clientKey", "l" + step},
                                   {"nodes", {node}},
                                   {"edges", Json::array()},
                                   {"layout",
                                    {{"version", 1},
                                     {"edgeShape", "straight"},
                                     {"placements", {{{"nodeId", node}, {"x", 0.5}, {"y", 0.5}}}}}}})["layer"]["id"]
                           .get<std::int64_t>();
    // Runs in the second and third rounds. The reference starts at the new node on the new layer
    // and leads to the layer that is still current at this point.
    if (shown) {
      server.graph("/api/graph/actions", token,
                   {{"clientKey", "back" + step},
                    {"kind", "navigate"},
                    {"relation", "reference"},
                    {"label", "Back"},
                    {"sourceNodeId", node},
                    {"sourceLayerId", layer},
                    {"targetLayerId", *shown}});
    }
    // The client key is `root` in all three rounds, without the step number, while the target
    // changes to the round's layer.
    server.graph("/api/graph/actions", token,
                 {{"clientKey", "root"},
                  {"kind", "navigate"},
                  {"relation", "expand"},
                  {"label", "Open"},
                  {"sourceNodeId", interaction},
                  {"targetLayerId", layer}});
    const graph::CurrentTransition advance = ct::Advance{graph::LayerId::unchecked(layer)};
    const auto advanced = json::read_value<graph::CurrentTransitionReceipt>(
        server.graph("/api/graph/current/transitions", token,
                     {{"expectedRevision", revision},
                      {"operationKey", "advance-" + step},
                      {"transition", Json::parse(json::write_text(advance))}}));
    ASSERT_TRUE(advanced) << advanced.error().message;
    // Fatal, because the next round sends `revision + 1` as its expected revision and would fail
    // for a reason that hides this one.
    ASSERT_EQ(advanced->revision, revision + 1);
    EXPECT_EQ(advanced->request_digest, *graph::current_transition_request_digest(revision, advance));
    // Set only after the advance has been checked, so the next round refers back to a layer that
    // really became current.
    shown = layer;
  }

  const graph::CurrentTransition stop = ct::Stop{"cancelled_by_user"};
  const auto digest = graph::current_transition_request_digest(3, stop);
  ASSERT_TRUE(digest);
  // The complete value whose start and end the digest test above checks. It depends on revision
  // and stop alone, so the layer ids handed out by the server do not affect it.
  EXPECT_EQ(*digest, "sha256:c1c6dbfa321a6a3c56ea7965cf42015b0a8b231e188bb4c0fb0be79edf8d0248");
  const auto receipt = json::read_value<graph::CurrentTransitionReceipt>(server.control(
      fmt::format("/api/control/interactions/{}/current/transitions", interaction),
      {{"expectedRevision", 3}, {"operationKey", "stop-3"}, {"transition", Json::parse(json::write_text(stop))}}));
  ASSERT_TRUE(receipt) << receipt.error().message;
  // Three advances and the stop make four.
  EXPECT_EQ(receipt->revision, 4u);
  EXPECT_EQ(receipt->lifecycle, graph::CompletionLifecycle::stopped);
  // The stop leaves the current layer in place: the receipt still names the one from the third
  // advance. `shown` holds a value here because the loop has run three times.
  EXPECT_EQ(receipt->current_layer_id, std::optional(graph::LayerId::unchecked(*shown)));
  EXPECT_EQ(receipt->request_digest, *digest);

  // Looks the stop up by its operation key together with the digest computed on this side, not the
  // one copied from the receipt.
  const auto found = json::read_value<graph::CurrentTransitionReceipt>(
      server.control(fmt::format("/api/control/interactions/{}/current/receipts", interaction),
                     {{"operationKey", "stop-3"}, {"requestDigest", *digest}}));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, *receipt);
}

}  // namespace graph_records_currents_test
}  // namespace vostrek::app_server
