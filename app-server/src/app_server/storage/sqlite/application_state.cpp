/*
 * Fills a LoadedApplicationState step by step on one session, where the thread list decides the
 * selection and the selection decides whose interactions, invocations and approvals are fetched.
 * The first failing step drops the partly filled state and returns its error. The two coroutines
 * wrap such session work in a lambda for the store's read; since compatibility is a read of its
 * own, it may see later data than the state does.
 */
#include "app_server/storage/sqlite/application_state.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <string>
#include <utility>

#include "app_server/storage/sqlite/runs/action_invocations.h"
#include "app_server/storage/sqlite/runs/approvals.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/interactions.h"
#include "app_server/storage/sqlite/projects.h"
#include "app_server/storage/sqlite/store.h"
#include "app_server/storage/sqlite/threads.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::application_state {

namespace {

using vostrek::sqlite::Session;
template <class T>
using Result = std::expected<T, StorageError>;
using conversation_compatibility::ConversationCompatibility;

bool listed(const std::vector<product::Thread>& list, product::ThreadId id) {
  return std::ranges::any_of(list, [id](const product::Thread& thread) { return thread.id == id; });
}

}  // namespace

Result<LoadedApplicationState> load_application_state_on(Session& session, std::optional<product::ThreadId> requested) {
  LoadedApplicationState state;
  auto projects = projects::fetch_projects(session);
  if (!projects) return std::unexpected(std::move(projects.error()));
  state.projects = std::move(*projects);

  auto list = threads::working_threads_on(session);
  if (!list) return std::unexpected(std::move(list.error()));
  state.threads = std::move(*list);
  // An archived thread is only found by its id; an invisible one not at all.
  if (requested && !listed(state.threads, *requested)) {
    auto found = threads::fetch_thread(session, *requested);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) state.threads.push_back(std::move(**found));
  }

  // This second test runs after the append, so a thread fetched by id just above can be selected.
  // With threads 8 and 5 listed, a request for 5 selects 5, and one for an unknown 99 falls back
  // to 8.
  if (requested && listed(state.threads, *requested)) {
    state.selected_thread_id = *requested;
  } else if (!state.threads.empty()) {
    state.selected_thread_id = state.threads.front().id;
  }
  // With no thread at all the three lists below stay empty, which is a valid state and not an
  // error.
  if (!state.selected_thread_id) return state;

  const product::ThreadId selected = *state.selected_thread_id;
  auto interactions = interactions::fetch_interactions(session, selected);
  if (!interactions) return std::unexpected(std::move(interactions.error()));
  state.interactions = std::move(*interactions);
  auto invocations = action_invocations::fetch_action_invocations(session, selected);
  if (!invocations) return std::unexpected(std::move(invocations.error()));
  state.action_invocations = std::move(*invocations);
  auto approvals = approvals::fetch_approvals(session, selected);
  if (!approvals) return std::unexpected(std::move(approvals.error()));
  state.approvals = std::move(*approvals);
  return state;
}

// The store is held by reference and the awaitable starts only when awaited, so the caller must
// keep the store alive until then. The lambda owns its copy of the requested id, as it is moved
// into the read.
boost::asio::awaitable<Result<LoadedApplicationState>> load_application_state(
    const SqliteProductStore& store, std::optional<product::ThreadId> requested) {
  auto work = [requested](Session& session) { return load_application_state_on(session, requested); };
  auto reading = store.read<LoadedApplicationState>(std::move(work));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<std::optional<ConversationCompatibility>>> conversation_compatibility(
    const SqliteProductStore& store, product::ThreadId thread_id) {
  auto work = [thread_id](Session& session) -> Result<std::optional<ConversationCompatibility>> {
    auto record = conversation_compatibility::compatibility_on(session, thread_id, std::nullopt);
    if (!record) return std::unexpected(std::move(record.error()));
    // A record that leaves this function has some other status, so a caller that receives one need
    // not test for unrestricted.
    if (record->status == conversation_compatibility::CompatibilityStatus::unrestricted) return std::nullopt;
    return std::move(*record);
  };
  auto reading = store.read<std::optional<ConversationCompatibility>>(std::move(work));
  co_return co_await std::move(reading);
}

}  // namespace vostrek::app_server::storage::sqlite::application_state
