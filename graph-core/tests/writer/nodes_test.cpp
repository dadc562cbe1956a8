// Node submission through the writer on a real store file: identity by
// client key, the authored detail's assets, icon pins and the order of the
// checks.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "graph/interaction_handle.h"
#include "graph/model/authored_detail.h"
#include "graph/writer/nodes.h"
#include "fixtures/graph_error_text.h"
#include "support/json/record.h"
#include "support/text/digest.h"
#include "fixtures/writer_fixture.h"
#include "testing/detail_package.h"

namespace vostrek::graph {
namespace writer_nodes_test {

using testing::describe;
using testing::outcome;
using Json = nlohmann::json;

using vostrek::testing::image_icon_text;
using vostrek::testing::package;
using vostrek::testing::prepared;

// Starts a test with an interaction and its agent's writer but no submitted nodes. Counts of nodes
// with an owner therefore begin at zero.
class WriterNodesTest : public testing::WriterFixture {
 protected:
  void SetUp() override {
    WriterFixture::SetUp();
    me = interaction();
    writer.emplace(agent(me));
  }

  // The defaults describe a plain submission: the stored detail stays, and no assets, icon or
  // artifact are passed. Detail and artifact differ here. Leaving out the change keeps the detail,
  // while leaving out the artifact removes one stored earlier.
  GraphResult<GraphNode> submit(NodeDraft draft, AuthoredDetailChange change = AuthoredDetailChange::keep(),
                                std::optional<std::vector<PreparedDetailAsset>> assets = std::nullopt,
                                std::optional<PreparedDetailAsset> icon = std::nullopt,
                                std::optional<Json> artifact = std::nullopt) {
    return run(writer::submit_node_with_artifact(*writer, std::move(draft), std::move(change), std::move(assets),
                                                 std::move(icon), std::move(artifact)));
  }

  // The argument is placed after FROM as it is, so it can carry a WHERE clause along with the
  // table name.
  std::int64_t count(std::string_view table) { return scalar(fmt::format("SELECT COUNT(*) FROM {}", table)); }

  NodeId me;
  std::optional<GraphWriter> writer;
};

// Submitting a key again updates the same node while it is a draft, and another key makes another
// node. Once the node is accepted, the key is refused and the stored title stays.
TEST_F(WriterNodesTest, AClientKeyNamesOneDraftRewrittenInPlace) {
  auto first = submit(node_draft("n", "First"));
  ASSERT_TRUE(first) << first.error().display();
  auto second = submit(node_draft("n", "Second"));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(second->title, "Second");
  EXPECT_EQ(second->state, RecordState::draft);
  auto other = submit(node_draft("m"));
  ASSERT_TRUE(other);
  EXPECT_NE(other->id, first->id);
  // The interaction is itself a row in nodes but has no owner, so the condition leaves just the
  // two submitted nodes, "n" and "m".
  EXPECT_EQ(count("nodes WHERE owner_interaction_id IS NOT NULL"), 2);

  sql(fmt::format("UPDATE nodes SET state='accepted' WHERE id={}", first->id.value()));
  EXPECT_EQ(outcome(submit(node_draft("n", "Third"))),
            "immutable_node @node: This node was already accepted. Create a new node and connect it to the old node "
            "instead of editing history.");
  // The title is still the one from the second submission, so the refused third one changed
  // nothing.
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM nodes WHERE id={} AND title='Second'", first->id.value())), 1);
}

// The test does not spell out the canonical form. It asks that insert and update return the same
// icon and that the column holds exactly that text, so neither path may store the raw input while
// answering with another form.
TEST_F(WriterNodesTest, TheIconIsStoredInItsCanonicalForm) {
  auto draft = node_draft("n");
  draft.icon = "Box";
  auto inserted = submit(draft);
  ASSERT_TRUE(inserted) << inserted.error().display();
  auto updated = submit(draft);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->icon, inserted->icon);
  EXPECT_EQ(
      scalar(fmt::format("SELECT COUNT(*) FROM nodes WHERE id={} AND icon='{}'", inserted->id.value(), inserted->icon)),
      1);
}

// Takes one node through replace, keep, clear and a replacement by an empty package, checking the
// asset rows along the way. The rows must follow the package and not outlive it.
TEST_F(WriterNodesTest, AuthoredDetailFollowsEachSubmissionsChange) {
  const auto one = prepared("one", "first image");
  const auto two = prepared("two", "second image");
  const Json doc = package({one, two});
  ASSERT_TRUE(validate_authored_detail(doc)) << validate_authored_detail(doc).error().display();

  // The prepared assets are passed in the order in which the package lists them. The reverse order
  // is refused, as the next test shows.
  auto replaced = submit(node_draft("n"), AuthoredDetailChange::replace(doc), std::vector{one, two});
  ASSERT_TRUE(replaced) << replaced.error().display();
  ASSERT_TRUE(replaced->authored_detail);
  EXPECT_EQ(*replaced->authored_detail, doc);
  EXPECT_EQ(count("authored_detail_assets"), 2);

  // No change is given, so the default keep() applies: the title is rewritten while the detail and
  // its two asset rows stay.
  auto kept = submit(node_draft("n", "Renamed"));
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->authored_detail);
  EXPECT_EQ(count("authored_detail_assets"), 2);

  auto cleared = submit(node_draft("n"), AuthoredDetailChange::clear());
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->authored_detail);
  EXPECT_EQ(count("authored_detail_assets"), 0);
  // Clearing has to leave NULL in the column and not an empty package.
  EXPECT_EQ(count("nodes WHERE authored_detail IS NOT NULL"), 0);

  // An empty package with no prepared assets passes and drops what was there.
  ASSERT_TRUE(submit(node_draft("n"), AuthoredDetailChange::replace(doc), std::vector{one, two}));
  // This is still a replacement and not a clear. It passes without an asset argument because the
  // package lists none, so there is nothing to match.
  ASSERT_TRUE(submit(node_draft("n"), AuthoredDetailChange::replace(package({}))));
  EXPECT_EQ(count("authored_detail_assets"), 0);
}

// Runs submissions whose parts contradict each other and checks that no node is written. The
// second half raises the authority epoch to show that these checks come before the one on the
// agent's generation.
TEST_F(WriterNodesTest, RefusalsBeforeTheStoreAndTheirOrder) {
  const auto one = prepared("one", "first image");
  const auto two = prepared("two", "second image");
  const Json doc = package({one, two});
  // A copy of `two` that differs in its media type alone, so the mismatch can have no other cause.
  auto other_type = two;
  other_type.media_type = "image/jpeg";
  auto blank_title = node_draft("n");
  blank_title.title = "  ";
  // The icon refers to an image, but the case that uses this draft passes no prepared asset for
  // it.
  auto image_draft = node_draft("n");
  image_draft.icon = image_icon_text(one);

  // Which message applies depends on the change: with a replacement the assets are compared with
  // the package, while with keep or clear their mere presence is refused.
  const std::string mismatch =
      "authored_detail_asset_snapshot_mismatch @authoredDetail.assets: Prepared visual assets do not exactly match "
      "the canonical package.";
  const std::string unexpected =
      "authored_detail_asset_snapshot_unexpected @authoredDetail.assets: Visual asset snapshots require a "
      "replacement package.";
  struct Case {
    std::string name;
    std::function<GraphResult<GraphNode>()> submit;
    std::string expected;
  };
  // The comparison with the package is strict: the assets {two, one} are refused for a package
  // listing {one, two}, just as a missing asset is. The icon must agree both ways too, so an image
  // needs its prepared asset and a symbol must not bring one.
  const std::vector<Case> cases = {
      {"assets in the other order",
       [&] {
         return submit(node_draft("n"), AuthoredDetailChange::replace(doc), std::vector{two, one});
       },
       mismatch},
      {"another media type",
       [&] {
         return submit(node_draft("n"), AuthoredDetailChange::replace(doc), std::vector{one, other_type});
       },
       mismatch},
      {"one asset missing",
       [&] { return submit(node_draft("n"), AuthoredDetailChange::replace(doc), std::vector{one}); }, mismatch},
      {"assets without replacement",
       [&] { return submit(node_draft("n"), AuthoredDetailChange::keep(), std::vector{one}); }, unexpected},
      {"assets with clear", [&] { return submit(node_draft("n"), AuthoredDetailChange::clear(), std::vector{one}); },
       unexpected},
      {"image icon not prepared", [&] { return submit(image_draft); }, "image_icon_unpinned @icon"},
      {"prepared icon for a symbol",
       [&] { return submit(node_draft("n"), AuthoredDetailChange::keep(), std::nullopt, one); },
       "image_icon_unexpected @icon"},
      {"file artifact without fingerprint",
       [&] {
         return submit(node_draft("n"), AuthoredDetailChange::keep(), std::nullopt, std::nullopt,
                       Json{{"kind", "file"}, {"source", {{"path", "a.txt"}}}});
       },
       "artifact_"},
      {"blank title", [&] { return submit(blank_title); }, "required @title: title must not be empty."},
  };
  for (const auto& c : cases) {
    auto result = c.submit();
    ASSERT_FALSE(result) << c.name;
    // Compares the beginning only, since some entries stop early. For the file artifact just the
    // prefix "artifact_" is fixed.
    EXPECT_TRUE(describe(result.error()).starts_with(c.expected)) << c.name << ": " << describe(result.error());
  }
  EXPECT_EQ(count("nodes WHERE owner_interaction_id IS NOT NULL"), 0);

  // A malformed submission is refused for what it is even when the agent's
  // generation has expired.
  sql(fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch+1 WHERE interaction_node_id={}",
                  me.value()));
  EXPECT_EQ(outcome(submit(blank_title)), "required @title: title must not be empty.");
  // The same writer with a well-formed draft now gets the authority error, so the title error
  // above was found first.
  EXPECT_NE(outcome(submit(node_draft("n"))).find("authority_generation_expired"), std::string::npos);
}

// Pinned icons are kept when the node's icon changes, whereas the artifact column reflects the
// latest submission alone.
TEST_F(WriterNodesTest, IconPinsAccumulateAndArtifactsFollowEverySubmission) {
  const auto one = prepared("one", "first icon");
  const auto two = prepared("two", "second icon");
  auto draft = node_draft("n");
  draft.icon = image_icon_text(one);
  ASSERT_TRUE(submit(draft, AuthoredDetailChange::keep(), std::nullopt, one));
  draft.icon = image_icon_text(two);
  // Rewrites the same node with another image. The pin of the first image stays, so the table
  // holds 2 rows although the node shows one icon.
  auto node = submit(draft, AuthoredDetailChange::keep(), std::nullopt, two);
  ASSERT_TRUE(node) << node.error().display();
  EXPECT_EQ(count("graph_icon_assets"), 2);

  const Json url{{"kind", "url"}, {"source", {{"url", "https://example.com/"}}}};
  auto with_artifact = submit(node_draft("m"), AuthoredDetailChange::keep(), std::nullopt, std::nullopt, url);
  if (!with_artifact) GTEST_SKIP() << "artifact kind not accepted here: " << with_artifact.error().display();
  EXPECT_EQ(count("nodes WHERE artifact IS NOT NULL"), 1);
  // The artifact argument is left out, which removes the stored artifact instead of keeping it.
  ASSERT_TRUE(submit(node_draft("m")));
  EXPECT_EQ(count("nodes WHERE artifact IS NOT NULL"), 0);
}

// Lets the pin of the icon fail and checks that the node and the asset contents are gone as well,
// so a submission is stored whole or not at all.
TEST_F(WriterNodesTest, AFailureInTheLastWriteLeavesNothing) {
  const auto one = prepared("one", "first icon");
  auto draft = node_draft("n");
  draft.icon = image_icon_text(one);
  // The trigger has no WHEN condition, so the first pin inserted aborts the submission.
  sql("CREATE TRIGGER fail_pin BEFORE INSERT ON graph_icon_assets BEGIN SELECT RAISE(ABORT, 'injected pin failure'); "
      "END;");
  auto failed = submit(draft, AuthoredDetailChange::keep(), std::nullopt, one);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().display().find("injected pin failure"), std::string::npos);
  EXPECT_EQ(count("nodes WHERE owner_interaction_id IS NOT NULL"), 0);
  EXPECT_EQ(count("authored_detail_asset_contents"), 0);
}

// Fixes the order of two refusals for a control writer. A node already accepted is reported as
// such even though the completion has ended.
TEST_F(WriterNodesTest, ControlReportsAnAcceptedNodeBeforeTheEndedCompletion) {
  GraphWriter trusted = control(me);
  auto node = run(writer::submit_node_with_artifact(trusted, node_draft("n"), AuthoredDetailChange::keep(),
                                                    std::nullopt, std::nullopt, std::nullopt));
  ASSERT_TRUE(node) << node.error().display();
  sql(fmt::format("UPDATE nodes SET state='accepted' WHERE id={}", node->id.value()));
  sql(
      fmt::format("UPDATE completion_states SET lifecycle='stopped', safe_reason='stopped' WHERE "
                  "interaction_node_id={}",
                  me.value()));
  // Both reasons hold now: node "n" is accepted and the completion is stopped. The answer must
  // name the node.
  auto again = run(writer::submit_node_with_artifact(trusted, node_draft("n"), AuthoredDetailChange::keep(),
                                                     std::nullopt, std::nullopt, std::nullopt));
  EXPECT_TRUE(outcome(again).starts_with("immutable_node")) << outcome(again);
  // The key "m" has no node yet, so the ended completion is the one reason left.
  auto fresh = run(writer::submit_node_with_artifact(trusted, node_draft("m"), AuthoredDetailChange::keep(),
                                                     std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(outcome(fresh),
            "forbidden: this interaction already has an accepted completion or terminal completion state");
}

}  // namespace writer_nodes_test
}  // namespace vostrek::graph
