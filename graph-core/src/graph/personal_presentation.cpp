/*
 * Runs both personal presentation operations against the reserved profile thread, which callers
 * cannot choose. Each call packs its ids into a closure and hands it to the store's write; the
 * closure passes the transaction and the ids to the matching storage function, and the awaited
 * result goes back to the caller as it is.
 */
#include "graph/personal_presentation.h"

#include <utility>

#include "graph/database.h"
#include "graph/interaction_creation.h"
#include "graph/storage/sqlite/personal_presentation.h"
#include "support/sqlite/session.h"

namespace vostrek::graph {

namespace {

ThreadId profile_thread() { return ThreadId::unchecked(reserved_profile_thread_id); }

}  // namespace

boost::asio::awaitable<GraphResult<PublishedPersonalPresentationVersion>> publish_personal_presentation_version(
    const GraphDatabase& database, NodeId version) {
  // The id is captured by value, so the closure stays valid after it has been moved into the
  // write.
  auto work = [version](sqlite::Session& transaction) {
    return storage::publish_personal_presentation_version(transaction, profile_thread(), version);
  };
  co_return co_await database.store().write<PublishedPersonalPresentationVersion>(std::move(work));
}

boost::asio::awaitable<GraphResult<PersonalPresentationAttachment>> attach_personal_presentation(
    const GraphDatabase& database, NodeId interaction, NodeId version) {
  auto work = [interaction, version](sqlite::Session& transaction) {
    return storage::attach_personal_presentation(transaction, profile_thread(), interaction, version);
  };
  co_return co_await database.store().write<PersonalPresentationAttachment>(std::move(work));
}

}  // namespace vostrek::graph
