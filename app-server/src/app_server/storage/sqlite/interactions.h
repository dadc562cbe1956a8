#pragma once
// Rows of `interactions` with their latest attempt, stop request and
// capacity wait. Every read of these records selects `interaction_columns`
// followed by a FROM over `interactions i` that joins the latest attempt as
// `a` (`interaction_latest_attempt_join`), and maps each row with
// `interaction_from_row`. Functions taking a session run on what the caller
// passes and never begin, commit or roll back.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::sqlite {
class Row;
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite::interactions {

namespace detail {
// The texts of `Parts` joined at compile time, so that each statement is one
// constant built from the shared column list.
template <const std::string_view&... Parts>
struct JoinedSql {
  static constexpr std::size_t size = (Parts.size() + ...);
  static constexpr std::array<char, size + 1> text = [] {
    std::array<char, size + 1> out{};
    std::size_t at = 0;
    ((std::ranges::copy(Parts, out.begin() + at), at += Parts.size()), ...);
    return out;
  }();
  static constexpr std::string_view value{text.data(), size};
};
}  // namespace detail

// "SELECT " and the 40 columns, read by name: the interaction's own (`i`)
// under their column names; its latest attempt (`a`), all NULL without one,
// under names starting "attempt_" or "admitted_plan_"; whether a stop
// request exists, that request's error, and whether it is queued with a run
// capacity wait. A FROM naming `interactions i` and
// `interaction_latest_attempt_join` follows.
inline constexpr std::string_view interaction_columns =
    "SELECT i.id,i.thread_id,i.sequence,i.text,i.created_at,i.graph_node_id,i.completion_status,"
    "i.harness_configuration_name,i.harness_configuration_digest,i.completion_output_json,i.completion_error,"
    "i.permission_profile_id,i.effective_execution_digest,i.effective_permission_receipt_json,"
    "i.model_provider_id,i.provider_model_id,i.model_family_id,"
    "a.id AS attempt_id,a.attempt_number,a.started_at AS attempt_started_at,a.finished_at AS attempt_finished_at,"
    "a.family_id AS attempt_family_id,a.family_revision AS attempt_family_revision,"
    "a.harness_configuration_name AS attempt_harness_configuration_name,"
    "a.harness_configuration_revision AS attempt_harness_configuration_revision,"
    "a.harness_configuration_digest AS attempt_harness_configuration_digest,a.provider_id AS attempt_provider_id,"
    "a.adapter_id AS attempt_adapter_id,a.adapter_implementation_version AS attempt_adapter_implementation_version,"
    "a.model_id AS attempt_model_id,a.access_contract AS attempt_access_contract,a.outcome AS attempt_outcome,"
    "a.failure_category AS attempt_failure_category,a.effect_boundary AS attempt_effect_boundary,"
    "a.attempt_admission_id,a.admitted_plan_json,a.admitted_plan_digest,"
    "EXISTS(SELECT 1 FROM interaction_stop_requests stop WHERE stop.interaction_id=i.id) AS stop_requested,"
    "(SELECT stop.error FROM interaction_stop_requests stop WHERE stop.interaction_id=i.id) AS stop_error,"
    "(i.completion_status='queued' AND EXISTS(SELECT 1 FROM run_capacity_waits wait "
    "WHERE wait.interaction_id=i.id)) AS capacity_wait";

inline constexpr int interaction_column_count = 40;

// The latest attempt of `i` as `a`: the one with the highest
// attempt_number. Starts with a space.
inline constexpr std::string_view interaction_latest_attempt_join =
    " LEFT JOIN interaction_attempts a ON a.id=(SELECT latest.id FROM interaction_attempts latest "
    "WHERE latest.interaction_id=i.id ORDER BY latest.attempt_number DESC LIMIT 1)";

inline constexpr std::string_view interactions_from = " FROM interactions i";
inline constexpr std::string_view interactions_of_thread_condition = " WHERE i.thread_id=?1 ORDER BY i.sequence ASC";
inline constexpr std::string_view visible_interactions_from = " FROM interactions i JOIN threads t ON t.id=i.thread_id";
inline constexpr std::string_view visible_interaction_by_id_condition =
    " WHERE i.id=?1 AND (t.conversation_import_id IS NULL OR EXISTS(SELECT 1 FROM conversation_imports ci "
    "WHERE ci.id=t.conversation_import_id AND ci.state='published'))";

// Every interaction of thread ?1, in ascending sequence.
inline constexpr std::string_view interactions_of_thread_query =
    detail::JoinedSql<interaction_columns, interactions_from, interaction_latest_attempt_join,
                      interactions_of_thread_condition>::value;

// Interaction ?1, unless its thread is part of an import that is not
// published (the profile thread's are kept).
inline constexpr std::string_view visible_interaction_by_id_query =
    detail::JoinedSql<interaction_columns, visible_interactions_from, interaction_latest_attempt_join,
                      visible_interaction_by_id_condition>::value;

inline constexpr std::string_view interaction_by_graph_node_condition = " WHERE i.graph_node_id=?1";

// The interaction that graph interaction node ?1 stands for, whatever its
// thread.
inline constexpr std::string_view interaction_by_graph_node_query =
    detail::JoinedSql<interaction_columns, interactions_from, interaction_latest_attempt_join,
                      interaction_by_graph_node_condition>::value;

// One row of the 40 named columns. JSON columns that do not parse are Serialization; an
// unreadable admitted plan, or one whose stored digest is not its own, is
// Database; a partly stored model selection is IncompatibleSchema; a
// column of the wrong type is Database.
[[nodiscard]] std::expected<product::Interaction, StorageError> interaction_from_row(const vostrek::sqlite::Row& row);

// The selection stored in the named provider, model and family columns:
// none when all three are NULL, a selection when all are set with a
// positive family, IncompatibleSchema otherwise.
[[nodiscard]] std::expected<std::optional<product::InteractionModelSelection>, StorageError>
interaction_model_selection_from_row(const vostrek::sqlite::Row& row, std::string_view provider_column,
                                     std::string_view model_column, std::string_view family_column);

// Maps every row of `sql` (the 40 named columns, with one parameter, bound to
// `param`); the first row that fails fails the whole read.
[[nodiscard]] std::expected<std::vector<product::Interaction>, StorageError> query_interactions(
    vostrek::sqlite::Session& session, std::string_view sql, std::int64_t param);

// Every interaction of the thread in ascending sequence.
[[nodiscard]] std::expected<std::vector<product::Interaction>, StorageError> fetch_interactions(
    vostrek::sqlite::Session& session, product::ThreadId thread_id);

// The interaction with this id, with the visibility of the point read.
[[nodiscard]] std::expected<std::optional<product::Interaction>, StorageError> fetch_visible_interaction(
    vostrek::sqlite::Session& session, product::InteractionId id);

// The interaction of a graph interaction node, or none.
[[nodiscard]] std::expected<std::optional<product::Interaction>, StorageError> fetch_interaction_by_graph_node(
    vostrek::sqlite::Session& session, std::int64_t graph_node_id);

// A message as an interaction graph projection shows its source: the
// message of a graph interaction node in a visible thread, with where that
// thread belongs. One statement; none for an unknown node or a hidden
// thread.
struct ProjectionSourceMessage {
  product::InteractionId id;
  product::ThreadId thread_id = 0;
  std::string text;
  product::RunStatus completion_status = product::RunStatus::not_started;
  std::optional<product::ProjectId> project_id;
  bool imported = false;
};
[[nodiscard]] std::expected<std::optional<ProjectionSourceMessage>, StorageError> fetch_projection_source(
    vostrek::sqlite::Session& session, std::int64_t graph_node_id);

// The time stamp to store after `previous`: the later of the clock (Unix
// milliseconds) and `previous` read as an unsigned decimal (one optional
// leading "+"); a `previous` that is no such number is ignored. A clock
// before the epoch ends the program.
[[nodiscard]] std::string monotonic_timestamp(std::string_view previous);
// The same against a given clock reading.
[[nodiscard]] std::string monotonic_timestamp(std::string_view previous, unsigned __int128 now_milliseconds);

}  // namespace vostrek::app_server::storage::sqlite::interactions
