// The read permit: its canonical thread list, the authorization of a target
// and the binding of a prepared query to it.
#include "graph/query/permit.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "fixtures/query_plan.h"

namespace vostrek::graph {
namespace query_permit_test {

using testing::plans::error;
using testing::plans::shown;

// Builds read permits from a current thread, an optional project and a list of further threads,
// then checks what they let through. The first test pins down the thread list that canonical_scope
// produces, and the others rely on it: authorize turns an id and a scope into a target or an
// error, and bind_prepared_public_query applies the same decision to a prepared query. Expected
// errors are compared whole, not by code alone. The tests share helpers but no mutable state.
std::vector<ThreadId> threads(std::initializer_list<std::int64_t> ids) {
  std::vector<ThreadId> out;
  // The ids go in exactly as listed, unsorted and with repeats, so any sorting or merging seen in
  // a result was done by the permit.
  for (const auto id : ids) out.push_back(ThreadId::unchecked(id));
  return out;
}

// The current thread joins the list whether or not it was given. With current 3 and 7, 3, 7, 5 the
// result is 3, 5, 7, while current 9 gives 3, 5, 7, 9. An empty list still leaves the current
// thread.
TEST(ReadPermitTest, CanonicalScopeHoldsTheCurrentThreadSortedOnce) {
  const struct {
    std::int64_t current;
    std::vector<ThreadId> given;
    std::vector<ThreadId> expected;
  } cases[] = {
      {3, threads({7, 3, 7, 5}), threads({3, 5, 7})},
      {9, threads({7, 3, 7, 5}), threads({3, 5, 7, 9})},
      {1, threads({}), threads({1})},
      {4, threads({4, 4, 4}), threads({4})},
      // Signed order, not text order.
      {2, threads({10, 9, 100}), threads({2, 9, 10, 100})},
  };
  for (const auto& c : cases) {
    const auto permit =
        QueryReadPermit::canonical_scope(ThreadId::unchecked(c.current), ProjectId::unchecked(4), c.given);
    EXPECT_EQ(permit.threads, c.expected) << c.current;
    EXPECT_EQ(permit.current_thread, ThreadId::unchecked(c.current));
    EXPECT_EQ(permit.project, ProjectId::unchecked(4));
    // canonical_scope takes no draft argument and leaves the flag false, so tests that need a
    // foreign draft set the field afterwards.
    EXPECT_FALSE(permit.foreign_draft);
  }
}

TEST(ReadPermitTest, AuthorizeAdmitsOnlyTheProjectAndItsListedThreads) {
  const auto in_project =
      QueryReadPermit::canonical_scope(ThreadId::unchecked(3), ProjectId::unchecked(4), threads({5, 8}));
  const auto alone = QueryReadPermit::canonical_scope(ThreadId::unchecked(3), std::nullopt, {});
  // A copy with the same project and threads, so its refusals can come only from the flag.
  QueryReadPermit foreign = in_project;
  foreign.foreign_draft = true;

  // One error covers both an absent target and one outside the permit, so the answer does not tell
  // a caller which of the two it met.
  const QueryError missing =
      error(QueryCode::inaccessible_or_missing, "target", "the requested target is missing or inaccessible");
  const QueryError thread_only =
      error(QueryCode::scope_not_granted, "target.scope", "the current interaction grants thread search only");
  const QueryError draft =
      error(QueryCode::foreign_draft, "readPermit", "foreign drafts are never eligible for graph search");
  const struct {
    const char* name;
    const QueryReadPermit& permit;
    std::int64_t id;
    // The scope decides what the id is compared with. The list of in_project is 3, 5, 8 and its
    // project is 4, so id 5 passes as a thread but is refused as a project.
    TargetScope scope;
    // Each row fills exactly one of target and refusal. The loop branches on target and
    // dereferences refusal otherwise, so a row with neither would read an empty optional.
    std::optional<SearchTarget> target;
    std::optional<QueryError> refusal;
  } cases[] = {
      {"own thread", in_project, 3, TargetScope::thread, SearchTarget::thread(ThreadId::unchecked(3)), {}},
      {"listed thread", in_project, 8, TargetScope::thread, SearchTarget::thread(ThreadId::unchecked(8)), {}},
      {"the project", in_project, 4, TargetScope::project, SearchTarget::project(ProjectId::unchecked(4)), {}},
      {"thread of another project", in_project, 6, TargetScope::thread, {}, missing},
      {"another project", in_project, 5, TargetScope::project, {}, missing},
      // The project id is no thread id and the reverse.
      {"project id as a thread", in_project, 4, TargetScope::thread, {}, missing},
      {"thread id as the project", in_project, 3, TargetScope::project, {}, missing},
      {"zero", in_project, 0, TargetScope::thread, {}, missing},
      {"negative", in_project, -3, TargetScope::thread, {}, missing},
      {"alone, own thread", alone, 3, TargetScope::thread, SearchTarget::thread(ThreadId::unchecked(3)), {}},
      {"alone, a project", alone, 3, TargetScope::project, {}, thread_only},
      {"alone, another thread", alone, 5, TargetScope::thread, {}, missing},
      {"foreign draft, own thread", foreign, 3, TargetScope::thread, {}, draft},
      {"foreign draft, the project", foreign, 4, TargetScope::project, {}, draft},
  };
  for (const auto& c : cases) {
    auto target = c.permit.authorize(c.id, c.scope);
    if (c.target) {
      ASSERT_TRUE(target) << c.name << ": " << target.error().message;
      EXPECT_EQ(*target, *c.target) << c.name;
    } else {
      ASSERT_FALSE(target) << c.name;
      EXPECT_EQ(target.error(), *c.refusal) << c.name << " got " << shown(target.error());
    }
  }
  // A foreign draft is refused before its missing project is looked at.
  QueryReadPermit foreign_alone = alone;
  // Without the flag this permit would answer a project scope with scope_not_granted, so getting
  // the draft error shows which check comes first.
  foreign_alone.foreign_draft = true;
  EXPECT_EQ(foreign_alone.authorize(1, TargetScope::project).error(), draft);
}

PreparedQuery prepared(std::optional<RequestTarget> target) {
  PreparedQuery out;
  out.request.query_contract_version = 1;
  out.request.target = target;
  out.request.query = "MATCH (n:Content) RETURN n";
  // The plan comes from the shared fixture, not from planning the text above.
  out.plan = testing::plans::every_binding();
  // Three differs from the default cap of 8 rows, so a binding that put the defaults back would
  // fail the comparison of limits.
  out.limits.max_result_rows = 3;
  return out;
}

TEST(ReadPermitTest, BindingWritesTheAuthorizedTargetIntoTheRequest) {
  const auto permit = QueryReadPermit::canonical_scope(ThreadId::unchecked(3), ProjectId::unchecked(4), threads({5}));
  const struct {
    std::optional<RequestTarget> given;
    RequestTarget bound;
  } cases[] = {
      {std::nullopt, {.id = 3, .scope = TargetScope::thread}},
      {RequestTarget{.id = 5, .scope = TargetScope::thread}, {.id = 5, .scope = TargetScope::thread}},
      {RequestTarget{.id = 4, .scope = TargetScope::project}, {.id = 4, .scope = TargetScope::project}},
  };
  for (const auto& c : cases) {
    auto bound = permit.bind_prepared_public_query(prepared(c.given));
    ASSERT_TRUE(bound) << bound.error().message;
    // Built by the same helper with only the target changed, so the three comparisons show that
    // binding fills in the target and leaves the query, plan and limits as they were.
    PreparedQuery expected = prepared(c.bound);
    EXPECT_EQ(bound->request, expected.request);
    EXPECT_EQ(bound->plan, expected.plan);
    EXPECT_EQ(bound->limits, expected.limits);
  }

  auto refused = permit.bind_prepared_public_query(prepared(RequestTarget{.id = 6, .scope = TargetScope::thread}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            error(QueryCode::inaccessible_or_missing, "target", "the requested target is missing or inaccessible"));
  // Without a project, a request without a target still searches its thread.
  const auto alone = QueryReadPermit::canonical_scope(ThreadId::unchecked(9), std::nullopt, {});
  auto own = alone.bind_prepared_public_query(prepared(std::nullopt));
  ASSERT_TRUE(own);
  // The extra parentheses keep the preprocessor from splitting the braced initializer at its comma
  // into two macro arguments.
  EXPECT_EQ(own->request.target, (RequestTarget{.id = 9, .scope = TargetScope::thread}));
}

}  // namespace query_permit_test
}  // namespace vostrek::graph
