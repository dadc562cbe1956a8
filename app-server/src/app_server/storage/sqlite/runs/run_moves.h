#pragma once
// The statements that move an interaction's run status, each registered
// with the move it makes. A storage module keeps its statements beside the
// code that runs them and lists them through its `run_move_statements()`;
// `run_move_statements()` here gathers every module's, so that one test
// can run each against the table of moves (records/run_status.h).
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "app_server/records/run_status.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::app_server::storage::sqlite {

// A guarded UPDATE of `interactions` and the move it makes.
struct RunMoveStatement {
  product::RunMove move;
  std::string_view sql;
};

// A stored status text as a status; any other text is Serialization
// "stored interaction completion status is invalid: " and the text.
[[nodiscard]] std::expected<product::RunStatus, StorageError> stored_run_status(std::string_view text);

// Every module's statements, in no particular order.
[[nodiscard]] std::vector<RunMoveStatement> run_move_statements();

// Each module's own, defined beside its statements.
namespace action_invocations {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace approval_records {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace attempt_records {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace attempts {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace catalog {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace completion_executions {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace child_completions {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace interaction_sends {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace interaction_moves {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace interactions {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace interrupted_work {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace invocation_refusals {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace node_runs {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace paused_runs {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace personal_presentation {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace run_capacity_waits {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace run_claims {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace stops {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}
namespace threads {
[[nodiscard]] std::span<const RunMoveStatement> run_move_statements() noexcept;
}

}  // namespace vostrek::app_server::storage::sqlite
