/*
 * Settles agents' children whose completion was under way when the process stopped, by reading how
 * the graph says the completion ended and writing that to the database. The restart pass goes
 * through the launched executions in turn, settles each or ends its child, and hands back the
 * children it has to keep. Two detached tasks take over afterwards: one repeats the
 * refused-children pass until that reports nothing left, the other works through kept children
 * until its hold is empty. Whether an error is permanent steers the control flow: a permanent one
 * ends the child, a passing one leaves it for another attempt. The holds share one process-wide
 * set of ids behind a mutex.
 */
#include "app_server/runs/recovery/interrupted_children.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/records/product_records.h"
#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/runs/recovery/recursive_child_settlement.h"
#include "app_server/runs/run_lines.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/graph/current_projection.h"
#include "app_server/runtime/graph/graph_termination.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/runs/completion_executions.h"
#include "app_server/storage/sqlite/store.h"
#include "graph/model/current.h"
#include "support/async/co_try.h"

namespace vostrek::app_server::runs::recovery {

namespace {

namespace asio = boost::asio;
namespace executions = storage::sqlite::completion_executions;
using storage::CompletionExecution;
using storage::CompletionExecutionPhase;
using storage::sqlite::SqliteProductStore;

// What the graph answered that no later read changes: the child is ended.
StartupReconciliationError failure(std::string text) { return {true, std::move(text)}; }
// What the graph has not shown yet: a later read may find it.
StartupReconciliationError not_yet(std::string text) { return {false, std::move(text)}; }

// Only the database and its pool end the start-up; anything else belongs
// to one execution.
bool ends_startup(const StartupReconciliationError& error) {
  // A cause of another type makes get_if return null, and a storage error of another kind fails
  // the second test; both then count against one execution.
  const auto* stored = std::get_if<storage::StorageError>(&error.cause());
  return stored != nullptr && stored->kind() == storage::StorageError::Kind::database;
}

// The phases that belong to the restart pass. retry_interrupted_child sends a child in either of
// them to settle_or_end_launched_child, and a child in another phase or without an execution to
// reconcile_interrupted_interaction.
bool launched(CompletionExecutionPhase phase) {
  return phase == CompletionExecutionPhase::launching || phase == CompletionExecutionPhase::attached;
}

// The statuses that leave a retry something to do. A child with another status, interrupted
// included, is dropped before its execution or the graph is read.
bool unsettled(product::RunStatus status) {
  using enum product::RunStatus;
  return status == running || status == submitted || status == not_started || status == waiting_for_approval;
}

// The child's canonical output names the completion as its node.
bool output_names(const nlohmann::json& output, std::int64_t completion) {
  if (!output.is_object()) return false;
  const auto node = output.find("nodeId");
  // A float such as 7.0 or a string such as "7" is refused here, even where the completion is 7.
  if (node == output.end() || !node->is_number_integer()) return false;
  // nlohmann keeps signed and unsigned integers apart. Comparing the unsigned form as uint64 keeps
  // a node beyond the signed range, say 9223372036854775808, from being narrowed to a negative
  // number first.
  if (node->is_number_unsigned()) return node->get<std::uint64_t>() == static_cast<std::uint64_t>(completion);
  const auto value = node->get<std::int64_t>();
  return value >= 0 && value == completion;
}

// Works out the settlement to write without touching the database. A stopped, failed or active
// completion gives a failed settlement, a succeeded one gives an accepted settlement with its
// output. The choice between failure and not_yet matters to the caller: the first ends the child,
// the second leaves it for a later read.
asio::awaitable<std::expected<executions::RestartSettlement, StartupReconciliationError>> restart_settlement(
    const runtime::RuntimeClient& runtime, const CompletionExecution& execution) {
  using Settlement = executions::RestartSettlement;
  const std::int64_t completion = execution.graph_completion_id;
  const std::string completion_text = std::to_string(completion);
  auto node = graph::NodeId::from(completion);
  // The id comes from the stored execution, so reading it again would give the same refusal; hence
  // a permanent error.
  if (!node) co_return std::unexpected(failure(std::move(node.error())));

  const graph::NodeId ids[] = {*node};
  VOSTREK_CO_TRY(page, runtime::current_projection_page(runtime, ids, 0, 1), StartupReconciliationError::from_runtime);
  const graph::CompletionState* state = nullptr;
  // The state is matched by its id and not by its place in the page. The pointer leads into the
  // page, so the page has to stay alive and unchanged until the switch is done.
  for (const auto& candidate : page->states) {
    if (candidate.completion_id == *node) {
      state = &candidate;
      break;
    }
  }
  // A current that is not there yet may still appear, so the child stays launched and is asked
  // about again.
  if (state == nullptr) {
    co_return std::unexpected(
        not_yet("canonical current is missing for launched recursive completion " + completion_text));
  }

  switch (state->lifecycle) {
    case graph::CompletionLifecycle::stopped:
    case graph::CompletionLifecycle::failed:
      // Stopped and failed are treated alike: the child fails with the graph's own reason. Without
      // that reason there is nothing to record, and the permanent error makes the caller end the
      // child another way.
      if (!state->safe_reason) {
        co_return std::unexpected(failure("terminal recursive completion " + completion_text + " has no safe reason"));
      }
      co_return Settlement::failed(*state->safe_reason);
    case graph::CompletionLifecycle::active: {
      // The graph is failed before the settlement is returned, so the database does not record a
      // failure the graph refused. The operation name is built from stored ids and is therefore
      // the same on a repeated attempt: interaction 12 with completion 40 gives
      // "completion-execution-restart:12:40".
      VOSTREK_CO_TRY(
          failed,
          runtime::fail_graph_completion(
              runtime, *node,
              "completion-execution-restart:" + std::to_string(execution.interaction_id) + ":" + completion_text,
              std::string(restart_reason)),
          StartupReconciliationError::from_runtime);
      co_return Settlement::failed(std::string(restart_reason));
    }
    case graph::CompletionLifecycle::succeeded:
      break;
  }
  VOSTREK_CO_TRY(output, runtime::completion_output(runtime, *node), StartupReconciliationError::from_runtime);
  // Success without an output counts as output that cannot be read yet, not as a broken
  // completion.
  if (!*output) {
    co_return std::unexpected(
        not_yet("succeeded recursive completion " + completion_text + " has no canonical output"));
  }
  // An output that names another node must not be stored as this child's answer, and the mismatch
  // is treated as final.
  if (!output_names(**output, completion)) {
    co_return std::unexpected(failure("canonical output node mismatch for recursive completion " + completion_text));
  }
  // The first star opens the result of the call, the second the optional checked above; the json
  // is then moved into the settlement, so output is not to be read afterwards.
  co_return Settlement::accepted(json::SharedValue(std::move(**output)));
}

// A launched execution that is not settled: the settlement's error, or the
// error of ending a child whose settlement cannot succeed.
struct Unsettled {
  // With ending_failed set, this is the error from try_end_agent_child; the settlement's own error
  // is no longer carried.
  StartupReconciliationError error;
  // When set, the restart pass keeps the child whatever the error is. When clear, a database error
  // still stops the pass.
  bool ending_failed = false;
};

// The settlement of one launched execution; a cause no later read can
// change ends its child as a reconciliation that failed for good does,
// once, with that ending's lines. True when this call settled it.
asio::awaitable<std::expected<bool, Unsettled>> settle_or_end_launched_child(const SqliteProductStore& store,
                                                                             const runtime::RuntimeClient& runtime,
                                                                             const CompletionExecution& execution) {
  auto settling = reconcile_completion_execution_on_restart(store, runtime, execution);
  auto settled = co_await std::move(settling);
  // Passes on both answers: true for a settlement written now, false for one that was there
  // already.
  if (settled) co_return *settled;
  // A passing error must not end the child, because a later read could still find that it
  // succeeded.
  if (!settled.error().permanent()) co_return std::unexpected(Unsettled{std::move(settled.error())});
  auto ending = try_end_agent_child(store, runtime, settled.error(), product::InteractionId{execution.interaction_id});
  auto ended = co_await std::move(ending);
  if (!ended) co_return std::unexpected(Unsettled{std::move(ended.error()), true});
  // The child is finished, but not by a settlement. False keeps it out of the reconciled count,
  // while the retry still sees a success and drops it.
  co_return false;
}

// ---- The retries --------------------------------------------------------

// The children held by a live interrupted-children retry, so that no child
// has two.
struct HeldChildren {
  // Guards ids, which take, release and the destructor of ChildHold change, possibly from
  // different threads.
  std::mutex mutex;
  std::set<std::int64_t> ids;
};

// The static is built on the first call, and the language makes that thread-safe, so no set-up
// step is needed before the first hold is taken.
HeldChildren& held_children() {
  static HeldChildren held;
  return held;
}

// Releases what its task holds when the task ends, however it ends.
class ChildHold {
 public:
  // Adopts ids that are already in the shared set and does not insert them; take does that under
  // the lock before it calls this.
  explicit ChildHold(std::vector<product::InteractionId> ids) : ids_(std::move(ids)) {}
  // The source is emptied explicitly because its destructor still runs. If ids stayed behind in
  // it, that destructor would free children the new hold is responsible for.
  ChildHold(ChildHold&& other) noexcept : ids_(std::move(other.ids_)) { other.ids_.clear(); }
  // Assigning over a hold would replace its ids without taking them out of the shared set, so
  // those children could not be retried again.
  ChildHold& operator=(ChildHold&&) = delete;
  ~ChildHold() {
    auto& held = held_children();
    const std::scoped_lock lock(held.mutex);
    for (const auto id : ids_) held.ids.erase(id.value);
  }

  // The ids the hold took: the first naming of each that no other retry
  // holds.
  static ChildHold take(const std::vector<product::InteractionId>& wanted) {
    // The lock covers the whole loop, so two calls naming the same child cannot both get it. With
    // 5, 5 and 8 wanted while 8 is held elsewhere, the result is a hold on 5 alone.
    std::vector<product::InteractionId> taken;
    auto& held = held_children();
    const std::scoped_lock lock(held.mutex);
    for (const auto id : wanted) {
      if (held.ids.insert(id.value).second) taken.push_back(id);
    }
    // The result is constructed directly in the caller, so no temporary hold is destroyed here.
    // Its destructor would lock the same non-recursive mutex a second time.
    return ChildHold(std::move(taken));
  }

  // Refers to the live vector, which release shortens; a loop that releases children must run over
  // a copy.
  const std::vector<product::InteractionId>& ids() const noexcept { return ids_; }

  // The child leaves the retry.
  void release(product::InteractionId id) {
    // The id has to leave this hold as well as the shared set. Otherwise the destructor would
    // later erase it again, perhaps after another retry had taken the same child.
    std::erase(ids_, id);
    auto& held = held_children();
    const std::scoped_lock lock(held.mutex);
    held.ids.erase(id.value);
  }

 private:
  std::vector<product::InteractionId> ids_;
};

// Takes its arguments by value because the task is detached and outlives the call that spawned it.
// The references it passes on point to these copies in its own frame.
asio::awaitable<void> retry_refused_children(SqliteProductStore store, runtime::RuntimeClient runtime,
                                             ChildRetryPacing pacing) {
  RetryDelay delay(pacing.first, pacing.limit);
  std::uint32_t attempts = 0;
  while (true) {
    // The pause comes before the attempt, so even the first attempt waits.
    co_await delay.sleep_and_grow();
    ++attempts;
    auto settling = fail_refused_children_graph(store, runtime);
    if (co_await std::move(settling)) co_return;
    // Writes a line at attempts 10, 20 and so on. With the default pacing the pauses before the
    // tenth attempt are 250 ms doubling to 32 s and then twice 60 s, about 184 seconds in all,
    // besides the time the attempts take.
    if (attempts % 10 == 0) {
      write_line("refused recursive children still await their graph after " + std::to_string(attempts) + " retries");
    }
  }
}

// keep leaves the child in the hold for the next round; drop releases it.
enum class ChildRetry { keep, drop };

// One attempt at one kept child.
asio::awaitable<ChildRetry> retry_interrupted_child(const SqliteProductStore& store,
                                                    const runtime::RuntimeClient& runtime,
                                                    const permissions::PermissionCatalog& catalog,
                                                    product::InteractionId child) {
  // A failed read says nothing about the child, so it is logged and the child is kept.
  const auto read_failed = [&child](const storage::StorageError& error) {
    write_line("interrupted recursive child " + child.to_string() + " retry read failed: " + error.display());
    return ChildRetry::keep;
  };
  auto reading = store.get_interaction(child);
  auto read = co_await std::move(reading);
  if (!read) co_return read_failed(read.error());
  // The row is read afresh on each attempt, since the child may have been settled or removed while
  // the task slept.
  if (!*read || !unsettled((*read)->completion_status)) co_return ChildRetry::drop;

  // A launched execution is the restart pass's to settle, never a
  // reconciliation's.
  auto fetching = store.get_completion_execution(child);
  auto execution = co_await std::move(fetching);
  if (!execution) co_return read_failed(execution.error());
  if (*execution && launched((*execution)->phase)) {
    auto settling = settle_or_end_launched_child(store, runtime, **execution);
    auto settled = co_await std::move(settling);
    // True and false both mean there is nothing left to do: settled now, settled earlier, or
    // ended.
    if (settled) co_return ChildRetry::drop;
    // Only a failed ending is logged on the spot. A child that merely waits for the graph stays
    // quiet here and shows up in the count the retry loop writes every tenth round.
    if (settled.error().ending_failed) {
      write_line("interrupted recursive child " + child.to_string() +
                 " could not be ended; retrying: " + settled.error().error.to_string());
    }
    co_return ChildRetry::keep;
  }

  auto reconciling = reconcile_interrupted_interaction(store, runtime, catalog, **read);
  auto reconciled = co_await std::move(reconciling);
  if (reconciled) co_return ChildRetry::drop;
  // The same split as for a launched child: a passing error waits for the next round, a permanent
  // one goes on to end the child.
  if (!reconciled.error().permanent()) co_return ChildRetry::keep;
  auto ending = try_end_agent_child(store, runtime, reconciled.error(), child);
  auto ended = co_await std::move(ending);
  if (ended) co_return ChildRetry::drop;
  write_line("interrupted recursive child " + child.to_string() +
             " could not be ended; retrying: " + ended.error().to_string());
  co_return ChildRetry::keep;
}

// Owns the hold for as long as the task lives. Should the coroutine be destroyed in the middle of
// a round, the hold's destructor still frees the children that are left.
asio::awaitable<void> retry_interrupted_children(SqliteProductStore store, runtime::RuntimeClient runtime,
                                                 permissions::PermissionCatalog catalog, ChildHold hold,
                                                 ChildRetryPacing pacing) {
  RetryDelay delay(pacing.first, pacing.limit);
  std::uint32_t attempts = 0;
  while (!hold.ids().empty()) {
    co_await delay.sleep_and_grow();
    ++attempts;
    if (attempts % 10 == 0) {
      write_line(std::to_string(hold.ids().size()) +
                 " interrupted recursive child(ren) still waiting for the graph after " + std::to_string(attempts) +
                 " retries");
    }
    // A copy, because release erases from the vector that ids() refers to and would invalidate the
    // loop's iterators.
    const std::vector<product::InteractionId> round = hold.ids();
    for (const auto child : round) {
      auto retrying = retry_interrupted_child(store, runtime, catalog, child);
      // A finished child is released at once, not at the end of the round, so a new retry may take
      // it while the others still wait.
      if (co_await std::move(retrying) == ChildRetry::drop) hold.release(child);
    }
  }
}

}  // namespace

asio::awaitable<std::expected<bool, StartupReconciliationError>> reconcile_completion_execution_on_restart(
    const SqliteProductStore& store, const runtime::RuntimeClient& runtime, const CompletionExecution& execution) {
  // An error from the graph leaves here before anything is written, so the execution stays
  // launched and can be settled later.
  VOSTREK_CO_TRY(settlement, restart_settlement(runtime, execution));
  auto writing = executions::reconcile_completion_execution_on_restart(
      store, product::InteractionId{execution.interaction_id}, execution.permission_origin_digest,
      std::move(*settlement), startup_timestamp());
  auto written = co_await std::move(writing);
  // A storage error is marked as passing, so settle_or_end_launched_child does not end the child
  // over it. The cause is kept because ends_startup looks at its kind.
  if (!written) co_return std::unexpected(StartupReconciliationError(false, std::move(written.error())));
  co_return *written;
}

asio::awaitable<std::expected<RestartPassOutcome, StartupReconciliationError>>
reconcile_interrupted_recursive_completion_executions(const SqliteProductStore& store,
                                                      const runtime::RuntimeClient& runtime) {
  auto reading = executions::launched_recursive_completion_executions(store);
  auto launched_executions = co_await std::move(reading);
  if (!launched_executions) {
    co_return std::unexpected(StartupReconciliationError(false, std::move(launched_executions.error())));
  }
  RestartPassOutcome outcome;
  // One child's trouble does not stop the others, except for a database error from the settlement.
  // Of three executions, one settled now, one ended and one with no current yet, the outcome is
  // reconciled 1 and one id in kept_for_retry.
  for (const CompletionExecution& execution : *launched_executions) {
    auto settling = settle_or_end_launched_child(store, runtime, execution);
    auto settled = co_await std::move(settling);
    if (!settled) {
      const Unsettled& kept = settled.error();
      if (kept.ending_failed) {
        write_line("keeping interrupted recursive child " + std::to_string(execution.interaction_id) +
                   " for a retry: " + kept.error.to_string());
      } else {
        // kept refers to the error that is moved out here, so it must not be read after this; the
        // return ensures that. The outcome gathered so far is given up with it.
        if (ends_startup(kept.error)) co_return std::unexpected(std::move(settled.error().error));
        write_line("keeping launched recursive completion " + std::to_string(execution.graph_completion_id) +
                   " for a retry: " + kept.error.to_string());
      }
      outcome.kept_for_retry.push_back(product::InteractionId{execution.interaction_id});
      continue;
    }
    if (*settled) ++outcome.reconciled;
  }
  co_return outcome;
}

// Fails the graph completion of each refused child that is still active, then unmarks the child.
// The result is the stop signal for retry_refused_children, so one child left over, or a list that
// could not be read, has to give false.
asio::awaitable<bool> fail_refused_children_graph(const SqliteProductStore& store,
                                                  const runtime::RuntimeClient& runtime) {
  auto reading = executions::refused_children_awaiting_graph_failure(store);
  auto refused = co_await std::move(reading);
  if (!refused) {
    write_line("could not read refused recursive children: " + refused.error().display());
    co_return false;
  }
  bool settled = true;
  for (const auto& child : *refused) {
    const std::string id = child.interaction_id.to_string();
    auto node = graph::NodeId::from(child.graph_node_id);
    if (!node) {
      write_line("refused recursive child " + id + " current read failed; retrying: " + node.error());
      // The flag is lowered and the loop goes on, so a child that fails at this step does not hold
      // up those after it.
      settled = false;
      continue;
    }
    auto current_reading = runtime::completion_current(runtime, *node);
    auto current = co_await std::move(current_reading);
    if (!current) {
      write_line("refused recursive child " + id + " current read failed; retrying: " + current.error().to_string());
      settled = false;
      continue;
    }
    // A completion that is no longer active needs no failing and goes straight to being unmarked.
    // That also covers a round that failed the graph but could not write to the store.
    if (current->lifecycle == graph::CompletionLifecycle::active) {
      auto failing =
          runtime::fail_graph_completion(runtime, *node, "recursive-launch-refused:" + id, "preparation_failed");
      auto failed = co_await std::move(failing);
      if (!failed) {
        write_line("refused recursive child " + id + " graph failure retry: " + failed.error().to_string());
        settled = false;
        continue;
      }
    }
    // Unmarking comes last. Done before the graph call, a failure of that call would take the
    // child off the list with its completion still active.
    auto confirming = executions::confirm_refused_child_graph_failure(store, child.interaction_id);
    auto confirmed = co_await std::move(confirming);
    if (!confirmed) {
      write_line("refused recursive child " + id + " could not be unmarked: " + confirmed.error().display());
      settled = false;
    }
  }
  co_return settled;
}

// Returns at once; with asio::detached nobody waits for the task or receives a result from it.
void spawn_refused_children_retry(const asio::any_io_executor& executor, SqliteProductStore store,
                                  runtime::RuntimeClient runtime, ChildRetryPacing pacing) {
  asio::co_spawn(executor, retry_refused_children(std::move(store), std::move(runtime), pacing), asio::detached);
}

void spawn_refused_children_retry(const asio::any_io_executor& executor, SqliteProductStore store,
                                  runtime::RuntimeClient runtime) {
  spawn_refused_children_retry(executor, std::move(store), std::move(runtime), ChildRetryPacing{});
}

bool spawn_interrupted_children_retry(const asio::any_io_executor& executor, SqliteProductStore store,
                                      runtime::RuntimeClient runtime, permissions::PermissionCatalog catalog,
                                      std::vector<product::InteractionId> children, ChildRetryPacing pacing) {
  // The children are taken here, before the task first runs, so a second call made right
  // afterwards already finds them held and does not start a second task for them.
  ChildHold hold = ChildHold::take(children);
  if (hold.ids().empty()) return false;
  asio::co_spawn(
      executor,
      retry_interrupted_children(std::move(store), std::move(runtime), std::move(catalog), std::move(hold), pacing),
      asio::detached);
  // The local hold is empty by now, as its ids moved into the coroutine, so its destructor frees
  // nothing on the way out.
  return true;
}

// Uses the default pacing and discards the answer, so a caller of this overload does not learn
// whether a task was started.
void spawn_interrupted_children_retry(const asio::any_io_executor& executor, SqliteProductStore store,
                                      runtime::RuntimeClient runtime, permissions::PermissionCatalog catalog,
                                      std::vector<product::InteractionId> children) {
  (void)spawn_interrupted_children_retry(executor, std::move(store), std::move(runtime), std::move(catalog),
                                         std::move(children), ChildRetryPacing{});
}

}  // namespace vostrek::app_server::runs::recovery
