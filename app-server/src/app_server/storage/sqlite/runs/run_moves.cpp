#include "app_server/storage/sqlite/runs/run_moves.h"

#include <string>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite {

std::expected<product::RunStatus, StorageError> stored_run_status(std::string_view text) {
  if (const auto status = product::parse_run_status(text)) return *status;
  return std::unexpected(
      StorageError::serialization("stored interaction completion status is invalid: " + std::string(text)));
}

std::expected<product::RunStatus, StorageError> run_status_column(const vostrek::sqlite::Row& row,
                                                                  std::string_view name) {
  auto text = column<std::string>(row, name);
  if (!text) return std::unexpected(std::move(text.error()));
  return stored_run_status(*text);
}

bool read_column(const vostrek::sqlite::Row& row, std::string_view name, product::RunStatus& out,
                 std::optional<StorageError>& error) {
  auto status = run_status_column(row, name);
  if (!status) {
    error = std::move(status.error());
    return false;
  }
  out = *status;
  return true;
}

std::vector<RunMoveStatement> run_move_statements() {
  std::vector<RunMoveStatement> all;
  for (const auto module :
       {action_invocations::run_move_statements(), approval_records::run_move_statements(),
        attempt_records::run_move_statements(), attempts::run_move_statements(), catalog::run_move_statements(),
        completion_executions::run_move_statements(), child_completions::run_move_statements(),
        interaction_moves::run_move_statements(), interaction_sends::run_move_statements(),
        interactions::run_move_statements(), interrupted_work::run_move_statements(),
        invocation_refusals::run_move_statements(), node_runs::run_move_statements(),
        paused_runs::run_move_statements(), personal_presentation::run_move_statements(),
        run_capacity_waits::run_move_statements(), run_claims::run_move_statements(), stops::run_move_statements(),
        threads::run_move_statements()}) {
    all.insert(all.end(), module.begin(), module.end());
  }
  return all;
}

}  // namespace vostrek::app_server::storage::sqlite
