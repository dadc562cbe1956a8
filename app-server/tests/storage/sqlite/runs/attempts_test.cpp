/*
 * Drives the SQLite operations that begin an execution attempt and claim a retry, and compares the
 * stored rows and refusal texts with literal expectations. A base fixture seeds a harness, a
 * provider, a model family and a thread; one derived fixture adds a running message for begins,
 * another a returned message with a failed attempt for claims. The refusal tables share one path:
 * build a valid request, let the case's prepare function spoil the request or the database, record
 * the rows, make the call, then compare. Requests are resolved from the database before prepare
 * runs, so a later row change makes them stale. A derived SetUp must call the base one first,
 * because its rows use the thread and family ids.
 */
#include "app_server/storage/sqlite/runs/attempts.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"
#include "app_server/storage/sqlite/conversation_compatibility.h"
#include "app_server/storage/sqlite/interaction_contexts.h"
#include "storage/sqlite/catalog/catalog_fixture.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace attempts_test {

namespace f = catalog_fixture;
namespace product = vostrek::app_server::product;
namespace attempts = vostrek::app_server::storage::sqlite::attempts;
namespace catalog = vostrek::app_server::storage::sqlite::catalog;
namespace compatibility = vostrek::app_server::storage::sqlite::conversation_compatibility;
namespace contexts = vostrek::app_server::storage::sqlite::interaction_contexts;
using vostrek::app_server::storage::StorageError;
using vostrek::testing::rows;

// A refusal as one comparable text: code and message of a catalog or
// context-draft refusal, the display text otherwise.
std::string outcome(const StorageError& error) {
  // The catalog cause is looked at first, so a removed family reads "model_family_removed | The
  // selected model family no longer exists." and not the text that would come from display().
  if (const auto* cause = error.catalog_source()) return std::string(cause->code()) + " | " + cause->display();
  if (const auto* conflict = error.get_if<StorageError::ContextDraftConflict>()) {
    return conflict->code + " | " + conflict->message;
  }
  // Schema and database failures end here. Their display text carries a fixed prefix, which is why
  // expectations for schema refusals go through schema_text().
  return error.display();
}

// Any success collapses to "ok" and the value is lost, so a refusal case that wrongly succeeds
// shows up as "ok" against the expected text. Tests that need the value check the result itself.
template <class T>
std::string outcome(const std::expected<T, StorageError>& result) {
  return result ? "ok" : outcome(result.error());
}

// The prefix has to match the display text of a schema error word for word, since the tests
// compare whole strings and not parts of them.
std::string schema_text(std::string_view text) {
  return "product database schema is incompatible: " + std::string(text);
}

// Joins with the same " | " as outcome(); changing the separator in one place breaks the
// comparison with the other.
std::string invalid_text(std::string_view code, std::string_view message) {
  return std::string(code) + " | " + std::string(message);
}

// Copies the requested route field by field and adds the implementation version, which comes from
// the caller and not from the route. That lets a case admit the same route at another version.
product::AdmittedExecutionModelRoute admitted_route(const product::ExecutionModelRoute& route, std::string version) {
  return product::AdmittedExecutionModelRoute{.roles = route.roles,
                                              .provider_id = route.provider_id,
                                              .adapter_id = route.adapter_id,
                                              .access_contract = route.access_contract,
                                              .model_id = route.model_id,
                                              .adapter_implementation_version = std::move(version)};
}

// Gives the plan the digest its contents give, whatever its roles.
void sign(product::AdmittedExecutionModelPlan& plan) {
  // Cases that edit an admitted plan call this after their last edit, so that a stale digest
  // cannot be the reason for the refusal they expect.
  plan.digest = product::unsigned_model_plan_digest(plan).value();
}

// What a harness answers for `plan`, every route at `version`.
product::AdmittedExecutionModelPlan admitted(const product::ExecutionModelPlan& plan, const std::string& version) {
  // The orchestrator ends up in the plan twice, on its own and as a roster entry, and both copies
  // get the same version. For the seeded family at version "4" the roster holds "lead" at index 0
  // and "second" at index 1.
  product::AdmittedExecutionModelPlan out;
  out.schema_version = plan.schema_version;
  out.family_id = plan.family_id;
  out.family_revision = plan.family_revision;
  out.orchestrator = admitted_route(plan.orchestrator, version);
  for (const auto& route : plan.roster) out.roster.push_back(admitted_route(route, version));
  // This text differs from the harness digest "sha256:h3", and begins still succeed with it, so
  // the two are not compared with each other.
  out.harness_policy_digest = "sha256:policy";
  // Signing comes last because the digest is computed from the fields set above.
  sign(out);
  return out;
}

// Harness "h" (revision 3, digest "sha256:h3") runs every model of provider
// "p" (adapter "openai-api", contract "secret@1"); family "Work" (revision
// 7) has "p/lead" orchestrating and "p/second". The thread runs on "h".
// Helpers are public so that the tables below can prepare their cases.
class AttemptsTest : public app_server_product_rows::ProductRowsTest {
 public:
  using ProductRowsTest::exec;
  using ProductRowsTest::interaction;

  // Rows are written parents first: harness, provider and models, then the family, whose returned
  // id the two member rows need, and last the thread.
  void SetUp() override {
    ProductRowsTest::SetUp();
    auto& session = *connection;
    f::insert_harness(session, {.name = "h", .revision = 3, .digest = "sha256:h3"});
    f::insert_provider(session, {.id = "p"});
    f::insert_model(session, {.provider_id = "p", .model_id = "lead"});
    f::insert_model(session, {.provider_id = "p", .model_id = "second", .order = 1});
    f::allow_provider(session, "h", "p");
    family = f::insert_family(session, {.name = "Work", .revision = 7});
    f::insert_member(session, family, 0, "p", "lead", f::orchestrator_roles);
    f::insert_member(session, family, 1, "p", "second");
    // The extra columns and their values are passed as SQL text, so a string value needs its own
    // quotes, as in "'h'".
    thread_id = thread("thread", "harness_configuration_name", "'h'");
  }

  // Reads the family id when it is called, so it is only meaningful after SetUp. The harness is
  // not part of the selection and is passed beside it.
  product::InteractionModelSelection selection() const {
    return product::InteractionModelSelection{.family_id = product::ModelFamilyId::unchecked(family),
                                              .provider_id = product::ProviderId("p"),
                                              .model_id = "lead"};
  }

  // An admission as the caller resolves it now, for `interaction_id`.
  attempts::BeginInteractionAttempt admission(std::int64_t interaction_id, std::string admission_id = "admission-1") {
    // Resolves against the rows as they stand now, which gives family revision 7 and two routes. A
    // case that wants a stale request calls this first and changes the rows afterwards.
    auto resolved = catalog::resolve_execution_model_plan_on(*connection, "h", selection());
    // EXPECT is used because the ASSERT macros can only return from void functions. After a failed
    // resolution the value() call below throws, which ends the test.
    EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().display());
    auto [plan, chosen] = resolved.value();
    // The grant is built before the plan is moved into the request. Version "4" agrees with the
    // number 4 given below, though the begin also accepts a plan admitted at "5" beside that
    // number.
    auto granted = admitted(plan, "4");
    // The policy repeats revision 3 and digest "sha256:h3" of the seeded harness row, because the
    // begin compares both when a policy is given. A differing revision or digest is refused.
    return attempts::BeginInteractionAttempt{
        .interaction_id = product::InteractionId{interaction_id},
        .attempt_admission_id = std::move(admission_id),
        .execution_lease_id = "lease-1",
        .harness_configuration_name = "h",
        .execution_model_plan = std::move(plan),
        .selection = std::move(chosen),
        .admitted_plan = std::move(granted),
        .harness_policy = product::ExecutionHarnessPolicy{.configuration_revision = 3,
                                                          .configuration_digest = "sha256:h3",
                                                          .model_rules = std::nullopt,
                                                          .execution_access_contracts = {}},
        .adapter_implementation_version = 4,
        .live_answer_authority_epoch = 9};
  }

  // Runs the coroutine to its end before returning. The request is taken by value, so a test can
  // keep its own copy and compare it with the stored rows later. The start time is text and is
  // stored as given.
  std::expected<std::int64_t, StorageError> begin(attempts::BeginInteractionAttempt admission,
                                                  std::string started_at = "1700") {
    return f::run_async(attempts::begin_interaction_attempt(*store, std::move(admission), std::move(started_at)));
  }

  // The value is true when this call claimed the message and false when the same claim had already
  // been applied; a refusal is the error side.
  std::expected<bool, StorageError> claim(attempts::InteractionRetryClaim claim) {
    return f::run_async(attempts::claim_interaction_retry(*store, std::move(claim)));
  }

  // A finished attempt written with plain SQL; its id.
  std::int64_t finished_attempt(std::int64_t interaction_id, std::int64_t number, std::string_view outcome) {
    // Plain SQL avoids the begin's checks, so a case can choose any attempt number and outcome.
    // The admission id, lease id and admitted plan are not set, so such a row cannot take the
    // admission id a later begin uses.
    f::run(*connection,
           "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
           "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
           "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary) "
           "VALUES (?1,?2,'1000','1001',?3,7,'h',3,'sha256:h3','p','openai-api',4,'lead','secret@1',?4,'none')",
           interaction_id, number, family, outcome);
    // Holds the id of the attempt only while no other insert has run on this connection since the
    // statement above.
    return connection->last_insert_rowid();
  }

  // A node-context resolution of source interaction node 21, layer 31.
  void confirmation(std::string_view draft_id, std::int64_t target, std::string_view text,
                    std::string_view outcome = "confirmed", bool dismissed = false) {
    // The text is bound once and used for both the text and the composer text. A dismissed
    // confirmation keeps its outcome and differs only in having a dismissal time. Source ids 21
    // and 31 must agree with context(), or no claim would match these rows.
    f::run(*connection,
           "INSERT INTO node_context_draft_resolutions(draft_id,thread_id,outcome,draft_revision,target_node_id,"
           "source_interaction_node_id,source_layer_id,target_node_json,text,resolved_at,composer_text,dismissed_at) "
           "VALUES (?1,?2,?3,1,?4,21,31,'{}',?5,'1000',?5,?6)",
           draft_id, thread_id, outcome, target, text,
           dismissed ? std::optional<std::string>("1001") : std::optional<std::string>());
  }

  // An answered message that ran on "p/lead" of the family.
  std::int64_t answered(std::int64_t sequence) {
    // Stores provider, model and family with the message. An accepted message without them makes
    // the conversation's route unverifiable, and both begins and claims are then refused.
    return interaction(thread_id, sequence, "accepted",
                       "model_provider_id,provider_model_id,model_family_id,harness_configuration_name",
                       "'p','lead'," + std::to_string(family) + ",'h'");
  }

  // Marks `result` as the outcome of an action started from `source`. Such a message is treated
  // apart: a begin on it skips the route check, and a claim does not count it as a later message.
  void invocation(std::int64_t source, std::int64_t result) {
    f::run(*connection,
           "INSERT INTO action_invocations(source_interaction_id,action_id,result_interaction_id,created_at) "
           "VALUES (?1,5,?2,'1000')",
           source, result);
  }

  // The table name is joined into the text because SQL parameters can stand for values but not for
  // table names.
  std::string count(std::string_view table) {
    return rows(*connection, "SELECT COUNT(*) FROM " + std::string(table)).at(0);
  }

  // Both ids stay 0 until SetUp has run; derived fixtures and request builders read them only
  // after that.
  std::int64_t family = 0;
  std::int64_t thread_id = 0;
};

// Uses the same source ids 21 and 31 as confirmation(), so target node and annotation texts alone
// decide whether a claim's contexts match the confirmations.
product::InteractionContextIntent context(std::int64_t target, std::vector<std::string> annotations) {
  namespace graph = vostrek::graph;
  return product::InteractionContextIntent{
      .target = graph::InteractionContextTarget{.node_id = graph::NodeId::unchecked(target),
                                                .source_interaction_node_id = graph::NodeId::unchecked(21),
                                                .source_layer_id = graph::LayerId::unchecked(31)},
      .annotations = std::move(annotations)};
}

// ---------------------------------------------------------------------------
// Beginning an attempt

class BeginTest : public AttemptsTest {
 public:
  // The message names its harness but no provider, model or family, so its route columns read
  // "-|-|-" until a begin fills them in.
  void SetUp() override {
    AttemptsTest::SetUp();
    running = interaction(thread_id, 1, "running", "harness_configuration_name", "'h'");
  }

  // Leaves out the admitted plan and its digest, which the recording test compares separately.
  // Ordering by id makes two reads of unchanged rows give equal lists.
  std::vector<std::string> attempt_rows() {
    return rows(*connection,
                "SELECT interaction_id,attempt_number,started_at,finished_at,family_id,family_revision,"
                "harness_configuration_name,harness_configuration_revision,harness_configuration_digest,provider_id,"
                "adapter_id,adapter_implementation_version,model_id,access_contract,outcome,failure_category,"
                "effect_boundary,attempt_admission_id,execution_lease_id,live_answer_authority_epoch "
                "FROM interaction_attempts ORDER BY id");
  }
  // Missing values become '-', so a route that was never recorded is visible in the comparison and
  // is told apart from a partly written one.
  std::vector<std::string> route_columns() {
    return rows(*connection,
                "SELECT id,COALESCE(model_provider_id,'-'),COALESCE(provider_model_id,'-'),"
                "COALESCE(model_family_id,'-') FROM interactions WHERE thread_id=" +
                    std::to_string(thread_id) + " ORDER BY id");
  }

  std::int64_t running = 0;
};

TEST_F(BeginTest, RecordsTheAdmittedAttemptAndTheRouteAsTheRowReaderReadsThem) {
  // Kept constant and copied into the call, since the stored plan, its digest and the plan read
  // back are all compared with this same request.
  const auto asked = admission(running);
  auto begun = begin(asked);
  ASSERT_TRUE(begun) << outcome(begun.error());

  const auto family_text = std::to_string(family);
  const auto id = std::to_string(running);
  // The two NULLs are the finish time and the failure category: a fresh attempt has neither.
  // Revision 7 and "3|sha256:h3" come from the seeded family and harness, and 9 is the epoch of
  // the request.
  EXPECT_EQ(attempt_rows(), std::vector<std::string>{id + "|1|1700|NULL|" + family_text +
                                                     "|7|h|3|sha256:h3|p|openai-api|4|lead|secret@1|running|NULL|"
                                                     "unknown|admission-1|lease-1|9"});
  EXPECT_EQ(route_columns(), std::vector<std::string>{id + "|p|lead|" + family_text});
  // The stored plan is compared as text, so it must be byte for byte what the JSON writer gives
  // for the admitted plan.
  EXPECT_EQ(
      rows(*connection, "SELECT admitted_plan_json,admitted_plan_digest FROM interaction_attempts"),
      std::vector<std::string>{vostrek::json::write_text(asked.admitted_plan) + "|" + asked.admitted_plan.digest});

  // The point read checks the stored digest against the snapshot again.
  auto read = f::run_async(store->get_interaction(product::InteractionId{running}));
  // Three things can be absent in turn: a successful read, the message, and its latest attempt.
  // Each is asserted before the next dereference, as a failed assertion ends the test there.
  ASSERT_TRUE(read) << outcome(read.error());
  ASSERT_TRUE(read->has_value());
  ASSERT_TRUE((*read)->latest_attempt.has_value());
  EXPECT_EQ((*read)->latest_attempt->id, *begun);
  EXPECT_EQ((*read)->latest_attempt->admitted_plan, asked.admitted_plan);
}

// A change before the call, and what the begin answers then. Every
// refusal leaves the attempts and the interaction's route as they were.
struct BeginCase {
  std::string_view name;
  // A plain function pointer is enough because the lambdas in the table capture nothing. It
  // receives the fixture and the request, so a case can change the rows, the request or both.
  void (*prepare)(BeginTest& test, attempts::BeginInteractionAttempt& admission);
  // The whole text outcome() must give, prefix or code included.
  std::string expected;
};

class BeginRefusalTest : public BeginTest, public ::testing::WithParamInterface<BeginCase> {};

TEST_P(BeginRefusalTest, RefusesWithItsTextAndWritesNothing) {
  auto asked = admission(running);
  GetParam().prepare(*this, asked);
  // Recorded after prepare, because some cases write attempts of their own there. Only what the
  // refused call itself changes can make the comparison below fail.
  const auto attempts_before = attempt_rows();
  const auto routes_before = route_columns();

  auto begun = begin(asked);
  EXPECT_EQ(outcome(begun), GetParam().expected);
  EXPECT_EQ(attempt_rows(), attempts_before);
  EXPECT_EQ(route_columns(), routes_before);
}

// Shared by the cases where the message is not running or already has a running attempt, and by
// the begin that loses when two run together.
const std::string requires_running = schema_text(attempts::attempt_requires_running_interaction);

// Settles the attempt `admission` records, so that its admission id is taken.
void begin_and_fail(BeginTest& test, const attempts::BeginInteractionAttempt& admission) {
  // A failed assertion here returns from this helper only. The failure is still recorded, but the
  // calling test goes on.
  auto begun = test.begin(admission);
  ASSERT_TRUE(begun) << outcome(begun.error());
  // Needs no WHERE because this is the only attempt in the table. Unless it is finished, the next
  // begin would be refused for the running attempt and would never reach the unique admission id.
  // The message itself stays running.
  test.exec("UPDATE interaction_attempts SET outcome='model_failed',finished_at='1800'");
}

// Each case starts from a request the begin would accept, so the spoiled part explains the answer.
// Where several checks could refuse, the expected text also pins their order. The epoch case uses
// 1 shifted left by 63, which is 9223372036854775808, one more than the largest signed 64-bit
// integer an SQLite column can hold.
INSTANTIATE_TEST_SUITE_P(
    Table, BeginRefusalTest,
    ::testing::Values(
        BeginCase{"submitted",
                  [](BeginTest& t, auto&) { t.exec("UPDATE interactions SET completion_status='submitted'"); },
                  requires_running},
        BeginCase{"attempt_already_running",
                  [](BeginTest& t, auto& a) {
                    auto first = a;
                    // A different admission id keeps the unique constraint out of play, so the
                    // refusal of the second begin can only come from the attempt already running.
                    first.attempt_admission_id = "admission-0";
                    ASSERT_TRUE(t.begin(first));
                  },
                  requires_running},
        BeginCase{"missing_interaction", [](BeginTest&, auto& a) { a.interaction_id = product::InteractionId{999}; },
                  "database operation failed: no rows returned by a query that expected to return at least one row"},
        BeginCase{"both_ids_empty",
                  [](BeginTest&, auto& a) {
                    // With both ids empty the answer names the admission id, which fixes that
                    // check as the earlier of the two.
                    a.attempt_admission_id.clear();
                    a.execution_lease_id.clear();
                  },
                  schema_text(attempts::attempt_requires_admission_id)},
        BeginCase{"lease_id_empty", [](BeginTest&, auto& a) { a.execution_lease_id.clear(); },
                  schema_text(attempts::attempt_requires_lease_id)},
        // A later answered message without any recorded route.
        BeginCase{"route_unverifiable", [](BeginTest& t, auto&) { t.interaction(t.thread_id, 2, "accepted"); },
                  invalid_text(compatibility::refusal_code, compatibility::blocked_message)},
        BeginCase{"subscription_required",
                  [](BeginTest& t, auto&) {
                    // The thread now requires an adapter other than "openai-api", the one the
                    // seeded provider uses, so the resolved route is not permitted for it.
                    t.exec("INSERT INTO thread_execution_constraints(thread_id,required_provider_adapter_id) VALUES (" +
                           std::to_string(t.thread_id) + ",'codex-subscription')");
                  },
                  invalid_text(attempts::provider_not_authorized_code, attempts::provider_not_authorized_message)},
        BeginCase{"family_revised", [](BeginTest& t, auto&) { t.exec("UPDATE model_families SET revision=8"); },
                  schema_text(attempts::attempt_plan_changed)},
        BeginCase{"route_changed", [](BeginTest&, auto& a) { a.selection.access_contract = "secret@2"; },
                  schema_text(attempts::attempt_route_changed)},
        BeginCase{"roster_one_shorter",
                  [](BeginTest&, auto& a) {
                    // Drops "second" and leaves "lead", so the admitted roster has one route
                    // against two in the resolved plan. Signing again makes the digest fit the
                    // shorter plan, which leaves the difference between the plans as the reason.
                    a.admitted_plan.roster.pop_back();
                    sign(a.admitted_plan);
                  },
                  schema_text(attempts::attempt_admitted_plan_differs)},
        BeginCase{"admitted_other_revision",
                  [](BeginTest&, auto& a) {
                    // The resolved plan has revision 7, so 6 differs from it although every route
                    // still agrees.
                    a.admitted_plan.family_revision = 6;
                    sign(a.admitted_plan);
                  },
                  schema_text(attempts::attempt_admitted_plan_differs)},
        BeginCase{"admitted_other_model",
                  [](BeginTest&, auto& a) {
                    // Turns the last entry, "second", into "lead". The roster keeps its length of
                    // two, so this shows that the routes are compared and not only their number.
                    a.admitted_plan.roster.back().model_id = "lead";
                    sign(a.admitted_plan);
                  },
                  schema_text(attempts::attempt_admitted_plan_differs)},
        BeginCase{"digest_not_its_own",
                  [](BeginTest&, auto& a) { a.admitted_plan.digest = "sha256:" + std::string(64, '0'); },
                  schema_text(attempts::attempt_admitted_plan_digest_invalid)},
        // The roster's orchestrator must equal the orchestrator, its version too.
        BeginCase{"orchestrator_membership_broken",
                  [](BeginTest&, auto& a) {
                    // The first roster entry is "lead", the orchestrator. It now has version "5"
                    // while the separate orchestrator field stays at "4", so the two copies no
                    // longer agree.
                    a.admitted_plan.roster.front().adapter_implementation_version = "5";
                    sign(a.admitted_plan);
                  },
                  schema_text("runtime protocol error: invalid model-plan role version or orchestrator membership")},
        BeginCase{"text_not_utf8",
                  [](BeginTest&, auto& a) {
                    // The byte 0xff never occurs in valid UTF-8. It is put in the last of two
                    // entries, which is why the expected text names roster[1].
                    a.admitted_plan.roster.back().adapter_implementation_version = "\xff";
                    sign(a.admitted_plan);
                  },
                  schema_text("roster[1].adapterImplementationVersion: text is not valid UTF-8")},
        BeginCase{"policy_revision_changed", [](BeginTest&, auto& a) { a.harness_policy->configuration_revision = 2; },
                  schema_text(attempts::attempt_harness_policy_changed)},
        BeginCase{"policy_digest_changed",
                  [](BeginTest&, auto& a) { a.harness_policy->configuration_digest = "sha256:h2"; },
                  schema_text(attempts::attempt_harness_policy_changed)},
        BeginCase{"harness_hidden",
                  [](BeginTest& t, auto&) {
                    // Hiding the harness after the request was resolved means the catalog has to
                    // notice it during the begin, when the plan is resolved again.
                    t.exec(
                        "UPDATE product_harnesses SET product_visible=0 WHERE "
                        "configuration_name='h'");
                  },
                  // The catalog's own check refuses before the harness row is read.
                  "harness_not_product_visible | The family orchestrator lead is unavailable or incompatible: The "
                  "selected harness is not available to product callers. Reconnect its provider or choose an "
                  "available orchestrator in a custom family in Settings."},
        BeginCase{"epoch_above_signed_range",
                  [](BeginTest&, auto& a) { a.live_answer_authority_epoch = std::uint64_t{1} << 63; },
                  schema_text(attempts::attempt_epoch_out_of_range)},
        BeginCase{"admission_id_taken", [](BeginTest& t, auto& a) { begin_and_fail(t, a); },
                  "database operation failed: UNIQUE constraint failed: interaction_attempts.attempt_admission_id "
                  "(SQLite code 2067)"}),
    [](const ::testing::TestParamInfo<BeginCase>& info) { return std::string(info.param.name); });

// A change before the call that the begin accepts, and the attempt's
// number, harness revision, epoch and admitted version.
struct BeginAcceptance {
  std::string_view name;
  void (*prepare)(BeginTest& test, attempts::BeginInteractionAttempt& admission);
  // Four fields joined by "|". For example "1|4|9|4" is attempt 1, harness revision 4, epoch 9 and
  // admitted version 4; a missing epoch reads "null".
  std::string expected;
};

class BeginAcceptanceTest : public BeginTest, public ::testing::WithParamInterface<BeginAcceptance> {};

TEST_P(BeginAcceptanceTest, RecordsTheAttempt) {
  auto asked = admission(running);
  GetParam().prepare(*this, asked);
  auto begun = begin(asked);
  // Stops the test on a refusal, since the query below dereferences the result to find the new
  // row.
  ASSERT_TRUE(begun) << outcome(begun.error());
  // Index 1 of the roster is "second", whose version comes from the admitted plan. It therefore
  // follows the plan and not the adapter version number that the request carries beside it.
  EXPECT_EQ(rows(*connection,
                 "SELECT attempt_number,harness_configuration_revision,"
                 "COALESCE(live_answer_authority_epoch,'null'),"
                 "json_extract(admitted_plan_json,'$.roster[1].adapterImplementationVersion') "
                 "FROM interaction_attempts WHERE id=" +
                     std::to_string(*begun)),
            std::vector<std::string>{GetParam().expected});
}

INSTANTIATE_TEST_SUITE_P(
    Table, BeginAcceptanceTest,
    ::testing::Values(
        BeginAcceptance{"as_resolved", [](BeginTest&, auto&) {}, "1|3|9|4"},
        // An action's run does not continue the conversation's route.
        BeginAcceptance{"action_result_skips_the_route_check",
                        [](BeginTest& t, auto&) {
                          // An accepted message without a route is what makes the begin refuse in
                          // the route_unverifiable case. Here the invocation row turns the running
                          // message into an action's result, and the same history no longer blocks
                          // it.
                          const auto source = t.interaction(t.thread_id, 2, "accepted");
                          t.invocation(source, t.running);
                        },
                        "1|3|9|4"},
        BeginAcceptance{"admitted_versions_differ",
                        [](BeginTest&, auto& a) { a.admitted_plan = admitted(a.execution_model_plan, "5"); },
                        "1|3|9|5"},
        BeginAcceptance{"no_policy_to_compare",
                        [](BeginTest& t, auto& a) {
                          // The revision rises to 4 after the request was resolved. With no policy
                          // there is nothing to compare it with, and the attempt records 4, so the
                          // revision is taken from the harness row at the time of the begin.
                          t.exec("UPDATE product_harnesses SET configuration_revision=4 WHERE configuration_name='h'");
                          a.harness_policy.reset();
                        },
                        "1|4|9|4"},
        BeginAcceptance{"no_epoch", [](BeginTest&, auto& a) { a.live_answer_authority_epoch.reset(); }, "1|3|null|4"},
        BeginAcceptance{"after_a_failed_attempt",
                        [](BeginTest& t, auto& a) {
                          // The message already has a finished attempt 1, so the new one is
                          // numbered 2. A finished attempt does not block a begin; only a running
                          // one does.
                          t.finished_attempt(t.running, 1, "model_failed");
                          a.attempt_admission_id = "admission-2";
                        },
                        "2|3|9|4"}),
    [](const ::testing::TestParamInfo<BeginAcceptance>& info) { return std::string(info.param.name); });

TEST_F(BeginTest, TwoConcurrentBeginsGiveOneAttemptAndOneRefusal) {
  // Both requests are resolved before either begins, so both are valid on their own. Their
  // admission ids differ, which leaves the running attempt, not the unique constraint, to refuse
  // the second.
  const auto first = admission(running, "admission-a");
  const auto second = admission(running, "admission-b");
  std::vector<std::string> outcomes;
  boost::asio::io_context io;
  for (const auto* asked : {&first, &second}) {
    // The pointer is captured by value because the loop variable is gone by the time io.run()
    // drives the coroutines. The requests themselves outlive the run.
    vostrek::testing::spawn(io, [&, asked]() -> boost::asio::awaitable<void> {
      auto begun = co_await attempts::begin_interaction_attempt(*store, *asked, "1700");
      // Only this thread runs the io context, so the two coroutines can share the list without a
      // lock.
      outcomes.push_back(outcome(begun));
    });
  }
  io.run();
  // Either begin may finish first. Sorting puts "ok" ahead of the refusal, which starts with
  // "product", so the comparison does not depend on the order.
  std::ranges::sort(outcomes);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ok", requires_running}));
  EXPECT_EQ(count("interaction_attempts"), "1");
}

TEST_F(BeginTest, AFaultAfterTheInsertLeavesNoAttempt) {
  // The trigger fires when the begin writes the route to the message, which happens after the
  // attempt is inserted. ABORT undoes only the failing statement, so the attempt disappears only
  // if the begin rolls back its whole transaction.
  exec(
      "CREATE TRIGGER attempts_test_fault BEFORE UPDATE OF model_provider_id ON interactions "
      "BEGIN SELECT RAISE(ABORT,'injected fault'); END;");
  auto begun = begin(admission(running));
  ASSERT_FALSE(begun);
  // The pointer is checked before it is used on the next line. The message there is the trigger's
  // own text, without the prefix the display text adds.
  ASSERT_NE(begun.error().database_source(), nullptr) << outcome(begun.error());
  EXPECT_EQ(begun.error().database_source()->message, "injected fault");
  EXPECT_EQ(count("interaction_attempts"), "0");
  // The route must still be empty as well, since an attempt and its route are written together or
  // not at all.
  EXPECT_EQ(route_columns(), std::vector<std::string>{std::to_string(running) + "|-|-|-"});
  exec("DROP TRIGGER attempts_test_fault");
}

// ---------------------------------------------------------------------------
// Claiming a retry

// Message 1 came back unsent after its model failed: sent as "input-1"
// ("digest-1") on "h" with one old context. Confirmations "a" and "b" both
// confirm "look here" on node 11; "c" is dismissed, "d" discarded.
class ClaimTest : public AttemptsTest {
 public:
  void SetUp() override {
    AttemptsTest::SetUp();
    // The message carries an old identity, digest and route, so a claim has something to replace
    // and a test can tell the new values from those kept.
    returned = interaction(thread_id, 1, "not_started",
                           "harness_configuration_name,input_identity,input_digest,model_provider_id,"
                           "provider_model_id,model_family_id",
                           "'h','input-1','digest-1','p','lead'," + std::to_string(family));
    // Finished as number 1 with a model failure, the one outcome used here that a claim accepts.
    // The next begin on this message must therefore be number 2.
    failed = finished_attempt(returned, 1, "model_failed");
    // The old context targets node 5 while the claim brings node 11, so a context left over from
    // before would show. Its annotation refers to it by message and position, so the context goes
    // in first.
    exec(
        "INSERT INTO interaction_context_intents(interaction_id,position,target_node_id,source_interaction_node_id,"
        "source_layer_id) VALUES (" +
        std::to_string(returned) + ",0,5,6,7)");
    exec("INSERT INTO interaction_context_annotations(interaction_id,context_position,position,text) VALUES (" +
         std::to_string(returned) + ",0,0,'old note')");
    // The four rows share node and text and differ in id and state. A refusal of "c" or "d" can
    // therefore only come from their state, not from a mismatch with the annotations.
    confirmation("a", 11, "look here");
    confirmation("b", 11, "look here");
    confirmation("c", 11, "look here", "confirmed", true);
    confirmation("d", 11, "look here", "discarded");
  }

  // The annotation appears twice because "a" and "b" both confirm the same text on the same node
  // and each needs an annotation of its own. Text, identity and digest differ from the stored
  // ones, so that a claim which changed nothing would be noticed.
  attempts::InteractionRetryClaim retry() const {
    return attempts::InteractionRetryClaim{.interaction_id = product::InteractionId{returned},
                                           .attempt_id = failed,
                                           .text = "again",
                                           .input_identity = "input-2",
                                           .input_digest = "digest-2",
                                           .contexts = {context(11, {"look here", "look here"})},
                                           .context_confirmation_ids = {"b", "a"},
                                           .model_selection = selection(),
                                           .harness_configuration_name = "h"};
  }

  // Everything a claim may change.
  std::vector<std::string> snapshot() {
    std::vector<std::string> out;
    // Each query is ordered, so unchanged tables give the same list on every call and two
    // snapshots can be compared directly.
    for (const auto* sql :
         {"SELECT id,text,completion_status,COALESCE(input_identity,'-'),COALESCE(input_digest,'-'),"
          "COALESCE(model_provider_id,'-'),COALESCE(provider_model_id,'-'),COALESCE(model_family_id,'-'),"
          "COALESCE(harness_configuration_name,'-') FROM interactions ORDER BY id",
          "SELECT * FROM interaction_context_intents ORDER BY interaction_id,position",
          "SELECT * FROM interaction_context_annotations ORDER BY interaction_id,context_position,position",
          "SELECT draft_id,COALESCE(consumed_interaction_id,'-') FROM node_context_draft_resolutions ORDER BY draft_id",
          "SELECT id,interaction_id,attempt_number,outcome FROM interaction_attempts ORDER BY id"}) {
      for (auto& line : rows(*connection, sql)) out.push_back(std::move(line));
      // The mark closes each query's rows, also when there are none, so a row cannot appear to
      // belong to another table.
      out.push_back("--");
    }
    return out;
  }

  std::int64_t returned = 0;
  // The attempt a claim must name besides the message; it has to belong to that message and be its
  // newest.
  std::int64_t failed = 0;
};

TEST_F(ClaimTest, ClaimsTheMessageInPlaceAndAReplayWritesNothing) {
  // Stays constant so that exactly the same claim can be sent twice below.
  const auto asked = retry();
  auto claimed = claim(asked);
  ASSERT_TRUE(claimed) << outcome(claimed.error());
  EXPECT_TRUE(*claimed);

  const auto id = std::to_string(returned);
  // The claim sets the message back to "submitted" with the new input and leaves no trace of an
  // earlier run: the trailing '-' fields are the two execution digests, the output and the error,
  // all NULL.
  EXPECT_EQ(
      rows(*connection,
           "SELECT text,completion_status,input_identity,input_digest,model_provider_id,provider_model_id,"
           "model_family_id,harness_configuration_name,COALESCE(harness_configuration_digest,'-'),"
           "COALESCE(effective_execution_digest,'-'),COALESCE(completion_output_json,'-'),"
           "COALESCE(completion_error,'-') FROM interactions WHERE id=" +
               id),
      std::vector<std::string>{"again|submitted|input-2|digest-2|p|lead|" + std::to_string(family) + "|h|-|-|-|-"});
  auto stored_contexts = contexts::fetch_context_intents(*connection, product::InteractionId{returned});
  // Equality with the request also shows that the old context on node 5 was replaced and not kept
  // beside the new one.
  ASSERT_TRUE(stored_contexts) << outcome(stored_contexts.error());
  EXPECT_EQ(*stored_contexts, asked.contexts);
  // Only the two confirmations named in the claim are marked as consumed by this message; the
  // dismissed and the discarded one stay untouched.
  EXPECT_EQ(rows(*connection,
                 "SELECT draft_id,COALESCE(consumed_interaction_id,'-') "
                 "FROM node_context_draft_resolutions ORDER BY draft_id"),
            (std::vector<std::string>{"a|" + id, "b|" + id, "c|-", "d|-"}));
  // A claim adds no attempt. The failed one stays as it was, and the next row appears only when an
  // attempt begins.
  EXPECT_EQ(rows(*connection, "SELECT id,outcome FROM interaction_attempts"),
            std::vector<std::string>{std::to_string(failed) + "|model_failed"});

  const auto after_claim = snapshot();
  auto replayed = claim(asked);
  ASSERT_TRUE(replayed) << outcome(replayed.error());
  // False tells the caller that the claim was already applied. Together with the unchanged
  // snapshot this makes it harmless to send a claim again after an unknown result.
  EXPECT_FALSE(*replayed);
  EXPECT_EQ(snapshot(), after_claim);
}

// A change before the claim, the claim itself changed, and what the claim
// answers. Every refusal leaves the rows exactly as they were.
struct ClaimCase {
  std::string_view name;
  // Receives the fixture and the claim, so a case can spoil either one. The claim is already built
  // at that point, and rows changed here are seen only by the call itself.
  void (*prepare)(ClaimTest& test, attempts::InteractionRetryClaim& claim);
  std::string expected;
};

class ClaimRefusalTest : public ClaimTest, public ::testing::WithParamInterface<ClaimCase> {};

TEST_P(ClaimRefusalTest, RefusesWithItsTextAndWritesNothing) {
  auto asked = retry();
  GetParam().prepare(*this, asked);
  // Taken after prepare, which may add messages, attempts or a finished claim of its own; these
  // must also survive the refusal unchanged.
  const auto before = snapshot();
  auto claimed = claim(asked);
  EXPECT_EQ(outcome(claimed), GetParam().expected);
  EXPECT_EQ(snapshot(), before);
}

// Stores the claim as already claimed, consuming `consumed`.
void mark_claimed(ClaimTest& t, const attempts::InteractionRetryClaim& c, std::string_view consumed) {
  // Stores the identity and digest the claim has at this moment, so a case that wants them to
  // differ changes the claim after this call.
  t.exec("UPDATE interactions SET completion_status='submitted',input_identity='" + c.input_identity +
         "',input_digest='" + c.input_digest + "' WHERE id=" + std::to_string(t.returned));
  // The ids are placed straight into the IN list, so the caller passes them already quoted, as in
  // "'a','b'".
  t.exec("UPDATE node_context_draft_resolutions SET consumed_interaction_id=" + std::to_string(t.returned) +
         " WHERE draft_id IN (" + std::string(consumed) + ")");
}

// The answer when the message is already submitted but the claim differs from what was stored in
// identity, digest or harness, and so is not a replay.
const std::string stale_changed = invalid_text(attempts::retry_stale_code, attempts::retry_changed_message);
// Covers confirmations that are dismissed, discarded or already consumed by another message.
const std::string not_pending =
    invalid_text(attempts::confirmation_not_pending_code, attempts::confirmation_not_pending_message);
const std::string mismatch =
    invalid_text(attempts::confirmation_mismatch_code, attempts::confirmation_mismatch_message);
// The same answer serves an attempt that does not exist, one that belongs to another message and
// one that did not end in a model failure.
const std::string not_recoverable =
    invalid_text(attempts::retry_not_recoverable_code, attempts::retry_not_recoverable_message);

// The claim must be well formed, name the newest failed attempt of the latest message, keep to a
// usable route, and pair each confirmation with one annotation of equal node and text. The cases
// break these rules one at a time. The replay cases instead start from a claim already stored and
// change one part of it.
INSTANTIATE_TEST_SUITE_P(
    Table, ClaimRefusalTest,
    ::testing::Values(
        ClaimCase{"repeated_confirmation", [](ClaimTest&, auto& c) { c.context_confirmation_ids = {"b", "a", "b"}; },
                  schema_text(attempts::retry_confirmation_ids_invalid)},
        ClaimCase{"blank_confirmation", [](ClaimTest&, auto& c) { c.context_confirmation_ids = {"a", "   "}; },
                  schema_text(attempts::retry_confirmation_ids_invalid)},
        ClaimCase{"carried_submitted_inputs",
                  [](ClaimTest& t, auto&) {
                    // The row refuses the retry although its state is already "failed" and it has
                    // a finish time, so its presence counts and not whether it is still open.
                    t.exec("INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,"
                           "authority_digest,semantic_digest,state,created_at,finished_at) VALUES (" +
                           std::to_string(t.returned) + "," + std::to_string(t.thread_id) +
                           ",1,'sha256:a','sha256:s','failed','1000','1001')");
                  },
                  invalid_text(attempts::retry_submitted_inputs_code, attempts::retry_submitted_inputs_message)},
        ClaimCase{"unknown_attempt", [](ClaimTest&, auto& c) { c.attempt_id = 999; }, not_recoverable},
        ClaimCase{"attempt_of_another_message",
                  [](ClaimTest& t, auto& c) {
                    // Sequence 0 puts the other message before the returned one, so the refusal
                    // cannot come from a later message. Its attempt is a genuine model failure and
                    // is wrong only in its owner.
                    const auto other = t.interaction(t.thread_id, 0, "failed");
                    c.attempt_id = t.finished_attempt(other, 1, "model_failed");
                  },
                  not_recoverable},
        ClaimCase{"attempt_not_a_model_failure",
                  [](ClaimTest& t, auto&) { t.exec("UPDATE interaction_attempts SET outcome='execution_failed'"); },
                  not_recoverable},
        ClaimCase{"newer_attempt",
                  [](ClaimTest& t, auto&) { t.finished_attempt(t.returned, 2, "model_failed"); },
                  invalid_text(attempts::retry_stale_code, attempts::retry_newer_attempt_message)},
        ClaimCase{"later_plain_message", [](ClaimTest& t, auto&) { t.interaction(t.thread_id, 2, "not_started"); },
                  invalid_text(attempts::retry_stale_code, attempts::retry_not_latest_message)},
        ClaimCase{"route_unverifiable", [](ClaimTest& t, auto&) { t.interaction(t.thread_id, 0, "accepted"); },
                  invalid_text(compatibility::refusal_code, compatibility::blocked_message)},
        ClaimCase{"family_removed", [](ClaimTest& t, auto&) { t.exec("DELETE FROM model_families"); },
                  "model_family_removed | The selected model family no longer exists."},
        ClaimCase{"confirmation_dismissed", [](ClaimTest&, auto& c) { c.context_confirmation_ids = {"a", "c"}; },
                  not_pending},
        ClaimCase{"confirmation_discarded", [](ClaimTest&, auto& c) { c.context_confirmation_ids = {"d"}; },
                  not_pending},
        ClaimCase{"confirmation_of_another_message",
                  [](ClaimTest& t, auto&) {
                    // The other message is earlier and carries a route, so neither the
                    // latest-message check nor the route check gets in the way of the confirmation
                    // refusal.
                    const auto other = t.answered(0);
                    t.exec("UPDATE node_context_draft_resolutions SET consumed_interaction_id=" +
                           std::to_string(other) + " WHERE draft_id='a'");
                  },
                  not_pending},
        ClaimCase{"one_annotation_for_two_confirmations",
                  [](ClaimTest&, auto& c) { c.contexts = {context(11, {"look here"})}; }, mismatch},
        ClaimCase{"annotation_differs_in_white_space",
                  [](ClaimTest&, auto& c) {
                    // One annotation now faces one confirmation, so the number agrees and the
                    // trailing space is the only difference. The texts are compared exactly,
                    // without trimming.
                    c.contexts = {context(11, {"look here "})};
                    c.context_confirmation_ids = {"a"};
                  },
                  mismatch},
        ClaimCase{"annotation_on_another_node",
                  [](ClaimTest&, auto& c) {
                    // Texts and their number still match; only the target moves from node 11,
                    // where the confirmations were made, to node 12.
                    c.contexts = {context(12, {"look here", "look here"})};
                  },
                  mismatch},
        ClaimCase{"replay_with_another_identity",
                  [](ClaimTest& t, auto& c) {
                    // The original values are stored first and the claim is changed afterwards; in
                    // the other order the two would agree and the claim would pass as a replay.
                    mark_claimed(t, c, "'a','b'");
                    c.input_identity = "input-3";
                  },
                  stale_changed},
        ClaimCase{"replay_with_another_digest",
                  [](ClaimTest& t, auto& c) {
                    mark_claimed(t, c, "'a','b'");
                    c.input_digest = "digest-3";
                  },
                  stale_changed},
        ClaimCase{"replay_with_another_harness",
                  [](ClaimTest& t, auto& c) {
                    // Nothing in the stored rows changes here. The message keeps harness "h", and
                    // the repeated claim asks for another one.
                    mark_claimed(t, c, "'a','b'");
                    c.harness_configuration_name = "codex-basic";
                  },
                  stale_changed},
        ClaimCase{"replay_with_one_confirmation_fewer",
                  [](ClaimTest& t, auto& c) {
                    // Identity, digest and harness agree, so this is taken as a replay, but it
                    // names one confirmation while two were consumed. The answer is therefore a
                    // schema error and not the stale refusal.
                    mark_claimed(t, c, "'a','b'");
                    c.context_confirmation_ids = {"a"};
                  },
                  schema_text(attempts::retry_confirmations_reused)}),
    [](const ::testing::TestParamInfo<ClaimCase>& info) { return std::string(info.param.name); });

TEST_F(ClaimTest, ALaterActionResultDoesNotMakeTheMessageStale) {
  const auto source = answered(0);
  // Without the invocation row below, this later accepted message with no route would stand in the
  // way of the claim. As an action's result it does not count.
  const auto result = interaction(thread_id, 2, "accepted");
  invocation(source, result);
  auto claimed = claim(retry());
  ASSERT_TRUE(claimed) << outcome(claimed.error());
  EXPECT_TRUE(*claimed);
}

TEST_F(ClaimTest, TheNextAttemptAfterAClaimedRetryIsNumberTwo) {
  auto claimed = claim(retry());
  ASSERT_TRUE(claimed) << outcome(claimed.error());
  // A claim leaves the message "submitted" and a begin accepts only a running one, so the test
  // makes the step between them itself.
  exec("UPDATE interactions SET completion_status='running' WHERE id=" + std::to_string(returned));
  // The admission id is still free, because the failed attempt was written without one.
  auto begun = begin(admission(returned));
  ASSERT_TRUE(begun) << outcome(begun.error());
  EXPECT_EQ(rows(*connection, "SELECT attempt_number,outcome FROM interaction_attempts ORDER BY attempt_number"),
            (std::vector<std::string>{"1|model_failed", "2|running"}));
}

// A test-only trigger aborting one of the claim's later statements: the
// claim's earlier statements are undone with it.
class ClaimFaultTest : public ClaimTest, public ::testing::WithParamInterface<std::string_view> {};

TEST_P(ClaimFaultTest, LeavesTheRowsExactlyAsBefore) {
  // The parameter is the trigger's timing, event and optional condition; the body that aborts is
  // the same for each case.
  exec("CREATE TRIGGER attempts_test_fault " + std::string(GetParam()) +
       " BEGIN SELECT RAISE(ABORT,'injected fault'); END;");
  const auto before = snapshot();
  auto claimed = claim(retry());
  ASSERT_FALSE(claimed);
  ASSERT_NE(claimed.error().database_source(), nullptr) << outcome(claimed.error());
  EXPECT_EQ(claimed.error().database_source()->message, "injected fault");
  // ABORT undoes only the statement that fired the trigger. Equal snapshots therefore show that
  // the statements before it were rolled back with the claim's transaction.
  EXPECT_EQ(snapshot(), before);
  exec("DROP TRIGGER attempts_test_fault");
}

// Row triggers fire only when a row is touched, so the delete case depends on the old context
// written in SetUp. The insert and update cases depend on the annotations and on confirmation "b"
// in the claim.
INSTANTIATE_TEST_SUITE_P(Statements, ClaimFaultTest,
                         ::testing::Values("BEFORE DELETE ON interaction_context_intents",
                                           "BEFORE INSERT ON interaction_context_annotations",
                                           // the second confirmation only
                                           "BEFORE UPDATE OF consumed_interaction_id ON "
                                           "node_context_draft_resolutions WHEN OLD.draft_id='b'"));

}  // namespace attempts_test
