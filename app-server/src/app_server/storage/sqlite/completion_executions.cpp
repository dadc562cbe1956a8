/*
 * Converts completion execution rows between their stored form and the typed record, and checks a
 * caller's identity against them. A fetch steps one row, execution_from_row reads its columns, and
 * the phase and JSON texts go through their own parsers, so a malformed value surfaces as an error
 * and no half-filled record is returned. The binding checks work purely on values already in
 * memory and report a mismatch as a conflict. They see the row as it was fetched, so a caller that
 * goes on to write needs the fetch and the write in one transaction.
 */
#include "app_server/storage/sqlite/completion_executions.h"

#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/store.h"
#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/json/unwritable.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage {

// These texts are also what parse_phase compares against, so changing one makes rows already
// stored under the old text unreadable.
std::string_view phase_name(CompletionExecutionPhase phase) noexcept {
  switch (phase) {
    case CompletionExecutionPhase::reserved:
      return "reserved";
    case CompletionExecutionPhase::launching:
      return "launching";
    case CompletionExecutionPhase::attached:
      return "attached";
    case CompletionExecutionPhase::settled:
      return "settled";
  }
  // Reached only by a value outside the four enumerators. The switch has no default, which lets
  // compilers warn when a new phase is left out.
  return "reserved";
}

}  // namespace vostrek::app_server::storage

namespace vostrek::app_server::storage::sqlite::completion_executions {

namespace {

using vostrek::sqlite::Row;

const std::string& fetch_execution_sql() {
  // Built once, on first use, and shared by later calls; initialization of a function-local static
  // is thread-safe.
  static const std::string sql =
      "SELECT " + std::string(execution_columns) + " FROM completion_executions WHERE interaction_id=?1";
  return sql;
}

}  // namespace

// Leaves out the interaction id, phase, JSON values and timestamps, so the result stays equal
// while an execution moves from reserved to settled.
ExecutionBinding binding_of(const CompletionExecution& execution) {
  return ExecutionBinding{
      .graph_completion_id = execution.graph_completion_id,
      .harness_configuration_name = execution.harness_configuration_name,
      .harness_configuration_digest = execution.harness_configuration_digest,
      .model_execution_digest = execution.model_execution_digest,
      .permission_origin_digest = execution.permission_origin_digest,
  };
}

std::expected<CompletionExecution, StorageError> execution_from_row(const Row& row) {
  CompletionExecution out;
  Columns columns(row);
  std::string phase;
  // The chain stops at the first failed read, and that failure is the one columns.error() gives
  // back.
  if (!columns.read(0, out.interaction_id) || !columns.read(1, out.graph_completion_id) ||
      !columns.read(2, out.harness_configuration_name) || !columns.read(3, out.harness_configuration_digest) ||
      !columns.read(4, out.model_execution_digest) || !columns.read(5, out.permission_origin_digest) ||
      !columns.read(6, phase)) {
    return std::unexpected(std::move(columns).error());
  }
  auto parsed_phase = parse_phase(phase);
  if (!parsed_phase) return std::unexpected(std::move(parsed_phase.error()));
  out.phase = *parsed_phase;
  // Column 7 fills the attachment and column 8 the settlement through the same steps. NULL in
  // either leaves that field empty, which is how a row without one is read.
  for (auto [index, target] : {std::pair{7, &out.attachment}, std::pair{8, &out.settlement}}) {
    std::optional<std::string> text;
    if (!columns.read(index, text)) return std::unexpected(std::move(columns).error());
    auto decoded = decode_json(text);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    *target = std::move(*decoded);
  }
  if (!columns.read(9, out.safe_reason) || !columns.read(10, out.created_at) || !columns.read(11, out.updated_at)) {
    return std::unexpected(std::move(columns).error());
  }
  return out;
}

// Compares with phase_name for each listed phase, so "settled" matches while "Settled" or an empty
// text is refused. A new phase has to be added to this list as well, or its rows fail to load.
std::expected<CompletionExecutionPhase, StorageError> parse_phase(std::string_view text) {
  for (auto phase : {CompletionExecutionPhase::reserved, CompletionExecutionPhase::launching,
                     CompletionExecutionPhase::attached, CompletionExecutionPhase::settled}) {
    if (text == phase_name(phase)) return phase;
  }
  return std::unexpected(
      StorageError::serialization("stored completion execution phase is invalid: " + std::string(text)));
}

std::expected<std::optional<json::SharedValue>, StorageError> decode_json(const std::optional<std::string>& text) {
  // Only SQL NULL means absent. A column holding the JSON text null still goes through the parser.
  if (!text) return std::optional<json::SharedValue>{};
  auto value = json::read_text<json::SharedValue>(*text);
  if (!value) return std::unexpected(StorageError::serialization(value.error().with_path()));
  return std::optional<json::SharedValue>(std::move(*value));
}

std::expected<std::string, StorageError> encode_json(const nlohmann::json& value) {
  // Asked before writing, so a value without a JSON text comes back as an error and never reaches
  // write_value.
  if (auto fault = json::unwritable_reason(value)) return std::unexpected(StorageError::serialization(*fault));
  return json::write_value(value);
}

std::expected<std::string, StorageError> encode_json(const json::SharedValue& value) {
  return encode_json(value.value());
}

// Checks the caller's input alone, without a stored row. A default-constructed binding fails at
// once, since its graph completion id is 0.
std::expected<void, StorageError> validate_binding(const ExecutionBinding& binding) {
  if (binding.graph_completion_id <= 0 || binding.harness_configuration_name.empty() ||
      binding.harness_configuration_digest.empty() || binding.model_execution_digest.empty() ||
      binding.permission_origin_digest.empty()) {
    return std::unexpected(conflict(conflict_text::binding_incomplete));
  }
  return {};
}

// Compares through the defaulted equality of ExecutionBinding. A field added there must also be
// filled in binding_of, or the stored side would compare with its default value.
std::expected<void, StorageError> require_binding(const CompletionExecution& stored, const ExecutionBinding& binding) {
  if (binding_of(stored) != binding) return std::unexpected(conflict(conflict_text::binding_history_mismatch));
  return {};
}

// Looser than require_binding: a row whose model digest differs still passes here as long as the
// permission origin digest is the same.
std::expected<void, StorageError> require_origin(const CompletionExecution& stored,
                                                 std::string_view permission_origin_digest) {
  if (stored.permission_origin_digest != permission_origin_digest) {
    return std::unexpected(conflict(conflict_text::origin_mismatch));
  }
  return {};
}

StorageError conflict(std::string_view text) { return StorageError::CompletionExecutionConflict{std::string(text)}; }

// Keeps three outcomes apart: an error when the query, step or decoding fails, an empty optional
// when the interaction has no row, and the record otherwise. Callers must test the expected before
// the optional.
std::expected<std::optional<CompletionExecution>, StorageError> fetch_execution(vostrek::sqlite::Session& session,
                                                                                product::InteractionId interaction_id) {
  auto statement = session.query(fetch_execution_sql(), interaction_id.value);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  auto row = statement->step();
  if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
  if (!*row) return std::optional<CompletionExecution>{};
  // Decoded while the statement is still alive; the record owns its strings, so it can outlive
  // both.
  auto execution = execution_from_row(**row);
  if (!execution) return std::unexpected(std::move(execution.error()));
  return std::optional<CompletionExecution>(std::move(*execution));
}

}  // namespace vostrek::app_server::storage::sqlite::completion_executions

namespace vostrek::app_server::storage::sqlite {

boost::asio::awaitable<std::expected<std::optional<CompletionExecution>, StorageError>>
SqliteProductStore::get_completion_execution(product::InteractionId id) const {
  // Captures the id by value, so the closure handed to read holds no reference into this
  // coroutine's parameters.
  auto work = [id](vostrek::sqlite::Session& tx) { return completion_executions::fetch_execution(tx, id); };
  auto execution = co_await read<std::optional<CompletionExecution>>(std::move(work));
  co_return execution;
}

}  // namespace vostrek::app_server::storage::sqlite
