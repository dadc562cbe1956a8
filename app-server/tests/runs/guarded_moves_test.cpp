// The run road's moves of a message's status and attempt records, through
// its guarded moves and the store's over a real product.sqlite3: one table of cases,
// each giving the rows it starts from, the call, its answer (or exact
// error text) and the rows it leaves.
#include "app_server/runs/guarded_moves.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app_server/product/service.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"
#include "app_server/storage/sqlite/runs/attempt_records.h"
#include "app_server/storage/sqlite/runs/attempts.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "storage/sqlite/catalog/catalog_fixture.h"
#include "storage/sqlite/product_rows.h"
#include "support/sqlite/session.h"
#include "testing/coroutines.h"
#include "testing/sql_rows.h"

namespace guarded_moves_test {

namespace asio = boost::asio;
namespace f = catalog_fixture;
namespace product = vostrek::app_server::product;
namespace records = vostrek::app_server::storage::sqlite::attempt_records;
namespace attempts = vostrek::app_server::storage::sqlite::attempts;
namespace moves = vostrek::app_server::storage::sqlite::interaction_moves;
namespace runs = vostrek::app_server::runs;
using vostrek::app_server::storage::StorageError;
namespace catalog = vostrek::app_server::storage::sqlite::catalog;
using product::InteractionId;
using product::ProductService;
using vostrek::testing::rows;

// Folds a move's answer into one string, so the table can hold plain text for both success and
// refusal. A bool answer keeps its value, because "true" and "false" tell a move that changed the
// row from one that found nothing to do. Any other success, void included, becomes "ok"; `if
// constexpr` discards the dereference for those types, so a void result still compiles.
template <class T, class E>
std::string outcome(const std::expected<T, E>& result) {
  if (!result) return result.error().display();
  if constexpr (std::is_same_v<T, bool>) {
    return *result ? "true" : "false";
  } else {
    return "ok";
  }
}

// Puts the store's own prefix before a refusal's text. Answers are compared as whole strings with
// what display() gives, so a change of that prefix belongs here and not in the cases.
std::string schema_text(std::string_view text) {
  return "product database schema is incompatible: " + std::string(text);
}

// What a case starts from: the message under test, an attempt of it (0 when
// none), the thread and the graph node a bound message has (node ids are
// unique among messages).
struct Subject {
  // The message's thread; later messages and confirmations are inserted under it, so they share a
  // conversation with the subject.
  std::int64_t thread = 0;
  std::int64_t interaction = 0;
  // The row id of the attempt, which the closing operations take as attempt_id. It is not the
  // attempt_number that state() prints, which starts again at 1 for a new message.
  std::int64_t attempt = 0;
  // Stays 0 for an unbound message. A case that writes graph_node_id by hand must also set this
  // field, or identity() hands in node 0.
  std::int64_t node = 0;
};

// Fills "{id}" with the message's id, "{node}" with its node and "{other}"
// with the node an acceptance hands in instead.
std::string filled(std::string text, const Subject& subject) {
  // The marks let expected texts be written before the ids exist. For a subject whose node is
  // 7001, "accepted|-|{node}|h" becomes "accepted|-|7001|h", and "{other}" becomes 7501, the node
  // that the accept_attempt call passes. The offset of 500 here and the one in that call must stay
  // equal.
  for (const auto& [mark, value] : std::vector<std::pair<std::string, std::int64_t>>{
           {"{id}", subject.interaction}, {"{node}", subject.node}, {"{other}", subject.node + 500}}) {
    // The search goes on from the place just replaced. The inserted digits contain no brace, so
    // the loop cannot find its own output again, and a mark that appears twice is filled twice.
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), std::to_string(value));
    }
  }
  return text;
}

// Harness "h" (revision 3, "sha256:h3") runs provider "p"'s "lead" in family
// "Work" (revision 7).
class RunMovesTable : public app_server_product_rows::ProductRowsTest {
 public:
  using ProductRowsTest::exec;
  using ProductRowsTest::interaction;
  using ProductRowsTest::thread;

  // Seeds the one harness, provider, model and family that the helpers name by literal. The base
  // class goes first because `connection` is used right after it. The revisions 3 and 7 and the
  // digest "sha256:h3" come back in with_attempt(), admission() and identity(), so a change here
  // has to be made there too.
  void SetUp() override {
    ProductRowsTest::SetUp();
    auto& session = *connection;
    f::insert_harness(session, {.name = "h", .revision = 3, .digest = "sha256:h3"});
    f::insert_provider(session, {.id = "p"});
    f::insert_model(session, {.provider_id = "p", .model_id = "lead"});
    f::allow_provider(session, "h", "p");
    // The id is kept for the whole test: the member row, the attempts' family_id and selection()
    // all refer to this family.
    family = f::insert_family(session, {.name = "Work", .revision = 7});
    f::insert_member(session, family, 0, "p", "lead", f::orchestrator_roles);
  }

  // Wraps the fixture's own store, so the rows a move commits can be read back through
  // `connection` when the case ends.
  ProductService service() const { return ProductService(*store, false); }

  // Makes a new thread at each call, so the subjects of different cases never share a
  // conversation, and a later message in one case cannot overtake the subject of another.
  std::int64_t conversation() {
    return thread("thread", "harness_configuration_name,icon_selection_eligible", "'h',1");
  }

  // The message `status` of a fresh thread, with more columns.
  Subject message(std::string_view status, std::string_view columns = "", std::string_view values = "") {
    // The thread is new, so the message can take place 1 and later_message() place 2. `columns`
    // and `values` are spliced into the SQL as written: text values must bring their own quotes,
    // and both lists need the same length.
    const auto t = conversation();
    return Subject{t, interaction(t, 1, status, columns, values), 0};
  }

  // A message bound as preparation binds it.
  Subject bound(std::string_view status) {
    // Counts up from 7001, so the first bound message of a test has node 7001 and the next 7002.
    // The digests and the receipt label "Ask" below are the values identity() and receipt("Ask")
    // hand in; an acceptance compares them with the row, so the two sides must change together.
    const std::int64_t node = next_node++;
    auto subject = message(status,
                           "graph_node_id,harness_configuration_name,harness_configuration_digest,"
                           "effective_execution_digest,effective_permission_receipt_json",
                           std::to_string(node) + ",'h','sha256:h3','sha256:execution','{\"label\":\"Ask\"}'");
    // message() knows nothing of the node inside its column text, so it is recorded here for
    // identity(), failure() and the "{node}" mark.
    subject.node = node;
    return subject;
  }

  // A running attempt of the subject started at 1700000000000, with a lease.
  Subject with_attempt(Subject subject, std::string_view outcome = "running") {
    // The outcome decides three columns together. A running attempt has no finish and the boundary
    // "unknown", which state() prints as "1:running:-:unknown". Another outcome, such as
    // "model_failed", finishes one millisecond after its start with the boundary "none", which
    // prints as "1:model_failed:-:none+".
    const bool running = outcome == "running";
    // The number is one more than the message's highest so far, so a second record of the same
    // message becomes 2. The literals for family revision, harness revision, digest, provider and
    // model repeat the rows of SetUp(). The admission id and plan stay NULL, since the closing
    // cases work from the attempt's id and outcome.
    f::run(*connection,
           "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,finished_at,family_id,"
           "family_revision,harness_configuration_name,harness_configuration_revision,harness_configuration_digest,"
           "provider_id,adapter_id,adapter_implementation_version,model_id,access_contract,outcome,effect_boundary,"
           "attempt_admission_id,admitted_plan_json,admitted_plan_digest,execution_lease_id) "
           "VALUES (?1,(SELECT COALESCE(MAX(attempt_number),0)+1 FROM interaction_attempts WHERE interaction_id=?1),"
           "'1700000000000',?2,?3,7,'h',3,'sha256:h3','p','openai-api',4,'lead','secret@1',?4,?5,NULL,NULL,NULL,"
           "'lease-1')",
           subject.interaction, running ? std::optional<std::string>() : std::optional<std::string>("1700000000001"),
           family, outcome, running ? "unknown" : "none");
    // Must be read before another insert on this connection, which would replace the value.
    subject.attempt = connection->last_insert_rowid();
    return subject;
  }

  // The row that state() reports as " stop". Cases add it to learn whether an operation clears the
  // request or leaves it standing.
  void stop_request(const Subject& subject) {
    exec("INSERT INTO interaction_stop_requests(interaction_id,error) VALUES (" + std::to_string(subject.interaction) +
         ",NULL)");
  }

  // A later ordinary message in the subject's thread.
  void later_message(const Subject& subject, std::string_view status = "accepted") {
    // Takes place 2 behind the subject's 1, so one call per subject is what the numbering allows
    // for.
    interaction(subject.thread, 2, status);
  }

  // Node 11 confirmed from occurrence (21, `layer`) and consumed by the
  // subject (or pending when `consumed` is false).
  void confirmation(const Subject& subject, std::string_view draft_id, std::int64_t layer, bool consumed) {
    // The draft id gets the message's id as a suffix, so "a" in two cases gives two different
    // drafts. Target node 11 and source node 21 are fixed and only the layer varies: layers 31 and
    // 32 therefore stand for two occurrences that would attach the same node. A NULL consumer
    // marks the confirmation as pending.
    f::run(*connection,
           "INSERT INTO node_context_draft_resolutions(draft_id,thread_id,outcome,draft_revision,target_node_id,"
           "source_interaction_node_id,source_layer_id,target_node_json,text,resolved_at,composer_text,"
           "consumed_interaction_id) VALUES (?1,?2,'confirmed',1,11,21,?3,'{}','look here','1000','look here',?4)",
           std::string(draft_id) + "-" + std::to_string(subject.interaction), subject.thread, layer,
           consumed ? std::optional<std::int64_t>(subject.interaction) : std::optional<std::int64_t>());
  }

  // The submitted-input attempt of a message sent with committed answers.
  void open_submitted_input(const Subject& subject, std::string_view state = "bound") {
    // This row changes where a failure leads. With it in place, the failures that would otherwise
    // send the message back to not_started leave it failed and still holding its graph node.
    exec(
        "INSERT INTO interaction_submitted_input_attempts(interaction_id,thread_id,draft_revision,authority_digest,"
        "semantic_digest,state,created_at) VALUES (" +
        std::to_string(subject.interaction) + "," + std::to_string(subject.thread) +
        ",1,'sha256:authority','sha256:semantic','" + std::string(state) + "','1000')");
  }

  // "status|error|node|harness" then, per attempt, "number:outcome:category:
  // boundary" with "=" when it finished when it started, "+" after it, and
  // "r" when its lease was given back at its finish; then the stop request
  // and the confirmations still consumed.
  std::string state(const Subject& subject) {
    // Reads the message, its attempts and its side rows into one line, so a single comparison
    // covers what a move changed and what it had to leave alone. A bound running message with an
    // open attempt gives "running|-|7001|h 1:running:-:unknown". The `.at(0)` throws when the
    // message does not exist, so a case about a missing message has to leave `after` empty.
    const std::string id = std::to_string(subject.interaction);
    std::string out = rows(*connection,
                           "SELECT completion_status||'|'||COALESCE(completion_error,'-')||'|'||"
                           "COALESCE(graph_node_id,'-')||'|'||COALESCE(harness_configuration_name,'-') "
                           "FROM interactions WHERE id=" +
                               id)
                          .at(0);
    // The markers compare stored times with each other and not with the clock, so the expected
    // text does not depend on when the test runs. A "?" would show a lease given back at some
    // other time than the finish; no case expects it.
    for (const auto& attempt :
         rows(*connection,
              "SELECT attempt_number||':'||outcome||':'||COALESCE(failure_category,'-')||':'||effect_boundary||"
              "CASE WHEN finished_at IS NULL THEN '' WHEN finished_at=started_at THEN '=' ELSE '+' END||"
              "CASE WHEN execution_lease_reconciled_at IS NULL THEN '' WHEN execution_lease_reconciled_at=finished_at "
              "THEN 'r' ELSE '?' END FROM interaction_attempts WHERE interaction_id=" +
                  id + " ORDER BY attempt_number")) {
      out += " " + attempt;
    }
    // Printed only when a request exists, so its absence from an expected text is itself a check:
    // a case that starts with stop_request() and expects no " stop" proves that the row was
    // removed.
    if (rows(*connection, "SELECT COUNT(*) FROM interaction_stop_requests WHERE interaction_id=" + id).at(0) != "0") {
      out += " stop";
    }
    // Counts the confirmations tied to this message alone. One that is pending, or that was given
    // back, has no consumer and drops out of the count.
    const auto consumed =
        rows(*connection, "SELECT COUNT(*) FROM node_context_draft_resolutions WHERE consumed_interaction_id=" + id)
            .at(0);
    if (consumed != "0") out += " consumed:" + consumed;
    return out;
  }

  // Names the seeded family's one member. Both the pre-execution failure and the admission start
  // from this choice, so their records concern the same model.
  product::InteractionModelSelection selection() const {
    return product::InteractionModelSelection{.family_id = product::ModelFamilyId::unchecked(family),
                                              .provider_id = product::ProviderId("p"),
                                              .model_id = "lead"};
  }

  // A failure from before a plan was chosen: no execution selection, adapter version or harness
  // policy is known. The category goes to the attempt record, where it shows as
  // "model_unavailable". The error text shows on the message only if the message ends failed with
  // no later one; a return to unsent leaves the error empty.
  records::PreExecutionModelFailure pre_execution(const Subject& subject) const {
    return records::PreExecutionModelFailure{.interaction_id = InteractionId{subject.interaction},
                                             .model_selection = selection(),
                                             .execution_selection = std::nullopt,
                                             .adapter_implementation_version = std::nullopt,
                                             .harness_configuration_name = "h",
                                             .harness_policy = std::nullopt,
                                             .failure_category = "model_unavailable",
                                             .error = "The model is unavailable."};
  }

  // An admission as the run resolves it, of a plan the harness granted.
  attempts::BeginInteractionAttempt admission(const Subject& subject, bool with_policy = true) {
    // Resolves the plan from the seeded rows instead of writing one by hand, so it agrees with the
    // family and harness that the store holds. The EXPECT prints the reason and carries on,
    // because ASSERT cannot be used in a function that returns a value; value() below then throws
    // on an error.
    auto resolved = catalog::resolve_execution_model_plan_on(*connection, "h", selection());
    EXPECT_TRUE(resolved) << (resolved ? "" : resolved.error().display());
    auto [plan, chosen] = resolved.value();
    // Copies a route and adds the adapter version, which the resolved route does not carry here.
    // The text "4" has to stay in step with the number 4 in the returned admission.
    const auto admitted = [](const product::ExecutionModelRoute& route) {
      return product::AdmittedExecutionModelRoute{.roles = route.roles,
                                                  .provider_id = route.provider_id,
                                                  .adapter_id = route.adapter_id,
                                                  .access_contract = route.access_contract,
                                                  .model_id = route.model_id,
                                                  .adapter_implementation_version = "4"};
    };
    // The granted plan mirrors the resolved one field by field: schema version, family, revision,
    // orchestrator and roster. It is built before `plan` is moved into the result below.
    product::AdmittedExecutionModelPlan granted;
    granted.schema_version = plan.schema_version;
    granted.family_id = plan.family_id;
    granted.family_revision = plan.family_revision;
    granted.orchestrator = admitted(plan.orchestrator);
    for (const auto& route : plan.roster) granted.roster.push_back(admitted(route));
    granted.harness_policy_digest = "sha256:policy";
    // Computed last, over the fields set above. A field changed after this line would leave the
    // digest describing another plan.
    granted.digest = product::unsigned_model_plan_digest(granted).value();
    // The admission id is derived from the message's id, so admissions of different cases do not
    // share one. The policy repeats revision 3 and digest "sha256:h3" of the seeded harness.
    // Without a policy the store refuses the record outright, which `with_policy` = false is there
    // to show.
    return attempts::BeginInteractionAttempt{
        .interaction_id = InteractionId{subject.interaction},
        .attempt_admission_id = "admission-" + std::to_string(subject.interaction),
        .execution_lease_id = "lease-1",
        .harness_configuration_name = "h",
        .execution_model_plan = std::move(plan),
        .selection = std::move(chosen),
        .admitted_plan = std::move(granted),
        .harness_policy = with_policy ? std::optional<product::ExecutionHarnessPolicy>(
                                            product::ExecutionHarnessPolicy{.configuration_revision = 3,
                                                                            .configuration_digest = "sha256:h3",
                                                                            .model_rules = std::nullopt,
                                                                            .execution_access_contracts = {}})
                                      : std::nullopt,
        .adapter_implementation_version = 4,
        .live_answer_authority_epoch = std::nullopt};
  }

  // Describes a failed attempt for closing. The boundary "none" replaces the running attempt's
  // "unknown", which is how the expected texts show that the record was really rewritten. `node`
  // is what the message is to hold when it fails without a return; left out, it clears the stored
  // node. Static, so that calls without a use for the fixture can reach it.
  static records::AttemptFailure failure(const Subject& subject, std::string outcome, bool return_to_unsent,
                                         std::optional<std::int64_t> node = std::nullopt) {
    return records::AttemptFailure{.interaction_id = InteractionId{subject.interaction},
                                   .attempt_id = subject.attempt,
                                   .graph_node_id = node,
                                   .harness_configuration_name = "h",
                                   .error = "The run failed.",
                                   .outcome = std::move(outcome),
                                   .failure_category = "provider_error",
                                   .effect_boundary = "none",
                                   .return_to_unsent = return_to_unsent};
  }

  // The identity that bound() stored, with the subject's own node. An acceptance without an
  // attempt succeeds only if these values and the receipt still match the row, so the refusal
  // cases change one thing at a time against it.
  static moves::AcceptedCompletion identity(const Subject& subject) {
    return moves::AcceptedCompletion{.graph_node_id = subject.node,
                                     .harness_configuration_name = "h",
                                     .harness_configuration_digest = "sha256:h3",
                                     .effective_execution_digest = "sha256:execution"};
  }

  std::int64_t family = 0;
  // Starts apart from the nodes that cases write by hand, 6001, 6002 and 9009, so an expected node
  // cannot match by accident.
  std::int64_t next_node = 7001;
};

using Call = std::function<asio::awaitable<std::string>(RunMovesTable&, const ProductService&, const Subject&)>;

// One row of the table. `given` writes the starting rows and returns the subject, `call` runs the
// operation and folds its result to text, and the two strings are compared after filled() has put
// the real ids in.
struct Case {
  std::string name;
  std::function<Subject(RunMovesTable&)> given;
  Call call;
  std::string answer;  // "{id}" is the message's id
  // The state() line expected after the call. Empty means that the rows are not compared.
  std::string after;
};

// With the label "Ask" this equals the receipt that bound() stores; another label makes the
// identity differ in the receipt alone.
nlohmann::json receipt(std::string_view label) { return nlohmann::json{{"label", label}}; }
// The node in this document is fixed at 7001 whichever message is accepted. The node a message
// ends up with comes from the call's arguments, as the acceptance that stores "{other}" shows. The
// icon key is left out entirely when there is no proposal.
nlohmann::json output(std::string_view icon = "") {
  nlohmann::json out{{"nodeId", 7001}};
  if (!icon.empty()) out["threadIconProposal"] = icon;
  return out;
}

// Builds the calls once as lambdas and then lists the rows that use them. The long refusal texts
// are named first because several cases share them.
std::vector<Case> cases() {
  // Replaces the failure's own error when a model failure would return the message to unsent but a
  // later message already stands in the thread.
  const std::string stale(
      "This message could not run, and a later message was sent before it was retried. Send it again to run it.");
  const std::string restore_unsafe =
      schema_text("restoring context confirmations would attach one node from multiple occurrences");
  const std::string attempt_gone =
      schema_text("interaction attempt was already terminal, missing, or owned by another interaction");
  const std::string pre_refused =
      schema_text("pre-execution model failure requires one submitted or running interaction with no active attempt");
  // Answers "true" when the claim moved the message to submitted and "false" when the row did not
  // qualify; a lost claim is an ordinary answer and not an error.
  const auto claim = [](RunMovesTable&, const ProductService& service,
                        const Subject& s) -> asio::awaitable<std::string> {
    // An asio awaitable can be moved but not copied and runs when it is awaited, hence the named
    // local and the std::move in these calls.
    auto pending_claim_interaction_preparing =
        moves::claim_interaction_preparing(service.store(), InteractionId{s.interaction});
    co_return outcome(co_await std::move(pending_claim_interaction_preparing));
  };
  // Hands in "h2", a name that SetUp() does not seed and no message stores. The harness column
  // afterwards thus tells which rule applied: "h2" means the empty name was filled in, "h" means
  // the stored one was kept.
  const auto fail = [](RunMovesTable&, const ProductService& service,
                       const Subject& s) -> asio::awaitable<std::string> {
    auto pending_fail_interaction_completion =
        runs::fail_interaction_completion(service, InteractionId{s.interaction}, "h2", "It broke.");
    co_return outcome(co_await std::move(pending_fail_interaction_completion));
  };
  const auto stop = [](RunMovesTable&, const ProductService& service,
                       const Subject& s) -> asio::awaitable<std::string> {
    auto pending_finish_interaction_stopped =
        moves::finish_interaction_stopped(service.store(), InteractionId{s.interaction});
    co_return outcome(co_await std::move(pending_finish_interaction_stopped));
  };
  // Makes a call for a given receipt label and icon. Both are captured by value, because the
  // factory has long returned when the call runs.
  const auto accept_as = [](std::string label, std::string icon) -> Call {
    return
        [label, icon](RunMovesTable&, const ProductService& service, const Subject& s) -> asio::awaitable<std::string> {
          // The awaited operation holds references to them.
          const auto stored_receipt = receipt(label);
          const auto stored_output = output(icon);
          // As the road accepts: the message must still be mutable.
          auto checking = runs::ensure_interaction_mutable(service, InteractionId{s.interaction});
          auto mutable_ = co_await std::move(checking);
          // A refusal here ends the call with that error's text, and the acceptance is not tried.
          if (!mutable_) co_return outcome(mutable_);
          auto pending_accept_interaction_completion = moves::accept_interaction_completion(
              service.store(), InteractionId{s.interaction}, RunMovesTable::identity(s), stored_receipt, stored_output);
          co_return outcome(co_await std::move(pending_accept_interaction_completion));
        };
  };
  // Needs the fixture, unlike the calls above, because the failure names the family that SetUp()
  // created. The recorded value is not inspected; the case checks the record through state().
  const auto pre_execution = [](RunMovesTable& t, const ProductService& service,
                                const Subject& s) -> asio::awaitable<std::string> {
    auto pending_recorded = records::record_pre_execution_model_failure(service.store(), t.pre_execution(s));
    auto recorded = co_await std::move(pending_recorded);
    co_return recorded ? "ok" : recorded.error().display();
  };
  // `released` tells the store whether the execution lease has already been given back. If so, the
  // record is reconciled at its finish and prints "=r"; if not, it prints "=" and the lease is
  // still owed.
  const auto admission_failure = [](bool released, bool with_policy) -> Call {
    return [released, with_policy](RunMovesTable& t, const ProductService& service,
                                   const Subject& s) -> asio::awaitable<std::string> {
      auto pending_recorded = records::record_model_attempt_admission_failure(
          service.store(), t.admission(s, with_policy), "model_unavailable", released);
      auto recorded = co_await std::move(pending_recorded);
      co_return recorded ? "ok" : recorded.error().display();
    };
  };
  // `outcome_text` matters beyond the record it is written to: with a return to unsent and a later
  // message in the thread, "model_failed" and "execution_failed" leave the message in different
  // states.
  const auto fail_attempt = [](std::string outcome_text, bool return_to_unsent,
                               std::optional<std::int64_t> node) -> Call {
    return [outcome_text, return_to_unsent, node](RunMovesTable&, const ProductService& service,
                                                  const Subject& s) -> asio::awaitable<std::string> {
      auto pending_fail_interaction_completion_with_attempt = records::fail_interaction_completion_with_attempt(
          service.store(), RunMovesTable::failure(s, outcome_text, return_to_unsent, node));
      co_return outcome(co_await std::move(pending_fail_interaction_completion_with_attempt));
    };
  };
  // Passes a node 500 above the prepared one on purpose. Ending with "{other}" proves that this
  // acceptance stores the node it is given and does not require the prepared one, unlike the
  // acceptance without an attempt.
  const auto accept_attempt = [](RunMovesTable&, const ProductService& service,
                                 const Subject& s) -> asio::awaitable<std::string> {
    auto pending_accept_interaction_completion_with_attempt = records::accept_interaction_completion_with_attempt(
        service.store(),
        records::AttemptAcceptance{.interaction_id = InteractionId{s.interaction},
                                   .attempt_id = s.attempt,
                                   .graph_node_id = s.node + 500,
                                   .harness_configuration_name = "h",
                                   .harness_configuration_digest = "sha256:h3",
                                   .effective_execution_digest = "sha256:execution"},
        receipt("Ask"), output());
    co_return outcome(co_await std::move(pending_accept_interaction_completion_with_attempt));
  };
  // Works on the message alone and takes no attempt id, so the subjects of its cases have no
  // attempt record.
  const auto return_unsent = [](RunMovesTable&, const ProductService& service,
                                const Subject& s) -> asio::awaitable<std::string> {
    auto pending_return_interaction_to_unsent =
        records::return_interaction_to_unsent(service.store(), InteractionId{s.interaction}, "h");
    co_return outcome(co_await std::move(pending_return_interaction_to_unsent));
  };

  // The cases share one database and run in this order. They stay apart because each subject has
  // its own thread, so a new case must not count on rows that an earlier one left.
  return {
      // Claiming and failing without an attempt.
      {"a claim moves an unsent unbound message", [](RunMovesTable& t) { return t.message("not_started"); }, claim,
       "true", "submitted|-|-|-"},
      {"a second claim changes nothing", [](RunMovesTable& t) { return t.message("submitted"); }, claim, "false",
       "submitted|-|-|-"},
      {"an unsent message with a graph node is not claimed",
       [](RunMovesTable& t) { return t.message("not_started", "graph_node_id", "6001"); }, claim, "false",
       "not_started|-|6001|-"},
      {"a failure fills a missing harness name", [](RunMovesTable& t) { return t.message("running"); }, fail, "true",
       "failed|It broke.|-|h2"},
      {"a failure keeps a stored harness name",
       [](RunMovesTable& t) { return t.message("interrupted", "harness_configuration_name", "'h'"); }, fail, "true",
       "failed|It broke.|-|h"},
      {"a failure of an accepted message keeps its output",
       [](RunMovesTable& t) { return t.message("accepted", "completion_output_json", "'{}'"); }, fail, "false",
       "accepted|-|-|-"},
      {"a failure of a failed message keeps the first error",
       [](RunMovesTable& t) { return t.message("failed", "completion_error", "'First.'"); }, fail, "false",
       "failed|First.|-|-"},
      {"a stopped message cannot be failed", [](RunMovesTable& t) { return t.message("stopped"); }, fail,
       schema_text("interaction {id} has unexpected failure-transition state stopped"), "stopped|-|-|-"},
      {"an imported conversation's message cannot be failed",
       [](RunMovesTable& t) {
         // The import row is written first, as the thread names it. The message is running, a
         // status from which the same failure succeeds elsewhere in the table, so the refusal can
         // come only from the thread being imported. The import id is fixed, so a further imported
         // case here should choose its own.
         t.exec(
             "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
             "created_at,published_at) VALUES ('import-1','00',1,'{}','{}','published','1000','1001')");
         const auto imported = t.thread("imported", "conversation_import_id", "'import-1'");
         return Subject{imported, t.interaction(imported, 1, "running"), 0};
       },
       fail, "invalid input: imported conversations are immutable", "running|-|-|-"},
      {"a missing message is not found",
       [](RunMovesTable& t) {
         // Makes a real message and then points the subject at an id that no row has. state()
         // could not read that id, which is why `after` is empty.
         auto s = t.message("running");
         s.interaction = 99999;
         return s;
       },
       fail, "not found: interaction 99999", ""},

      // The Stop.
      {"a queued message cannot be stopped", [](RunMovesTable& t) { return t.message("queued"); }, stop,
       "completion execution conflict: Interaction is no longer active while settling Stop.", "queued|-|-|-"},
      {"an unsent message cannot be stopped", [](RunMovesTable& t) { return t.message("not_started"); }, stop,
       "completion execution conflict: Interaction is no longer active while settling Stop.", "not_started|-|-|-"},
      {"a submitted message without attempts stops", [](RunMovesTable& t) { return t.message("submitted"); }, stop,
       "ok", "stopped|Stopped. Send a follow-up to continue.|-|-"},
      {"a Stop while waiting for approval cancels the running attempt",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("waiting_for_approval")); }, stop, "ok",
       "stopped|Stopped. Send a follow-up to continue.|{node}|h 1:cancelled:cancelled_by_user:unknown+"},

      // The acceptance without an attempt.
      {"an acceptance with the prepared identity adopts the icon", [](RunMovesTable& t) { return t.bound("running"); },
       accept_as("Ask", "sparkles"), "ok", "accepted|-|{node}|h"},
      {"an acceptance with another receipt is refused", [](RunMovesTable& t) { return t.bound("running"); },
       accept_as("Other", ""), schema_text("prepared interaction identity changed before acceptance"),
       "running|-|{node}|h"},
      {"an acceptance without a stored execution digest never succeeds",
       [](RunMovesTable& t) {
         // Leaves the execution digest unset and makes the rest agree with identity() and
         // receipt("Ask"), so the refusal rests on that one column. An unset digest must not pass
         // for a match.
         auto s = t.message("running",
                            "graph_node_id,harness_configuration_name,harness_configuration_digest,"
                            "effective_permission_receipt_json",
                            "6002,'h','sha256:h3','{\"label\":\"Ask\"}'");
         // Without this the call would hand in node 0, and the refusal would no longer be about
         // the digest.
         s.node = 6002;
         return s;
       },
       accept_as("Ask", ""), schema_text("prepared interaction identity changed before acceptance"),
       "running|-|6002|h"},
      {"an acceptance of a message that no longer runs is refused", [](RunMovesTable& t) { return t.bound("stopped"); },
       accept_as("Ask", ""), schema_text("prepared interaction identity changed before acceptance"),
       "stopped|-|{node}|h"},

      // Receipts of model failures before any attempt.
      {"a pre-execution failure returns a submitted message to unsent and gives its confirmations back",
       [](RunMovesTable& t) {
         // Starts with a node, a stop request and a consumed confirmation, and the expected line
         // shows none of them: this return clears the node, removes the request and frees the
         // confirmation. The zero-length attempt prints "=", since nothing ran between its start
         // and finish.
         auto s = t.bound("submitted");
         t.stop_request(s);
         t.confirmation(s, "a", 31, true);
         return s;
       },
       pre_execution, "ok", "not_started|-|-|h 1:model_failed:model_unavailable:none="},
      {"a pre-execution failure with an open submitted input fails the message and keeps its node",
       [](RunMovesTable& t) {
         // The same failure as above, but the open submitted input rules out the return. The
         // message fails with the failure's own error and keeps its node.
         auto s = t.bound("running");
         t.open_submitted_input(s);
         return s;
       },
       pre_execution, "ok", "failed|The model is unavailable.|{node}|h 1:model_failed:model_unavailable:none="},
      {"a pre-execution failure overtaken by a later message fails it",
       [](RunMovesTable& t) {
         // The message is unbound, yet ends with harness "h": the failure's own harness name is
         // written to the row along with the status. The later message turns the return into a
         // failure with the `stale` text.
         auto s = t.message("submitted");
         t.later_message(s);
         return s;
       },
       pre_execution, "ok", "failed|" + stale + "|-|h 1:model_failed:model_unavailable:none="},
      {"a pre-execution failure of a queued message is refused", [](RunMovesTable& t) { return t.message("queued"); },
       pre_execution, pre_refused, "queued|-|-|-"},
      {"a pre-execution failure beside a running attempt is refused",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("running")); }, pre_execution, pre_refused,
       "running|-|{node}|h 1:running:-:unknown"},
      {"the next record after a returned failure is number 2",
       [](RunMovesTable& t) { return t.with_attempt(t.message("submitted"), "model_failed"); }, pre_execution, "ok",
       "not_started|-|-|h 1:model_failed:-:none+ 2:model_failed:model_unavailable:none="},
      {"a return that would attach one node from two occurrences is refused whole",
       [](RunMovesTable& t) {
         // Both confirmations attach node 11, one consumed from layer 31 and one pending from
         // layer 32. Giving the first back would leave two pending occurrences of one node, so the
         // whole operation is refused: no attempt record appears and the first stays consumed. The
         // pending one is not counted, hence "consumed:1".
         auto s = t.message("submitted");
         t.confirmation(s, "a", 31, true);
         t.confirmation(s, "b", 32, false);
         return s;
       },
       pre_execution, restore_unsafe, "submitted|-|-|- consumed:1"},

      // Receipts of admitted executions that could not be recorded.
      {"an admission failure whose lease was given back is reconciled at its finish",
       [](RunMovesTable& t) {
         // The request is there to be removed: the expected line has no " stop". Compare the
         // return of a running attempt further down, which keeps it.
         auto s = t.bound("running");
         t.stop_request(s);
         return s;
       },
       admission_failure(true, true), "ok", "not_started|-|-|h 1:model_failed:model_unavailable:none=r"},
      {"an admission failure whose lease is still held leaves it owed",
       [](RunMovesTable& t) { return t.bound("running"); }, admission_failure(false, true), "ok",
       "not_started|-|-|h 1:model_failed:model_unavailable:none="},
      {"an admission failure of a submitted message is refused",
       [](RunMovesTable& t) { return t.message("submitted"); }, admission_failure(false, true),
       schema_text("a failed attempt admission requires one running interaction with no active attempt"),
       "submitted|-|-|-"},
      {"an admission failure without its harness policy is refused",
       [](RunMovesTable& t) { return t.message("running"); }, admission_failure(false, false),
       schema_text("failed attempt admission requires its expected harness policy snapshot"), "running|-|-|-"},

      // Closing a running attempt.
      {"a failure without a return stores the given node",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("running")); },
       fail_attempt("execution_failed", false, 9009), "ok",
       "failed|The run failed.|9009|h 1:execution_failed:provider_error:none+"},
      {"a failure without a return or a node clears the node",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("running")); },
       fail_attempt("execution_failed", false, std::nullopt), "ok",
       "failed|The run failed.|-|h 1:execution_failed:provider_error:none+"},
      {"a return to unsent keeps the stop request",
       [](RunMovesTable& t) {
         // Differs from the pre-execution and admission failures, which drop the request on their
         // way to unsent. Closing an attempt that was running leaves the row, so the expected line
         // ends in " stop".
         auto s = t.with_attempt(t.bound("running"));
         t.stop_request(s);
         return s;
       },
       fail_attempt("model_failed", true, std::nullopt), "ok",
       "not_started|-|-|h 1:model_failed:provider_error:none+ stop"},
      {"a returned model failure overtaken by a later message fails it",
       [](RunMovesTable& t) {
         // The attempt record still closes as model_failed with its own category; only the message
         // is treated differently because of the later one.
         auto s = t.with_attempt(t.bound("running"));
         t.later_message(s);
         return s;
       },
       fail_attempt("model_failed", true, std::nullopt), "ok",
       "failed|" + stale + "|-|h 1:model_failed:provider_error:none+"},
      {"a returned execution failure stays unsent beside a later message",
       [](RunMovesTable& t) {
         // Same rows and same return flag as the case before; only the outcome differs. The check
         // for a later message applies to a model failure, so an execution failure still goes back
         // to unsent.
         auto s = t.with_attempt(t.bound("running"));
         t.later_message(s);
         return s;
       },
       fail_attempt("execution_failed", true, std::nullopt), "ok",
       "not_started|-|-|h 1:execution_failed:provider_error:none+"},
      {"a return with an open submitted input fails and keeps the node",
       [](RunMovesTable& t) {
         // The call passes no node, yet the prepared one survives. Without a return a missing node
         // clears the column, so here it is the open submitted input that preserves it.
         auto s = t.with_attempt(t.bound("running"));
         t.open_submitted_input(s);
         return s;
       },
       fail_attempt("model_failed", true, std::nullopt), "ok",
       "failed|The run failed.|{node}|h 1:model_failed:provider_error:none+"},
      {"another message's attempt is not closed",
       [](RunMovesTable& t) {
         // The subject has no attempt of its own and borrows the id of a running one that belongs
         // to another message. The attempt must match both its id and its message, and the subject
         // is left running with no attempt in its line.
         auto other = t.with_attempt(t.bound("running"));
         auto s = t.bound("running");
         s.attempt = other.attempt;
         return s;
       },
       fail_attempt("execution_failed", false, std::nullopt), attempt_gone, "running|-|{node}|h"},
      {"a closed attempt is not closed again",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("running"), "execution_failed"); },
       fail_attempt("execution_failed", false, std::nullopt), attempt_gone,
       "running|-|{node}|h 1:execution_failed:-:none+"},
      {"a failure while waiting for approval leaves the attempt running",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("waiting_for_approval")); },
       fail_attempt("execution_failed", false, std::nullopt),
       schema_text("interaction was not running while finalizing its attempt"),
       "waiting_for_approval|-|{node}|h 1:running:-:unknown"},
      {"an acceptance with its attempt stores the node it is given",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("running")); }, accept_attempt, "ok",
       "accepted|-|{other}|h 1:accepted:-:graph_write+"},
      {"an acceptance with its attempt of a message that no longer runs is refused",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("waiting_for_approval")); }, accept_attempt,
       schema_text("interaction was not running while accepting its attempt"),
       "waiting_for_approval|-|{node}|h 1:running:-:unknown"},

      // The settlement's return of a model failure, node kept.
      {"a model failure's return keeps the node and gives the confirmations back",
       [](RunMovesTable& t) {
         // In contrast to the pre-execution failure the node stays, while the confirmation is
         // still freed, so " consumed:1" is gone from the expected line.
         auto s = t.bound("running");
         t.confirmation(s, "a", 31, true);
         return s;
       },
       return_unsent, "ok", "not_started|-|{node}|h"},
      {"a model failure's return of a stopped message is refused", [](RunMovesTable& t) { return t.bound("stopped"); },
       return_unsent, schema_text("interaction was not running while returning its draft to unsent"),
       "stopped|-|{node}|h"},
  };
}

// Runs the whole table in one test against one database, which is what lets the closing count
// check icons over all cases together. SCOPED_TRACE puts the case's name on a failure.
TEST_F(RunMovesTable, EveryMoveAndAttemptOperationAnswersAndLeavesTheRowsOfItsCase) {
  // The vector lives until the loop ends. That matters because a coroutine lambda reads its
  // captures from the lambda object, which has to outlast the run below.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    const Subject subject = c.given(*this);
    const ProductService product = service();
    // Stays empty until the coroutine reaches its end, so the ASSERT below tells an operation that
    // never finished from one that gave a wrong answer.
    std::optional<std::string> answer;
    asio::io_context io;
    // Captures the locals by reference; io.run() returns before they go out of scope, when the
    // context has no work left.
    vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> { answer = co_await c.call(*this, product, subject); });
    io.run();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, filled(c.answer, subject));
    // Skips the rows for a subject that has no message to read.
    if (!c.after.empty()) {
      EXPECT_EQ(state(subject), filled(c.after, subject));
    }
  }
  // The accepted message with the proposal took the icon; nothing else did.
  EXPECT_EQ(rows(*connection, "SELECT COUNT(*) FROM threads WHERE icon IS NOT NULL").at(0), "1");
}

// Every table an attempt operation or the Stop writes, whole.
std::vector<std::string> attempt_tables(vostrek::sqlite::Session& session) {
  // Takes a snapshot to compare before and after a failed write. The table's name goes before its
  // rows, so a row cannot pass for one of the next table, and rowid order keeps two snapshots of
  // unchanged tables equal.
  std::vector<std::string> out;
  for (const char* table : {"interactions", "interaction_attempts", "interaction_stop_requests",
                            "node_context_draft_resolutions", "threads", "interaction_submitted_input_attempts"}) {
    out.push_back(table);
    for (auto& row : rows(session, std::string("SELECT * FROM ") + table + " ORDER BY rowid")) out.push_back(row);
  }
  return out;
}

// Each operation's first statements succeed and a later one fails: the
// savepoint of its write takes the earlier ones back with it.
TEST_F(RunMovesTable, AnAttemptOperationFailingOnALaterStatementLeavesTheFileAsBefore) {
  // Fails the step that moves the message's status. The operations that use it have written or
  // closed their attempt record by then, so there is something to take back.
  const auto status_update = "BEFORE UPDATE OF completion_status ON interactions";
  struct Injected {
    std::string name;
    std::function<Subject(RunMovesTable&)> given;
    // The part of CREATE TRIGGER between its name and BEGIN: the timing, the columns and the table
    // whose update is to fail.
    std::string trigger;
    std::function<asio::awaitable<std::string>(RunMovesTable&, const ProductService&, const Subject&)> call;
  };
  // The subjects are chosen so that the operation would succeed without the trigger. A subject
  // that is refused early would never reach the injected step.
  const std::vector<Injected> cases{
      {"a pre-execution failure, after its record is written",
       [](RunMovesTable& t) {
         auto s = t.bound("submitted");
         t.stop_request(s);
         return s;
       },
       status_update,
       [](RunMovesTable& t, const ProductService& service, const Subject& s) -> asio::awaitable<std::string> {
         auto pending = records::record_pre_execution_model_failure(service.store(), t.pre_execution(s));
         auto recorded = co_await std::move(pending);
         co_return recorded ? "ok" : recorded.error().display();
       }},
      {"a pre-execution failure, while giving the confirmations back",
       [](RunMovesTable& t) {
         auto s = t.bound("submitted");
         // The consumed confirmation is what makes the trigger fire. SQLite runs a trigger once
         // for each row touched, so with nothing to give back the update would change no row and
         // the operation would succeed. The other cases that inject into this column add one for
         // the same reason.
         t.confirmation(s, "a", 31, true);
         return s;
       },
       "BEFORE UPDATE OF consumed_interaction_id ON node_context_draft_resolutions",
       [](RunMovesTable& t, const ProductService& service, const Subject& s) -> asio::awaitable<std::string> {
         auto pending = records::record_pre_execution_model_failure(service.store(), t.pre_execution(s));
         auto recorded = co_await std::move(pending);
         co_return recorded ? "ok" : recorded.error().display();
       }},
      {"an admission failure, after its record is written", [](RunMovesTable& t) { return t.bound("running"); },
       status_update,
       [](RunMovesTable& t, const ProductService& service, const Subject& s) -> asio::awaitable<std::string> {
         auto pending = records::record_model_attempt_admission_failure(service.store(), t.admission(s),
                                                                        "model_unavailable", true);
         auto recorded = co_await std::move(pending);
         co_return recorded ? "ok" : recorded.error().display();
       }},
      {"a failure of a running attempt, after the record closes",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("running")); }, status_update,
       [](RunMovesTable&, const ProductService& service, const Subject& s) -> asio::awaitable<std::string> {
         // Passes the message's own node, so the operation fails on the injected step and not on a
         // difference of node.
         auto pending = records::fail_interaction_completion_with_attempt(
             service.store(), RunMovesTable::failure(s, "execution_failed", false, s.node));
         co_return outcome(co_await std::move(pending));
       }},
      {"a return to unsent of a running attempt, while giving the confirmations back",
       [](RunMovesTable& t) {
         auto s = t.with_attempt(t.bound("running"));
         t.confirmation(s, "a", 31, true);
         return s;
       },
       "BEFORE UPDATE OF consumed_interaction_id ON node_context_draft_resolutions",
       [](RunMovesTable&, const ProductService& service, const Subject& s) -> asio::awaitable<std::string> {
         // Asks for the return, the path on which the confirmation is given back; without the flag
         // the trigger's column would have no reason to change.
         auto pending = records::fail_interaction_completion_with_attempt(
             service.store(), RunMovesTable::failure(s, "model_failed", true));
         co_return outcome(co_await std::move(pending));
       }},
      {"an acceptance of a running attempt, after the record closes",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("running")); }, status_update,
       [](RunMovesTable&, const ProductService& service, const Subject& s) -> asio::awaitable<std::string> {
         auto pending = records::accept_interaction_completion_with_attempt(
             service.store(),
             records::AttemptAcceptance{.interaction_id = InteractionId{s.interaction},
                                        .attempt_id = s.attempt,
                                        .graph_node_id = s.node,
                                        .harness_configuration_name = "h",
                                        .harness_configuration_digest = "sha256:h3",
                                        .effective_execution_digest = "sha256:execution"},
             receipt("Ask"), output("sparkles"));
         co_return outcome(co_await std::move(pending));
       }},
      {"an acceptance of a running attempt, while adopting the icon",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("running")); }, "BEFORE UPDATE OF icon ON threads",
       [](RunMovesTable&, const ProductService& service, const Subject& s) -> asio::awaitable<std::string> {
         // The proposed icon is essential here: the trigger watches threads.icon, and an output
         // without a proposal gives no icon to adopt.
         auto pending = records::accept_interaction_completion_with_attempt(
             service.store(),
             records::AttemptAcceptance{.interaction_id = InteractionId{s.interaction},
                                        .attempt_id = s.attempt,
                                        .graph_node_id = s.node,
                                        .harness_configuration_name = "h",
                                        .harness_configuration_digest = "sha256:h3",
                                        .effective_execution_digest = "sha256:execution"},
             receipt("Ask"), output("sparkles"));
         co_return outcome(co_await std::move(pending));
       }},
      {"a model failure's return, while giving the confirmations back",
       [](RunMovesTable& t) {
         auto s = t.bound("running");
         t.confirmation(s, "a", 31, true);
         return s;
       },
       "BEFORE UPDATE OF consumed_interaction_id ON node_context_draft_resolutions",
       [](RunMovesTable&, const ProductService& service, const Subject& s) -> asio::awaitable<std::string> {
         auto pending = records::return_interaction_to_unsent(service.store(), InteractionId{s.interaction}, "h");
         co_return outcome(co_await std::move(pending));
       }},
      {"a Stop, while cancelling the running attempt",
       [](RunMovesTable& t) { return t.with_attempt(t.bound("waiting_for_approval")); },
       "BEFORE UPDATE ON interaction_attempts",
       [](RunMovesTable&, const ProductService& service, const Subject& s) -> asio::awaitable<std::string> {
         // Needs an attempt that is still running, since cancelling it is the update that the
         // trigger stops. The trigger names no column, so a change to any of them sets it off.
         auto pending = moves::finish_interaction_stopped(service.store(), InteractionId{s.interaction});
         co_return outcome(co_await std::move(pending));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Subject subject = c.given(*this);
    // Taken after `given` has written its rows and before the trigger exists, so it holds exactly
    // the state that the failed operation must restore.
    const auto before = attempt_tables(*connection);
    // RAISE(ABORT) undoes the failing statement and leaves the earlier ones of the same
    // transaction in place. If those are gone afterwards, it is the operation's own savepoint that
    // removed them and not the trigger.
    exec("CREATE TRIGGER injected_failure " + c.trigger + " BEGIN SELECT RAISE(ABORT,'injected failure'); END");
    const ProductService product = service();
    std::optional<std::string> answer;
    asio::io_context io;
    vostrek::testing::spawn(io, [&]() -> asio::awaitable<void> { answer = co_await c.call(*this, product, subject); });
    io.run();
    // Dropped before the checks, because a failed ASSERT leaves the function, and because the next
    // case creates a trigger of the same name.
    exec("DROP TRIGGER injected_failure");
    ASSERT_TRUE(answer);
    // Shows that the trigger itself was reached. Unchanged rows alone would also be the result of
    // an early refusal, which would prove nothing about the savepoint.
    EXPECT_NE(answer->find("injected failure"), std::string::npos) << *answer;
    EXPECT_EQ(attempt_tables(*connection), before);
    // Rows put back inside a transaction that stayed open would pass the comparison above, so the
    // connection is checked as well.
    EXPECT_FALSE(connection->in_transaction());
  }
}

// Starts an acceptance and a failure of the same running attempt on one io_context. Whichever
// closes the record first succeeds, and the other must find it no longer running. The test does
// not say which one wins.
TEST_F(RunMovesTable, TwoConcurrentClosesOfOneAttemptLetOneWin) {
  const Subject subject = with_attempt(bound("running"));
  const ProductService product = service();
  std::vector<std::string> answers;
  // The loser is told the attempt was closed, not that the store is broken.
  auto closing = [](const std::expected<void, StorageError>& result) -> std::string {
    return !result && records::attempt_already_closed(result.error()) ? "already closed" : outcome(result);
  };
  asio::io_context io;
  for (const bool accept : {true, false}) {
    // `accept` is copied because the loop variable is gone when the coroutines run; the other
    // captures live in the test body until io.run() returns.
    vostrek::testing::spawn(io, [&, accept]() -> asio::awaitable<void> {
      if (accept) {
        auto pending_accept_interaction_completion_with_attempt = records::accept_interaction_completion_with_attempt(
            product.store(),
            records::AttemptAcceptance{.interaction_id = InteractionId{subject.interaction},
                                       .attempt_id = subject.attempt,
                                       .graph_node_id = subject.node,
                                       .harness_configuration_name = "h",
                                       .harness_configuration_digest = "sha256:h3",
                                       .effective_execution_digest = "sha256:execution"},
            receipt("Ask"), output());
        answers.push_back(closing(co_await std::move(pending_accept_interaction_completion_with_attempt)));
      } else {
        auto pending_fail_interaction_completion_with_attempt = records::fail_interaction_completion_with_attempt(
            product.store(), failure(subject, "execution_failed", false, subject.node));
        answers.push_back(closing(co_await std::move(pending_fail_interaction_completion_with_attempt)));
      }
    });
  }
  io.run();
  // The order of finishing is open, so the answers are sorted: "already closed" comes before "ok".
  std::ranges::sort(answers);
  EXPECT_EQ(answers, (std::vector<std::string>{"already closed", "ok"}));
  // The single attempt must have left "running", whichever side closed it.
  EXPECT_EQ(rows(*connection, "SELECT COUNT(*) FROM interaction_attempts WHERE outcome<>'running'").at(0), "1");
}

// A message that left "running" while its attempt stayed open is a broken
// invariant, not an attempt some other road closed.
TEST_F(RunMovesTable, OnlyAClosedAttemptCountsAsClosedByAnotherRoad) {
  const Subject subject = with_attempt(bound("running"));
  // Moves the message behind the operations' back and leaves its attempt running, a state that
  // closing through them would not produce because both rows change in one write.
  exec("UPDATE interactions SET completion_status='failed' WHERE id=" + std::to_string(subject.interaction));
  auto failed = f::run_async(records::fail_interaction_completion_with_attempt(
      *store, failure(subject, "execution_failed", false, subject.node)));
  ASSERT_FALSE(failed);
  EXPECT_FALSE(records::attempt_already_closed(failed.error())) << failed.error().display();
  // Both errors are of the same incompatible-schema kind, so the kind cannot separate them. It is
  // the text that tells a closed attempt from a message that was not running, and these two lines
  // pin one constant to each side.
  EXPECT_FALSE(records::attempt_already_closed(StorageError::incompatible_schema(records::finalize_requires_running)));
  EXPECT_TRUE(records::attempt_already_closed(StorageError::incompatible_schema(records::attempt_not_running)));
}

// A finish is stamped with the clock, or with the start when the clock
// reads before it: a close in the start's millisecond and one a
// millisecond before it both finish at the start.
TEST_F(RunMovesTable, AFinishIsNeverBeforeItsStart) {
  // The attempt starts at 1700000000000. The three clocks read the same millisecond, one before it
  // and five after it; the stored finish is the later of clock and start, so only the third gives
  // its own value, 1700000000005.
  for (const std::string_view now : {"1700000000000", "1699999999999", "1700000000005"}) {
    SCOPED_TRACE(now);
    // A new attempt for each clock, since a closed one cannot be closed again.
    const Subject subject = with_attempt(bound("running"));
    // Uses the form that takes a session and a time, so the clock can be set by hand. It runs
    // inside the store's write, and the captured locals last until run_async() returns.
    auto work = [&](vostrek::sqlite::Session& session) {
      return records::fail_interaction_completion_with_attempt_on(
          session, failure(subject, "execution_failed", false, subject.node), now);
    };
    auto closed = f::run_async(store->write<void>(work));
    ASSERT_TRUE(closed) << closed.error().display();
    const std::string expected = now == "1700000000005" ? "1700000000005" : "1700000000000";
    EXPECT_EQ(
        rows(*connection, "SELECT finished_at FROM interaction_attempts WHERE id=" + std::to_string(subject.attempt))
            .at(0),
        expected);
  }
}

// Checks the guard by itself, which the acceptance calls above run before they touch a row.
TEST_F(RunMovesTable, OnlyAnInteractionOfAConversationThatWasNotImportedMayChange) {
  exec(
      "INSERT INTO conversation_imports(id,source_sha256,export_version,producer_json,header_json,state,"
      "created_at,published_at) VALUES ('import-1','00',1,'{}','{}','published','1000','1001')");
  const auto own = interaction(thread(), 1);
  // The import row must exist before this thread names it. The guard is expected to refuse because
  // of the thread, whatever the status of the message.
  const auto imported = interaction(thread("imported", "conversation_import_id", "'import-1'"), 1, "accepted");
  struct MutabilityCase {
    std::int64_t id;
    std::string outcome;
  };
  // The third id lies 40 past the last message inserted, so no row has it, and the expected text
  // is built from the same number.
  for (const MutabilityCase& c :
       {MutabilityCase{own, "ok"}, MutabilityCase{imported, "invalid input: imported conversations are immutable"},
        MutabilityCase{imported + 40, "not found: interaction " + std::to_string(imported + 40)}}) {
    // The service is a temporary that lives to the end of the full expression, and run_async() has
    // finished by then.
    EXPECT_EQ(outcome(f::run_async(runs::ensure_interaction_mutable(service(), InteractionId{c.id}))), c.outcome)
        << c.id;
  }
}

}  // namespace guarded_moves_test
