/*
 * Decides whether a thread may go on with a given provider and harness, judged by the route its
 * stored messages ran on. Each message becomes a MessageRoute, read either from the thread's
 * distinct route keys or from the columns of each interaction, and decide folds them into
 * unrestricted, compatible or blocked. Both readers pass through compatibility_from, so they agree
 * only while a key says the same as the columns it sums up. validate_on turns the resulting record
 * into a refusal when a model selection does not fit it. All of it runs on the caller's session
 * and only reads.
 */
#include "app_server/storage/sqlite/conversation_compatibility.h"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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

// The distinct route keys of the thread's messages (the writes keep each
// message's key, NULL for an invocation's result), one index step each,
// with the current adapter and access contract of the provider each names
// (the accepted attempt's, else the selected one: elements 9 and 5). The
// left-out message's key (?2) goes unless another message shares it.
constexpr std::string_view route_keys_sql =
    "WITH RECURSIVE keys(route_key) AS (SELECT (SELECT MIN(route_key) FROM interactions WHERE thread_id=?1) "
    "UNION ALL SELECT (SELECT MIN(later.route_key) FROM interactions later WHERE later.thread_id=?1 "
    "AND later.route_key>keys.route_key) FROM keys WHERE keys.route_key IS NOT NULL) "
    "SELECT keys.route_key,provider.adapter_id AS current_adapter_id,provider.access_contract AS "
    "current_access_contract FROM keys LEFT JOIN model_providers provider ON provider.id=COALESCE("
    "json_extract(keys.route_key,'$[9]'),json_extract(keys.route_key,'$[5]')) "
    "WHERE keys.route_key IS NOT NULL AND NOT (keys.route_key IS (SELECT left_out.route_key FROM interactions "
    "left_out WHERE left_out.id=?2 AND left_out.thread_id=?1) AND NOT EXISTS(SELECT 1 FROM interactions other "
    "WHERE other.thread_id=?1 AND other.route_key=keys.route_key AND other.id IS NOT ?2))";

// Stored errors of messages that never ran, matched as prefixes.
constexpr std::string_view stop_before_start = "Stopped before it started.";
// These texts must match what the rows already hold. If one changed, a stopped message that never
// ran would no longer be skipped in decide and could block its thread. Only the column reader
// compares them; a route key carries the outcome as ready flags.
constexpr std::string_view discard_after_restart = "Discarded after Vostrek restarted.";
constexpr std::string_view capacity_restart =
    "Vostrek stopped before this message had capacity to start. Send it again to run it.";
constexpr std::string_view superseded_retry =
    "This message could not run, and a later message was sent before it was retried. Send it again to run it.";

// The route as it was stored with the attempt. decide compares the adapter and contract with what
// the provider has now, so a later change to the provider shows up.
struct AcceptedAttempt {
  std::string provider_id;
  std::string adapter_id;
  std::string access_contract;
  std::string harness_configuration_name;
};

// What one message says of the route: its error only by the prefixes the
// rule knows.
struct MessageRoute {
  bool has_graph_node = false;
  product::RunStatus status = product::RunStatus::not_started;
  bool never_started_error = false;  // stop-before-start or discard-after-restart
  bool superseded_error = false;
  bool capacity_error = false;
  // Empty when the message names no provider. Without attempts either, decide has nothing to learn
  // the route from.
  std::optional<std::string> selected_provider;
  std::optional<std::string> harness_configuration_name;
  bool has_attempts = false;
  std::optional<AcceptedAttempt> accepted;
  // Comes from a LEFT JOIN, so it is empty when the provider named by the message has no row any
  // more. An accepted attempt then fails the comparison in decide and the thread is blocked.
  std::optional<std::string> current_adapter_id;
  std::optional<std::string> current_access_contract;
};

// A message without a stored error matches no prefix.
bool error_starts_with(const std::optional<std::string>& error, std::string_view prefix) {
  return error && error->starts_with(prefix);
}

Result<MessageRoute> route_from_row(const Row& row) {
  MessageRoute route;
  std::optional<StorageError> error;
  std::optional<std::int64_t> graph_node_id;
  std::optional<std::string> completion_error;
  bool has_accepted = false;
  AcceptedAttempt accepted;
  // Optional because the LEFT JOIN yields NULL in all four when the message has no accepted
  // attempt; has_accepted tells the cases apart.
  std::optional<std::string> accepted_provider, accepted_adapter, accepted_contract, accepted_harness;
  const bool read = read_column(row, "graph_node_id", graph_node_id, error) &&
                    read_column(row, "completion_status", route.status, error) &&
                    read_column(row, "completion_error", completion_error, error) &&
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
  // The chain above stops at the first column that fails, and this line relies on read_column
  // having filled `error` by then.
  if (!read) return std::unexpected(std::move(*error));
  route.has_graph_node = graph_node_id.has_value();
  route.never_started_error = error_starts_with(completion_error, stop_before_start) ||
                              error_starts_with(completion_error, discard_after_restart);
  route.superseded_error = error_starts_with(completion_error, superseded_retry);
  route.capacity_error = error_starts_with(completion_error, capacity_restart);
  if (has_accepted) {
    // The attempt columns are NOT NULL; a joined attempt has them all.
    route.accepted = AcceptedAttempt{.provider_id = accepted_provider.value_or(""),
                                     .adapter_id = accepted_adapter.value_or(""),
                                     .access_contract = accepted_contract.value_or(""),
                                     .harness_configuration_name = accepted_harness.value_or("")};
  }
  return route;
}

constexpr std::string_view invalid_route_key = "stored interaction route key is invalid";

// Element `at` of a route key: a text or null.
bool key_text(const nlohmann::json& key, std::size_t at, std::optional<std::string>& out) {
  // Indexing a const array is unchecked in nlohmann::json, so the caller must already know that
  // the element exists. route_from_key proves it by requiring exactly 13 elements.
  const auto& value = key[at];
  // Null succeeds and leaves `out` as it was, so callers pass an optional that is still empty.
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}
// Element `at` of a route key as a flag: 0 is false and any other integer is true. JSON true or
// false, null and 1.0 are not integers here and make the key invalid.
bool key_flag(const nlohmann::json& key, std::size_t at, bool& out) {
  const auto& value = key[at];
  if (!value.is_number_integer()) return false;
  out = value.get<std::int64_t>() != 0;
  return true;
}

// What a message says of the route, as its route key holds it: [has graph node, status,
// never-started error, superseded error, capacity error, selected
// provider, harness, has attempts, has accepted attempt, and that
// attempt's provider, adapter, access contract and harness].
Result<MessageRoute> route_from_key(const Row& row) {
  MessageRoute route;
  std::optional<StorageError> error;
  std::string text;
  const bool read = read_column(row, "route_key", text, error) &&
                    read_column(row, "current_adapter_id", route.current_adapter_id, error) &&
                    read_column(row, "current_access_contract", route.current_access_contract, error);
  if (!read) return std::unexpected(std::move(*error));
  // Exceptions are off, so malformed text gives a discarded value that is not an array and meets
  // the same refusal as a wrong shape. The order of the checks matters: the size guards the fixed
  // indexes, and the string check guards get_ref, which would throw on another type.
  const auto key = nlohmann::json::parse(text, nullptr, false);
  if (!key.is_array() || key.size() != 13 || !key[1].is_string()) {
    return std::unexpected(StorageError::incompatible_schema(invalid_route_key));
  }
  const auto status = product::parse_run_status(key[1].get_ref<const std::string&>());
  std::optional<std::string> provider, adapter, contract, harness;
  bool has_accepted = false;
  // `status` comes first, so an unknown status text fails the decoding and the dereference further
  // down is reached only with a value.
  const bool decoded = status && key_flag(key, 0, route.has_graph_node) &&
                       key_flag(key, 2, route.never_started_error) && key_flag(key, 3, route.superseded_error) &&
                       key_flag(key, 4, route.capacity_error) && key_text(key, 5, route.selected_provider) &&
                       key_text(key, 6, route.harness_configuration_name) && key_flag(key, 7, route.has_attempts) &&
                       key_flag(key, 8, has_accepted) && key_text(key, 9, provider) && key_text(key, 10, adapter) &&
                       key_text(key, 11, contract) && key_text(key, 12, harness);
  // Element 8 must agree with elements 9 to 12: a flag of 1 with a null harness is refused, while
  // with a flag of 0 their texts are ignored.
  if (!decoded || (has_accepted && (!provider || !adapter || !contract || !harness))) {
    return std::unexpected(StorageError::incompatible_schema(invalid_route_key));
  }
  route.status = *status;
  if (has_accepted) {
    route.accepted = AcceptedAttempt{.provider_id = std::move(*provider),
                                     .adapter_id = std::move(*adapter),
                                     .access_contract = std::move(*contract),
                                     .harness_configuration_name = std::move(*harness)};
  }
  return route;
}

// Names that run the same route.
std::string_view equivalent_harness(std::string_view name) {
  // The mapping goes one way, so both names of a comparison must pass through it: codex-basic-high
  // and codex-basic both give codex-basic. An unmapped name comes back as a view of the argument,
  // which must outlive the result.
  if (name == "codex-basic-high") return "codex-basic";
  if (name == "olvex-agent-deep") return "olvex-agent-basic";
  return name;
}

// A stopped message that never started says nothing of the route.
bool stopped_before_start(const MessageRoute& route) {
  // An attempt or a graph node shows that the message did start, so either one makes it count
  // whatever its error says.
  return route.status == product::RunStatus::stopped && !route.has_attempts && !route.has_graph_node &&
         route.never_started_error;
}

// A failed message that never ran on a route: overtaken before its retry,
// or never given capacity before a restart.
bool failed_without_running(const MessageRoute& route) {
  if (route.status != product::RunStatus::failed) return false;
  // Attempts may exist here as long as none was accepted. The capacity case below is stricter and
  // allows neither an attempt nor a graph node.
  if (route.superseded_error && !route.accepted) return true;
  return !route.has_attempts && !route.has_graph_node && route.capacity_error;
}

// Statuses that do not by themselves demand a recorded route. Such a message still counts in
// decide when it has an accepted attempt, for then its provider is known.
bool in_flight(product::RunStatus status) {
  using enum product::RunStatus;
  return status == submitted || status == paused || status == running || status == not_started || status == interrupted;
}

// Folds the routes into one record. The two flags are only ever raised and two differing providers
// always block, so neither the order nor the repeats of a route change the result. This is what
// lets distinct keys, read without regard to sequence, stand in for the messages.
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
      // With one of these statuses the message should have left a route but shows none, so the
      // thread blocks. With another status it is merely skipped.
      if (route.status == failed || route.status == stopped || route.status == accepted) unverifiable = true;
      continue;
    }
    if (failed_without_running(route)) continue;
    // Matters only when no message records a provider. A failed message with attempts but none
    // accepted sets it and adds no provider: alone it blocks the thread, but beside a message
    // accepted on a known provider it does no harm.
    if (!in_flight(route.status)) route_needed = true;

    std::string provider;
    if (route.accepted) {
      provider = route.accepted->provider_id;
    } else if (route.status == product::RunStatus::accepted && !route.has_attempts) {
      // The provider is certain to be set: this branch has no attempts, and a message with neither
      // attempts nor a provider was skipped above.
      provider = *route.selected_provider;
    } else {
      continue;
    }

    // The harness of the accepted attempt wins over the one stored on the message, since it
    // belongs to the run that was accepted.
    const std::optional<std::string> harness =
        route.accepted ? std::optional<std::string>(route.accepted->harness_configuration_name)
                       : route.harness_configuration_name;
    // In a codex-basic thread an attempt on codex-basic-high passes, while one on
    // olvex-agent-basic or a message without a harness blocks. The provider is not recorded then,
    // which changes nothing because the flag already decides.
    if (!harness || equivalent_harness(*harness) != equivalent_harness(thread_harness)) {
      unverifiable = true;
      continue;
    }
    // An empty current value differs from every text, so a vanished provider blocks too. Without
    // an accepted attempt there is no stored adapter or contract to compare.
    if (route.accepted && (route.accepted->adapter_id != route.current_adapter_id ||
                           route.accepted->access_contract != route.current_access_contract)) {
      unverifiable = true;
    }
    // Providers A, A leave the thread compatible with A; A, B block it.
    if (recorded_provider && *recorded_provider != provider) unverifiable = true;
    recorded_provider = std::move(provider);
  }

  ConversationCompatibility record{.thread_id = thread_id,
                                   .status = CompatibilityStatus::unrestricted,
                                   .harness_id = std::move(thread_harness),
                                   .provider_id = std::nullopt,
                                   .message = std::nullopt};
  // Doubt outweighs a recorded provider, so this test comes first. With no messages, or just a
  // running one without an accepted attempt, both branches are passed over and the record stays
  // unrestricted, without provider or message.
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

// Belongs with route_keys_sql: its rows hold the key and the provider's current values, whereas
// those of interactions_sql have no route_key column.
struct RouteKeyRow {
  static Result<MessageRoute> read(const Row& row) { return route_from_key(row); }
};

// The thread's harness, then what its messages say of the route through `read_routes`.
template <class Read>
Result<ConversationCompatibility> compatibility_from(Session& session, product::ThreadId thread_id,
                                                     std::optional<product::InteractionId> excluded, Read read_routes) {
  auto thread_harness = fetch_optional_row<ThreadHarnessRow>(session, thread_harness_sql, thread_id);
  if (!thread_harness) return std::unexpected(std::move(thread_harness.error()));
  // An unknown thread is an error. Without this check it would have no messages and pass for
  // unrestricted.
  if (!*thread_harness) return std::unexpected(row_not_found());
  // Left empty it reaches the queries as NULL, which they read as leaving no message out.
  std::optional<std::int64_t> left_out;
  if (excluded) left_out = excluded->value;
  auto routes = read_routes(left_out);
  if (!routes) return std::unexpected(std::move(routes.error()));
  return decide(thread_id, std::move(**thread_harness), *routes);
}

}  // namespace

std::string write_json(const ConversationCompatibility& compatibility) { return json::write_text(compatibility); }

// Reads one row for each distinct key, so a thread of 200 messages that share one key hands decide
// a single route.
Result<ConversationCompatibility> compatibility_on(Session& session, product::ThreadId thread_id,
                                                   std::optional<product::InteractionId> excluded) {
  return compatibility_from(session, thread_id, excluded, [&](std::optional<std::int64_t> left_out) {
    return fetch_rows<RouteKeyRow>(session, route_keys_sql, thread_id, left_out);
  });
}

// Gives the same judgement from the interactions, attempts and providers themselves, without using
// the stored keys, at the cost of a row for each message.
Result<ConversationCompatibility> compatibility_of_every_message_on(Session& session, product::ThreadId thread_id,
                                                                    std::optional<product::InteractionId> excluded) {
  return compatibility_from(session, thread_id, excluded, [&](std::optional<std::int64_t> left_out) {
    return fetch_rows<MessageRouteRow>(session, interactions_sql, thread_id, left_out);
  });
}

// Refuses with a catalog error that carries the selection; a failed read is passed on as it is. An
// unrestricted record admits any selection, a blocked one none.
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
  // decide gives both blocked and compatible records a message, so the default serves only a
  // record that comes without one.
  std::string message = record->message.value_or(std::string(default_refusal_message));
  return std::unexpected(
      StorageError::catalog(product::CatalogError::selection(refusal_code, std::move(message), selection)));
}

}  // namespace vostrek::app_server::storage::sqlite::conversation_compatibility
