#pragma once
// What the graph core sees of the derived search index: one index as a
// whole (`SearchIndex`) and one open write of one target (`SearchIndexWrite`),
// with the do-nothing implementations used until the real index is ready.
#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/async/awaitable_fwd.h"
#include <nlohmann/json_fwd.hpp>

#include "graph/error.h"
#include "graph/model/ids.h"

namespace vostrek::graph::storage {
struct StoredSearchTarget;
}

namespace vostrek::graph {

struct TextCandidate;  // query/candidates.h

// Candidates that never change while anyone holds them (the embedded
// catalog's symbols): an index may take them in once and rank them from then
// on without receiving them again. Null: none.
using ResidentCandidates = std::shared_ptr<const std::vector<TextCandidate>>;

// Defined with acceptance; the index interfaces only pass it through.
struct AcceptedGraphPublication;

// A project or a thread: the unit of search publication, of write ordering
// and of index revisions.
class SearchTarget {
 public:
  enum class Kind { project, thread };

  static SearchTarget project(ProjectId id) { return SearchTarget(Kind::project, id.value()); }
  static SearchTarget thread(ThreadId id) { return SearchTarget(Kind::thread, id.value()); }

  Kind kind() const noexcept { return kind_; }
  std::int64_t id() const noexcept { return id_; }
  std::optional<ProjectId> project_id() const;
  std::optional<ThreadId> thread_id() const;

  // "project" or "thread", the store's `search_index_targets.target_kind`.
  std::string_view kind_text() const noexcept;
  // "project:7"
  std::string to_string() const;
  // {"project":7}
  nlohmann::json to_json() const;

  friend bool operator==(const SearchTarget&, const SearchTarget&) = default;
  // Kind text first ("project" before "thread"), then id: SQLite's
  // ORDER BY target_kind,target_id.
  friend std::strong_ordering operator<=>(const SearchTarget& a, const SearchTarget& b) {
    if (auto by_kind = a.kind_ <=> b.kind_; by_kind != 0) return by_kind;
    return a.id_ <=> b.id_;
  }

 private:
  SearchTarget(Kind kind, std::int64_t id) noexcept : kind_(kind), id_(id) {}
  Kind kind_;
  std::int64_t id_;
};

using SearchIndexRevision = std::uint64_t;

// The store's row form of a target and back: the only translation between
// the two, used wherever revisions are recorded or read.
storage::StoredSearchTarget to_stored(SearchTarget target) noexcept;
SearchTarget from_stored(const storage::StoredSearchTarget& stored) noexcept;
using SearchDeadline = std::chrono::steady_clock::time_point;

// [project, thread] when the project is present, else [thread].
std::vector<SearchTarget> publication_targets(std::optional<ProjectId> project, ThreadId thread);

// Held by a publication from its wait for the index until it ends (its
// index write committed, rolled back or dropped, or the transition ended
// without one): while any is held the index puts off its own upkeep, so
// that none of the publication's calls waits behind it. Empty: holds
// nothing.
class SearchIndexPass {
 public:
  SearchIndexPass() noexcept = default;
  explicit SearchIndexPass(std::shared_ptr<void> held) noexcept : held_(std::move(held)) {}

  bool holds() const noexcept { return held_ != nullptr; }
  void release() noexcept { held_.reset(); }

 private:
  std::shared_ptr<void> held_;
};

// One open write of one target. Dropped without commit or rollback (a
// deadline passed while a call was pending) it must leave no trace.
class SearchIndexWrite {
 public:
  virtual ~SearchIndexWrite() = default;

  [[nodiscard]] virtual vostrek::async::Awaitable<GraphResult<void>> apply(AcceptedGraphPublication&& publication,
                                                                           std::vector<SearchTarget> targets) = 0;
  [[nodiscard]] virtual vostrek::async::Awaitable<GraphResult<void>> remove(AcceptedGraphPublication&& publication) = 0;
  // Makes the changes and the target's new revision durable at once and
  // answers the revision committed; the write is spent afterwards.
  [[nodiscard]] virtual vostrek::async::Awaitable<GraphResult<SearchIndexRevision>> commit() = 0;
  [[nodiscard]] virtual vostrek::async::Awaitable<GraphResult<void>> rollback() = 0;
};

// The index as a whole, used by many tasks at once through a shared handle.
class SearchIndex {
 public:
  virtual ~SearchIndex() = default;

  // Completes once the target can be written, with the pass the caller
  // holds until its publication ends.
  [[nodiscard]] virtual vostrek::async::Awaitable<GraphResult<SearchIndexPass>> wait_until_available(
      SearchTarget target) = 0;
  // The last revision committed into the index for the target.
  [[nodiscard]] virtual vostrek::async::Awaitable<GraphResult<std::optional<SearchIndexRevision>>> revision(
      SearchTarget target) = 0;
  // begin_until with a deadline of the implementation's choosing.
  [[nodiscard]] virtual vostrek::async::Awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> begin(
      SearchTarget target, SearchIndexRevision revision) = 0;
  [[nodiscard]] virtual vostrek::async::Awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> begin_until(
      SearchTarget target, SearchIndexRevision revision, SearchDeadline deadline) = 0;

  // The candidates that match the phrase, best first, at most `limit`,
  // ranked as one list: the resident ones, then `candidates`. No operation
  // of the graph core calls it; icon discovery does.
  [[nodiscard]] virtual vostrek::async::Awaitable<GraphResult<std::vector<TextCandidate>>> discover_candidates(
      ResidentCandidates resident, std::vector<TextCandidate> candidates, std::string phrase, std::uint64_t limit) = 0;

  // Marks the target as awaiting canonical reconciliation, before the core
  // commits the index write.
  [[nodiscard]] virtual GraphResult<void> canonical_commit_unknown(SearchTarget target,
                                                                   std::string_view publication_identity) = 0;
  virtual bool canonical_commit_is_unknown(SearchTarget target) = 0;
  // Clears the mark once the SQLite commit that belongs to it succeeded.
  virtual void canonical_commit_confirmed(SearchTarget target) = 0;
};

// Commits the revision it was begun with, so the core's revision arithmetic
// and bookkeeping run unchanged with nothing indexed.
class NoSearchIndexWrite final : public SearchIndexWrite {
 public:
  explicit NoSearchIndexWrite(SearchIndexRevision revision) noexcept : revision_(revision) {}

  [[nodiscard]] vostrek::async::Awaitable<GraphResult<void>> apply(AcceptedGraphPublication&& publication,
                                                                   std::vector<SearchTarget> targets) override;
  [[nodiscard]] vostrek::async::Awaitable<GraphResult<void>> remove(AcceptedGraphPublication&& publication) override;
  [[nodiscard]] vostrek::async::Awaitable<GraphResult<SearchIndexRevision>> commit() override;
  [[nodiscard]] vostrek::async::Awaitable<GraphResult<void>> rollback() override;

 private:
  SearchIndexRevision revision_;
};

class NoSearchIndex final : public SearchIndex {
 public:
  [[nodiscard]] vostrek::async::Awaitable<GraphResult<SearchIndexPass>> wait_until_available(
      SearchTarget target) override;
  [[nodiscard]] vostrek::async::Awaitable<GraphResult<std::optional<SearchIndexRevision>>> revision(
      SearchTarget target) override;
  [[nodiscard]] vostrek::async::Awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> begin(
      SearchTarget target, SearchIndexRevision revision) override;
  [[nodiscard]] vostrek::async::Awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> begin_until(
      SearchTarget target, SearchIndexRevision revision, SearchDeadline deadline) override;
  [[nodiscard]] GraphResult<void> canonical_commit_unknown(SearchTarget target,
                                                           std::string_view publication_identity) override;
  bool canonical_commit_is_unknown(SearchTarget target) override;
  void canonical_commit_confirmed(SearchTarget target) override;
  // Fails Internal "catalog candidate retrieval unavailable".
  [[nodiscard]] vostrek::async::Awaitable<GraphResult<std::vector<TextCandidate>>> discover_candidates(
      ResidentCandidates resident, std::vector<TextCandidate> candidates, std::string phrase,
      std::uint64_t limit) override;
};

}  // namespace vostrek::graph

template <>
struct std::hash<vostrek::graph::SearchTarget> {
  std::size_t operator()(const vostrek::graph::SearchTarget& target) const noexcept {
    const auto id = static_cast<std::uint64_t>(target.id());
    return std::hash<std::uint64_t>{}((id << 1) |
                                      (target.kind() == vostrek::graph::SearchTarget::Kind::thread ? 1 : 0));
  }
};
