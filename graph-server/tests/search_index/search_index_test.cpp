// The index handle on real stores: text-candidate discovery scored by the
// engine (which candidates take part, how their scores order them, the
// budget of one call); the readiness of search targets with its refusals,
// waits and the publication gate; swapping the serving store; and a
// completion accepted through the graph core landing in the index.
#include "graph_server/search_index/search_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <lbug.hpp>

#include "fixtures/dodovad_index.h"
#include "fixtures/in_process_state.h"
#include "fixtures/store_file.h"
#include "graph/completion/current.h"
#include "graph/interaction_handle.h"
#include "graph/query/candidates.h"
#include "graph/search_deadline.h"
#include "graph/writer/actions.h"
#include "graph/writer/layers.h"
#include "graph_server/startup/state_setup.h"
#include "graph_server/visual_assets/symbol_candidates.h"
#include "testing/coroutines.h"

namespace vostrek::graph_server::search_index {
namespace search_index_search_index_test {

using graph::TextCandidate;
using Ranked = graph::GraphResult<std::vector<TextCandidate>>;

// Makes a record from the texts that matter for scoring. Categories and use cases stay empty, and
// kind and icon are the same for every candidate, so they cannot tell two records apart.
TextCandidate candidate(std::string id, std::string name, std::vector<std::string> aliases = {},
                        std::string description = {}, std::vector<std::string> tags = {}) {
  return TextCandidate{.id = std::move(id),
                       .name = std::move(name),
                       .description = std::move(description),
                       .aliases = std::move(aliases),
                       .categories = {},
                       .tags = std::move(tags),
                       .use_cases = {},
                       .kind = "image",
                       .icon = nlohmann::json::object({{"assetId", "a"}})};
}

// Gives each test its own index in memory. This matters for the resident candidates, because one
// index accepts a single resident list for as long as it lives.
class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DodovadSearchIndex::open_in_memory();
    ASSERT_TRUE(opened) << opened.error().full();
    index = *opened;
  }

  // Runs one discovery to its end on an io_context of its own and hands back the result. The
  // coroutine refers to this function's locals, which is fine because io.run() returns only after
  // the coroutine has finished.
  Ranked discover(std::vector<TextCandidate> candidates, std::string phrase, std::uint64_t limit,
                  graph::ResidentCandidates resident = nullptr) {
    std::optional<Ranked> out;
    boost::asio::io_context io;
    vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
      out.emplace(
          co_await index->discover_candidates(std::move(resident), std::move(candidates), std::move(phrase), limit));
    });
    io.run();
    EXPECT_TRUE(out.has_value());
    return std::move(*out);
  }

  // Reduces a ranking to its ids in ranked order. A failed call is reported as a test failure and
  // then gives an empty list.
  std::vector<std::string> ids(std::vector<TextCandidate> candidates, std::string phrase, std::uint64_t limit = 48) {
    auto ranked = discover(std::move(candidates), std::move(phrase), limit);
    EXPECT_TRUE(ranked) << ranked.error().display();
    std::vector<std::string> out;
    if (ranked) {
      for (const auto& c : *ranked) out.push_back(c.id);
    }
    return out;
  }

  std::shared_ptr<DodovadSearchIndex> index;
};

TEST_F(Discovery, ScoresOrderTheCandidatesThatHoldEveryWord) {
  struct Case {
    std::string name;
    std::vector<TextCandidate> candidates;
    std::string phrase;
    std::vector<std::string> ranked;
  };
  // The sums follow one scheme. A name or alias equal to the whole phrase earns 1000; then every
  // word earns 100 if it is a whole name or alias, 50 if it is part of one, and 10 if it occurs
  // only in other text. A candidate that lacks a word is dropped, and equal scores go by id. For
  // "Box", the name BOX and the alias Box both reach 1100, and "B" precedes "b" by its byte, while
  // "a" has 10 from its description.
  const Case cases[] = {
      {"every word must occur in name, aliases or other text",
       {candidate("a", "red box"), candidate("b", "red", {}, "", {"box"}), candidate("c", "red"),
        candidate("d", "crate", {"box"}, "Red")},
       "red box",
       // a: 1000 + 50 + 50; b: 100 + 10 and d: 10 + 100, by id
       {"a", "b", "d"}},
      {"two parts of a name, neither whole, score 50 + 50 and beat an exact name with a text match",
       {candidate("a", "file", {}, "text"), candidate("b", "file-text")},
       "file text",
       // b: 50 + 50; a: 100 + 10
       {"a", "b"}},
      {"a repeated word counts twice",
       {candidate("p", "redx", {"bluex"}), candidate("q", "blue", {}, "red")},
       "red red blue",
       // p: 50 + 50 + 50; q: 10 + 10 + 100
       {"p", "q"}},
      {"the phrase is not trimmed: a trailing space loses the whole-name bonus",
       {candidate("z", "red box"), candidate("a", "redbox", {"red", "box"})},
       "red box ",
       // z: 50 + 50; a: 100 + 100
       {"a", "z"}},
      {"without the trailing space the whole name wins",
       {candidate("z", "red box"), candidate("a", "redbox", {"red", "box"})},
       "red box",
       {"z", "a"}},
      {"an empty phrase keeps every candidate: no aliases (or an empty one) first, then by id",
       {candidate("c", "x"), candidate("b", "y", {"yy"}), candidate("a", "z", {"zz"}), candidate("d", "w", {""})},
       "",
       {"c", "d", "a", "b"}},
      {"white space alone has no words, and its untrimmed phrase matches nothing",
       {candidate("c", "x"), candidate("b", "y", {"yy"}), candidate("a", "z")},
       " \t ",
       {"a", "b", "c"}},
      {"upper case never prevents a match; ids compare as they are",
       {candidate("b", "BOX"), candidate("B", "Crate", {"Box"}), candidate("a", "Hamper", {}, "A BOX of sorts")},
       "Box",
       {"B", "b", "a"}},
      {"Unicode white space separates words; letters beyond ASCII are lowered",
       {candidate("a", "ÄRGER", {}, "Straße"), candidate("b", "ärger")},
       "ärger\u3000straße",
       {"a"}},
      {"no candidates, no statement", {}, "anything", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Uses the default limit of 48, more than any case lists, so a missing id means the candidate
    // was rejected and not cut off.
    EXPECT_EQ(ids(c.candidates, c.phrase), c.ranked);
  }
}

TEST_F(Discovery, ReturnsTheCandidatesUnchangedAndTheLaterOfTwoWithOneId) {
  auto first = candidate("d", "box", {}, "first");
  auto later = candidate("d", "crate", {}, "later");
  // The icon is an array here instead of the usual object, so the comparison of whole records also
  // shows that its JSON comes back as it went in.
  later.icon = nlohmann::json::array({1, "two"});
  // Matching ignores case, but the returned record must keep its capitals. The alias also puts
  // this candidate last, because an empty phrase favours those without one.
  auto other = candidate("e", "Box", {"Bin"}, "other", {"Tag"});
  auto ranked = discover({first, later, other}, "", 5);
  ASSERT_TRUE(ranked) << ranked.error().display();
  // Both "d" rows take part and each yields the later record.
  EXPECT_EQ(*ranked, (std::vector<TextCandidate>{later, later, other}));
}

// Checks each bound on its last allowed and its first refused value: limits from 1 to 48, phrases
// up to 512 bytes and up to 10000 candidates.
TEST_F(Discovery, TheBudgetBoundsCandidatesPhraseAndLimit) {
  struct Case {
    std::string name;
    std::size_t candidates;
    std::string phrase;
    std::uint64_t limit;
    // Within means that the call succeeds, not that it finds something: 512 letters "a" match no
    // candidate named "n", and the answer is an empty list without an error.
    bool within;
  };
  const Case cases[] = {
      {"limit 0", 1, "", 0, false},
      {"limit 1", 1, "", 1, true},
      {"limit 48", 1, "", 48, true},
      {"limit 49", 1, "", 49, false},
      {"phrase of 512 bytes", 1, std::string(512, 'a'), 5, true},
      {"phrase of 513 bytes", 1, std::string(513, 'a'), 5, false},
      {"10000 candidates", 10000, "", 5, true},
      {"10001 candidates", 10001, "", 5, false},
      {"no candidates", 0, "", 5, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<TextCandidate> candidates;
    for (std::size_t i = 0; i < c.candidates; ++i) candidates.push_back(candidate(std::to_string(i), "n"));
    auto ranked = discover(std::move(candidates), c.phrase, c.limit);
    // At the maximum count a success is fine and so is a failure, as long as that failure is not
    // the budget's.
    if (c.within && c.candidates == max_candidates) {
      // Past the budget check; on a loaded machine the engine may spend the
      // 2 s deadline taking in 10000 records, which is its own failure.
      if (!ranked) {
        EXPECT_NE(ranked.error().display(), "graph engine failed: catalog retrieval budget exceeded");
      }
    } else if (c.within) {
      EXPECT_TRUE(ranked) << ranked.error().display();
    } else {
      ASSERT_FALSE(ranked);
      EXPECT_EQ(ranked.error().display(), "graph engine failed: catalog retrieval budget exceeded");
    }
  }
  // The limit is applied after ranking. All three tie, so the first two by id are returned
  // although "b" was listed first.
  auto limited = ids({candidate("b", "n"), candidate("a", "n"), candidate("c", "n")}, "", 2);
  EXPECT_EQ(limited, (std::vector<std::string>{"a", "b"}));
}

TEST_F(Discovery, EngineFailuresComeBackAsInternalErrorsWithTheirChain) {
  // A rebuild holding the gate past the deadline.
  auto writer = index->publication_gate().try_lock();
  // The gate's exclusive side stays locked until the test ends, so the discovery can never get in
  // and must be ended by its own deadline.
  ASSERT_TRUE(writer.has_value());
  auto ranked = discover({candidate("a", "n")}, "", 5);
  ASSERT_FALSE(ranked);
  EXPECT_EQ(ranked.error().display(), "graph engine failed: catalog retrieval deadline exceeded");
}

// ---- Resident candidates: taken into the scoring store's table once and
// ranked as if they led the list of every call.

struct RankedBothWays {
  std::string phrase;
  std::uint64_t limit = 12;
  std::vector<TextCandidate> listed;
};

// Checks the two ways of passing candidates against each other: a resident list kept in a table,
// and one list sent whole with the call. Since the first resident list binds the index, all cases
// of a test have to use the same one.
class ResidentDiscovery : public Discovery {
 protected:
  // The resident candidates with the listed ones, ranked from the table and
  // sent whole as one list: the same answer, ties and repeated ids included.
  void expect_ranked_alike(const graph::ResidentCandidates& resident, const std::vector<RankedBothWays>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE("phrase \"" + c.phrase + "\", limit " + std::to_string(c.limit) + ", " +
                   std::to_string(c.listed.size()) + " listed");
      // The resident candidates go first, because with a repeated id the later record stands. A
      // listed candidate thus replaces a resident one with the same id, and the other order would
      // turn that round.
      std::vector<TextCandidate> whole = *resident;
      whole.insert(whole.end(), c.listed.begin(), c.listed.end());
      auto sent = discover(std::move(whole), c.phrase, c.limit);
      // The first of these calls brings the resident list into the table and the later ones find
      // it there, so the cases cover both situations.
      auto kept = discover(c.listed, c.phrase, c.limit, resident);
      ASSERT_TRUE(sent) << sent.error().display();
      ASSERT_TRUE(kept) << kept.error().display();
      // The ids are compared first, since a difference in order reads easily there.
      EXPECT_EQ(ids_of(*kept), ids_of(*sent));
      // The records too, without printing them whole.
      EXPECT_TRUE(*kept == *sent) << "the same ids stand for other records";
    }
  }

  // Keeps repeated ids and their order, both of which the comparisons depend on.
  static std::vector<std::string> ids_of(const std::vector<TextCandidate>& ranked) {
    std::vector<std::string> ids;
    for (const auto& c : ranked) ids.push_back(c.id);
    return ids;
  }
};

// Images beside the catalog: ties with symbols, one id shared with a symbol
// (it replaces the symbol), ids on either side of "symbol:" in byte order.
std::vector<TextCandidate> images_among_symbols() {
  // By bytes the prefixes sort as "Symbol:", "image:", "symbol:" and then the one starting with
  // 0xc3, so these records land on both sides of ids that begin with "symbol:". The blank name and
  // the empty alias are there for the empty phrase.
  return {candidate("image:folder", "folder"),
          candidate("symbol:folder", "Folder", {"Dossier"}, "the service's own folder"),
          candidate("Symbol:folder", "folder"),
          candidate("symbol:folder-archive-2", "folder archive"),
          candidate("\xc3\xa4:folder", "folder", {"file"}),
          candidate("image:blank", ""),
          candidate("image:arrow", "arrow", {"", "pointer"}, "Arrow Right", {"direction"}),
          candidate("image:file-text", "file-text", {"file text"})};
}

TEST_F(ResidentDiscovery, TheCatalogRanksFromItsTableAsFromTheList) {
  const auto images = images_among_symbols();
  // With limit 1 and "folder" several images reach the top score, so the tie order alone decides
  // which record is returned. The same phrase without images shows the table on its own.
  const std::vector<RankedBothWays> cases{
      {"folder", 48, {}},
      {"folder", 48, images},
      {"folder", 1, images},
      {"file text", 12, images},
      {"FOLDER", 12, {}},
      {"circle-help", 12, {}},
      {"folder folder", 48, images},
      {"arrow", 48, images},
      // Every symbol holds an "a" somewhere: ties by id all the way down.
      {"a", 48, images},
      {"", 48, {}},
      {"", 12, images},
      {" ", 12, images},
      {"zzzz", 12, {}},
      {"zzzz", 12, images},
      {"\u00e4rger\u3000stra\u00dfe", 12, images},
  };
  // The same resident list serves all cases; a second one would be refused by this index.
  expect_ranked_alike(symbol_candidates(), cases);
}

TEST_F(ResidentDiscovery, TiesAndRepeatedIdsComeOutAsFromTheList) {
  // Ids that order by bytes: case, a prefix, bytes above 0x7f; one id twice
  // among the resident, one shared with a listed candidate.
  const auto resident = std::make_shared<const std::vector<TextCandidate>>(std::vector<TextCandidate>{
      candidate("b", "box"), candidate("B", "box"), candidate("ba", "crate", {"box"}), candidate("\xc3\xa9", "box"),
      candidate("a", "box", {}, "first of two"), candidate("a", "bin", {"Box"}, "second of two"),
      candidate("shared", "box"), candidate("z", "hamper", {}, "a box"), candidate("y", "tin", {""}),
      candidate("bx", "boxes")});
  const std::vector<TextCandidate> listed{candidate("shared", "crate", {"box"}, "the listed one"),
                                          candidate("c", "box"), candidate("Z", "box", {"box"})};
  // Five phrases, three limits, and each with and without listed candidates make 30 comparisons.
  // The limits 1 and 3 cut through groups of equal scores, where a differing tie order would
  // change the answer.
  std::vector<RankedBothWays> cases;
  for (const std::string phrase : {"box", "", "box box", "hamper", "nothing"}) {
    for (const std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{48}}) {
      cases.push_back({phrase, limit, {}});
      cases.push_back({phrase, limit, listed});
    }
  }
  expect_ranked_alike(resident, cases);

  // What both ways give, written out: 1100 for the name or an alias "box",
  // 50 for "boxes", 10 for "z" by its text.
  auto ranked = discover(listed, "box", 48, resident);
  ASSERT_TRUE(ranked) << ranked.error().display();
  // Thirteen rows go in and only "y" drops out, having no "box" anywhere. Ten rows tie at 1100 and
  // sort by bytes: capitals first, the id starting with 0xc3 last. "bx" comes after that one
  // because its score is lower, not because of its id.
  EXPECT_EQ(ids_of(*ranked),
            (std::vector<std::string>{"B", "Z", "a", "a", "b", "ba", "c", "shared", "shared", "\xc3\xa9", "bx", "z"}));
  // Positions 2 and 3 are the two rows for "a", and 7 and 8 the two for "shared". In both pairs
  // the later record stands: the second resident one for "a", the listed one for "shared".
  EXPECT_EQ((*ranked)[2].description, "second of two");
  EXPECT_EQ((*ranked)[3].description, "second of two");
  EXPECT_EQ((*ranked)[7].description, "the listed one");
  EXPECT_EQ((*ranked)[8].description, "the listed one");
}

TEST_F(ResidentDiscovery, FirstCallsAtOnceShareOneTableAndAnotherListIsRefused) {
  const auto resident = std::make_shared<const std::vector<TextCandidate>>(
      std::vector<TextCandidate>{candidate("r1", "box"), candidate("r2", "crate")});
  boost::asio::io_context io;
  std::vector<std::optional<Ranked>> answers(3);
  for (std::size_t i = 0; i < answers.size(); ++i) {
    // All three calls are queued before the context runs, so none finds a finished table when it
    // starts. Each writes to its own slot, for which the index is captured by value.
    vostrek::testing::spawn(io, [&answers, i, resident, this]() -> boost::asio::awaitable<void> {
      std::vector<TextCandidate> listed{candidate("l", "box")};
      answers[i].emplace(co_await index->discover_candidates(resident, std::move(listed), "box", 5));
    });
  }
  io.run();
  for (const auto& answer : answers) {
    ASSERT_TRUE(answer.has_value());
    ASSERT_TRUE(*answer) << answer->error().display();
    // "l" and "r1" tie with the name "box" and sort by id, and "r2" lacks the word. A table filled
    // more than once would show here as a repeated "r1".
    EXPECT_EQ(**answer, (std::vector<TextCandidate>{candidate("l", "box"), candidate("r1", "box")}));
  }

  // The copy holds equal records in another object and is still refused: the store goes by which
  // list it was given, not by what the list contains.
  const auto other = std::make_shared<const std::vector<TextCandidate>>(*resident);
  auto refused = discover({}, "box", 5, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "graph engine failed: search index failed: the scoring store holds other resident candidates");
  // The list way goes on beside it.
  auto listed = discover({candidate("x", "box")}, "box", 5);
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->size(), 1u);
}

// With 9990 resident candidates, 11 listed ones make 10001 and are refused, while 10 make exactly
// 10000 and pass. Neither list exceeds the bound by itself.
TEST_F(ResidentDiscovery, TheBudgetCountsResidentAndListedCandidatesTogether) {
  std::vector<TextCandidate> many;
  for (std::size_t i = 0; i < 9'990; ++i) many.push_back(candidate(std::to_string(i), "n"));
  const auto resident = std::make_shared<const std::vector<TextCandidate>>(std::move(many));
  struct Case {
    std::size_t listed;
    bool within;
  };
  for (const Case c : {Case{11, false}, Case{10, true}}) {
    SCOPED_TRACE(c.listed);
    std::vector<TextCandidate> listed;
    // The suffix keeps these ids distinct from the resident ones, which are plain numbers, so no
    // listed candidate replaces a resident one.
    for (std::size_t i = 0; i < c.listed; ++i) listed.push_back(candidate(std::to_string(i) + "-listed", "n"));
    auto ranked = discover(std::move(listed), "n", 5, resident);
    if (c.within) {
      ASSERT_TRUE(ranked) << ranked.error().display();
      // All 10000 candidates tie on the name "n", and the limit cuts the answer to 5.
      EXPECT_EQ(ranked->size(), 5u);
    } else {
      ASSERT_FALSE(ranked);
      EXPECT_EQ(ranked.error().display(), "graph engine failed: catalog retrieval budget exceeded");
    }
  }
}

// ---- Readiness of search targets, on an index whose store is on disk.

using graph::SearchTarget;
using testing::DodovadIndex;
using testing::small_publication;
using Begun = graph::GraphResult<std::unique_ptr<graph::SearchIndexWrite>>;
using Revision = graph::GraphResult<std::optional<graph::SearchIndexRevision>>;
using Readiness = SearchTargetReadiness;

const SearchTarget thread5 = SearchTarget::thread(graph::ThreadId::unchecked(5));
const SearchTarget thread6 = SearchTarget::thread(graph::ThreadId::unchecked(6));
const SearchTarget project7 = SearchTarget::project(graph::ProjectId::unchecked(7));

// Turns a result into one text, "ok" or the error's message, so a table of cases can state success
// and each kind of failure in the same column.
template <class T>
std::string outcome(const graph::GraphResult<T>& result) {
  return result ? "ok" : result.error().display();
}

const std::string awaiting_text = "graph engine failed: search target thread:5 is awaiting canonical reconciliation";
const std::string not_ready_text = "graph engine failed: search target thread:5 is not ready for publication";
const std::string rebuilding_text = "graph engine failed: search target thread:5 is rebuilding";
const std::string failed_text = "graph engine failed: search target thread:5 rebuild failed";

// Drives the readiness of one target through short sequences of events and checks the state in
// which it ends.
TEST(TargetReadiness, FollowsPublicationsConfirmationsAndRebuilds) {
  // Each step acts on thread 5, unless it names thread 6; a report's
  // expected outcome follows it.
  struct Step {
    enum { unknown, confirmed, mark, mark_other, succeed, fail } kind;
    // Identity and answer are read only for an unknown step. The other steps return nothing to
    // compare and leave both at their defaults.
    std::string identity = {};
    std::string answer = "ok";
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Readiness readiness;
  };
  // In the case where a rebuild drops the pending publication, the report "b" is the proof: had
  // "a" still been pending, "b" would have been refused with awaiting_text. The repeated "b" shows
  // that it has become the pending one itself.
  const Case cases[] = {
      {"a target never marked is ready", {}, Readiness::ready},
      {"a report awaits its confirmation", {{Step::unknown, "a"}}, Readiness::awaiting_canonical_reconciliation},
      {"the confirmation ends the wait", {{Step::unknown, "a"}, {Step::confirmed}}, Readiness::ready},
      {"the same report again is accepted, another refused, and the first stays pending",
       {{Step::unknown, "a"}, {Step::unknown, "a"}, {Step::unknown, "b", awaiting_text}, {Step::unknown, "a"}},
       Readiness::awaiting_canonical_reconciliation},
      {"a confirmation of a ready target changes nothing", {{Step::confirmed}}, Readiness::ready},
      {"a confirmation does not end a rebuild", {{Step::mark}, {Step::confirmed}}, Readiness::rebuilding},
      {"a rebuild drops the pending publication; after it the target takes any report",
       {{Step::unknown, "a"}, {Step::mark}, {Step::succeed}, {Step::unknown, "b"}, {Step::unknown, "b"}},
       Readiness::awaiting_canonical_reconciliation},
      {"a rebuilding target refuses reports",
       {{Step::mark}, {Step::unknown, "a", not_ready_text}},
       Readiness::rebuilding},
      {"a failed rebuild stays failed",
       {{Step::mark}, {Step::fail}, {Step::unknown, "a", not_ready_text}},
       Readiness::rebuild_failed},
      {"a later rebuild retries a failed target",
       {{Step::mark}, {Step::fail}, {Step::mark}, {Step::succeed}},
       Readiness::ready},
      {"finishing a rebuild of other targets leaves this one alone",
       {{Step::unknown, "a"}, {Step::mark_other}, {Step::fail}},
       Readiness::awaiting_canonical_reconciliation},
  };
  DodovadIndex at;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Readiness lives in the handle and not in the store, so a new handle on the shared store
    // starts each case with no target marked.
    auto index = DodovadSearchIndex::from_store(at.store);
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::unknown:
          EXPECT_EQ(outcome(index->canonical_commit_unknown(thread5, step.identity)), step.answer) << step.identity;
          break;
        case Step::confirmed:
          index->canonical_commit_confirmed(thread5);
          break;
        case Step::mark:
          index->mark_rebuilding({thread5});
          EXPECT_TRUE(index->rebuilding());
          break;
        case Step::mark_other:
          index->mark_rebuilding({thread6});
          break;
        case Step::succeed:
        case Step::fail:
          // Finishing names no targets; it settles those that were marked. In the last case only
          // thread 6 was marked, so the failure leaves thread 5 awaiting its confirmation.
          index->finish_rebuild(step.kind == Step::succeed);
          EXPECT_FALSE(index->rebuilding());
          break;
      }
    }
    EXPECT_EQ(index->target_readiness(thread5), c.readiness);
    // The question whether a commit is unknown must agree with the readiness state in every case,
    // and so must be answered no during and after a rebuild.
    EXPECT_EQ(index->canonical_commit_is_unknown(thread5), c.readiness == Readiness::awaiting_canonical_reconciliation);
    // The project is never named by a step, so its readiness must not move with that of the
    // thread.
    EXPECT_EQ(index->target_readiness(project7), Readiness::ready);
  }
}

TEST(TargetReadiness, EachStateAllowsOrRefusesWritesReadsAndWaits) {
  struct Case {
    std::string name;
    // Into brings a new index to the state under test. Begin is the expected outcome of starting a
    // write and also of reading the revision; wait is that of the availability wait.
    std::function<void(DodovadSearchIndex&)> into;
    std::string begin;
    std::string wait;
  };
  const std::string still_waiting = graph::GraphError::internal(std::string(graph::search_budget_exceeded)).display();
  // An unconfirmed commit holds back neither writes nor reads; it only refuses a differing report.
  // A rebuild under way refuses both at once but lets a wait go on, while a failed rebuild ends
  // the wait too, since nothing would wake it.
  const Case cases[] = {
      {"ready", [](DodovadSearchIndex&) {}, "ok", "ok"},
      {"awaiting reconciliation", [](DodovadSearchIndex& index) { (void)index.canonical_commit_unknown(thread5, "a"); },
       "ok", "ok"},
      {"rebuilding", [](DodovadSearchIndex& index) { index.mark_rebuilding({thread5}); }, rebuilding_text,
       still_waiting},
      {"rebuild failed",
       [](DodovadSearchIndex& index) {
         index.mark_rebuilding({thread5});
         index.finish_rebuild(false);
       },
       failed_text, failed_text},
  };
  DodovadIndex at;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto index = DodovadSearchIndex::from_store(at.store);
    c.into(*index);
    {
      auto begun = at.run(index->begin(thread5, 1));
      EXPECT_EQ(outcome(begun), c.begin);
      // Dropped at once: the transaction it began is rolled back.
    }
    // Reads follow the same rule as writes, so the same expected text serves both.
    EXPECT_EQ(outcome(at.run(index->revision(thread5))), c.begin);
    // A wait that does not end by itself is cut by its caller's budget.
    auto bounded = graph::search_call_within<graph::SearchIndexPass>(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(150), index->wait_until_available(thread5));
    EXPECT_EQ(outcome(at.run(std::move(bounded))), c.wait);
    // Refused begins, the write that was dropped and the wait that was cut must all have given
    // their permits back, or a later rebuild could never lock the gate.
    EXPECT_EQ(index->publication_gate().readers(), 0u);
    // Another target is never held back.
    auto other = at.run(index->begin(thread6, 1));
    EXPECT_EQ(outcome(other), "ok");
  }
}

TEST(TargetReadiness, EveryWaiterWakesWhenTheRebuildFinishes) {
  DodovadIndex at;
  boost::asio::thread_pool pool(3);
  auto wait = [&](SearchTarget target) {
    // The waits run on the pool's threads while this thread changes the state, so waking up has to
    // work across threads.
    return boost::asio::co_spawn(pool, at.index->wait_until_available(target), boost::asio::use_future);
  };
  using namespace std::chrono_literals;
  // Both targets belong to one rebuild, so one finish has to wake the two waiters of thread 5 and
  // the one of thread 6.
  at.index->mark_rebuilding({thread5, thread6});
  auto first = wait(thread5);
  auto second = wait(thread5);
  auto other = wait(thread6);
  // A timeout here means that the wait is still open. The second check needs no time of its own,
  // as the first has already let 100 ms pass.
  EXPECT_EQ(first.wait_for(100ms), std::future_status::timeout);
  EXPECT_EQ(other.wait_for(0ms), std::future_status::timeout);
  at.index->finish_rebuild(true);
  EXPECT_EQ(outcome(first.get()), "ok");
  EXPECT_EQ(outcome(second.get()), "ok");
  EXPECT_EQ(outcome(other.get()), "ok");

  // The same wait again with the other ending: a failed rebuild also wakes its waiter, but with an
  // error.
  at.index->mark_rebuilding({thread5});
  auto failing = wait(thread5);
  EXPECT_EQ(failing.wait_for(100ms), std::future_status::timeout);
  at.index->finish_rebuild(false);
  EXPECT_EQ(outcome(failing.get()), failed_text);
  pool.join();
}

TEST(TargetReadiness, WritesAndReadsWaitForTheRebuildsGateAndThenSeeItsMarks) {
  DodovadIndex at;
  // Holding the exclusive side stands for a rebuild that has locked the gate and not yet marked
  // its targets.
  auto rebuild = at.index->publication_gate().try_lock();
  ASSERT_TRUE(rebuild.has_value());
  std::optional<Begun> marked;
  std::optional<Revision> marked_read;
  std::optional<Begun> unmarked;
  vostrek::testing::spawn(
      at.io, [&]() -> boost::asio::awaitable<void> { marked.emplace(co_await at.index->begin(thread5, 1)); });
  vostrek::testing::spawn(
      at.io, [&]() -> boost::asio::awaitable<void> { marked_read.emplace(co_await at.index->revision(thread5)); });
  vostrek::testing::spawn(
      at.io, [&]() -> boost::asio::awaitable<void> { unmarked.emplace(co_await at.index->begin(thread6, 1)); });
  // Polling runs whatever is ready without blocking, which lets all three coroutines reach the
  // gate; run() could hang here while the gate is locked.
  for (int i = 0; i < 5; ++i) at.io.poll();
  EXPECT_FALSE(marked || marked_read || unmarked);
  EXPECT_EQ(at.index->publication_gate().waiting(), 3u);

  // The marks are set before the gate is released. The waiters look at readiness after they are
  // let in, so thread 5 is refused although it was ready when its calls began.
  at.index->mark_rebuilding({thread5});
  rebuild->release();
  // Polling may leave the context stopped, and a stopped io_context runs nothing until it is
  // restarted.
  at.io.restart();
  at.io.run();
  ASSERT_TRUE(marked && marked_read && unmarked);
  EXPECT_EQ(outcome(*marked), rebuilding_text);
  EXPECT_EQ(outcome(*marked_read), rebuilding_text);
  ASSERT_EQ(outcome(*unmarked), "ok");
  // The open write keeps its permit, so the next rebuild waits for it.
  EXPECT_EQ(at.index->publication_gate().readers(), 1u);
  EXPECT_FALSE(at.index->publication_gate().try_lock().has_value());
  // Destroying the open write gives its permit back, after which the exclusive lock can be taken
  // at once.
  unmarked.reset();
  EXPECT_TRUE(at.index->publication_gate().try_lock().has_value());
}

TEST(TargetReadiness, ADeadlineAlreadyPastQueuesNoJob) {
  DodovadIndex at;
  // The worker is held: a queued job would not be answered.
  std::promise<void> hold;
  auto held = hold.get_future().share();
  // The job blocks the store's worker until the promise is set. The shared future is captured by
  // copy, so the job owns its own handle to it.
  ASSERT_TRUE(at.store->submit([held](lbug::main::Connection*) { held.wait(); }));
  // That this call returns at all shows that it did not wait for the blocked worker.
  auto begun =
      at.run(at.index->begin_until(thread5, 1, std::chrono::steady_clock::now() - std::chrono::milliseconds(1)));
  EXPECT_EQ(outcome(begun), "graph engine failed: search index failed: the Dodovad operation deadline expired");
  EXPECT_EQ(at.index->publication_gate().readers(), 0u);
  // The worker has to be let go before the next begin, which needs it to answer.
  hold.set_value();
  // Nothing was left open on the connection.
  auto write = at.run(at.index->begin(thread5, 1));
  ASSERT_TRUE(write) << write.error().display();
  EXPECT_EQ(outcome(at.run((*write)->commit())), "ok");
}

// The store's upkeep (a checkpoint, a reopening) is due once its threshold
// is reached; a publication that passed its availability wait holds it off
// until it ends, so none of that publication's jobs waits behind it, and the
// next availability wait is the one that waits for it.
struct UpkeepCase {
  std::string name;
  StoreOptions options;
  // Reads the counter of the upkeep that the case is about, so one test body serves checkpoints
  // and reopenings alike.
  std::function<std::uint64_t(const DodovadStore&)> ran;
};

// Gives the two kinds of upkeep with thresholds that a single commit reaches: one byte for the
// checkpoint, one commit for the reopening. In the second case the checkpoint threshold is 2 to
// the power of 30 bytes, far from what a test writes. The bound says how far upkeep may be put off
// while something holds it.
std::vector<UpkeepCase> upkeep_cases(std::uint64_t bound) {
  auto checkpoint = DodovadIndex::small_options();
  checkpoint.checkpoint_threshold_bytes = 1;
  checkpoint.commits_per_opening = 0;
  checkpoint.held_upkeep_bound = bound;
  auto reopening = DodovadIndex::small_options();
  reopening.checkpoint_threshold_bytes = std::uint64_t{1} << 30;
  reopening.commits_per_opening = 1;
  reopening.held_upkeep_bound = bound;
  return {
      {"checkpoint", checkpoint, [](const DodovadStore& store) { return store.checkpoints(); }},
      {"reopening", reopening, [](const DodovadStore& store) { return store.reopenings(); }},
  };
}

// Far past any log or commit count the tests reach.
constexpr std::uint64_t unreached_bound = 1'000'000'000;

TEST(StoreUpkeep, APublicationInFlightHoldsItOffAndTheNextAvailabilityWaitWaitsForIt) {
  for (const auto& c : upkeep_cases(unreached_bound)) {
    SCOPED_TRACE(c.name);
    DodovadIndex at(c.options);
    ASSERT_TRUE(at.index);
    // The pass stands for the publication in flight and is kept through both commits; it must be
    // released by hand further down for the upkeep to run.
    auto pass = at.run(at.index->wait_until_available(thread5));
    ASSERT_TRUE(pass) << pass.error().display();
    EXPECT_TRUE(pass->holds());
    // The first commit makes the upkeep due; the publication's later jobs
    // still run before it.
    for (graph::SearchIndexRevision revision = 1; revision <= 2; ++revision) {
      auto write = at.run(at.index->begin(thread5, revision));
      ASSERT_TRUE(write) << write.error().display();
      ASSERT_TRUE(
          at.run((*write)->apply(small_publication(10 + static_cast<std::int64_t>(revision), 20, 30), {thread5})));
      ASSERT_TRUE(at.run((*write)->commit()));
    }
    auto read = at.run(at.index->revision(thread5));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(*read, std::optional<graph::SearchIndexRevision>(2));
    // Two commits have gone past the threshold of one, yet nothing ran while the pass was held.
    EXPECT_EQ(c.ran(*at.store), 0u);

    std::optional<graph::GraphResult<graph::SearchIndexPass>> next;
    std::optional<std::uint64_t> ran_before_next;
    vostrek::testing::spawn(at.io, [&]() -> boost::asio::awaitable<void> {
      auto waited = co_await at.index->wait_until_available(thread6);
      // The counter is read as soon as the wait ends and before anything else can run, so it tells
      // whether the upkeep came before the new publication or after it.
      ran_before_next = c.ran(*at.store);
      next.emplace(std::move(waited));
    });
    at.io.restart();
    // A non-blocking poll is enough to start the wait, which cannot end while the first pass is
    // held.
    at.io.poll();
    EXPECT_FALSE(next.has_value()) << "a new publication went ahead of due upkeep";

    pass->release();
    at.io.restart();
    at.io.run();
    ASSERT_TRUE(next.has_value());
    ASSERT_TRUE(*next) << next->error().display();
    EXPECT_EQ(ran_before_next, std::optional<std::uint64_t>(1));
    // The revision is read back after the upkeep, which shows that the checkpoint or the reopening
    // kept what was committed.
    EXPECT_EQ(at.run(at.index->revision(thread5)).value_or(std::nullopt), std::optional<graph::SearchIndexRevision>(2));
  }
}

// A write begun without a pass (an imported conversation's) holds the
// upkeep off only until it ends; past its bound the upkeep runs even while
// a pass holds it off.
TEST(StoreUpkeep, AWriteWithoutAPassHoldsItOffUntilItEndsAndAPassOnlyUpToItsBound) {
  for (const bool with_pass : {false, true}) {
    // With a pass the bound is 2, low enough for the two commits to pass it. Without a pass the
    // bound is out of reach, so the upkeep can only have run because a write ended.
    for (const auto& c : upkeep_cases(with_pass ? 2 : unreached_bound)) {
      SCOPED_TRACE(c.name + (with_pass ? ", a pass held, bound 2" : ", no pass"));
      DodovadIndex at(c.options);
      ASSERT_TRUE(at.index);
      std::optional<graph::GraphResult<graph::SearchIndexPass>> pass;
      // The pass lives in an optional outside the loop so that it is still held when the counter
      // is checked.
      if (with_pass) {
        pass.emplace(at.run(at.index->wait_until_available(thread5)));
        ASSERT_TRUE(*pass);
      }
      for (graph::SearchIndexRevision revision = 1; revision <= 2; ++revision) {
        auto write = at.run(at.index->begin(thread5, revision));
        ASSERT_TRUE(write) << write.error().display();
        ASSERT_TRUE(at.run((*write)->commit()));
      }
      // The read is a further job for the worker, behind the commits, so the upkeep has had its
      // turn when the counter is checked.
      ASSERT_TRUE(at.run(at.index->revision(thread5)));
      // At least one, not exactly one, because each of the two commits can make upkeep due again.
      EXPECT_GE(c.ran(*at.store), 1u);
    }
  }
}

// A wait cut by its caller's budget while upkeep is due takes no hold with
// it: once the publication in flight ends, the upkeep runs.
TEST(StoreUpkeep, AnAvailabilityWaitCutByItsBudgetLeavesNoHoldBehind) {
  for (const auto& c : upkeep_cases(unreached_bound)) {
    SCOPED_TRACE(c.name);
    DodovadIndex at(c.options);
    ASSERT_TRUE(at.index);
    auto pass = at.run(at.index->wait_until_available(thread5));
    ASSERT_TRUE(pass);
    {
      auto write = at.run(at.index->begin(thread5, 1));
      ASSERT_TRUE(write);
      ASSERT_TRUE(at.run((*write)->commit()));
    }
    // Answered once the worker has looked at the upkeep after the commit.
    ASSERT_TRUE(at.run(at.index->revision(thread5)));
    // The budget is already used up, so the wait is cut as soon as it has to wait for the upkeep
    // that the first pass holds off.
    auto cut = at.run(graph::search_call_within<graph::SearchIndexPass>(std::chrono::steady_clock::now(),
                                                                        at.index->wait_until_available(thread6)));
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().display(), graph::GraphError::internal(std::string(graph::search_budget_exceeded)).display());
    EXPECT_EQ(c.ran(*at.store), 0u);
    pass->release();
    // Had the cut wait left a hold behind, the upkeep would still be held off here and the counter
    // below would stay at 0.
    ASSERT_TRUE(at.run(at.index->revision(thread5)));
    EXPECT_EQ(c.ran(*at.store), 1u);
    auto after = at.run(at.index->wait_until_available(thread6));
    EXPECT_TRUE(after);
  }
}

// Publications take the graph store's write one after another; past a few
// in flight, the next availability wait waits, so that they do not queue
// there ahead of every other writer. Waits go on in arrival order, and one
// cut by its budget takes no turn with it.
TEST(PublicationsInFlight, AWaitPastTheBoundWaitsForAPassToEndAndTheyGoOnInArrivalOrder) {
  DodovadIndex at;
  ASSERT_TRUE(at.index);
  std::vector<graph::SearchIndexPass> held;
  // Takes every place there is. The passes are kept in a vector, since a pass that is destroyed
  // would free its place.
  for (std::size_t i = 0; i < max_publications_in_flight; ++i) {
    auto pass = at.run(at.index->wait_until_available(thread5));
    ASSERT_TRUE(pass) << pass.error().display();
    held.push_back(std::move(*pass));
  }
  // This wait arrives first and gives up. If it kept its turn, the first release below would go to
  // it and thread:6 would not move.
  auto cut = at.run(graph::search_call_within<graph::SearchIndexPass>(std::chrono::steady_clock::now(),
                                                                      at.index->wait_until_available(thread6)));
  ASSERT_FALSE(cut);

  std::vector<std::string> went_on;
  std::vector<graph::SearchIndexPass> later;
  // The order of this list is the order of arrival that the releases must follow.
  for (const auto target : {thread6, project7}) {
    vostrek::testing::spawn(at.io, [&, target]() -> boost::asio::awaitable<void> {
      auto pass = co_await at.index->wait_until_available(target);
      EXPECT_TRUE(pass);
      went_on.push_back(target.to_string());
      // Keeping the pass is essential: if it ended with the coroutine, its place would go to
      // project:7 at once and a single release would let both through.
      if (pass) later.push_back(std::move(*pass));
    });
  }
  at.io.restart();
  at.io.poll();
  EXPECT_EQ(went_on, std::vector<std::string>{});
  // One freed place lets exactly one waiter go on. Which of the held passes ends does not matter,
  // so the last is released here and the first below.
  held.back().release();
  at.io.restart();
  at.io.poll();
  EXPECT_EQ(went_on, std::vector<std::string>{"thread:6"});
  held.front().release();
  at.io.restart();
  at.io.run();
  EXPECT_EQ(went_on, (std::vector<std::string>{"thread:6", "project:7"}));
}

TEST(ServingStore, AJobOnTheOldStoreFinishesThereAndTheNextCallUsesTheNewOne) {
  DodovadIndex at;
  ASSERT_TRUE(at.index->layout());
  EXPECT_EQ(at.index->layout()->root, at.layout.root);
  {
    // Leaves one revision in the old store as its mark. The scope ends the write, and with it its
    // permit, before the stores are exchanged.
    auto write = at.run(at.index->begin(thread5, 4));
    ASSERT_TRUE(write);
    ASSERT_TRUE(at.run((*write)->commit()));
  }
  const auto old_store = at.index->current_store();
  auto fresh = at.open_store();
  ASSERT_TRUE(fresh);

  std::promise<void> hold;
  auto held = hold.get_future().share();
  using Count = std::expected<std::vector<EngineRow>, ChainedError>;
  std::optional<Count> counted;
  // The job blocks on the old store's worker until the promise is set, so the exchange is certain
  // to happen before its query runs.
  auto count = [held](lbug::main::Connection& connection) -> Count {
    held.wait();
    return rows_with(connection, "MATCH (r:IndexRevision) RETURN count(r)", {});
  };
  // The coroutine carries its own pointer to the old store, because after the exchange the index
  // no longer leads there.
  vostrek::testing::spawn(
      at.io, [&, store = old_store]() -> boost::asio::awaitable<void> { counted.emplace(co_await store->run(count)); });
  at.io.poll();
  at.index->install_store(fresh);
  EXPECT_EQ(at.index->current_store(), fresh);
  hold.set_value();
  at.io.restart();
  at.io.run();
  ASSERT_TRUE(counted && *counted);
  // The count of 1 is the revision committed above, so the job ran on the store it was given to
  // and not on the new, empty one.
  EXPECT_EQ((**counted).front().front().toString(), "1");

  auto revision = at.run(at.index->revision(thread5));
  ASSERT_TRUE(revision);
  // The new store has no revision for thread 5: installing a store exchanges what is served and
  // copies nothing over.
  EXPECT_EQ(*revision, std::nullopt);
  auto count_on_new = at.run(at.index->revision_count());
  ASSERT_TRUE(count_on_new);
  EXPECT_EQ(*count_on_new, 0u);
  // The layout stays the one the handle was made with.
  EXPECT_EQ(at.index->layout()->root, at.layout.root);
}

TEST(ServingStore, RevisionReadsAndTheInventoryRunOnTheServingStore) {
  DodovadIndex at;
  for (const auto target : {thread5, project7}) {
    auto write = at.run(at.index->begin(target, 2));
    ASSERT_TRUE(write);
    ASSERT_TRUE(at.run((*write)->commit()));
  }
  auto count = at.run(at.index->revision_count());
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 2u);
  auto targets = at.run(at.index->revision_targets());
  ASSERT_TRUE(targets) << targets.error().display();
  // Compared as sets, because the order in which the targets come back is left open.
  EXPECT_EQ(std::set<std::string>(targets->begin(), targets->end()), (std::set<std::string>{"project:7", "thread:5"}));
  // Revision nodes are no elements of the inventory.
  auto inventory = at.run(at.index->inventory());
  if (inventory) {
    EXPECT_EQ(inventory->entries, std::vector<std::string>{});
  } else {
    EXPECT_TRUE(inventory.error().display().starts_with("graph engine failed: search index failed: "));
  }
}

TEST(ServingStore, AnIndexInMemoryHasNoLayoutAndTakesPublications) {
  auto opened = DodovadSearchIndex::open_in_memory();
  ASSERT_TRUE(opened) << opened.error().full();
  auto index = *opened;
  EXPECT_FALSE(index->layout().has_value());
  boost::asio::io_context io;
  std::optional<graph::GraphResult<graph::SearchIndexRevision>> committed;
  // Each way out of the coroutine fills committed, be it with the error of begin or apply or with
  // the result of the commit, so the final check shows the first step that failed.
  vostrek::testing::spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto write = co_await index->begin(thread5, 1);
    if (!write) {
      committed.emplace(std::unexpected(write.error()));
      co_return;
    }
    auto publication = small_publication(1, 2, 3);
    std::vector<graph::SearchTarget> targets{thread5};
    auto apply_call = (*write)->apply(std::move(publication), std::move(targets));
    auto applied = co_await std::move(apply_call);
    if (!applied) {
      committed.emplace(std::unexpected(applied.error()));
      co_return;
    }
    auto commit_call = (*write)->commit();
    committed.emplace(co_await std::move(commit_call));
  });
  io.run();
  ASSERT_TRUE(committed);
  EXPECT_EQ(outcome(*committed), "ok");
}

// ---- Through the graph core: an accepted completion lands in the index.

class IndexedAcceptance : public testing::InProcessState {
 protected:
  // Builds the server state on an SQLite graph store with a real index on disk beside it. A
  // generation has to be created before a store can be opened in it. The database first opens with
  // an index that does nothing and is then given the real one, which the test also keeps in index_
  // to query the same store the server publishes to.
  void SetUp() override {
    const auto graph_store = dir_ / "graph.sqlite3";
    layout_ = StoreLayout::beside(graph_store);
    auto generation = layout_.create_generation();
    ASSERT_TRUE(generation) << generation.error().full();
    auto store = DodovadStore::open_path(layout_, *generation, DodovadIndex::small_options());
    ASSERT_TRUE(store) << store.error().full();
    index_ = DodovadSearchIndex::from_store(*store);
    auto database = graph::GraphDatabase::open_with_index(graph_store, std::make_shared<graph::NoSearchIndex>());
    ASSERT_TRUE(database) << database.error().display();
    state_ =
        std::make_unique<ServerState>(make_server_state(std::move(*database).with_search_index(index_), "control"));
  }

  // Runs a statement on the serving store and returns the first value of each row as text. The
  // statement is copied into the job, as the job runs on the store and not in this function. A
  // failure is reported and gives an empty list.
  std::vector<std::string> column(const std::string& statement) {
    using Column = std::expected<std::vector<std::string>, ChainedError>;
    auto read = [statement](lbug::main::Connection& connection) -> Column {
      auto rows = rows_with(connection, statement, {});
      if (!rows) return std::unexpected(rows.error());
      std::vector<std::string> out;
      for (const auto& row : *rows) out.push_back(row.front().toString());
      return out;
    };
    auto rows = run(index_->current_store()->run(read));
    EXPECT_TRUE(rows) << rows.error().full();
    return rows ? *rows : std::vector<std::string>{};
  }

  StoreLayout layout_;
  std::shared_ptr<DodovadSearchIndex> index_;
};

TEST_F(IndexedAcceptance, AnAdvancedCompletionIsInTheIndexWithTheRevisionSqliteRecorded) {
  const graph::NodeId asked = interaction(1);
  graph::GraphWriter writer = mint(asked, "graph-token");
  const graph::NodeId answer = node(writer, "answer");
  graph::LayerDraft draft{.default_node_id = std::nullopt,
                          .client_key = "response",
                          .nodes = {answer},
                          .edges = {},
                          .layout = graph::LayerLayout{},
                          .size_justification = std::nullopt,
                          .renderer = std::nullopt};
  draft.layout->edge_shape = "straight";
  // The layout places the one node that the layer lists, so the layer and its layout agree when it
  // is submitted.
  draft.layout->placements.push_back({.node_id = answer, .x = 0.5, .y = 0.5});
  auto layer = run(graph::writer::submit_layer_with_renderer(writer, std::nullopt, draft));
  ASSERT_TRUE(layer) << layer.error().display();
  // The root action leads from the interaction's node to the new layer, and has no source layer
  // because it starts outside of any.
  auto root =
      run(graph::writer::add_action_with_prepared_icon(writer,
                                                       graph::ActionDraft{.client_key = "root",
                                                                          .source_node_id = asked,
                                                                          .source_layer_id = std::nullopt,
                                                                          .kind = graph::ActionKind::navigate,
                                                                          .relation = graph::NavigateRelation::expand,
                                                                          .label = "Answer",
                                                                          .target_layer_id = layer->id},
                                                       std::nullopt));
  ASSERT_TRUE(root) << root.error().display();

  // Advancing to the layer accepts the completion, and this is the step that publishes; the checks
  // below read what it left in the index and in SQLite.
  auto advanced =
      run(graph::completion::transition_current(writer, "advance-1", 0, graph::current_transition::Advance{layer->id}));
  ASSERT_TRUE(advanced) << advanced.error().display();

  // The interaction node and the layer's node.
  std::vector<std::string> contents{fmt::format("content:{}", asked.value()),
                                    fmt::format("content:{}", answer.value())};
  // The engine orders ids as text, so the expected list is sorted the same way: "content:10" comes
  // before "content:9", which numeric order would reverse.
  std::ranges::sort(contents);
  EXPECT_EQ(column("MATCH (n:Content) RETURN n.id ORDER BY n.id"), contents);
  // One row per membership shows that the relationship joins the right ends and that the layer
  // carries the thread as its target. The engine counts list positions from 1, so 1 is the first
  // target.
  EXPECT_EQ(column("MATCH (l:Layer)-[m:CONTAINS]->(n:Content) RETURN l.id + ' ' + n.id + ' ' + "
                   "list_extract(l.published_targets, 1)"),
            (std::vector<std::string>{fmt::format("layer:{} content:{} thread:1", layer->id.value(), answer.value())}));
  const auto recorded = testing::read_integer(
      database(), "SELECT revision FROM search_index_targets WHERE target_kind='thread' AND target_id=1");
  EXPECT_EQ(recorded, 1);
  // The index must hold the very revision that SQLite recorded, as the two are compared to tell
  // whether the index is up to date.
  EXPECT_EQ(column("MATCH (r:IndexRevision) RETURN r.target + '@' + cast(r.revision, 'STRING')"),
            (std::vector<std::string>{fmt::format("thread:1@{}", recorded)}));
  EXPECT_EQ(index_->epoch(), 1u);
  // The publication has ended completely: its commit is not left unknown, and no permit remains
  // that would keep a rebuild from the gate.
  EXPECT_FALSE(index_->canonical_commit_is_unknown(graph::SearchTarget::thread(graph::ThreadId::unchecked(1))));
  EXPECT_EQ(index_->publication_gate().readers(), 0u);
}

}  // namespace search_index_search_index_test
}  // namespace vostrek::graph_server::search_index
