/*
 * Translates search targets between the graph's type, the store's row form, text and JSON, and
 * lists the targets a publication belongs to. The rest stands in for a real index while keeping
 * the write protocol intact: begin hands out a write that remembers its revision, apply and remove
 * accept everything, and commit answers that revision. Only candidate discovery fails.
 */
#include "graph/search_index.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "graph/query/candidates.h"
#include "graph/storage/sqlite/search_index.h"

namespace vostrek::graph {

// A project and a thread may share a number, so the kind is tested before the id is given a type;
// the other kind yields none.
std::optional<ProjectId> SearchTarget::project_id() const {
  if (kind_ != Kind::project) return std::nullopt;
  return ProjectId::unchecked(id_);
}

std::optional<ThreadId> SearchTarget::thread_id() const {
  if (kind_ != Kind::thread) return std::nullopt;
  return ThreadId::unchecked(id_);
}

// The wording comes from the store's type, so text, JSON keys and stored rows cannot drift apart.
// The stored form is a temporary here, so its text must not point into it.
std::string_view SearchTarget::kind_text() const noexcept { return to_stored(*this).kind_text(); }

std::string SearchTarget::to_string() const { return fmt::format("{}:{}", kind_text(), id_); }

nlohmann::json SearchTarget::to_json() const {
  nlohmann::json out = nlohmann::json::object();
  out[std::string(kind_text())] = id_;
  return out;
}

storage::StoredSearchTarget to_stored(SearchTarget target) noexcept {
  using Kind = storage::StoredSearchTarget::Kind;
  return {target.kind() == SearchTarget::Kind::project ? Kind::project : Kind::thread, target.id()};
}

// Stored ids are checked positive when the row is converted.
SearchTarget from_stored(const storage::StoredSearchTarget& stored) noexcept {
  if (stored.kind == storage::StoredSearchTarget::Kind::project) {
    return SearchTarget::project(ProjectId::unchecked(stored.id));
  }
  return SearchTarget::thread(ThreadId::unchecked(stored.id));
}

// The order agrees with SearchTarget's own ordering: project 9 and thread 2 give project:9,
// thread:2, because kind is compared before id.
std::vector<SearchTarget> publication_targets(std::optional<ProjectId> project, ThreadId thread) {
  std::vector<SearchTarget> targets;
  targets.reserve(2);
  if (project) targets.push_back(SearchTarget::project(*project));
  targets.push_back(SearchTarget::thread(thread));
  return targets;
}

// The publication is never moved from, so the caller's object stays as it was.
boost::asio::awaitable<GraphResult<void>> NoSearchIndexWrite::apply(AcceptedGraphPublication&&,
                                                                    std::vector<SearchTarget>) {
  co_return GraphResult<void>{};
}

boost::asio::awaitable<GraphResult<void>> NoSearchIndexWrite::remove(AcceptedGraphPublication&&) {
  co_return GraphResult<void>{};
}

// A write begun with revision 8 answers 8.
boost::asio::awaitable<GraphResult<SearchIndexRevision>> NoSearchIndexWrite::commit() { co_return revision_; }

boost::asio::awaitable<GraphResult<void>> NoSearchIndexWrite::rollback() { co_return GraphResult<void>{}; }

// The empty pass holds nothing, as there is no upkeep to put off.
boost::asio::awaitable<GraphResult<SearchIndexPass>> NoSearchIndex::wait_until_available(SearchTarget) {
  co_return SearchIndexPass{};
}

// Success with no value: callers see "nothing committed yet", not a failure.
boost::asio::awaitable<GraphResult<std::optional<SearchIndexRevision>>> NoSearchIndex::revision(SearchTarget) {
  co_return std::optional<SearchIndexRevision>{};
}

boost::asio::awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> NoSearchIndex::begin(
    SearchTarget, SearchIndexRevision revision) {
  co_return std::make_unique<NoSearchIndexWrite>(revision);
}

// The deadline is unused because nothing here waits.
boost::asio::awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> NoSearchIndex::begin_until(
    SearchTarget, SearchIndexRevision revision, SearchDeadline) {
  co_return std::make_unique<NoSearchIndexWrite>(revision);
}

// Success lets the caller go on to its commit, but no mark is kept: the query below answers false
// even right after this call.
GraphResult<void> NoSearchIndex::canonical_commit_unknown(SearchTarget, std::string_view) { return {}; }

bool NoSearchIndex::canonical_commit_is_unknown(SearchTarget) { return false; }

void NoSearchIndex::canonical_commit_confirmed(SearchTarget) {}

// An error instead of an empty list, so that a caller cannot take it for a phrase without matches.
boost::asio::awaitable<GraphResult<std::vector<TextCandidate>>> NoSearchIndex::discover_candidates(
    ResidentCandidates, std::vector<TextCandidate>, std::string, std::uint64_t) {
  co_return std::unexpected(GraphError::internal("catalog candidate retrieval unavailable"));
}

}  // namespace vostrek::graph
