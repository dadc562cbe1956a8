#include "graph/completion/withdrawal.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "graph/completion/accept.h"
#include "graph/database.h"
#include "graph/storage/sqlite/search_index.h"
#include "support/async/blocking_pool.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph::completion {

GraphResult<std::string> removal_identity(const std::vector<AcceptedGraphPublication>& publications) {
  std::string text;
  try {
    json::Writer out(text);
    out.begin_array();
    out.write_string("remove");
    out.begin_array();
    for (const AcceptedGraphPublication& publication : publications) json::write(out, publication);
    out.end_array();
    out.end_array();
  } catch (const std::exception& error) {
    return std::unexpected(GraphError::internal(fmt::format("search removal identity failed: {}", error.what())));
  }
  return text::sha256_digest("sha256:", text);
}

boost::asio::awaitable<GraphResult<void>> remove_from_index_and_record(
    SearchTarget target, std::vector<AcceptedGraphPublication> publications, const GraphDatabase& database,
    sqlite::Session& transaction, SearchDeadline expiry) {
  const std::shared_ptr<SearchIndex> index = database.search_index();
  const storage::SqliteGraphStore store = database.store();
  const storage::StoredSearchTarget stored = to_stored(target);

  auto read_recorded = [&] { return storage::search_index::revision(transaction, stored); };
  auto recorded = co_await async::blocking(store.blocking(), read_recorded);
  if (!recorded) co_return std::unexpected(std::move(recorded.error()));
  auto revision_call = deadline(expiry, index->revision(target));
  auto indexed = co_await std::move(revision_call);
  if (!indexed) co_return std::unexpected(std::move(indexed.error()));

  const SearchIndexRevision latest = std::max(recorded->value_or(0), indexed->value_or(0));
  if (latest == std::numeric_limits<SearchIndexRevision>::max()) {
    co_return std::unexpected(GraphError::internal("search index revision overflow"));
  }
  const SearchIndexRevision next = latest + 1;

  auto identity = removal_identity(publications);
  if (!identity) co_return std::unexpected(std::move(identity.error()));

  auto begin_call = deadline(expiry, index->begin_until(target, next, expiry));
  auto write = co_await std::move(begin_call);
  if (!write) co_return std::unexpected(std::move(write.error()));

  std::optional<GraphError> refused;
  for (AcceptedGraphPublication& publication : publications) {
    auto remove_call = deadline(expiry, (*write)->remove(std::move(publication)));
    auto removed = co_await std::move(remove_call);
    if (!removed) {
      refused = std::move(removed.error());
      break;
    }
  }
  if (!refused) {
    if (auto marked = index->canonical_commit_unknown(target, *identity); !marked) refused = std::move(marked.error());
  }
  if (refused) {
    // The index must not keep a withdrawal SQLite will not hold; a failed
    // rollback leaves the dropped write to undo itself.
    auto rollback_call = deadline(expiry, (*write)->rollback());
    [[maybe_unused]] auto rolled_back = co_await std::move(rollback_call);
    co_return std::unexpected(std::move(*refused));
  }

  auto commit_call = deadline(expiry, (*write)->commit());
  auto committed = co_await std::move(commit_call);
  if (!committed) co_return std::unexpected(std::move(committed.error()));

  const SearchIndexRevision committed_revision = *committed;
  auto record = [&] { return storage::search_index::record_revision(transaction, stored, committed_revision); };
  co_return co_await async::blocking(store.blocking(), record);
}

}  // namespace vostrek::graph::completion
