/*
 * Plays the harness's part in admitting and releasing an execution lease, and checks both the
 * value or error that comes back and the exact HTTP requests that were sent. RunInputs owns one
 * run's data, lends it to the admission request and derives from it the plan an agreeing harness
 * would return, and admission_answer wraps that plan in JSON. A test scripts its answers first,
 * since they must be in place before the call, then drives the coroutine to its end with run_task
 * and reads the recorded calls. The tests share constants and builders but no live state: a test
 * or table case that needs a harness makes a new one, so its call list starts empty.
 */
#include "app_server/runtime/harness/harness_execution.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runtime/harness/execution_digests.h"
#include "app_server/runtime/graph/interaction_preparation.h"
#include "runtime/harness/harness_test_client.h"
#include "support/json/record.h"

namespace runtime_harness_execution_test {

namespace product = vostrek::app_server::product;
namespace runtime = vostrek::app_server::runtime;
namespace json = vostrek::json;
using vostrek::app_server::runtime_harness_test::harness_calls;
using vostrek::app_server::runtime_harness_test::harness_client;
using vostrek::app_server::runtime_harness_test::harness_token;
using vostrek::app_server::runtime_harness_test::run_task;
using vostrek::testing::ScriptedAnswer;
namespace routes = vostrek::testing::harness_routes;
using Json = nlohmann::json;

// The paths below spell this 12 out as text, so a change here has to be made in lease_path and
// released_lease too.
constexpr std::int64_t thread_id = 12;
constexpr const char* lease_path = "/sessions/12/execution-leases";
// A lease id as the harness gives it, with bytes a path segment must encode.
constexpr const char* lease_id = "lease/1 a";
// The id is one path segment: in "lease/1 a" the slash becomes %2F and the space %20. Sent raw,
// the slash would split the id into two segments.
constexpr const char* released_lease = "DELETE /sessions/12/execution-leases/lease%2F1%20a";

// Leaving the description out keeps it absent, which differs from an empty text. A later case
// relies on this when it adds "reads" to a role that had none.
product::ModelFamilyRole role(std::string name, std::optional<std::string> description = std::nullopt) {
  return product::ModelFamilyRole{.name = std::move(name), .description = std::move(description)};
}

// Provider, adapter, access contract and model agree with RunInputs::selection. Changing one of
// them here alone would make admissions that should succeed fail with "changed the selected
// orchestrator".
product::ExecutionModelRoute lead_route() {
  return product::ExecutionModelRoute{.roles = std::vector{role("orchestrator", "drives the run")},
                                      .provider_id = product::ProviderId("openai"),
                                      .adapter_id = "codex-subscription",
                                      .access_contract = "managed-runtime@1",
                                      .model_id = "gpt-5"};
}

// Differs from the lead route in role, provider, adapter and model, so swapping the two roster
// entries gives a roster that can be told from the requested one.
product::ExecutionModelRoute reviewer_route() {
  return product::ExecutionModelRoute{.roles = std::vector{role("reviewer")},
                                      .provider_id = product::ProviderId("anthropic"),
                                      .adapter_id = "claude-code",
                                      .access_contract = "managed-runtime@1",
                                      .model_id = "sonnet"};
}

// Copies the requested route unchanged and adds just the version, because admission compares the
// returned routes with the requested ones. The version stays text, so spellings such as "+7"
// survive.
product::AdmittedExecutionModelRoute admitted(const product::ExecutionModelRoute& route, std::string version) {
  return product::AdmittedExecutionModelRoute{.roles = route.roles,
                                              .provider_id = route.provider_id,
                                              .adapter_id = route.adapter_id,
                                              .access_contract = route.access_contract,
                                              .model_id = route.model_id,
                                              .adapter_implementation_version = std::move(version)};
}

// One run as the interaction execution hands it over, with the storage the
// borrowed request points into.
struct RunInputs {
  // "ask" is also a key in the permissionBindings of the test catalog's configurations, and it is
  // the permissionProfileId expected in the session body.
  vostrek::app_server::permissions::PermissionProfile profile{
      .id = "ask", .label = "Ask", .authority = "ask", .reviewer = "user"};
  // Names the same family as the plan and the same route as its orchestrator. A case that edits
  // this alone sets the selection against a plan that is otherwise consistent.
  product::ExecutionModelSelection selection{.family_id = product::ModelFamilyId::unchecked(4),
                                             .provider_id = product::ProviderId("openai"),
                                             .adapter_id = "codex-subscription",
                                             .access_contract = "managed-runtime@1",
                                             .model_id = "gpt-5"};
  // The orchestrator is also the first roster entry, so the roster holds two routes. The refusal
  // cases index entries 0 and 1 and depend on that size and order.
  product::ExecutionModelPlan plan{.schema_version = 2,
                                   .family_id = product::ModelFamilyId::unchecked(4),
                                   .family_revision = 3,
                                   .orchestrator = lead_route(),
                                   .roster = {lead_route(), reviewer_route()}};
  // Revision 2, the digest and the access contract repeat the catalog's "codex-default" entry.
  // Keep them in step with the catalog text, since the session test expects revision 2 and this
  // contract in the body.
  product::ExecutionHarnessPolicy policy{.configuration_revision = 2,
                                         .configuration_digest = "sha256:cfg",
                                         .model_rules = std::nullopt,
                                         .execution_access_contracts = {"managed-runtime@1"}};
  // Looked up by name in the test catalog. A name that is not there, such as "nope", is refused
  // before a request goes out.
  std::string configuration = "codex-default";
  std::string attempt = "attempt-9";
  // Clearing a flag makes request() leave that input out while its storage stays filled, so a case
  // can drop one input and keep the others as they were.
  bool with_selection = true, with_plan = true, with_policy = true, with_attempt = true;

  // The result holds pointers into this object, so the RunInputs must outlive the admission. The
  // tests keep it in a local and let run_task finish within the same statement. Flags and fields
  // are read at this call, so edits have to come before it.
  runtime::InteractionPreparationRequest request() const {
    runtime::InteractionPreparationRequest out;
    out.thread_id = thread_id;
    out.text = "Explain the layers";
    out.harness_configuration_name = configuration;
    out.permission_profile = &profile;
    out.model_selection = with_selection ? &selection : nullptr;
    out.harness_policy = with_policy ? &policy : nullptr;
    out.working_directory = "/work/project";
    out.product_interaction_id = 33;
    out.interaction_id = 33;
    out.model_plan = with_plan ? &plan : nullptr;
    if (with_attempt) out.attempt_admission_id = attempt;
    return out;
  }

  // The plan as an honest harness admits it, both digests in place.
  product::AdmittedExecutionModelPlan admitted_plan(std::string version = "7") const {
    // Built from the current plan and policy, so edits made to them earlier show up in the answer
    // as well. The one version text goes to the orchestrator and to every roster route.
    product::AdmittedExecutionModelPlan out{.schema_version = plan.schema_version,
                                            .family_id = plan.family_id,
                                            .family_revision = plan.family_revision,
                                            .orchestrator = admitted(plan.orchestrator, version),
                                            .roster = {},
                                            .harness_policy_digest = *runtime::execution_harness_policy_digest(policy),
                                            .digest = {}};
    for (const auto& route : plan.roster) out.roster.push_back(admitted(route, version));
    // Has to follow the roster loop, because the digest is computed from the plan as it stands at
    // this call. Routes added later would leave it stale.
    out.digest = *runtime::admitted_model_plan_digest(out);
    return out;
  }
};

// `version` is the answer's own top-level version, separate from those inside the plan: passing
// "07" with a plan built for "7" gives an answer that disagrees with itself. It goes through
// dump() so that any text, even an empty one, arrives as a quoted JSON string. The lease id is
// spliced in raw, which works as long as it holds no character that JSON must escape.
std::string admission_answer(const product::AdmittedExecutionModelPlan& plan, std::string version = "7") {
  return R"({"note":"extra members are ignored","executionLeaseId":")" + std::string(lease_id) +
         R"(","adapterImplementationVersion":)" + Json(version).dump() + R"(,"admittedPlan":)" +
         json::write_text(plan) + "}";
}

// Unscripted, the harness opens sessions with 201 and releases leases
// with 200.
struct Harness {
  // Must stay declared before `client`: members are initialized in declaration order, and the
  // client's initializer reads this harness's URL.
  vostrek::testing::ScriptedHarness harness;
  runtime::RuntimeClient client = harness_client(harness, "http://127.0.0.1:9/", "graph-control-token");

  void admit_with(std::string answer) { harness.on(routes::admit, ScriptedAnswer::json(201, std::move(answer))); }
  std::vector<std::string> calls() const { return harness_calls(harness); }
};

// With exceptions switched off, a malformed body parses to a discarded value instead of throwing
// here. The at() calls on it then throw, so a bad body still fails the test.
Json body_of(const vostrek::testing::SeenRequest& request) { return Json::parse(request.body, nullptr, false); }

// The successful path from start to end: the plan is written into the answer, read back by the
// client and compared with the original, so the JSON round trip must preserve it in full.
TEST(HarnessExecution, AdmissionOpensTheSessionAndSendsThePlanAndPolicy) {
  Harness h;
  RunInputs run;
  const auto admitted_plan = run.admitted_plan();
  h.admit_with(admission_answer(admitted_plan));

  const auto admission = run_task(runtime::admit_provider_execution(h.client, run.request()));
  // The streamed text is evaluated only when the check fails, so error() is not read from a
  // successful result.
  ASSERT_TRUE(admission) << admission.error().to_string();
  EXPECT_EQ(admission->execution_lease_id, lease_id);
  EXPECT_EQ(admission->admitted_plan, admitted_plan);
  EXPECT_EQ(admission->adapter_implementation_version, 7U);

  const auto requests = h.harness.requests();
  // Fixes the order, session first and lease second, and stops the test on a different count,
  // which keeps requests[0] and requests[1] below within bounds.
  ASSERT_EQ(h.calls(), (std::vector<std::string>{"POST /sessions", std::string("POST ") + lease_path}));
  // The client also holds a graph token. Comparing with the harness token shows that neither
  // request carries the wrong one.
  for (const auto& request : requests) EXPECT_EQ(request.bearer, std::string(harness_token));

  // Members go out in byte order of their names.
  const auto& session = requests[0];
  // Compares the raw text because parsing would hide the order: nlohmann's default object type
  // sorts its keys.
  EXPECT_TRUE(session.body.starts_with(R"({"configuration":{"executionAccessContracts":["managed-runtime@1"],)"))
      << session.body;
  const Json session_body = body_of(session);
  EXPECT_EQ(session_body.at("threadId"), thread_id);
  EXPECT_EQ(session_body.at("permissionProfileId"), "ask");
  EXPECT_EQ(session_body.at("workingDirectory"), "/work/project");
  EXPECT_EQ(session_body.at("configuration").at("name"), "codex-default");
  EXPECT_EQ(session_body.at("configuration").at("revision"), 2);
  // The catalog text lists "zeta" before "alpha", but parsed objects compare without regard to
  // that. The braces build an object because each inner list is a pair that starts with a string.
  EXPECT_EQ(session_body.at("configuration").at("settings"), Json({{"alpha", "a"}, {"zeta", 1}}));

  const Json lease_body = body_of(requests[1]);
  EXPECT_EQ(lease_body.at("interactionId"), 33);
  EXPECT_EQ(lease_body.at("attemptAdmissionId"), "attempt-9");
  EXPECT_EQ(lease_body.at("modelPlan").at("schemaVersion"), 2);
  EXPECT_EQ(lease_body.at("modelPlan").at("roster").size(), 2U);
  // Compares the whole object, so an added or dropped member fails. The policy's unset model_rules
  // must appear as an explicit null, not be left out.
  EXPECT_EQ(lease_body.at("harnessPolicy"),
            Json::parse(R"({"configurationDigest":"sha256:cfg","configurationRevision":2,)"
                        R"("executionAccessContracts":["managed-runtime@1"],"modelRules":null})"));
}

TEST(HarnessExecution, AChildAdmissionUsesTheExistingSession) {
  Harness h;
  RunInputs run;
  h.admit_with(admission_answer(run.admitted_plan()));
  // The false argument leaves out opening a session, so the lease request is the first and last
  // call. The session itself is assumed to exist already.
  const auto admission = run_task(runtime::admit_execution(h.client, run.request(), false));
  ASSERT_TRUE(admission) << admission.error().to_string();
  EXPECT_EQ(h.calls(), (std::vector<std::string>{std::string("POST ") + lease_path}));
}

TEST(HarnessExecution, MissingInputsAreRefusedBeforeAnyRequest) {
  using Edit = std::function<void(RunInputs&)>;
  struct Case {
    const char* name;
    Edit edit;
    const char* expected;
  };
  // Each case spoils a single input, so the message can be traced to that input. The expected
  // texts omit the "runtime configuration error: " prefix, which the loop adds.
  const std::vector<Case> cases = {
      {"unknown configuration", [](RunInputs& r) { r.configuration = "nope"; }, "unknown harness configuration nope"},
      {"no model selection", [](RunInputs& r) { r.with_selection = false; },
       "provider execution admission requires a model selection"},
      {"no harness policy", [](RunInputs& r) { r.with_policy = false; },
       "provider execution admission requires a current harness policy"},
      {"no model plan", [](RunInputs& r) { r.with_plan = false; },
       "provider execution admission requires a model plan"},
      {"no attempt admission id", [](RunInputs& r) { r.with_attempt = false; },
       "provider execution admission requires an attempt admission id"},
  };
  for (const auto& c : cases) {
    Harness h;
    RunInputs run;
    c.edit(run);
    const auto admission = run_task(runtime::admit_provider_execution(h.client, run.request()));
    ASSERT_FALSE(admission) << c.name;
    EXPECT_EQ(admission.error().to_string(), std::string("runtime configuration error: ") + c.expected) << c.name;
    // An empty call list shows that the inputs are checked even before the session is opened, so a
    // refusal leaves nothing on the harness to undo.
    EXPECT_TRUE(h.harness.requests().empty()) << c.name;
  }
}

TEST(HarnessExecution, FailuresBeforeALeaseIdIsKnownReleaseNothing) {
  struct Case {
    const char* name;
    unsigned session_status;
    unsigned lease_status;
    std::string lease_answer;
    std::vector<std::string> calls;
    // Matched as a prefix, because the decoding message goes on with parser detail that the test
    // does not pin down.
    std::string expected;
  };
  const std::string lease = std::string("POST ") + lease_path;
  // None of the expected call lists ends in a DELETE. The third answer does contain a lease id,
  // but it lacks a required member, so decoding fails and no release follows.
  const std::vector<Case> cases = {
      {"session refused",
       409,
       201,
       "{}",
       {"POST /sessions"},
       R"(runtime request failed with HTTP 409: {"error":{"code":"busy"}})"},
      {"lease refused",
       201,
       503,
       R"({"failureCategory":"provider_5xx"})",
       {"POST /sessions", lease},
       R"(runtime request failed with HTTP 503: {"failureCategory":"provider_5xx"})"},
      {"answer without admittedPlan",
       201,
       201,
       R"({"executionLeaseId":"lease/1 a","adapterImplementationVersion":"7"})",
       {"POST /sessions", lease},
       "missing field `admittedPlan`"},
      {"answer that is not JSON",
       201,
       201,
       "lease granted",
       {"POST /sessions", lease},
       "runtime successful response body could not be decoded: "},
  };
  for (const auto& c : cases) {
    Harness h;
    RunInputs run;
    // 201 is what the harness answers unscripted, so only another status needs a script. The
    // "busy" body matters, as it comes back word for word in the expected error.
    if (c.session_status != 201) {
      h.harness.on(routes::open_session, ScriptedAnswer::json(c.session_status, R"({"error":{"code":"busy"}})"));
    }
    // Picks the kind of answer from its first character: "lease granted" does not start with a
    // brace and is sent as plain text. When the session is refused this script is set but not
    // reached.
    h.harness.on(routes::admit, c.lease_answer.starts_with("{") ? ScriptedAnswer::json(c.lease_status, c.lease_answer)
                                                                : ScriptedAnswer::text(c.lease_status, c.lease_answer));
    const auto admission = run_task(runtime::admit_provider_execution(h.client, run.request()));
    ASSERT_FALSE(admission) << c.name;
    EXPECT_TRUE(admission.error().to_string().starts_with(c.expected))
        << c.name << ": " << admission.error().to_string();
    EXPECT_EQ(h.calls(), c.calls) << c.name;
  }
}

// Each answer the admission refuses after the lease was granted: the lease
// is given back at once and nothing else is sent.
TEST(HarnessExecution, RefusedAnswersReleaseTheLease) {
  using Plan = product::AdmittedExecutionModelPlan;
  struct Case {
    const char* name;
    std::function<void(RunInputs&)> edit_run;  // before the answer is made
    std::function<void(Plan&)> edit_plan;      // the admitted plan; digest recomputed unless `keep_digest`
    std::string version;                       // the answer's adapterImplementationVersion
    std::string expected;
    bool keep_digest = false;
  };
  const auto none = [](RunInputs&) {};
  const auto same = [](Plan&) {};
  const std::string configuration = "runtime configuration error: ";
  const std::string protocol = "runtime protocol error: ";
  const std::string bad_version = configuration + "provider broker returned an invalid adapter implementation version";
  const std::string changed = protocol + "provider broker changed the requested model plan";
  const std::string roster = protocol + "provider broker changed the requested model plan roster";
  // The message depends on what differs. Version text that is no number from 1 to 4294967295 is a
  // configuration error, the others are protocol errors. Schema, family, revision or roster length
  // give the general "changed" message, while differing routes, the orchestrator's included, give
  // the roster one. "07" reads as 7 but is refused because the orchestrator in the plan says "7".
  const std::vector<Case> cases = {
      {"version 0", none, same, "0", bad_version},
      {"version -1", none, same, "-1", bad_version},
      {"version above 32 bits", none, same, "4294967296", bad_version},
      {"empty version", none, same, "", bad_version},
      {"version with a space", none, same, " 7", bad_version},
      {"another schema version", none, [](Plan& p) { p.schema_version = 1; }, "7", changed},
      {"another family", none, [](Plan& p) { p.family_id = product::ModelFamilyId::unchecked(5); }, "7", changed},
      {"another family revision", none, [](Plan& p) { p.family_revision = 4; }, "7", changed},
      {"a shorter roster", none, [](Plan& p) { p.roster.pop_back(); }, "7", changed},
      {"the roster in another order", none, [](Plan& p) { std::swap(p.roster[0], p.roster[1]); }, "7", roster},
      {"a role description added", none, [](Plan& p) { (*p.roster[1].roles)[0].description = "reads"; }, "7", roster},
      {"another orchestrator model", none, [](Plan& p) { p.orchestrator.model_id = "gpt-4"; }, "7", roster},
      {"a roster route without implementation version", none,
       [](Plan& p) { p.roster[1].adapter_implementation_version = "0"; }, "7", roster},
      {"another harness policy", none, [](Plan& p) { p.harness_policy_digest = "sha256:other"; }, "7",
       protocol + "provider broker admitted a different harness policy"},
      {"a wrong plan digest", none, [](Plan& p) { p.digest = "sha256:forged"; }, "7",
       protocol + "provider broker returned an invalid admitted model-plan digest", true},
      {"the answer's version written otherwise", none, same, "07",
       protocol + "provider broker returned inconsistent orchestrator adapter versions"},
      {"another selected orchestrator", [](RunInputs& r) { r.selection.access_contract = "byok@1"; }, same, "7",
       protocol + "provider broker changed the selected orchestrator"},
  };
  for (const auto& c : cases) {
    Harness h;
    RunInputs run;
    // Runs before the plan is derived, so the answer starts from the edited run. Setting the
    // selection to "byok@1" leaves the plan at "managed-runtime@1", and the answer then matches
    // the plan but not the selection.
    c.edit_run(run);
    auto plan = run.admitted_plan();
    c.edit_plan(plan);
    // An edited plan, say with family revision 4 instead of 3, would otherwise carry the digest of
    // the unedited one, and a digest mismatch could hide the difference under test. The
    // forged-digest case sets keep_digest for the opposite reason.
    if (!c.keep_digest) {
      if (auto digest = runtime::admitted_model_plan_digest(plan)) plan.digest = *digest;
    }
    h.admit_with(admission_answer(plan, c.version));
    const auto admission = run_task(runtime::admit_provider_execution(h.client, run.request()));
    ASSERT_FALSE(admission) << c.name;
    EXPECT_EQ(admission.error().to_string(), c.expected) << c.name;
    // Comparing the full list proves one DELETE, sent after the lease request, with no second
    // attempt and nothing after it.
    EXPECT_EQ(h.calls(),
              (std::vector<std::string>{"POST /sessions", std::string("POST ") + lease_path, released_lease}))
        << c.name;
  }
}

TEST(HarnessExecution, AVersionWithAPlusSignIsItsNumberAndMustBeEchoedAsWritten) {
  Harness h;
  RunInputs run;
  // Both places must carry "+7": the number is read from the text, but the answer and the
  // orchestrator are compared as written. The admitted plan keeps "+7" while the parsed version is
  // 7.
  h.admit_with(admission_answer(run.admitted_plan("+7"), "+7"));
  const auto admission = run_task(runtime::admit_provider_execution(h.client, run.request()));
  ASSERT_TRUE(admission) << admission.error().to_string();
  EXPECT_EQ(admission->adapter_implementation_version, 7U);
  EXPECT_EQ(admission->admitted_plan.orchestrator.adapter_implementation_version, "+7");
}

TEST(HarnessExecution, AFailedReleaseLeavesTheRefusalAsItWas) {
  Harness h;
  RunInputs run;
  // The release fails with 500 while the answer is refused for its "07". The caller must still get
  // the refusal, since that explains why the admission failed, and the last call shows that the
  // release was tried.
  h.harness.on(routes::release, ScriptedAnswer::json(500, R"({"error":"store down"})"));
  h.admit_with(admission_answer(run.admitted_plan(), "07"));
  const auto admission = run_task(runtime::admit_provider_execution(h.client, run.request()));
  ASSERT_FALSE(admission);
  EXPECT_EQ(admission.error().to_string(),
            "runtime protocol error: provider broker returned inconsistent orchestrator adapter versions");
  EXPECT_EQ(h.calls().back(), released_lease);
}

TEST(HarnessExecution, ReleaseDeletesTheLeaseOnceAndReportsItsFailures) {
  struct Case {
    const char* name;
    ScriptedAnswer reply;
    std::string expected;  // empty: released
  };
  // Success takes both a 2xx status and a body that decodes: the last case gets 200 with an empty
  // body and still reports a failure, although the DELETE has reached the harness.
  const std::vector<Case> cases = {
      {"released", ScriptedAnswer::json(200, R"({"released":true})"), ""},
      {"unknown lease", ScriptedAnswer::json(404, R"({"error":{"code":"lease_not_found"}})"),
       R"(runtime request failed with HTTP 404: {"error":{"code":"lease_not_found"}})"},
      {"released without a JSON answer", ScriptedAnswer::json(200, ""),
       "runtime successful response body could not be decoded: "},
  };
  for (const auto& c : cases) {
    Harness h;
    h.harness.on(routes::release, c.reply);
    // Passes the id unencoded. The client does the escaping, which the comparison with
    // released_lease confirms.
    const auto released = run_task(runtime::release_provider_execution(h.client, thread_id, lease_id));
    EXPECT_EQ(h.calls(), (std::vector<std::string>{released_lease})) << c.name;
    EXPECT_EQ(h.harness.requests().at(0).bearer, std::string(harness_token)) << c.name;
    if (c.expected.empty()) {
      EXPECT_TRUE(released) << c.name << ": " << released.error().to_string();
    } else {
      ASSERT_FALSE(released) << c.name;
      EXPECT_TRUE(released.error().to_string().starts_with(c.expected))
          << c.name << ": " << released.error().to_string();
    }
  }
}

TEST(HarnessExecution, AHungReleaseEndsAsATransportFailureWithoutRetry) {
  Harness h;
  // No answer ever arrives, so the 100 ms limit passed below is what ends the call. Without a
  // limit run_task would keep waiting, as it returns when the io_context runs out of work.
  h.harness.on(routes::release, ScriptedAnswer::hung());
  const auto released =
      run_task(runtime::release_provider_execution(h.client, thread_id, lease_id, std::chrono::milliseconds(100)));
  ASSERT_FALSE(released);
  // The Http alternative marks a failure of the exchange itself, as opposed to a status the
  // harness answered with. The single recorded call shows that the timeout does not trigger
  // another DELETE.
  EXPECT_NE(released.error().get_if<runtime::RuntimeError::Http>(), nullptr) << released.error().to_string();
  EXPECT_EQ(h.calls().size(), 1U);
}

TEST(HarnessExecution, AdapterImplementationVersionsReadAsUnsigned32BitDecimals) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  };
  // One leading plus and leading zeros are accepted. Zero in any spelling, a minus sign, spaces,
  // fractions and hex are not. 4294967295 is the largest 32-bit value, and one more must yield
  // nothing instead of wrapping to 0. The twenty nines exceed 64 bits too, so a wider intermediate
  // type would not be enough to catch them.
  const std::vector<Case> cases = {
      {"7", 7},
      {"+7", 7},
      {"07", 7},
      {"4294967295", 4294967295U},
      {"0", {}},
      {"+0", {}},
      {"", {}},
      {"+", {}},
      {"-1", {}},
      {"++7", {}},
      {"7 ", {}},
      {"4294967296", {}},
      {"99999999999999999999", {}},
      {"7.0", {}},
      {"0x7", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(runtime::parse_adapter_implementation_version(c.text), c.expected) << c.text;
}

}  // namespace runtime_harness_execution_test
