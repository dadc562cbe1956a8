/*
 * Decides which project or thread a graph search may run against. A permit is built with a
 * normalised thread list, and binding a prepared query resolves its target, passes it through the
 * authorization check and writes the granted target back. A refusal at any point returns an error
 * in place of the query.
 */
#include "graph/query/permit.h"

#include <algorithm>
#include <utility>

namespace vostrek::graph {

QueryReadPermit QueryReadPermit::canonical_scope(ThreadId current_thread, std::optional<ProjectId> project,
                                                 std::vector<ThreadId> threads) {
  // The reader's own thread is always searchable, even before its first
  // accepted interaction puts it in the project's list.
  if (std::ranges::find(threads, current_thread) == threads.end()) threads.push_back(current_thread);
  std::ranges::sort(threads);
  // unique drops only adjacent repeats, so the sort has to come first: {7, 3, 7} with current
  // thread 5 ends as {3, 5, 7}.
  const auto repeated = std::ranges::unique(threads);
  threads.erase(repeated.begin(), repeated.end());
  return QueryReadPermit{
      .project = project, .threads = std::move(threads), .current_thread = current_thread, .foreign_draft = false};
}

std::expected<SearchTarget, QueryError> QueryReadPermit::authorize(std::int64_t target_id, TargetScope scope) const {
  // Checked before any target, so even the current thread is refused.
  if (foreign_draft) {
    return std::unexpected(
        QueryError::make(QueryCode::foreign_draft, "readPermit", "foreign drafts are never eligible for graph search"));
  }
  if (scope == TargetScope::project) {
    if (!project) {
      return std::unexpected(QueryError::make(QueryCode::scope_not_granted, "target.scope",
                                              "the current interaction grants thread search only"));
    }
    // A mismatch falls through to the shared error below, so the answer does not reveal whether
    // another project exists.
    if (target_id > 0 && target_id == project->value()) return SearchTarget::project(*project);
  } else if (target_id > 0 && std::ranges::find(threads, ThreadId::unchecked(target_id)) != threads.end()) {
    return SearchTarget::thread(ThreadId::unchecked(target_id));
  }
  // A target that does not exist and one outside the permit look the same.
  return std::unexpected(QueryError::make(QueryCode::inaccessible_or_missing, "target",
                                          "the requested target is missing or inaccessible"));
}

std::expected<PreparedQuery, QueryError> QueryReadPermit::bind_prepared_public_query(PreparedQuery prepared) const {
  // The default target goes through authorize as well, so leaving the target out skips no check.
  const RequestTarget wanted =
      prepared.request.target.value_or(RequestTarget{.id = current_thread.value(), .scope = TargetScope::thread});
  auto target = authorize(wanted.id, wanted.scope);
  if (!target) return std::unexpected(std::move(target.error()));
  prepared.request.target = RequestTarget{
      .id = target->id(),
      .scope = target->kind() == SearchTarget::Kind::project ? TargetScope::project : TargetScope::thread};
  return prepared;
}

}  // namespace vostrek::graph
