// Approval requests, correlations and actions: the first failing rule of
// validation, what the readers refuse, the writers' member order, equality.
#include "app_server/records/approval/approval_request.h"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "app_server/records/approval/approval_json.h"
#include "records/approval/read_cases.h"
#include "support/json/record.h"
#include "support/json/union.h"

namespace vostrek::app_server::approval {
namespace approval_request_test {

using read_cases::ReadCase;

// This is both an input and an expected output, so it must keep the writer's order, have no
// spaces, and change together with the correlation in sample().
const std::string correlation_text =
    R"({"threadId":7,"interactionId":9,"completeCallId":"call-1","harnessSessionId":"session-1"})";
const std::string command_text = R"({"kind":"command","command":"make test","workingDirectory":"/work"})";

// The request's members in declared order, "expiresAt" left out.
std::string request_text(const std::string& action = command_text, const std::string& correlation = correlation_text) {
  // Arguments are pasted in as raw JSON, so a row can put an array, a wrong type or shuffled
  // members where the usual object stands. With the defaults the text describes the same request
  // as sample(). Its last byte is the closing brace, which another test cuts off.
  return R"({"requestId":"req-1","correlation":)" + correlation +
         R"(,"title":"Run tests","reason":"The agent wants to run the suite","action":)" + action +
         R"(,"scopeKeys":["command:make"],"scopeDescription":"make commands","createdAt":"2026-12-19T10:00:00Z"})";
}

// Passes validation as it stands and leaves expires_at unset. Callers get an object of their own
// and may change it without disturbing another case.
ApprovalRequest sample() {
  ApprovalRequest request;
  request.request_id = "req-1";
  // The order is thread id, interaction id, complete call id, harness session id. Two integers
  // come first and two strings after them, so a swap within either pair would still compile.
  request.correlation = {7, 9, "call-1", "session-1"};
  request.title = "Run tests";
  request.reason = "The agent wants to run the suite";
  request.action.value = ApprovalAction::Command{"make test", "/work"};
  request.scope_keys = {"command:make"};
  request.scope_description = "make commands";
  request.created_at = "2026-12-19T10:00:00Z";
  return request;
}

// Rows with two faults fix the order of the checks: threadId before interactionId, title before
// scopeKeys, reason before createdAt. Blankness follows Unicode white space, so U+3000 or U+00A0
// alone is blank.
TEST(ApprovalRequestValidation, ReportsOnlyTheFirstFailingRule) {
  struct Case {
    const char* name;
    std::function<void(ApprovalRequest&)> change;
    std::string error;  // empty: passes
  };
  const std::vector<Case> cases = {
      {"the sample", [](ApprovalRequest&) {}, ""},
      {"a tab and a space as requestId", [](ApprovalRequest& r) { r.request_id = "\t "; },
       "requestId must be a non-empty string"},
      {"an ideographic space as requestId", [](ApprovalRequest& r) { r.request_id = "\u3000"; },
       "requestId must be a non-empty string"},
      // A zero-width space is not White_Space.
      {"a zero-width space as requestId", [](ApprovalRequest& r) { r.request_id = "\u200B"; }, ""},
      {"threadId 0", [](ApprovalRequest& r) { r.correlation.thread_id = 0; },
       "correlation.threadId must be a positive integer"},
      {"a negative interactionId", [](ApprovalRequest& r) { r.correlation.interaction_id = -1; },
       "correlation.interactionId must be a positive integer"},
      {"both ids bad",
       [](ApprovalRequest& r) {
         r.correlation.thread_id = 0;
         r.correlation.interaction_id = -1;
       },
       "correlation.threadId must be a positive integer"},
      {"a blank completeCallId", [](ApprovalRequest& r) { r.correlation.complete_call_id = " "; },
       "correlation.completeCallId must be a non-empty string"},
      {"an empty harnessSessionId", [](ApprovalRequest& r) { r.correlation.harness_session_id = ""; },
       "correlation.harnessSessionId must be a non-empty string"},
      {"a blank title before empty scopeKeys",
       [](ApprovalRequest& r) {
         r.title = "  ";
         // An empty list is a fault of its own, as a later row shows, yet the title is the one
         // named.
         r.scope_keys.clear();
       },
       "title must be a non-empty string"},
      {"a blank reason before a blank createdAt",
       [](ApprovalRequest& r) {
         r.reason = "\n";
         r.created_at = "";
       },
       "reason must be a non-empty string"},
      {"empty scopeKeys", [](ApprovalRequest& r) { r.scope_keys.clear(); }, "scopeKeys must contain non-empty strings"},
      {"a blank key before a duplicate",
       [](ApprovalRequest& r) {
         // The duplicate pair comes first and the blank key last, so the blank check has to cover
         // the whole list before duplicates are looked for.
         r.scope_keys = {"a", "a", " "};
       },
       "scopeKeys must contain non-empty strings"},
      {"a duplicate key",
       [](ApprovalRequest& r) {
         // The equal keys are not neighbours, so comparing adjacent entries would miss them.
         r.scope_keys = {"a", "b", "a"};
       },
       "scopeKeys must not contain duplicates"},
      {"keys apart only by their spaces",
       [](ApprovalRequest& r) {
         // Keys are compared as they stand. White space matters to the blank check but does not
         // make " a " equal to "a".
         r.scope_keys = {"a", " a "};
       },
       ""},
      {"keys apart only by case",
       [](ApprovalRequest& r) {
         r.scope_keys = {"a", "A"};
       },
       ""},
      {"a blank scopeDescription", [](ApprovalRequest& r) { r.scope_description = "\u00A0"; },
       "scopeDescription must be a non-empty string"},
      {"a blank createdAt", [](ApprovalRequest& r) { r.created_at = " "; }, "createdAt must be a non-empty string"},
      {"an expiresAt of spaces", [](ApprovalRequest& r) { r.expires_at = "   "; },
       "expiresAt must be a non-empty string"},
      {"an expiresAt", [](ApprovalRequest& r) { r.expires_at = "2026-12-19T11:00:00Z"; }, ""},
      {"an action of blank texts",
       [](ApprovalRequest& r) {
         // Validation does not look into the action: a blank action text, an empty folder and an
         // empty file name all pass.
         r.action.value = ApprovalAction::FileChange{" ", "", {""}};
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApprovalRequest request = sample();
    c.change(request);
    // Kept to show that validate() changes nothing, for instance by trimming a text in place.
    const ApprovalRequest before = request;
    const auto result = request.validate();
    if (c.error.empty()) {
      // The streamed error() is evaluated only when the expectation fails, which is when there is
      // an error to show.
      EXPECT_TRUE(result.has_value()) << result.error();
    } else {
      // A failure here ends the whole test, not just the row, because error() must not be read
      // from a result that holds a value.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), c.error);
    }
    EXPECT_EQ(request, before);
  }
}

// Spaces around a text do no harm as long as something else is in it. The second argument becomes
// the start of the message.
TEST(ApprovalRequestValidation, RequiredNamesTheMember) {
  EXPECT_TRUE(required(" x ", "title").has_value());
  EXPECT_EQ(required("\u2028\u205F", "title").error(), "title must be a non-empty string");
}

// The order is parsed value, token on a tape, text of its own. Requests and correlations leave the
// third place empty.
const read_cases::Readers<ApprovalAction> action_readers{read_action_value, read_action_at, read_action_text};
const read_cases::Readers<ApprovalRequest> request_readers{read_request_value, read_request_at, {}};
const read_cases::Readers<ApprovalCorrelation> correlation_readers{read_correlation_value, read_correlation_at, {}};

// The optional folder follows different rules in the two forms. In an object it may be absent or
// null, and is then left out when written. In an array its place must be filled: ["other","think"]
// is refused, while ["network","fetch","example.org",null] is read.
TEST(ApprovalActionReading, AcceptsAndRefusesAsEachReaderAgrees) {
  const std::string kinds = "expected one of `command`, `file_change`, `network`, `other`";
  // Array lengths are counted in two ways. When too short, the kind is left out: ["command","ls"]
  // has length 1 where 2 are expected. When too long, it is included: ["command","ls","/w","more"]
  // has length 4. Paths include it as well, so the bad file name in
  // ["file_change","edit","/w",[3]] is at [3][0]. A parsed nlohmann value cannot hold a name
  // twice, so a duplicate can be seen only in text.
  const std::vector<ReadCase> cases = {
      {"kind first", command_text, command_text},
      {"kind last", R"({"command":"make test","workingDirectory":"/work","kind":"command"})", command_text},
      {"file_change written in declared order",
       R"({"affectedFiles":["a.txt","b.txt"],"kind":"file_change","workingDirectory":"/w","action":"edit"})",
       R"({"kind":"file_change","action":"edit","workingDirectory":"/w","affectedFiles":["a.txt","b.txt"]})"},
      {"network with its folder",
       R"({"workingDirectory":"/w","networkDestination":"example.org:443","action":"fetch","kind":"network"})",
       R"({"kind":"network","action":"fetch","networkDestination":"example.org:443","workingDirectory":"/w"})"},
      {"network without a folder", R"({"kind":"network","action":"fetch","networkDestination":"example.org"})",
       R"({"kind":"network","action":"fetch","networkDestination":"example.org"})"},
      {"other with a null folder", R"({"kind":"other","action":"think","workingDirectory":null})",
       R"({"kind":"other","action":"think"})"},
      {"a member of another kind",
       R"({"kind":"command","command":"ls","workingDirectory":"/w","networkDestination":"x"})",
       "unknown field `networkDestination`, expected `command` or `workingDirectory`",
       "unknown field `networkDestination`, expected `command` or `workingDirectory`"},
      {"an extra member", R"({"kind":"other","action":"x","extra":1})",
       "unknown field `extra`, expected `action` or `workingDirectory`"},
      {"no kind", R"({"command":"ls","workingDirectory":"/w"})", "missing field `kind`"},
      {"kind twice", R"({"kind":"command","command":"ls","kind":"command","workingDirectory":"/w"})",
       "duplicate field `kind`", std::nullopt, true},
      {"a member twice", R"({"kind":"command","command":"ls","command":"rm","workingDirectory":"/w"})",
       "duplicate field `command`", std::nullopt, true},
      {"a capitalised kind", R"({"kind":"Command","command":"ls","workingDirectory":"/w"})",
       "unknown variant `Command`, " + kinds},
      {"a kind that is not a string", R"({"kind":5,"command":"ls"})",
       "invalid type: integer `5`, expected variant identifier"},
      {"command without its folder", R"({"kind":"command","command":"ls"})", "missing field `workingDirectory`"},
      {"command with a null folder", R"({"kind":"command","command":"ls","workingDirectory":null})",
       "workingDirectory: invalid type: null, expected a string"},
      {"file_change without its files", R"({"kind":"file_change","action":"edit","workingDirectory":"/w"})",
       "missing field `affectedFiles`"},
      {"files that are not a list",
       R"({"kind":"file_change","action":"edit","workingDirectory":"/w","affectedFiles":"a"})",
       "affectedFiles: invalid type: string \"a\", expected a sequence"},
      {"a string", R"("command")", "invalid type: string \"command\", expected internally tagged enum ApprovalAction"},
      // The array form: the kind, then every member of the body.
      {"command as an array", R"(["command","make test","/work"])", command_text},
      {"network as an array with a null folder", R"(["network","fetch","example.org",null])",
       R"({"kind":"network","action":"fetch","networkDestination":"example.org"})"},
      {"command one short", R"(["command","ls"])",
       "invalid length 1, expected struct ApprovalAction::Command with 2 elements"},
      {"file_change one short", R"(["file_change","edit","/w"])",
       "invalid length 2, expected struct ApprovalAction::FileChange with 3 elements"},
      {"network without its folder position", R"(["network","fetch","example.org"])",
       "invalid length 2, expected struct ApprovalAction::Network with 3 elements"},
      {"other without its folder position", R"(["other","think"])",
       "invalid length 1, expected struct ApprovalAction::Other with 2 elements"},
      {"an empty array", "[]", "invalid length 0, expected internally tagged enum ApprovalAction"},
      {"an unknown kind in an array", R"(["shell","ls","/w"])", "[0]: unknown variant `shell`, " + kinds},
      {"a kind that is not a string in an array", R"([1,"ls","/w"])",
       "[0]: invalid type: integer `1`, expected variant identifier"},
      {"a body member of the wrong type", R"(["file_change","edit","/w",[3]])",
       "[3][0]: invalid type: integer `3`, expected a string"},
      {"command one long", R"(["command","ls","/w","more"])", "trailing characters",
       "invalid length 4, expected fewer elements in array"},
  };
  read_cases::run_cases(cases, action_readers);
}

// Reading judges shape and leaves content to validate(), so ids of 0 and -4 and blank texts are
// read. expiresAt may be absent or null in an object, but the array form needs nine elements:
// eight are refused even though the ninth could be null.
TEST(ApprovalRequestReading, AcceptsAndRefusesAsEachReaderAgrees) {
  const std::string request_names =
      "expected one of `requestId`, `correlation`, `title`, `reason`, `action`, `scopeKeys`, `scopeDescription`, "
      "`createdAt`, `expiresAt`";
  // The request without its closing brace, and still without expiresAt. Rows append a comma, a
  // further member and the brace.
  const std::string with_expiry = request_text().substr(0, request_text().size() - 1);
  // A wrong type is reported ahead of missing members: {"requestId":"r","title":null} complains of
  // the title although `correlation` and others are absent. When the types are right, the first
  // missing member in declared order is named, so `title` goes before `reason`. Faults in nested
  // records carry a path such as correlation.threadId.
  const std::vector<ReadCase> cases = {
      {"the sample", request_text(), request_text()},
      {"a null expiresAt is none", with_expiry + R"(,"expiresAt":null})", request_text()},
      {"an expiresAt", with_expiry + R"(,"expiresAt":"later"})", with_expiry + R"(,"expiresAt":"later"})"},
      {"kind last in its action",
       request_text(R"({"command":"make test","workingDirectory":"/work","kind":"command"})"), request_text()},
      {"ids that validation refuses still read",
       request_text(command_text, R"({"threadId":0,"interactionId":-4,"completeCallId":"","harnessSessionId":" "})"),
       request_text(command_text, R"({"threadId":0,"interactionId":-4,"completeCallId":"","harnessSessionId":" "})")},
      {"an extra member", with_expiry + R"(,"extra":true})", "unknown field `extra`, " + request_names},
      {"a member twice", R"({"requestId":"a","requestId":"b"})", "duplicate field `requestId`", std::nullopt, true},
      // From a parsed value the members come sorted: "reason" before "title".
      {"title and reason missing",
       R"({"requestId":"r","correlation":)" + correlation_text + R"(,"action":)" + command_text +
           R"(,"scopeKeys":[],"scopeDescription":"d","createdAt":"c"})",
       "missing field `title`"},
      {"a null title", R"({"requestId":"r","title":null})", "title: invalid type: null, expected a string"},
      {"scopeKeys not a list", R"({"requestId":"r","scopeKeys":"a"})",
       "scopeKeys: invalid type: string \"a\", expected a sequence"},
      {"a fractional threadId",
       request_text(command_text, R"({"threadId":1.5,"interactionId":9,"completeCallId":"c","harnessSessionId":"s"})"),
       "correlation.threadId: invalid type: floating point `1.5`, expected i64"},
      {"a threadId beyond 64 bits",
       request_text(
           command_text,
           R"({"threadId":9223372036854775808,"interactionId":9,"completeCallId":"c","harnessSessionId":"s"})"),
       "correlation.threadId: invalid value: integer `9223372036854775808`, expected i64"},
      {"a correlation with an extra member",
       request_text(command_text,
                    R"({"threadId":1,"interactionId":9,"completeCallId":"c","harnessSessionId":"s","runId":3})"),
       "correlation: unknown field `runId`, expected one of `threadId`, `interactionId`, `completeCallId`, "
       "`harnessSessionId`"},
      {"an action with an extra member",
       request_text(R"({"kind":"command","command":"ls","workingDirectory":"/w","networkDestination":"x"})"),
       "action: unknown field `networkDestination`, expected `command` or `workingDirectory`"},
      {"a correlation as an array", request_text(command_text, R"([7,9,"call-1","session-1"])"), request_text()},
      {"a correlation array one short", request_text(command_text, R"([7,9,"call-1"])"),
       "correlation: invalid length 3, expected struct ApprovalCorrelation with 4 elements"},
      {"the request as an array of nine",
       R"(["req-1",[7,9,"call-1","session-1"],"Run tests","The agent wants to run the suite",["command","make test","/work"],["command:make"],"make commands","2026-12-19T10:00:00Z",null])",
       request_text()},
      {"the request as an array of eight",
       R"(["req-1",[7,9,"call-1","session-1"],"Run tests","The agent wants to run the suite",["command","make test","/work"],["command:make"],"make commands","2026-12-19T10:00:00Z"])",
       "invalid length 8, expected struct ApprovalRequest with 9 elements"},
      {"a number", "3", "invalid type: integer `3`, expected struct ApprovalRequest"},
  };
  read_cases::run_cases(cases, request_readers);
}

// A correlation has no kind, so its array lengths count every element: five give length 5, and in
// the request table three give length 3 against 4. The smallest signed 64-bit value is read.
// {"threadId":"7"} fails on the type although three members are missing.
TEST(ApprovalCorrelationReading, AcceptsAndRefusesAsEachReaderAgrees) {
  const std::vector<ReadCase> cases = {
      {"members in any order",
       R"({"harnessSessionId":"session-1","completeCallId":"call-1","interactionId":9,"threadId":7})",
       correlation_text},
      {"the array form", R"([7,9,"call-1","session-1"])", correlation_text},
      {"the array one long", R"([7,9,"call-1","session-1",5])", "trailing characters",
       "invalid length 5, expected fewer elements in array"},
      {"a missing member", R"({"threadId":7,"interactionId":9,"completeCallId":"call-1"})",
       "missing field `harnessSessionId`"},
      {"a negative id reads",
       R"({"threadId":-9223372036854775808,"interactionId":9,"completeCallId":"","harnessSessionId":""})",
       R"({"threadId":-9223372036854775808,"interactionId":9,"completeCallId":"","harnessSessionId":""})"},
      {"a string id", R"({"threadId":"7"})", "threadId: invalid type: string \"7\", expected i64"},
  };
  read_cases::run_cases(cases, correlation_readers);
}

// An enclosing record that carries a request as one of its members, tagged
// the way the harness's approval events are, with the tag after it.
struct Requested {
  std::uint64_t sequence = 0;
  ApprovalRequest request;
};
struct Snapshot {
  std::vector<ApprovalRequest> pending_requests;
};
using Event = std::variant<Requested, Snapshot>;

}  // namespace approval_request_test
}  // namespace vostrek::app_server::approval

namespace vostrek::json {
// A template has to be specialised in a namespace that encloses it, and before the first use that
// would instantiate it. So the test's namespace is closed above, the three specialisations stand
// here, and it is opened again for the tests that read an Event.
template <>
struct Shape<app_server::approval::approval_request_test::Requested> {
  using T = app_server::approval::approval_request_test::Requested;
  static constexpr std::string_view name = "Requested";
  static constexpr auto members =
      json::members(json::required("sequence", &T::sequence), json::required("request", &T::request));
};
template <>
struct Shape<app_server::approval::approval_request_test::Snapshot> {
  using T = app_server::approval::approval_request_test::Snapshot;
  static constexpr std::string_view name = "Snapshot";
  static constexpr auto members = json::members(json::required("pendingRequests", &T::pending_requests));
};
template <>
struct Tagged<app_server::approval::approval_request_test::Event> {
  static constexpr std::string_view name = "Event";
  static constexpr std::string_view tag = "type";
  // The names stand in the order of Event's alternatives: "requested" with Requested, "snapshot"
  // with Snapshot. The test below relies on that pairing when it calls std::get.
  static constexpr std::string_view variants[] = {"requested", "snapshot"};
};
}  // namespace vostrek::json

namespace vostrek::app_server::approval {
namespace approval_request_test {

TEST(ApprovalRequestBuffered, ReadsFromTheEnclosingRecordsTape) {
  // The event's tag comes last: its other members were set aside while it
  // was looked for, and the request is read from them where they stand.
  const std::string event = R"({"sequence":3,"request":)" +
                            request_text(R"({"command":"make test","workingDirectory":"/work","kind":"command"})") +
                            R"(,"type":"requested"})";
  const auto read = json::read_text<Event>(event);
  ASSERT_TRUE(read.has_value()) << read.error().with_path();
  // The action inside has its kind last as well, so two late tags are nested: "type" for the event
  // and `kind` for the action.
  EXPECT_EQ(std::get<Requested>(*read).request, sample());

  // Two requests share one list, and the second has its action in array form. Reading must resume
  // right after ["other","think",null], or the members that follow would be misread.
  const auto listed = json::read_text<Event>(R"({"pendingRequests":[)" + request_text() + "," +
                                             request_text(R"(["other","think",null])") + R"(],"type":"snapshot"})");
  ASSERT_TRUE(listed.has_value()) << listed.error().with_path();
  ASSERT_EQ(std::get<Snapshot>(*listed).pending_requests.size(), 2u);
  EXPECT_EQ(std::get<Snapshot>(*listed).pending_requests[1].action.value,
            ApprovalAction::Variant(ApprovalAction::Other{"think", std::nullopt}));

  // A refusal inside is placed in the enclosing text and named by its path.
  const std::string bad = R"({"type":"requested","sequence":3,"request":)" +
                          request_text(R"({"kind":"command","command":"ls","workingDirectory":"/w","extra":1})") + "}";
  const auto refused = json::read_text<Event>(bad);
  ASSERT_FALSE(refused.has_value());
  // The path stops at the action, the object that holds the extra member, and the message names
  // the member itself. It begins with "request" because the event is the record being read.
  EXPECT_EQ(refused.error().path, "request.action");
  EXPECT_EQ(refused.error().message, "unknown field `extra`, expected `command` or `workingDirectory`");
  ASSERT_TRUE(refused.error().position.has_value());
  // find() gives a zero-based offset, and "extra" with its quotes is 7 bytes, so the sum is the
  // one-based column of the closing quote. An offset can serve as a column because the text is a
  // single line.
  EXPECT_EQ(refused.error().position->column, bad.find(R"("extra")") + std::string_view(R"("extra")").size());
}

TEST(ApprovalRequestBuffered, ReadsTheValueAtAToken) {
  const std::string text = read_cases::enclosed(request_text(R"({"kind":"command","command":5})"));
  const json::Tape tape = json::tokenize(text);
  const auto refused = read_request_at(tape, read_cases::enclosed_token);
  ASSERT_FALSE(refused.has_value());
  // The path starts at the request, not at the enclosing record, while the position checked below
  // counts in the enclosing text. The missing workingDirectory goes unmentioned because the wrong
  // type is reported first.
  EXPECT_EQ(refused.error().path, "action.command");
  EXPECT_EQ(refused.error().message, "invalid type: integer `5`, expected a string");
  ASSERT_TRUE(refused.error().position.has_value());
  EXPECT_EQ(refused.error().position->line, 1u);
  // The search includes the 5 because "command" occurs earlier as the value of `kind`. The match
  // is 11 bytes long, so the column is that of the 5, its last byte.
  EXPECT_EQ(refused.error().position->column, text.find(R"("command":5)") + std::string_view(R"("command":5)").size());

  // A member of a parsed value's tape: read where it stands, no position.
  const nlohmann::json value = nlohmann::json::parse(read_cases::enclosed(request_text()));
  const json::Tape from_value = json::tape_from_value(value);
  // Sorted members: {, "item", the request...; the request is token 2.
  const auto read = read_request_at(from_value, 2);
  ASSERT_TRUE(read.has_value()) << read.error().with_path();
  EXPECT_EQ(*read, sample());

  // A request cut short by the end of the text fails as text.
  const std::string cut = R"({"seq":1,"item":)" + request_text().substr(0, 40);
  // The 40 bytes kept end in {"thr, inside the name threadId, so a string is left open. tokenize()
  // still returns a tape, and the fault is reported when the request is read from it.
  const auto broken = read_request_at(json::tokenize(cut), read_cases::enclosed_token);
  ASSERT_FALSE(broken.has_value());
  // This kind tells broken text apart from well-formed JSON of the wrong shape.
  EXPECT_EQ(broken.error().kind, json::ReadError::Kind::syntax);
}

TEST(ApprovalRequestWriting, FollowsTheDeclaredOrder) {
  // Both optional texts are set below, expires_at and the network action's folder, so the expected
  // output shows where they go. When unset they are left out, as the reading tables show.
  ApprovalRequest request = sample();
  request.expires_at = "2026-12-19T11:00:00Z";
  request.action.value = ApprovalAction::Network{"fetch", "example.org:443", "/work"};
  std::string out;
  append_json(out, request);
  EXPECT_EQ(out, R"({"requestId":"req-1","correlation":{"threadId":7,"interactionId":9,"completeCallId":"call-1",)"
                 R"("harnessSessionId":"session-1"},"title":"Run tests","reason":"The agent wants to run the suite",)"
                 R"("action":{"kind":"network","action":"fetch","networkDestination":"example.org:443",)"
                 R"("workingDirectory":"/work"},"scopeKeys":["command:make"],"scopeDescription":"make commands",)"
                 R"("createdAt":"2026-12-19T10:00:00Z","expiresAt":"2026-12-19T11:00:00Z"})");

  std::string correlation;
  append_json(correlation, request.correlation);
  EXPECT_EQ(correlation, correlation_text);

  // Appended, not replaced: answer bodies are built up in one buffer.
  std::string buffer = "[";
  append_json(buffer, ApprovalAction{ApprovalAction::Command{"ls", "/w"}});
  // The opening bracket remains and nothing is added after the action, so commas and closing
  // brackets are left to the caller.
  EXPECT_EQ(buffer, R"([{"kind":"command","command":"ls","workingDirectory":"/w"})");
}

// One writer appends to a string and the other returns bytes. Comparing them would miss a fault
// they share, so the text is also read back and compared with the action.
TEST(ApprovalActionWriting, BothWritersGiveTheSameBytesWhichReadBack) {
  // The values cover a quote and a newline that need escapes, a character of two UTF-8 bytes, a
  // file list out of alphabetical order, and a folder both set and absent.
  const std::vector<ApprovalAction> actions = {
      {ApprovalAction::Command{"echo \"hi\"\n", "/w"}},
      {ApprovalAction::FileChange{"edit", "/w", {"b", "a", "ä"}}},
      {ApprovalAction::Network{"fetch", "example.org", std::nullopt}},
      {ApprovalAction::Other{"think", "/w"}},
  };
  for (const auto& action : actions) {
    std::string buffer;
    append_json(buffer, action);
    const std::vector<std::uint8_t> bytes = action_json_bytes(action);
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), buffer);
    const auto back = read_action_text(buffer);
    ASSERT_TRUE(back.has_value()) << back.error().with_path();
    EXPECT_EQ(*back, action);
  }
}

TEST(ApprovalEquality, ComparesEveryMember) {
  using FileChange = ApprovalAction::FileChange;
  using Other = ApprovalAction::Other;
  EXPECT_EQ((ApprovalAction{FileChange{"edit", "/w", {"a", "b"}}}),
            (ApprovalAction{FileChange{"edit", "/w", {"a", "b"}}}));
  // The order of the affected files counts, not just which files they are.
  EXPECT_NE((ApprovalAction{FileChange{"edit", "/w", {"a", "b"}}}),
            (ApprovalAction{FileChange{"edit", "/w", {"b", "a"}}}));
  EXPECT_NE((ApprovalAction{Other{"x", "/w"}}), (ApprovalAction{Other{"x", std::nullopt}}));
  // Same texts, other alternatives.
  EXPECT_NE((ApprovalAction{Other{"x", std::nullopt}}),
            (ApprovalAction{ApprovalAction::Network{"x", "", std::nullopt}}));

  // Twelve entries change one member at a time, the correlation's four included. Times are
  // compared as texts: +00:00 in place of Z names the same instant and still differs. An empty
  // expires_at differs from an unset one. A member added to the request needs an entry here, or
  // nothing shows that equality covers it.
  const std::vector<std::function<void(ApprovalRequest&)>> changes = {
      [](ApprovalRequest& r) { r.request_id += " "; },
      [](ApprovalRequest& r) { r.correlation.thread_id = 8; },
      [](ApprovalRequest& r) { r.correlation.interaction_id = 8; },
      [](ApprovalRequest& r) { r.correlation.complete_call_id = "call-2"; },
      [](ApprovalRequest& r) { r.correlation.harness_session_id = "Session-1"; },
      [](ApprovalRequest& r) { r.title = "run tests"; },
      [](ApprovalRequest& r) { r.reason.clear(); },
      [](ApprovalRequest& r) {
        r.action.value = ApprovalAction::Command{"make test", "/work/"};
      },
      [](ApprovalRequest& r) { r.scope_keys.push_back("command:make"); },
      [](ApprovalRequest& r) { r.scope_description = "make"; },
      [](ApprovalRequest& r) { r.created_at = "2026-12-19T10:00:00+00:00"; },
      [](ApprovalRequest& r) { r.expires_at = ""; },
  };
  for (std::size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh sample for every entry keeps an earlier change from hiding a comparison that misses
    // the current one.
    ApprovalRequest changed = sample();
    changes[i](changed);
    EXPECT_NE(changed, sample());
  }

  // Members read in another order give an equal request; a copy is its own.
  const auto a = read_request_value(nlohmann::json::parse(request_text()));
  const auto b = json::read_text<ApprovalRequest>(
      R"({"createdAt":"2026-12-19T10:00:00Z","scopeDescription":"make commands","scopeKeys":["command:make"],)"
      R"("action":{"workingDirectory":"/work","command":"make test","kind":"command"},)"
      R"("reason":"The agent wants to run the suite","title":"Run tests",)"
      R"("correlation":{"harnessSessionId":"session-1","completeCallId":"call-1","interactionId":9,"threadId":7},)"
      R"("requestId":"req-1"})");
  // `a` came from a parsed value, whose members are sorted by name, and `b` from text in the
  // reverse of the declared order. Both must hold a request before they are dereferenced.
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  ApprovalCorrelation copy = a->correlation;
  // Overwrites one byte in place. If the copy shared its text with `a`, the original would now
  // read "Call-1".
  copy.complete_call_id[0] = 'C';
  EXPECT_EQ(a->correlation.complete_call_id, "call-1");
}

}  // namespace approval_request_test
}  // namespace vostrek::app_server::approval
