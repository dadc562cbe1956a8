#pragma once
// A search index for tests, scripted per operation: a delay (or no answer at
// all), a failure, starting revisions, a refused canonical-commit mark. It
// keeps the committed revisions and canonical-commit marks per target and a
// log of the calls made.
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "graph/search_index.h"

namespace vostrek::graph::testing {

class FakeSearchIndex final : public SearchIndex {
 public:
  enum class Call { wait_until_available, revision, begin, apply, remove, commit, rollback };

  struct Script {
    std::chrono::milliseconds delay{0};
    bool never_answers = false;
    std::optional<GraphError> failure;
  };

  FakeSearchIndex();

  void script(Call call, Script script);
  void set_revision(SearchTarget target, SearchIndexRevision revision);
  // The next canonical_commit_unknown fails with this error.
  void refuse_canonical_mark(GraphError error);

  std::optional<SearchIndexRevision> committed_revision(SearchTarget target) const;
  // The publication identity the target is marked with, if marked.
  std::optional<std::string> unknown_identity(SearchTarget target) const;
  // Calls in order, e.g. "begin project:1 @3", "commit project:1 @3".
  std::vector<std::string> log() const;
  int open_writes() const;
  // Writes dropped without commit or rollback; they left nothing behind.
  int dropped_writes() const;

  boost::asio::awaitable<GraphResult<void>> wait_until_available(SearchTarget target) override;
  boost::asio::awaitable<GraphResult<std::optional<SearchIndexRevision>>> revision(SearchTarget target) override;
  boost::asio::awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> begin(SearchTarget target,
                                                                              SearchIndexRevision revision) override;
  boost::asio::awaitable<GraphResult<std::unique_ptr<SearchIndexWrite>>> begin_until(
      SearchTarget target, SearchIndexRevision revision, SearchDeadline deadline) override;
  GraphResult<void> canonical_commit_unknown(SearchTarget target, std::string_view publication_identity) override;
  bool canonical_commit_is_unknown(SearchTarget target) override;
  void canonical_commit_confirmed(SearchTarget target) override;
  // The first `limit` candidates, unranked.
  boost::asio::awaitable<GraphResult<std::vector<TextCandidate>>> discover_candidates(
      std::vector<TextCandidate> candidates, std::string phrase, std::uint64_t limit) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vostrek::graph::testing
