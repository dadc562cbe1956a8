// Annotation rows: revisions appended under optimistic concurrency (alone
// and raced), annotations read back in order with all their revisions, the
// stored JSON texts, and every stored value that fails the read.
#include "app_server/storage/sqlite/annotations.h"

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_server/storage/sqlite/store.h"
#include "storage/sqlite/product_rows.h"
#include "support/json/record.h"
#include "testing/sql_rows.h"

namespace annotation_rows_test {

namespace asio = boost::asio;
using vostrek::app_server::annotations::Annotation;
using vostrek::app_server::annotations::AnnotationAnchor;
using vostrek::app_server::annotations::AnnotationRevision;
using vostrek::app_server::annotations::AnnotationState;
using vostrek::app_server::annotations::NodeAnchor;
using vostrek::app_server::annotations::TurnAnchor;
using vostrek::app_server::storage::StorageError;
using vostrek::app_server::storage::sqlite::SqliteProductStore;
namespace rows_of = vostrek::app_server::storage::sqlite::annotations;
using Rows = std::vector<std::string>;

// The revision number 1 is only a start value. insert_revision stores the number it is given, so
// callers that use it directly set their own; an append through the store numbers the row itself.
AnnotationRevision revision(std::string comment, std::string created_at = "2000", std::vector<std::string> refs = {}) {
  return AnnotationRevision{
      .revision = 1,
      .author_id = "reviewer-1",
      .author_display_name = "Ada",
      .comment = std::move(comment),
      .rating = 2,
      .state = AnnotationState::active,
      .navigation_context = vostrek::json::SharedValue(nlohmann::json::object({{"tab", "graph"}})),
      .evidence_refs = std::move(refs),
      .created_at = std::move(created_at)};
}

// Keeps the order in which the revisions were read and does not sort, so comparing the result also
// checks that order.
std::vector<std::int64_t> numbers(const Annotation& annotation) {
  std::vector<std::int64_t> out;
  for (const auto& r : annotation.revisions) out.push_back(r.revision);
  return out;
}

// Offers two ways to write. `annotate` puts rows straight in through the fixture's connection to
// set up a state, while `append` goes through a store and its concurrency check. `rows` then reads
// the tables with plain SQL, apart from the code under test.
class AnnotationRowsTest : public app_server_product_rows::ProductRowsTest {
 protected:
  // A conversation thread with its root message; the thread's id.
  std::int64_t thread(std::string_view title = "thread") {
    // The qualified name is needed: this method hides the base one, and a plain call would recurse
    // without end.
    const auto id = ProductRowsTest::thread(title);
    interaction(id, 0);
    return id;
  }

  // A new annotation of `thread_id` with its first revision; its id.
  std::int64_t annotate(std::int64_t thread_id, AnnotationAnchor anchor = {}, std::string created_at = "1000",
                        AnnotationRevision first = revision("first")) {
    auto id = rows_of::insert_annotation(*connection, thread_id, anchor, created_at);
    // A non-fatal check, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(id) << id.error().display();
    // Number and time are overwritten whatever the caller put in `first`, so an annotation made
    // here starts at revision 1 and shares its creation time with that revision.
    first.revision = 1;
    first.created_at = created_at;
    auto inserted = rows_of::insert_revision(*connection, *id, first);
    EXPECT_TRUE(inserted) << inserted.error().display();
    return *id;
  }

  // The outcome of an append through `on`: "revisions 1,2" or the error's display.
  std::string append(const SqliteProductStore& on, std::int64_t thread_id, std::int64_t annotation_id,
                     std::int64_t expected, AnnotationRevision next) {
    // Each call has its own io_context and blocks until the append is done, which lets the race
    // test call this from two threads at once.
    asio::io_context io;
    // Stays as it is if the coroutine ends without an answer, so that case shows up as a plain
    // mismatch.
    std::string outcome = "unanswered";
    auto run = [&]() -> asio::awaitable<void> {
      auto done = co_await on.append_annotation_revision(thread_id, annotation_id, expected, std::move(next));
      outcome = done ? describe(*done) : done.error().display();
    };
    // The closure is moved into co_spawn, which keeps it alive while the coroutine runs; the
    // locals it refers to outlive io.run().
    asio::co_spawn(io, std::move(run), asio::detached);
    io.run();
    return outcome;
  }

  // Prints the stated latest revision apart from the list, so a disagreement between them is
  // visible. An annotation with three revisions gives "latest 3, revisions 1 2 3".
  static std::string describe(const Annotation& annotation) {
    std::string out = "latest " + std::to_string(annotation.latest_revision) + ", revisions";
    for (const auto n : numbers(annotation)) out += " " + std::to_string(n);
    return out;
  }

  // One text per row with its columns joined by "|"; an SQL null reads as NULL.
  Rows rows(std::string_view sql) { return vostrek::testing::rows(*connection, sql); }
};

TEST_F(AnnotationRowsTest, AppendsOnlyAfterTheLatestRevisionOfTheAnnotationsOwnThread) {
  const auto thread_id = thread("annotated");
  const auto other_thread = thread("other");
  const auto annotation_id = annotate(thread_id, {TurnAnchor{4}});
  const auto foreign_id = annotate(other_thread);
  const std::string conflict = "annotation write conflicts with durable history: ";
  struct Case {
    const char* name;
    std::int64_t thread_id;
    std::int64_t annotation_id;
    std::int64_t expected;
    std::string outcome;
  };
  // The cases share one annotation and depend on their order. The first takes it from revision 1
  // to 2, which makes the same expected 1 stale in the second and 3 too high in the third; the
  // fourth takes it to 3. The last case expects 3, the true latest by then, so only the wrong
  // thread can be the reason for its refusal.
  const std::vector<Case> cases = {
      {"after revision 1", thread_id, annotation_id, 1, "latest 2, revisions 1 2"},
      {"a stale expected revision", thread_id, annotation_id, 1,
       conflict + "expected revision 1, but latest revision is 2"},
      {"an expected revision ahead", thread_id, annotation_id, 3,
       conflict + "expected revision 3, but latest revision is 2"},
      {"after revision 2", thread_id, annotation_id, 2, "latest 3, revisions 1 2 3"},
      {"an annotation of another thread", thread_id, foreign_id, 1,
       conflict + "annotation " + std::to_string(foreign_id) + " does not belong to thread " +
           std::to_string(thread_id)},
      {"a missing annotation", thread_id, 999, 1,
       conflict + "annotation 999 does not belong to thread " + std::to_string(thread_id)},
      {"a missing thread", 998, annotation_id, 3,
       conflict + "annotation " + std::to_string(annotation_id) + " does not belong to thread 998"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(append(*store, c.thread_id, c.annotation_id, c.expected, revision("again")), c.outcome) << c.name;
  }
  // Only the two appends that passed wrote rows; the number given is ignored.
  EXPECT_EQ(rows("SELECT annotation_id,revision,comment FROM annotation_revisions ORDER BY annotation_id,revision"),
            (Rows{std::to_string(annotation_id) + "|1|first", std::to_string(annotation_id) + "|2|again",
                  std::to_string(annotation_id) + "|3|again", std::to_string(foreign_id) + "|1|first"}));
}

TEST_F(AnnotationRowsTest, AppendReturnsTheWholeAnnotationAsStored) {
  const auto thread_id = thread();
  const auto annotation_id = annotate(thread_id, {NodeAnchor{1, 2, 3}});
  // Differs from the first revision in author, state and rating, and leaves out what may be left
  // out: an empty comment, no rating and a default context. The number 77 must not reach the
  // table.
  AnnotationRevision retraction{.revision = 77,
                                .author_id = "reviewer-2",
                                .author_display_name = "Grace",
                                .comment = "",
                                .rating = std::nullopt,
                                .state = AnnotationState::retracted,
                                .navigation_context = {},
                                .evidence_refs = {"node:3"},
                                .created_at = "3000"};
  asio::io_context io;
  std::optional<std::expected<Annotation, StorageError>> answer;
  auto run = [&]() -> asio::awaitable<void> {
    // `retraction` is passed without a move because it is compared with the answer afterwards.
    answer = co_await store->append_annotation_revision(thread_id, annotation_id, 1, retraction);
  };
  asio::co_spawn(io, std::move(run), asio::detached);
  io.run();
  // Tells a coroutine that never answered from one that answered with an error.
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error().display() : "unanswered");
  const Annotation& annotation = **answer;
  // The number is the one field expected to change, from 77 to 2; the rest must come back as sent.
  retraction.revision = 2;
  EXPECT_EQ(annotation.revisions.back(), retraction);
  EXPECT_EQ(annotation.latest_revision, 2);
  // A separate read of the rows must equal what the append returned, so the answer cannot differ
  // from what is stored.
  auto fetched = rows_of::fetch_annotation(*connection, thread_id, annotation_id);
  ASSERT_TRUE(fetched && *fetched) << (fetched ? "none" : fetched.error().display());
  EXPECT_EQ(**fetched, annotation);
  // In the second row NULL is the SQL null of the rating, the gap between two bars is the empty
  // comment, and the lower-case null is the JSON text of the default context.
  EXPECT_EQ(rows("SELECT revision,rating,state,comment,navigation_context_json,evidence_refs_json FROM "
                 "annotation_revisions ORDER BY revision"),
            (Rows{R"(1|2|active|first|{"tab":"graph"}|[])", R"(2|NULL|retracted||null|["node:3"])"}));
}

// Two appends made against revision 1 at once: one stores revision 2, the
// other sees it and is refused; nothing else is written. On one store the
// two share the road's transaction (each in its own savepoint); on two
// stores over one file they meet at SQLite's write lock.
TEST_F(AnnotationRowsTest, ConcurrentAppendsWithOneExpectedRevisionLetOneWin) {
  // A second store over the file that the fixture's store already has open, sharing its blocking
  // pool.
  auto second = SqliteProductStore::open(dir / "product.sqlite3", {.blocking = blocking});
  ASSERT_TRUE(second) << second.error().display();
  const std::string loser =
      "annotation write conflicts with durable history: expected revision 1, but latest "
      "revision is 2";
  // Each pass makes its own thread and annotation, so both start from revision 1 and ids from the
  // first pass do not matter.
  for (const bool two_stores : {false, true}) {
    const auto thread_id = thread();
    const auto annotation_id = annotate(thread_id);
    std::vector<std::string> outcomes(2, "unanswered");
    if (two_stores) {
      std::vector<std::thread> racers;
      const std::vector<const SqliteProductStore*> stores = {&*store, &*second};
      for (int k = 0; k < 2; ++k) {
        // `k` is captured by value because the loop changes it while the thread runs. Each racer
        // writes only its own element of `outcomes`, so the vector needs no lock.
        racers.emplace_back([&, k] {
          outcomes[k] = append(*stores[k], thread_id, annotation_id, 1, revision("racer " + std::to_string(k)));
        });
      }
      // The outcomes may be read only after both threads have ended.
      for (auto& racer : racers) racer.join();
    } else {
      asio::io_context io;
      for (int k = 0; k < 2; ++k) {
        auto run = [&, k]() -> asio::awaitable<void> {
          auto next = revision("racer " + std::to_string(k));
          auto done = co_await store->append_annotation_revision(thread_id, annotation_id, 1, std::move(next));
          outcomes[k] = done ? describe(*done) : done.error().display();
        };
        // Both coroutines are queued before io.run() starts, so neither append has finished when
        // the other is spawned.
        asio::co_spawn(io, std::move(run), asio::detached);
      }
      io.run();
    }
    // Either racer may win, so the outcomes are sorted: the refusal begins with "a" and the
    // success with "l", which puts the loser first.
    std::ranges::sort(outcomes);
    EXPECT_EQ(outcomes, (Rows{loser, "latest 2, revisions 1 2"})) << (two_stores ? "two stores" : "one store");
    auto stored =
        rows("SELECT revision,comment FROM annotation_revisions WHERE annotation_id=" + std::to_string(annotation_id) +
             " ORDER BY revision");
    // Stops here on a wrong count, since the next lines index both rows.
    ASSERT_EQ(stored.size(), 2U);
    EXPECT_EQ(stored[0], "1|first");
    // The comment tells who won; both winners are fine, but there must be just one.
    EXPECT_TRUE(stored[1] == "2|racer 0" || stored[1] == "2|racer 1") << stored[1];
  }
}

TEST_F(AnnotationRowsTest, ListsByCreationTextThenIdWithRevisionsInOrder) {
  const auto thread_id = thread();
  const auto empty_thread = thread("empty");
  // Two annotations with the same time text fall back to id order. The third is created last but
  // has the text "0999", which sorts before "1000", so it leads the list.
  const auto same_ms_first = annotate(thread_id, {TurnAnchor{1}}, "1000");
  const auto same_ms_second = annotate(thread_id, {}, "1000");
  const auto earlier_text = annotate(thread_id, {}, "0999");
  // Belongs to another thread and must not show up in the list below.
  annotate(thread("elsewhere"));
  // Stored out of order: read back ascending.
  for (const int n : {3, 2}) {
    auto next = revision("rev " + std::to_string(n));
    next.revision = n;
    // insert_revision keeps the number it is given, so revision 3 is in the table before revision
    // 2.
    auto inserted = rows_of::insert_revision(*connection, same_ms_first, next);
    ASSERT_TRUE(inserted) << inserted.error().display();
  }

  // A thread without annotations gives an empty list, not an error.
  auto none = rows_of::fetch_annotations(*connection, empty_thread);
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_TRUE(none->empty());

  auto listed = rows_of::fetch_annotations(*connection, thread_id);
  ASSERT_TRUE(listed) << listed.error().display();
  std::vector<std::int64_t> ids;
  for (const auto& a : *listed) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{earlier_text, same_ms_first, same_ms_second}));
  // Index 1, because the annotation with "0999" comes first.
  const Annotation& three = (*listed)[1];
  // The latest revision is the highest number, 3, although 2 was the last one inserted.
  EXPECT_EQ(three.latest_revision, 3);
  EXPECT_EQ(numbers(three), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(three.thread_id, thread_id);
  EXPECT_EQ(three.anchor, (AnnotationAnchor{TurnAnchor{1}}));
  EXPECT_EQ(three.created_at, "1000");
  EXPECT_EQ(three.revisions[2].comment, "rev 3");

  // The id exists, but under another thread. The lookup needs both to match and answers with an
  // empty optional, not an error.
  auto missing = rows_of::fetch_annotation(*connection, empty_thread, same_ms_first);
  ASSERT_TRUE(missing) << missing.error().display();
  EXPECT_FALSE(*missing);
}

TEST_F(AnnotationRowsTest, StoresCompactJsonTextsAndReadsThemBack) {
  const auto thread_id = thread();
  // The input has loose spaces and "b" before "a". The stored text further down has no spaces
  // outside strings and its keys sorted at both levels, while é stays unescaped.
  auto context =
      vostrek::json::read_text<vostrek::json::SharedValue>(R"({ "b" : [1, 2.5], "a" : {"d":null,"c":"é"} })");
  ASSERT_TRUE(context) << context.error().with_path();
  auto first = revision("first");
  first.navigation_context = *context;
  first.evidence_refs = {};
  const auto empty_refs = annotate(thread_id, {NodeAnchor{7, 8, 9}}, "1000", first);
  // A repeated reference and one with spaces around it: both must be kept as they are, neither
  // merged nor trimmed.
  first.evidence_refs = {"layer:8", "layer:8", " spaced "};
  first.rating = std::nullopt;
  // The later time text fixes the list order, so index 0 below is the annotation with empty
  // references and index 1 this one.
  const auto kept_refs = annotate(thread_id, {}, "1001", first);

  // An anchor on the whole thread has no ids, so only its kind is stored.
  EXPECT_EQ(rows("SELECT anchor_json FROM annotations ORDER BY id"),
            (Rows{R"({"kind":"node","interactionId":7,"layerId":8,"nodeId":9})", R"({"kind":"thread"})"}));
  EXPECT_EQ(rows("SELECT rating,navigation_context_json,evidence_refs_json FROM annotation_revisions ORDER BY "
                 "annotation_id"),
            (Rows{R"(2|{"a":{"c":"é","d":null},"b":[1,2.5]}|[])",
                  R"(NULL|{"a":{"c":"é","d":null},"b":[1,2.5]}|["layer:8","layer:8"," spaced "])"}));
  auto listed = rows_of::fetch_annotations(*connection, thread_id);
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->size(), 2U);
  EXPECT_EQ((*listed)[0].id, empty_refs);
  EXPECT_TRUE((*listed)[0].revisions[0].evidence_refs.empty());
  EXPECT_EQ((*listed)[0].revisions[0].rating, std::optional<std::uint8_t>(2));
  // Compares the JSON values, so the change in spacing and key order does not matter.
  EXPECT_EQ((*listed)[0].revisions[0].navigation_context, *context);
  EXPECT_EQ((*listed)[1].id, kept_refs);
  EXPECT_EQ((*listed)[1].revisions[0].evidence_refs, (std::vector<std::string>{"layer:8", "layer:8", " spaced "}));
  EXPECT_EQ((*listed)[1].revisions[0].rating, std::nullopt);
}

TEST_F(AnnotationRowsTest, AContextWithoutJsonTextWritesNothing) {
  const auto thread_id = thread();
  const auto annotation_id = annotate(thread_id);
  auto next = revision("binary");
  next.revision = 2;
  // A binary value has no JSON text form, so turning the context into its column text fails with a
  // serialization error.
  next.navigation_context = vostrek::json::SharedValue(nlohmann::json::binary({1, 2}));
  auto inserted = rows_of::insert_revision(*connection, annotation_id, next);
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().kind(), StorageError::Kind::serialization);
  // The one row left is the first revision that `annotate` wrote.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM annotation_revisions"), (Rows{"1"}));
}

// Stored values that the schema's CHECK rules would refuse are written with
// the rules off; each case removes its rows again, so the file validates.
TEST_F(AnnotationRowsTest, StoredValuesThatDoNotReadFailTheWholeList) {
  const auto thread_id = thread();
  annotate(thread_id);  // a good annotation before the broken one
  const std::string serialization = "stored product JSON is invalid: ";
  struct Case {
    const char* name;
    std::string anchor_json;
    std::string revision_values;  // after annotation_id; empty: no revision
    std::string error;            // with "{id}" for the broken annotation's id
  };
  // Positions in the messages count from 1 within the stored text: {"a": is five characters long,
  // so its value is missed at column 5, and the 1 in [1] stands at column 2. A path such as "a" or
  // "[0]" comes first when the fault lies inside the value. The ratings 256 and -1 lie just
  // outside the 0 to 255 that the field's eight-bit type holds.
  const std::vector<Case> cases = {
      {"no revision", R"({"kind":"thread"})", "", serialization + "annotation {id} has no revisions"},
      {"an anchor of unknown kind", R"({"kind":"graph"})", R"(1,'a','A','c',NULL,'active','{}','[]','1')",
       serialization +
           "unknown variant `graph`, expected one of `thread`, `turn`, `layer`, `node`, `edge`, `action` at line 1 "
           "column 16"},
      {"an anchor that is not JSON", "{", R"(1,'a','A','c',NULL,'active','{}','[]','1')",
       serialization + "EOF while parsing an object at line 1 column 1"},
      {"a context that is not JSON", R"({"kind":"thread"})", R"(1,'a','A','c',NULL,'active','{"a":','[]','1')",
       serialization + "a: EOF while parsing a value at line 1 column 5"},
      {"evidence that is not texts", R"({"kind":"thread"})", R"(1,'a','A','c',NULL,'active','{}','[1]','1')",
       serialization + "[0]: invalid type: integer `1`, expected a string at line 1 column 2"},
      {"a rating above 255", R"({"kind":"thread"})", R"(1,'a','A','c',256,'active','{}','[]','1')",
       serialization + "stored annotation rating is out of range"},
      {"a negative rating", R"({"kind":"thread"})", R"(1,'a','A','c',-1,'active','{}','[]','1')",
       serialization + "stored annotation rating is out of range"},
      // The rating is read first, so it is what the read reports.
      {"a bad rating and a bad state", R"({"kind":"thread"})", R"(1,'a','A','c',300,'paused','{}','[]','1')",
       serialization + "stored annotation rating is out of range"},
      {"an unknown state", R"({"kind":"thread"})", R"(1,'a','A','c',NULL,'paused','{}','[]','1')",
       serialization + "unsupported annotation state paused"},
  };
  // SQLite keeps this setting per connection and until it is changed, hence the switch back after
  // the loop.
  exec("PRAGMA ignore_check_constraints=ON");
  for (const auto& c : cases) {
    auto done = connection->execute("INSERT INTO annotations(thread_id,anchor_json,created_at) VALUES (?1,?2,'5000')",
                                    thread_id, c.anchor_json);
    ASSERT_TRUE(done) << done.error().text();
    // Taken before the revision is inserted, because that insert can replace the connection's last
    // row id.
    const auto id = std::to_string(connection->last_insert_rowid());
    if (!c.revision_values.empty()) {
      // The case's values are SQL literals pasted in after the id. In 1,'a','A','c',256 they are
      // the revision, author id, display name, comment and rating.
      exec(
          "INSERT INTO annotation_revisions(annotation_id,revision,author_id,author_display_name,comment,rating,"
          "state,navigation_context_json,evidence_refs_json,created_at) VALUES (" +
          id + "," + c.revision_values + ")");
    }
    std::string error = c.error;
    // The id is known only at run time, so the four characters of the placeholder are replaced
    // here; texts without it stay unchanged.
    if (const auto at = error.find("{id}"); at != std::string::npos) error.replace(at, 4, id);
    // The good annotation in the same thread does not soften the result: one unreadable row fails
    // the whole list.
    auto listed = rows_of::fetch_annotations(*connection, thread_id);
    EXPECT_EQ(listed ? "listed" : listed.error().display(), error) << c.name;
    // If the list was read after all, this compares equal and leaves the report to the check
    // above; it also avoids asking a success for its error.
    EXPECT_EQ(listed ? StorageError::Kind::serialization : listed.error().kind(), StorageError::Kind::serialization)
        << c.name;
    // Reading the broken annotation alone must give the same message as reading the list.
    auto one = rows_of::fetch_annotation(*connection, thread_id, std::stoll(id));
    EXPECT_EQ(one ? "read" : one.error().display(), error) << c.name;
    // Needed before the next case: a broken annotation left in the thread would fail that case's
    // list with the wrong message.
    exec("DELETE FROM annotations WHERE id=" + id);
  }
  exec("PRAGMA ignore_check_constraints=OFF");
  // With the broken annotations gone the same thread lists again and holds just the good one, so
  // the failures came from the rows each case added.
  auto listed = rows_of::fetch_annotations(*connection, thread_id);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->size(), 1U);
}

}  // namespace annotation_rows_test
