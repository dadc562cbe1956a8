/*
 * Starts one execution attempt for a running message, and puts a message whose model failed back
 * into the submitted state with new text, route and contexts. Both operations read the stored rows
 * first, resolve the requested route against the current catalog, refuse on a mismatch, and then
 * write. Beginning an attempt ties together the stored message, the freshly resolved plan, the
 * caller's admitted plan and its digest before it inserts a running record. Claiming a retry can
 * be repeated: a second call with the same identity answers false instead of writing again. The
 * session forms issue several statements and leave undoing to their caller, while the coroutine
 * forms run them through the store's write.
 */
#include "app_server/storage/sqlite/runs/attempts.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <limits>
#include <utility>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"
#include "app_server/storage/sqlite/catalog/harness_routes.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/conversation_compatibility.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "support/json/read_error.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::storage::sqlite::attempts {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using Result = std::expected<T, StorageError>;

// The runtime client's refusal of a plan whose roles do not fit its version,
// as its display text.
constexpr std::string_view attempt_plan_roles_refusal =
    "runtime protocol error: invalid model-plan role version or orchestrator membership";

StorageError attempt_database(SqliteError error) { return StorageError::database(std::move(error)); }

// A refusal about the request itself, carrying a code and a text; the schema refusals used
// elsewhere here carry a text alone.
StorageError attempt_invalid(std::string_view code, std::string_view message) {
  return StorageError::catalog(product::CatalogError::invalid(code, message));
}

// Used for context confirmations that are no longer pending or do not match what the message
// quotes, so a caller can tell these apart from a stale retry.
StorageError attempt_context_conflict(std::string_view code, std::string_view message) {
  return StorageError::ContextDraftConflict{std::string(code), std::string(message)};
}

// The one row of `sql`; a query that gives none is the row-not-found
// Database error. `read` fills the caller's values from the row.
template <class Read, class... Params>
Result<void> attempt_one_row(Session& session, std::string_view sql, Read read, const Params&... params) {
  // A false from the caller's reader means a column failed to read, and the error is then taken
  // from the Columns object that recorded it. The reader must therefore chain its reads on that
  // same object and stop at the first failure.
  auto take = [&read](const Row& row) -> Result<bool> {
    Columns columns(row);
    if (!read(columns)) return std::unexpected(std::move(columns).error());
    return true;
  };
  auto found = fetch_optional_row_with(session, take, sql, params...);
  if (!found) return std::unexpected(std::move(found.error()));
  // A missing message or harness row becomes an error here, so callers may use the values they
  // filled without a further check.
  if (!*found) return std::unexpected(row_not_found());
  return {};
}

// The first text of the plan that no JSON text can hold, by its path.
class AttemptUtf8Check {
 public:
  // Keeps the first failing path and ignores later ones, so the order of the calls decides which
  // field the refusal names.
  void text(std::string_view value, const std::string& path) {
    if (!failed_ && !vostrek::text::is_valid_utf8(value)) failed_ = path;
  }
  // Visits the roles before the route's own fields. A bad role name in the second roster entry is
  // reported as roster[1].roles[0].name, even when that route's providerId is bad too.
  void route(const product::AdmittedExecutionModelRoute& route, const std::string& path) {
    if (route.roles) {
      for (std::size_t index = 0; index < route.roles->size(); ++index) {
        const auto& role = (*route.roles)[index];
        const std::string at = path + ".roles[" + std::to_string(index) + "]";
        text(role.name, at + ".name");
        if (role.description) text(*role.description, at + ".description");
      }
    }
    text(route.provider_id.text(), path + ".providerId");
    text(route.adapter_id, path + ".adapterId");
    text(route.access_contract, path + ".accessContract");
    text(route.model_id, path + ".modelId");
    text(route.adapter_implementation_version, path + ".adapterImplementationVersion");
  }
  const std::optional<std::string>& failed() const noexcept { return failed_; }

 private:
  std::optional<std::string> failed_;
};

// The digest the runtime client computes for an admitted plan (the roles
// fit the version, every text is UTF-8), or its refusal's display text.
std::expected<std::string, std::string> attempt_admitted_plan_digest(const product::AdmittedExecutionModelPlan& plan) {
  // Tested before the texts, so a plan that fails on both counts is refused for its roles.
  if (!product::roles_fit_schema_version(plan)) return std::unexpected(std::string(attempt_plan_roles_refusal));
  AttemptUtf8Check check;
  check.route(plan.orchestrator, "orchestrator");
  for (std::size_t index = 0; index < plan.roster.size(); ++index) {
    check.route(plan.roster[index], "roster[" + std::to_string(index) + "]");
  }
  check.text(plan.harness_policy_digest, "harnessPolicyDigest");
  // Digesting comes after this check because a text that is not UTF-8 has no JSON form; the
  // refusal carries the path of the offending field.
  if (const auto& path = check.failed()) {
    return std::unexpected(
        json::ReadError{json::ReadError::Kind::data, "text is not valid UTF-8", *path, {}}.with_path());
  }
  auto digest = product::unsigned_model_plan_digest(plan);
  if (!digest) return std::unexpected(std::string(attempt_plan_roles_refusal));
  return std::move(*digest);
}

// Keeps the three ids that can be resolved against the catalog and drops the adapter and the
// access contract. Those two are checked later, when the resolved selection is compared with the
// whole admitted one.
product::InteractionModelSelection attempt_interaction_selection(const product::ExecutionModelSelection& selection) {
  return product::InteractionModelSelection{
      .family_id = selection.family_id, .provider_id = selection.provider_id, .model_id = selection.model_id};
}

// Joins a harness name to the three ids, which is the form the conversation and catalog
// validations take.
product::ModelSelection attempt_model_selection(std::string_view harness,
                                                const product::InteractionModelSelection& selection) {
  return product::ModelSelection{.harness_id = std::string(harness),
                                 .family_id = selection.family_id,
                                 .provider_id = selection.provider_id,
                                 .model_id = selection.model_id};
}

// Twenty columns take eighteen parameters, because the outcome and the effect boundary are
// literals after ?13. From ?14 on, a parameter's number is therefore two less than its column's
// position; keep this in mind when adding a column.
constexpr std::string_view attempt_insert_sql =
    "INSERT INTO interaction_attempts(interaction_id,attempt_number,started_at,family_id,family_revision,"
    "harness_configuration_name,harness_configuration_revision,harness_configuration_digest,provider_id,adapter_id,"
    "adapter_implementation_version,model_id,access_contract,outcome,effect_boundary,attempt_admission_id,"
    "admitted_plan_json,admitted_plan_digest,execution_lease_id,live_answer_authority_epoch) "
    "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,'running','unknown',?14,?15,?16,?17,?18)";

// The WHERE clause is the guard of the claim: the message must still be not_started, and no later
// message of its thread may exist unless an action invocation produced it. With the message at
// sequence 5, an action's result at 6 does not block the retry, while an ordinary message at 6
// makes the update touch no row. The update also clears the results of the earlier run, so the
// resubmitted message carries no old output, error, receipt or digest.
constexpr RunMoveStatement retry_update_sql{
    RunMove::claim_interaction_retry,
    "UPDATE interactions SET text=?1,model_provider_id=?2,provider_model_id=?3,model_family_id=?4,"
    "completion_status='submitted',harness_configuration_name=?5,harness_configuration_digest=NULL,"
    "effective_execution_digest=NULL,effective_permission_receipt_json=NULL,completion_output_json=NULL,"
    "completion_error=NULL,input_identity=?6,input_digest=?7 "
    "WHERE id=?8 AND completion_status='not_started' AND NOT EXISTS(SELECT 1 FROM interactions later "
    "WHERE later.thread_id=interactions.thread_id AND later.sequence>interactions.sequence "
    "AND NOT EXISTS(SELECT 1 FROM action_invocations run WHERE run.result_interaction_id=later.id))"};

// What one annotation of a context offers a confirmation.
struct RetryContextEntry {
  std::int64_t target_node_id = 0;
  std::int64_t source_interaction_node_id = 0;
  std::int64_t source_layer_id = 0;
  std::string text;

  friend bool operator==(const RetryContextEntry&, const RetryContextEntry&) = default;
};

// Replaces the stored contexts as a whole, so an empty list leaves the message with none.
// Positions are the zero-based vector indexes, and an annotation refers to its context by that
// index, which is why the intent is inserted before its annotations.
Result<void> retry_replace_contexts(Session& session, product::InteractionId id,
                                    const std::vector<product::InteractionContextIntent>& contexts) {
  // The annotations go with their intents (ON DELETE CASCADE).
  if (auto cleared = session.execute("DELETE FROM interaction_context_intents WHERE interaction_id=?1", id.value);
      !cleared) {
    return std::unexpected(attempt_database(std::move(cleared.error())));
  }
  for (std::size_t position = 0; position < contexts.size(); ++position) {
    const auto& context = contexts[position];
    auto intent = session.execute(
        "INSERT INTO interaction_context_intents(interaction_id,position,target_node_id,source_interaction_node_id,"
        "source_layer_id) VALUES (?1,?2,?3,?4,?5)",
        id.value, static_cast<std::int64_t>(position), context.target.node_id.value(),
        context.target.source_interaction_node_id.value(), context.target.source_layer_id.value());
    if (!intent) return std::unexpected(attempt_database(std::move(intent.error())));
    for (std::size_t at = 0; at < context.annotations.size(); ++at) {
      auto annotation = session.execute(
          "INSERT INTO interaction_context_annotations(interaction_id,context_position,position,text) "
          "VALUES (?1,?2,?3,?4)",
          id.value, static_cast<std::int64_t>(position), static_cast<std::int64_t>(at), context.annotations[at]);
      if (!annotation) return std::unexpected(attempt_database(std::move(annotation.error())));
    }
  }
  return {};
}

// Reads a draft's composer_text into the text field, so a draft and an annotation can be compared
// with one equality over the three ids and the exact text.
struct RetryContextRow {
  static Result<RetryContextEntry> read(const Row& row) {
    RetryContextEntry pending;
    Columns columns(row);
    if (!(columns.read("target_node_id", pending.target_node_id) &&
          columns.read("source_interaction_node_id", pending.source_interaction_node_id) &&
          columns.read("source_layer_id", pending.source_layer_id) && columns.read("composer_text", pending.text))) {
      return std::unexpected(std::move(columns).error());
    }
    return pending;
  }
};

// Marks each named draft as used by this message, after pairing it with an annotation of the
// claim. A draft must belong to the thread, be confirmed, and be neither dismissed nor consumed.
// Annotations left over without a draft are accepted; a draft left over without an annotation is
// not.
Result<void> retry_consume_confirmations(Session& session, product::InteractionId id, std::int64_t thread_id,
                                         const std::vector<product::InteractionContextIntent>& contexts,
                                         const std::vector<std::string>& sorted_ids) {
  // One entry for each annotation, duplicates kept, so the list works as a multiset of what the
  // drafts may be paired with.
  std::vector<RetryContextEntry> expected;
  for (const auto& context : contexts) {
    for (const auto& text : context.annotations) {
      expected.push_back({context.target.node_id.value(), context.target.source_interaction_node_id.value(),
                          context.target.source_layer_id.value(), text});
    }
  }
  for (const auto& draft_id : sorted_ids) {
    auto found = fetch_optional_row<RetryContextRow>(
        session,
        "SELECT target_node_id,source_interaction_node_id,source_layer_id,composer_text "
        "FROM node_context_draft_resolutions WHERE draft_id=?1 AND thread_id=?2 AND outcome='confirmed' "
        "AND dismissed_at IS NULL AND consumed_interaction_id IS NULL",
        draft_id, thread_id);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found)
      return std::unexpected(attempt_context_conflict(confirmation_not_pending_code, confirmation_not_pending_message));
    const RetryContextEntry pending = std::move(**found);
    const auto match = std::ranges::find(expected, pending);
    if (match == expected.end()) {
      return std::unexpected(attempt_context_conflict(confirmation_mismatch_code, confirmation_mismatch_message));
    }
    // Removing the matched entry lets an annotation back one draft at most. Two equal annotations
    // can back two equal drafts, and a third equal draft is refused as a mismatch.
    expected.erase(match);
    // Repeats the not-consumed condition, so a draft already bound to a message is not bound again
    // to another.
    auto consumed = session.execute(
        "UPDATE node_context_draft_resolutions SET consumed_interaction_id=?1 "
        "WHERE draft_id=?2 AND thread_id=?3 AND consumed_interaction_id IS NULL",
        id.value, draft_id, thread_id);
    if (!consumed) return std::unexpected(attempt_database(std::move(consumed.error())));
  }
  return {};
}

// The stored retry identity the replay compares against.
struct RetryStoredInteraction {
  std::int64_t thread_id = 0;
  product::RunStatus completion_status = product::RunStatus::not_started;
  std::optional<std::string> input_identity;
  std::optional<std::string> input_digest;
  std::optional<std::int64_t> model_family_id;
  std::optional<std::string> harness_configuration_name;
};

struct ConsumedDraftRow {
  static std::expected<std::string, SqliteError> read(const Row& row) { return row.get<std::string>("draft_id"); }
};

// A repeat of a claimed retry: the same identity, or a refusal.
Result<bool> retry_replay(Session& session, const InteractionRetryClaim& claim, const RetryStoredInteraction& stored,
                          const std::vector<std::string>& sorted_ids) {
  // A stored family id that is null never equals the claim's value, so such a row counts as
  // changed. The message text is not compared directly.
  const bool same = stored.input_identity == claim.input_identity && stored.input_digest == claim.input_digest &&
                    stored.model_family_id == claim.model_selection.family_id.value() &&
                    stored.harness_configuration_name == claim.harness_configuration_name;
  if (!same) return std::unexpected(attempt_invalid(retry_stale_code, retry_changed_message));
  // Read in draft_id order because the claim's ids arrive sorted; the order in which the caller
  // listed them then does not matter.
  auto consumed = fetch_rows<ConsumedDraftRow>(
      session, "SELECT draft_id FROM node_context_draft_resolutions WHERE consumed_interaction_id=?1 ORDER BY draft_id",
      claim.interaction_id.value);
  if (!consumed) return std::unexpected(std::move(consumed.error()));
  // The two lists must be equal in full: a repeat that names fewer or more drafts than the first
  // claim consumed is refused, and two empty lists agree.
  if (*consumed != sorted_ids) return std::unexpected(StorageError::incompatible_schema(retry_confirmations_reused));
  // False tells the caller that the retry was claimed earlier and that this call wrote nothing.
  return false;
}

}  // namespace

// Checks run from the message's state through the route and the plan to the harness row, and the
// first mismatch refuses. Nothing is written until all of them pass; then come the insert of the
// attempt and the update of the message's route. Returns the row id of the new attempt, which is
// distinct from its number within the message.
Result<std::int64_t> begin_interaction_attempt_on(Session& session, const BeginInteractionAttempt& admission,
                                                  std::string_view started_at) {
  const auto id = admission.interaction_id.value;

  product::RunStatus status = product::RunStatus::not_started;
  bool attempt_running = false;
  // One query reads both the status and whether an attempt is open, so the test below needs no
  // second read. An unknown message id ends here as row not found.
  auto state = attempt_one_row(
      session,
      "SELECT completion_status,EXISTS(SELECT 1 FROM interaction_attempts WHERE interaction_id=?1 AND "
      "outcome='running') AS attempt_running FROM interactions WHERE id=?1",
      [&](Columns& row) {
        return row.read("completion_status", status) && row.read("attempt_running", attempt_running);
      },
      id);
  if (!state) return std::unexpected(std::move(state.error()));
  // Keeps at most one running attempt for a message: the record inserted below is itself running,
  // so a second begin for the same message stops here until the first is closed.
  if (status != product::RunStatus::running || attempt_running) {
    return std::unexpected(StorageError::incompatible_schema(attempt_requires_running_interaction));
  }
  // Zero length only: white space is an id like any other.
  if (admission.attempt_admission_id.empty()) {
    return std::unexpected(StorageError::incompatible_schema(attempt_requires_admission_id));
  }
  if (admission.execution_lease_id.empty()) {
    return std::unexpected(StorageError::incompatible_schema(attempt_requires_lease_id));
  }

  // The thread is needed twice: for the conversation's route check and for the thread's adapter
  // constraint, which applies to an action's run as well.
  std::int64_t thread_id = 0;
  bool invocation_result = false;
  auto origin = attempt_one_row(
      session,
      "SELECT thread_id,EXISTS(SELECT 1 FROM action_invocations WHERE result_interaction_id=i.id) AS "
      "invocation_result FROM interactions i WHERE id=?1",
      [&](Columns& row) {
        return row.read("thread_id", thread_id) && row.read("invocation_result", invocation_result);
      },
      id);
  if (!origin) return std::unexpected(std::move(origin.error()));

  const auto asked = attempt_interaction_selection(admission.selection);
  // An action's run continues its source's route, not the conversation's.
  if (!invocation_result) {
    auto route =
        conversation_compatibility::validate_on(session, thread_id, admission.interaction_id,
                                                attempt_model_selection(admission.harness_configuration_name, asked));
    if (!route) return std::unexpected(std::move(route.error()));
  }

  // Resolves the route again from the catalog at this moment instead of relying on the plan in the
  // admission. A catalog change between planning and beginning then shows up as a difference in
  // the comparisons below.
  auto resolved = catalog::resolve_execution_model_plan_on(session, admission.harness_configuration_name, asked);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const auto& [current_plan, current_selection] = *resolved;

  struct ConstraintRow {
    static std::expected<std::string, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
      return row.get<std::string>("required_provider_adapter_id");
    }
  };
  // A thread without a constraint row may use whichever adapter was resolved; with a row, the
  // resolved adapter must equal the stored one exactly.
  auto required = fetch_optional_row<ConstraintRow>(
      session, "SELECT required_provider_adapter_id FROM thread_execution_constraints WHERE thread_id=?1", thread_id);
  if (!required) return std::unexpected(std::move(required.error()));
  if (*required) {
    if (**required != current_selection.adapter_id) {
      return std::unexpected(attempt_invalid(provider_not_authorized_code, provider_not_authorized_message));
    }
  }

  // This comparison and the two after it form a chain: the catalog's plan equals the admission's
  // plan, the resolved selection equals the admission's selection, and the admitted plan
  // corresponds to that same plan. Past this point the admission's own values can be stored in
  // place of the resolved ones.
  if (current_plan != admission.execution_model_plan) {
    return std::unexpected(StorageError::incompatible_schema(attempt_plan_changed));
  }
  if (current_selection != admission.selection) {
    return std::unexpected(StorageError::incompatible_schema(attempt_route_changed));
  }
  if (!admission.admitted_plan.corresponds_to(admission.execution_model_plan)) {
    return std::unexpected(StorageError::incompatible_schema(attempt_admitted_plan_differs));
  }
  // Computes the digest anew from the plan's content, so the digest stored beside the plan's JSON
  // is known to belong to it. A plan that cannot be digested is refused with the text that
  // explains why.
  auto digest = attempt_admitted_plan_digest(admission.admitted_plan);
  if (!digest) return std::unexpected(StorageError::incompatible_schema(digest.error()));
  if (*digest != admission.admitted_plan.digest) {
    return std::unexpected(StorageError::incompatible_schema(attempt_admitted_plan_digest_invalid));
  }

  std::int64_t harness_revision = 0;
  std::string harness_digest;
  // A harness that is hidden or unavailable gives no row and so fails as row not found. The
  // revision and digest read here are the ones stored in the attempt, whether or not the admission
  // brought a policy.
  auto harness = attempt_one_row(
      session,
      "SELECT configuration_revision,configuration_digest FROM product_harnesses "
      "WHERE configuration_name=?1 AND product_visible=1 AND available=1",
      [&](Columns& row) {
        return row.read("configuration_revision", harness_revision) && row.read("configuration_digest", harness_digest);
      },
      admission.harness_configuration_name);
  if (!harness) return std::unexpected(std::move(harness.error()));
  // An admission without a policy skips this test; one with a policy must match the row in both
  // revision and digest.
  if (admission.harness_policy &&
      (static_cast<std::int64_t>(admission.harness_policy->configuration_revision) != harness_revision ||
       admission.harness_policy->configuration_digest != harness_digest)) {
    return std::unexpected(StorageError::incompatible_schema(attempt_harness_policy_changed));
  }

  // Numbers count from 1 within a message: with no attempts MAX is null and COALESCE makes it 0,
  // giving 1, and a highest number of 3 gives 4.
  std::int64_t attempt_number = 0;
  auto numbered = attempt_one_row(
      session,
      "SELECT COALESCE(MAX(attempt_number),0)+1 AS attempt_number FROM interaction_attempts WHERE interaction_id=?1",
      [&](Columns& row) { return row.read("attempt_number", attempt_number); }, id);
  if (!numbered) return std::unexpected(std::move(numbered.error()));

  // Every text was checked as UTF-8 with the digest, so the text reads back.
  const std::string plan_json = json::write_text(admission.admitted_plan);
  std::optional<std::int64_t> epoch;
  if (admission.live_answer_authority_epoch) {
    // SQLite integers are signed 64-bit, so 9223372036854775807 can be stored and
    // 9223372036854775808 is refused. Without the test the cast would turn the larger value
    // negative. An absent epoch is stored as null.
    if (*admission.live_answer_authority_epoch > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::unexpected(StorageError::incompatible_schema(attempt_epoch_out_of_range));
    }
    epoch = static_cast<std::int64_t>(*admission.live_answer_authority_epoch);
  }

  const auto& selection = admission.selection;
  auto inserted = session.execute(attempt_insert_sql, id, attempt_number, started_at, selection.family_id.value(),
                                  admission.execution_model_plan.family_revision, admission.harness_configuration_name,
                                  harness_revision, harness_digest, selection.provider_id.text(), selection.adapter_id,
                                  static_cast<std::int64_t>(admission.adapter_implementation_version),
                                  selection.model_id, selection.access_contract, admission.attempt_admission_id,
                                  plan_json, admission.admitted_plan.digest, admission.execution_lease_id, epoch);
  if (!inserted) return std::unexpected(attempt_database(std::move(inserted.error())));
  // Read straight after the insert, because another insert on this connection would replace the
  // value.
  const std::int64_t attempt_id = session.last_insert_rowid();

  // Copies the attempt's provider, model and family onto the message, so the message row names the
  // route that is actually running.
  auto routed = session.execute(
      "UPDATE interactions SET model_provider_id=?1,provider_model_id=?2,model_family_id=?3 WHERE id=?4",
      selection.provider_id.text(), selection.model_id, selection.family_id.value(), id);
  if (!routed) return std::unexpected(attempt_database(std::move(routed.error())));
  return attempt_id;
}

// Returns true when this call claimed the retry and false when the same claim had been made
// before. The message update comes before the context and draft writes, so a refusal while pairing
// drafts leaves earlier statements behind, and the caller must roll them back.
Result<bool> claim_interaction_retry_on(Session& session, const InteractionRetryClaim& claim) {
  const auto id = claim.interaction_id.value;

  // A sorted copy serves two purposes: duplicates become neighbours, and a repeat can be compared
  // with the stored list. The ids b, a, b sort to a, b, b and are refused.
  std::vector<std::string> sorted_ids = claim.context_confirmation_ids;
  std::ranges::sort(sorted_ids);
  const bool blank =
      std::ranges::any_of(sorted_ids, [](const std::string& draft_id) { return vostrek::text::is_blank(draft_id); });
  if (blank || std::ranges::adjacent_find(sorted_ids) != sorted_ids.end()) {
    return std::unexpected(StorageError::incompatible_schema(retry_confirmation_ids_invalid));
  }

  // Comes before the test for a repeat, so a message with submitted input records is refused
  // whatever its status.
  bool carried_inputs = false;
  auto inputs = attempt_one_row(
      session,
      "SELECT EXISTS(SELECT 1 FROM interaction_submitted_input_attempts WHERE interaction_id=?1) AS carried_inputs",
      [&](Columns& row) { return row.read("carried_inputs", carried_inputs); }, id);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  if (carried_inputs)
    return std::unexpected(attempt_invalid(retry_submitted_inputs_code, retry_submitted_inputs_message));

  struct OutcomeRow {
    static std::expected<std::string, vostrek::sqlite::SqliteError> read(const vostrek::sqlite::Row& row) {
      return row.get<std::string>("outcome");
    }
  };
  // Looks the attempt up by both ids, so an attempt that belongs to another message counts as not
  // found.
  auto stored_outcome = fetch_optional_row<OutcomeRow>(
      session, "SELECT outcome FROM interaction_attempts WHERE id=?1 AND interaction_id=?2", claim.attempt_id, id);
  if (!stored_outcome) return std::unexpected(std::move(stored_outcome.error()));
  // A missing attempt becomes an empty outcome and gets the same refusal as one that ended in
  // another way; model_failed is the one outcome that can be retried.
  const std::string outcome = stored_outcome->value_or(std::string());
  if (outcome != "model_failed") {
    return std::unexpected(attempt_invalid(retry_not_recoverable_code, retry_not_recoverable_message));
  }

  RetryStoredInteraction stored;
  auto read_stored = attempt_one_row(
      session,
      "SELECT thread_id,completion_status,input_identity,input_digest,model_family_id,harness_configuration_name "
      "FROM interactions WHERE id=?1",
      [&](Columns& row) {
        return row.read("thread_id", stored.thread_id) && row.read("completion_status", stored.completion_status) &&
               row.read("input_identity", stored.input_identity) && row.read("input_digest", stored.input_digest) &&
               row.read("model_family_id", stored.model_family_id) &&
               row.read("harness_configuration_name", stored.harness_configuration_name);
      },
      id);
  if (!read_stored) return std::unexpected(std::move(read_stored.error()));
  // Must stay ahead of the newest-attempt test. Once a retry is claimed, its run may have opened a
  // newer attempt, and an honest repeat of the claim would then be refused as stale instead of
  // answered with false.
  if (stored.completion_status != product::RunStatus::not_started)
    return retry_replay(session, claim, stored, sorted_ids);

  // Newest means the highest attempt number. If attempt 1 failed and attempt 2 followed, a claim
  // that names attempt 1 is stale.
  std::int64_t latest_attempt = 0;
  auto latest = attempt_one_row(
      session, "SELECT id FROM interaction_attempts WHERE interaction_id=?1 ORDER BY attempt_number DESC LIMIT 1",
      [&](Columns& row) { return row.read("id", latest_attempt); }, id);
  if (!latest) return std::unexpected(std::move(latest.error()));
  if (latest_attempt != claim.attempt_id) {
    return std::unexpected(attempt_invalid(retry_stale_code, retry_newer_attempt_message));
  }

  auto resolved =
      catalog::resolve_execution_model_plan_on(session, claim.harness_configuration_name, claim.model_selection);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  // From here on the selection that came out of the resolution is used, both for validation and
  // for the columns written to the message, not the one in the claim.
  const auto effective = resolved->second.interaction_selection();
  const auto command = attempt_model_selection(claim.harness_configuration_name, effective);
  // Two separate conditions: the route must fit the conversation so far, and the selection must be
  // valid in the catalog. Both are settled before the first write.
  if (auto route = conversation_compatibility::validate_on(session, stored.thread_id, claim.interaction_id, command);
      !route) {
    return std::unexpected(std::move(route.error()));
  }
  if (auto valid = catalog::validate_model_selection_on(session, command); !valid) {
    return std::unexpected(std::move(valid.error()));
  }

  auto rewritten = session.execute(retry_update_sql.sql, claim.text, effective.provider_id.text(), effective.model_id,
                                   effective.family_id.value(), claim.harness_configuration_name, claim.input_identity,
                                   claim.input_digest, id);
  if (!rewritten) return std::unexpected(attempt_database(std::move(rewritten.error())));
  // The status was read as not_started above, so within one transaction a count of zero means that
  // a later message blocks the retry.
  if (*rewritten == 0) return std::unexpected(attempt_invalid(retry_stale_code, retry_not_latest_message));

  // Runs after the guarded update, so a claim refused there has not touched the stored contexts.
  if (auto replaced = retry_replace_contexts(session, claim.interaction_id, claim.contexts); !replaced) {
    return std::unexpected(std::move(replaced.error()));
  }
  if (auto consumed =
          retry_consume_confirmations(session, claim.interaction_id, stored.thread_id, claim.contexts, sorted_ids);
      !consumed) {
    return std::unexpected(std::move(consumed.error()));
  }
  return true;
}

// The admission and the time are taken by value and live in the coroutine frame, which keeps the
// lambda's references valid while the write is awaited. The store is held by reference and must
// outlive the coroutine.
boost::asio::awaitable<Result<std::int64_t>> begin_interaction_attempt(const SqliteProductStore& store,
                                                                       BeginInteractionAttempt admission,
                                                                       std::string started_at) {
  auto work = [&](Session& tx) { return begin_interaction_attempt_on(tx, admission, started_at); };
  auto begun = co_await store.write<std::int64_t>(work);
  co_return begun;
}

// Takes the claim by value for the same reason as the form above; all statements of the claim run
// as one write, so a late refusal can be undone as a whole.
boost::asio::awaitable<Result<bool>> claim_interaction_retry(const SqliteProductStore& store,
                                                             InteractionRetryClaim claim) {
  auto work = [&](Session& tx) { return claim_interaction_retry_on(tx, claim); };
  auto claimed = co_await store.write<bool>(work);
  co_return claimed;
}

// Both ids must match. A missing attempt and an attempt stored without an epoch give the same
// empty result, so a caller cannot tell them apart; a failed query is still an error.
Result<std::optional<std::int64_t>> live_answer_authority_epoch_on(Session& session, std::int64_t attempt_id,
                                                                   product::InteractionId interaction_id) {
  auto stored = fetch_scalar<std::optional<std::int64_t>>(
      session, "SELECT live_answer_authority_epoch FROM interaction_attempts WHERE id=?1 AND interaction_id=?2",
      attempt_id, interaction_id.value);
  if (!stored) return std::unexpected(std::move(stored.error()));
  return stored->value_or(std::nullopt);
}

// Lists the same constant that the claim executes, so the listed text cannot drift from the one
// that runs. The array is static because the returned span refers to it after the call ends.
std::span<const RunMoveStatement> run_move_statements() noexcept {
  static constexpr RunMoveStatement statements[] = {retry_update_sql};
  return statements;
}

}  // namespace vostrek::app_server::storage::sqlite::attempts
