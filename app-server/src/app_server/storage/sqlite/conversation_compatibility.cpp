#include "app_server/storage/sqlite/conversation_compatibility.h"

#include <utility>
#include <vector>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/records/catalog/catalog_error.h"
#include "support/json/record.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::conversation_compatibility {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using Result = std::expected<T, StorageError>;

constexpr std::string_view thread_harness_sql = "SELECT harness_configuration_name FROM threads WHERE id=?1";

// Every interaction of the thread in sequence order, but the left-out one
// (?2, NULL for none) and the results of action invocations, with its
// accepted attempt (the latest accepted one, should there be several) and
// the current adapter and access contract of the provider it names.
constexpr std::string_view interactions_sql =
    "SELECT i.graph_node_id,i.completion_status,i.completion_error,i.model_provider_id,"
    "i.harness_configuration_name,"
    "EXISTS(SELECT 1 FROM interaction_attempts any_attempt WHERE any_attempt.interaction_id=i.id) AS has_attempts,"
    "accepted.id IS NOT NULL AS has_accepted,accepted.provider_id AS accepted_provider_id,accepted.adapter_id AS "
    "accepted_adapter_id,accepted.access_contract AS accepted_access_contract,accepted.harness_configuration_name AS "
    "accepted_harness_configuration_name,provider.adapter_id AS current_adapter_id,provider.access_contract AS "
    "current_access_contract "
    "FROM interactions i "
    "LEFT JOIN interaction_attempts accepted ON accepted.id=(SELECT a.id FROM interaction_attempts a "
    "WHERE a.interaction_id=i.id AND a.outcome='accepted' ORDER BY a.attempt_number DESC LIMIT 1) "
    "LEFT JOIN model_providers provider ON provider.id=COALESCE(accepted.provider_id,i.model_provider_id) "
    "WHERE i.thread_id=?1 AND (?2 IS NULL OR i.id<>?2) "
    "AND NOT EXISTS(SELECT 1 FROM action_invocations ai WHERE ai.result_interaction_id=i.id) "
    "ORDER BY i.sequence";

// Stored errors of messages that never ran, matched as prefixes.
constexpr std::string_view stop_before_start = "Stopped before it started.";
constexpr std::string_view discard_after_restart = "Discarded after Vostrek restarted.";
constexpr std::string_view capacity_restart =
    "Vostrek stopped before this message had capacity to start. Send it again to run it.";
constexpr std::string_view superseded_retry =
    "This message could not run, and a later message was sent before it was retried. Send it again to run it.";

struct AcceptedAttempt {
  std::string provider_id;
  std::string adapter_id;
  std::string access_contract;
  std::string harness_configuration_name;
};

struct MessageRoute {
  std::optional<std::int64_t> graph_node_id;
  product::RunStatus status = product::RunStatus::not_started;
  std::optional<std::string> error;
  std::optional<std::string> selected_provider;
  std::optional<std::string> harness_configuration_name;
  bool has_attempts = false;
  std::optional<AcceptedAttempt> accepted;
  std::optional<std::string> current_adapter_id;
  std::optional<std::string> current_access_contract;
};

Result<MessageRoute> route_from_row(const Row& row) {
  MessageRoute route;
  std::optional<StorageError> error;
  bool has_accepted = false;
  AcceptedAttempt accepted;
  std::optional<std::string> accepted_provider, accepted_adapter, accepted_contract, accepted_harness;
  const bool read = read_column(row, "graph_node_id", route.graph_node_id, error) &&
                    read_column(row, "completion_status", route.status, error) &&
                    read_column(row, "completion_error", route.error, error) &&
                    read_column(row, "model_provider_id", route.selected_provider, error) &&
                    read_column(row, "harness_configuration_name", route.harness_configuration_name, error) &&
                    read_column(row, "has_attempts", route.has_attempts, error) &&
                    read_column(row, "has_accepted", has_accepted, error) &&
                    read_column(row, "accepted_provider_id", accepted_provider, error) &&
                    read_column(row, "accepted_adapter_id", accepted_adapter, error) &&
                    read_column(row, "accepted_access_contract", accepted_contract, error) &&
                    read_column(row, "accepted_harness_configuration_name", accepted_harness, error) &&
                    read_column(row, "current_adapter_id", route.current_adapter_id, error) &&
                    read_column(row, "current_access_contract", route.current_access_contract, error);
  if (!read) return std::unexpected(std::move(*error));
  if (has_accepted) {
    // The attempt columns are NOT NULL; a joined attempt has them all.
    route.accepted = AcceptedAttempt{.provider_id = accepted_provider.value_or(""),
                                     .adapter_id = accepted_adapter.value_or(""),
                                     .access_contract = accepted_contract.value_or(""),
                                     .harness_configuration_name = accepted_harness.value_or("")};
  }
  return route;
}

bool error_starts_with(const std::optional<std::string>& error, std::string_view prefix) {
  return error && error->starts_with(prefix);
}

// Names that run the same route.
std::string_view equivalent_harness(std::string_view name) {
  if (name == "codex-basic-high") return "codex-basic";
  if (name == "olvex-agent-deep") return "olvex-agent-basic";
  return name;
}

// A stopped message that never started says nothing of the route.
bool stopped_before_start(const MessageRoute& route) {
  return route.status == product::RunStatus::stopped && !route.has_attempts && !route.graph_node_id &&
         (error_starts_with(route.error, stop_before_start) || error_starts_with(route.error, discard_after_restart));
}

// A failed message that never ran on a route: overtaken before its retry,
// or never given capacity before a restart.
bool failed_without_running(const MessageRoute& route) {
  if (route.status != product::RunStatus::failed) return false;
  if (error_starts_with(route.error, superseded_retry) && !route.accepted) return true;
  return !route.has_attempts && !route.graph_node_id && error_starts_with(route.error, capacity_restart);
}

bool in_flight(product::RunStatus status) {
  using enum product::RunStatus;
  return status == submitted || status == paused || status == running || status == not_started || status == interrupted;
}

ConversationCompatibility decide(product::ThreadId thread_id, std::string thread_harness,
                                 const std::vector<MessageRoute>& routes) {
  bool unverifiable = false;
  bool route_needed = false;
  std::optional<std::string> recorded_provider;
  for (const MessageRoute& route : routes) {
    // The four cases that do not count, the first that matches deciding: a
    // message without a selected provider or attempts makes the route
    // unverifiable even when its error says it never ran.
    if (stopped_before_start(route)) continue;
    if (!route.selected_provider && !route.has_attempts) {
      using enum product::RunStatus;
      if (route.status == failed || route.status == stopped || route.status == accepted) unverifiable = true;
      continue;
    }
    if (failed_without_running(route)) continue;
    if (!in_flight(route.status)) route_needed = true;

    std::string provider;
    if (route.accepted) {
      provider = route.accepted->provider_id;
    } else if (route.status == product::RunStatus::accepted && !route.has_attempts) {
      provider = *route.selected_provider;
    } else {
      continue;
    }

    const std::optional<std::string> harness =
        route.accepted ? std::optional<std::string>(route.accepted->harness_configuration_name)
                       : route.harness_configuration_name;
    if (!harness || equivalent_harness(*harness) != equivalent_harness(thread_harness)) {
      unverifiable = true;
      continue;
    }
    if (route.accepted && (route.accepted->adapter_id != route.current_adapter_id ||
                           route.accepted->access_contract != route.current_access_contract)) {
      unverifiable = true;
    }
    if (recorded_provider && *recorded_provider != provider) unverifiable = true;
    recorded_provider = std::move(provider);
  }

  ConversationCompatibility record{.thread_id = thread_id,
                                   .status = CompatibilityStatus::unrestricted,
                                   .harness_id = std::move(thread_harness),
                                   .provider_id = std::nullopt,
                                   .message = std::nullopt};
  if (unverifiable || (!recorded_provider && route_needed)) {
    record.status = CompatibilityStatus::blocked;
    record.message = std::string(blocked_message);
  } else if (recorded_provider) {
    record.status = CompatibilityStatus::compatible;
    record.provider_id = std::move(recorded_provider);
    record.message = std::string(compatible_message);
  }
  return record;
}

struct ThreadHarnessRow {
  static std::expected<std::string, vostrek::sqlite::SqliteError> read(const Row& row) {
    return row.get<std::string>("harness_configuration_name");
  }
};

struct MessageRouteRow {
  static Result<MessageRoute> read(const Row& row) { return route_from_row(row); }
};

}  // namespace

std::string write_json(const ConversationCompatibility& compatibility) { return json::write_text(compatibility); }

Result<ConversationCompatibility> compatibility_on(Session& session, product::ThreadId thread_id,
                                                   std::optional<product::InteractionId> excluded) {
  auto thread_harness = fetch_optional_row<ThreadHarnessRow>(session, thread_harness_sql, thread_id);
  if (!thread_harness) return std::unexpected(std::move(thread_harness.error()));
  if (!*thread_harness) return std::unexpected(row_not_found());

  std::optional<std::int64_t> left_out;
  if (excluded) left_out = excluded->value;
  auto routes = fetch_rows<MessageRouteRow>(session, interactions_sql, thread_id, left_out);
  if (!routes) return std::unexpected(std::move(routes.error()));
  return decide(thread_id, std::move(**thread_harness), *routes);
}

Result<void> validate_on(Session& session, product::ThreadId thread_id, std::optional<product::InteractionId> excluded,
                         const product::ModelSelection& selection) {
  auto record = compatibility_on(session, thread_id, excluded);
  if (!record) return std::unexpected(std::move(record.error()));
  bool allowed = true;
  if (record->status == CompatibilityStatus::blocked) {
    allowed = false;
  } else if (record->status == CompatibilityStatus::compatible) {
    // Exact texts here: the equivalent harness names only establish the route.
    allowed = record->provider_id && selection.provider_id.text() == *record->provider_id &&
              selection.harness_id == record->harness_id;
  }
  if (allowed) return {};
  std::string message = record->message.value_or(std::string(default_refusal_message));
  return std::unexpected(
      StorageError::catalog(product::CatalogError::selection(refusal_code, std::move(message), selection)));
}

}  // namespace vostrek::app_server::storage::sqlite::conversation_compatibility
