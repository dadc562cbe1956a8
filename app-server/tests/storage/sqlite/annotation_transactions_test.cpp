// The two annotation transactions of the store: a new annotation with its
// first revision (re-checking its thread under the write lock) and the read
// of a snapshot's thread set in one snapshot.
#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/annotations/annotation.h"
#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "testing/sql_rows.h"

namespace annotation_transactions_test {

namespace asio = boost::asio;
namespace records = vostrek::app_server::annotations;
using Rows = std::vector<std::string>;

// Runs one store operation to its end on its own io_context and hands back the result. The task is
// moved into the coroutine, so an awaitable can be run once. The optional lets T go without a
// default constructor.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  // Captures by reference hold because io.run() below finishes the coroutine before these locals
  // go.
  auto wrapped = [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); };
  asio::co_spawn(io, wrapped, asio::detached);
  io.run();
  return std::move(*out);
}

// The 7 is a number that must not survive: creation is expected to store this revision as 1, while
// the other fields are kept.
records::AnnotationRevision first(std::string comment) {
  return {.revision = 7,
          .author_id = "rev",
          .author_display_name = "Rev",
          .comment = std::move(comment),
          .state = records::AnnotationState::active,
          .navigation_context = vostrek::json::SharedValue(nlohmann::json::object()),
          .created_at = "5000"};
}

class AnnotationTransactions : public app_server_product_rows::ProductRowsTest {
 protected:
  std::int64_t thread_with_root() {
    const auto id = thread();
    interaction(id, 0);
    return id;
  }
  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }
};

TEST_F(AnnotationTransactions, ANewAnnotationGetsRevisionOneAndAMissingThreadWritesNothing) {
  const auto thread_id = thread_with_root();
  auto created =
      run(store->create_annotation(thread_id, records::AnnotationAnchor{records::TurnAnchor{4}}, first("a")));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_EQ(created->latest_revision, 1);
  // No creation time is passed for the annotation itself; it takes that of its first revision.
  EXPECT_EQ(created->created_at, "5000");
  ASSERT_EQ(created->revisions.size(), 1u);
  EXPECT_EQ(created->revisions[0].revision, 1);
  EXPECT_EQ(rows("SELECT thread_id,anchor_json,created_at FROM annotations"),
            (Rows{std::to_string(thread_id) + R"(|{"kind":"turn","interactionId":4}|5000)"}));

  // Thread 99 does not exist, so the counts below stay at the one annotation and one revision
  // written above.
  auto refused = run(store->create_annotation(99, records::AnnotationAnchor{}, first("b")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "annotation write conflicts with durable history: thread 99 does not exist");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM annotations"), Rows{"1"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM annotation_revisions"), Rows{"1"});
}

TEST_F(AnnotationTransactions, ASnapshotReadsTheThreadsInTheOrderGivenOrNothingForAMissingOne) {
  const auto a = thread_with_root();
  const auto b = thread_with_root();
  ASSERT_TRUE(run(store->create_annotation(b, records::AnnotationAnchor{}, first("on b"))));
  // The later thread is named first, so an answer sorted by creation would fail the checks below.
  auto read = run(store->snapshot_annotations({b, a}));
  ASSERT_TRUE(read) << read.error().display();
  // Two layers to unwrap: the outer one carries a storage error, the inner one is empty when a
  // thread does not exist.
  ASSERT_TRUE(*read);
  ASSERT_EQ((*read)->size(), 2u);
  EXPECT_EQ((**read)[0].thread_id, b);
  EXPECT_EQ((**read)[0].annotations.size(), 1u);
  EXPECT_EQ((**read)[1].thread_id, a);
  EXPECT_TRUE((**read)[1].annotations.empty());

  // The unknown id stands between two good ones, and still no partial list comes back: the read
  // succeeds with an empty optional.
  auto missing = run(store->snapshot_annotations({a, 99, b}));
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(*missing);
}

}  // namespace annotation_transactions_test
