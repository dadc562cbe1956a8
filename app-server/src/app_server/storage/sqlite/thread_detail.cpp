/*
 * Gathers what a thread's detail view needs (the thread, its project, turns, action invocations
 * and approvals) and the short list of accepted turns a new run gets as history. The `_on`
 * functions do the reading on a session they are given; the store forms wrap the same functions in
 * a job, hand it to `store.read` and await the result. Errors travel back inside the result, and
 * the first failed read ends the work. An absent thread is not an error but an empty optional.
 */
#include "app_server/storage/sqlite/thread_detail.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <limits>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/approvals.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/projects.h"
#include "app_server/storage/sqlite/store.h"
#include "app_server/storage/sqlite/threads.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::thread_detail {

namespace {

using vostrek::sqlite::Session;

template <class T>
using Result = std::expected<T, StorageError>;

// Children an agent started run beside the conversation, not in it.
constexpr std::string_view accepted_history_sql =
    "SELECT turn.graph_node_id,turn.completion_output_json FROM interactions turn"
    " WHERE turn.thread_id=?1 AND turn.id<>?2 AND turn.completion_status='accepted'"
    " AND turn.graph_node_id IS NOT NULL"
    " AND NOT EXISTS(SELECT 1 FROM action_invocations child"
    " WHERE child.result_interaction_id=turn.id AND child.agent_invoked=1)"
    " ORDER BY turn.sequence DESC LIMIT ?3";

// The store is a parameter so that the coroutine's frame keeps its pool.
boost::asio::awaitable<Result<std::optional<ThreadRows>>> load_thread_in(SqliteProductStore store,
                                                                         product::ThreadId thread_id,
                                                                         threads::RootMessage root) {
  // The id and `root` are captured by value, so the job holds no reference into this coroutine's
  // frame.
  auto work = [thread_id, root](Session& session) { return load_thread_on(session, thread_id, root); };
  auto reading = store.read<std::optional<ThreadRows>>(std::move(work));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<std::vector<product::ThreadHistoryEntry>>> accepted_thread_history_in(
    SqliteProductStore store, product::ThreadId thread_id, product::InteractionId running_interaction) {
  auto work = [thread_id, running_interaction](Session& session) {
    return accepted_thread_history_on(session, thread_id, running_interaction);
  };
  auto reading = store.read<std::vector<product::ThreadHistoryEntry>>(std::move(work));
  co_return co_await std::move(reading);
}

}  // namespace

Result<std::optional<ThreadRows>> load_thread_on(Session& session, product::ThreadId thread_id,
                                                 threads::RootMessage root) {
  auto thread = threads::fetch_thread(session, thread_id, root);
  if (!thread) return std::unexpected(std::move(thread.error()));
  // A thread that is missing or not visible ends the load here, as a success without rows, before
  // the other tables are read.
  if (!*thread) return std::nullopt;
  ThreadRows rows{.thread = std::move(**thread)};
  if (rows.thread.project_id) {
    auto project = projects::project_by_id(session, *rows.thread.project_id);
    if (!project) return std::unexpected(std::move(project.error()));
    // The lookup's own empty optional is moved in as it is, so only a failed read stops the load,
    // not a project that is gone.
    rows.project = std::move(*project);
  }
  auto interactions = interactions::fetch_interactions(session, thread_id);
  if (!interactions) return std::unexpected(std::move(interactions.error()));
  rows.interactions = std::move(*interactions);
  auto invocations = action_invocations::fetch_action_invocations(session, thread_id);
  if (!invocations) return std::unexpected(std::move(invocations.error()));
  rows.action_invocations = std::move(*invocations);
  auto approvals = approvals::fetch_approvals(session, thread_id);
  if (!approvals) return std::unexpected(std::move(approvals.error()));
  rows.approvals = std::move(*approvals);
  return rows;
}

// Not a coroutine itself: it copies the store into the frame of `load_thread_in` before returning,
// so the caller's reference need not outlive this call.
boost::asio::awaitable<Result<std::optional<ThreadRows>>> load_thread(const SqliteProductStore& store,
                                                                      product::ThreadId thread_id,
                                                                      threads::RootMessage root) {
  return load_thread_in(store, thread_id, root);
}

// Descends one member at a time: {"rootLayer":{"layer":{"id":7}}} gives 7, while
// {"rootLayer":{"layer":[]}} gives none, because an array is not an object to search.
std::optional<std::int64_t> response_layer_id(std::string_view completion_output_json) {
  // With exceptions switched off, malformed text comes back as a discarded value instead of
  // throwing.
  const auto output = nlohmann::json::parse(completion_output_json, nullptr, false);
  if (output.is_discarded()) return std::nullopt;
  const nlohmann::json* at = &output;
  for (const char* member : {"rootLayer", "layer", "id"}) {
    if (!at->is_object()) return std::nullopt;
    const auto found = at->find(member);
    if (found == at->end()) return std::nullopt;
    at = &*found;
  }
  // The unsigned case has to come first, since `is_number_integer` is true for unsigned numbers
  // too. 9223372036854775808 is one above the int64 maximum and gives none here; converted
  // directly it would turn negative. A value such as -5 falls through to the signed case.
  if (at->is_number_unsigned()) {
    const auto id = at->get<std::uint64_t>();
    if (id > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(id);
  }
  if (at->is_number_integer()) return at->get<std::int64_t>();
  return std::nullopt;
}

struct AcceptedHistoryRow {
  static Result<product::ThreadHistoryEntry> read(const vostrek::sqlite::Row& row) {
    auto node = column<std::int64_t>(row, "graph_node_id");
    if (!node) return std::unexpected(std::move(node.error()));
    product::ThreadHistoryEntry entry{.interaction_node_id = *node};
    // An output that is not text reads as no output: it never fails the run.
    auto output = row.get<std::optional<std::string>>("completion_output_json");
    // Both a failed read and a NULL column leave the layer unset; the turn still gets its entry.
    if (output && *output) entry.response_layer_id = response_layer_id(**output);
    return entry;
  }
};

Result<std::vector<product::ThreadHistoryEntry>> accepted_thread_history_on(
    Session& session, product::ThreadId thread_id, product::InteractionId running_interaction) {
  // The query sorts newest first so that the limit cuts off the oldest turns; the reversal below
  // restores reading order. Of 60 matching turns with sequences 1 to 60, rows 60 down to 11 arrive
  // and are returned as 11 to 60.
  auto history = fetch_rows<AcceptedHistoryRow>(session, accepted_history_sql, thread_id, running_interaction.value,
                                                accepted_history_limit);
  if (!history) return std::unexpected(std::move(history.error()));
  std::ranges::reverse(*history);
  // `*history` is an lvalue, so without the move the whole vector would be copied into the result.
  return std::move(*history);
}

boost::asio::awaitable<Result<std::vector<product::ThreadHistoryEntry>>> accepted_thread_history(
    const SqliteProductStore& store, product::ThreadId thread_id, product::InteractionId running_interaction) {
  return accepted_thread_history_in(store, thread_id, running_interaction);
}

}  // namespace vostrek::app_server::storage::sqlite::thread_detail
