/*
 * Checks the storage behind navigation actions attached to an existing node, presentations staged
 * for such a node, their revision counter, and the personal presentation attached to an
 * interaction. The fixture gives three interactions one accepted node to share, so the tests can
 * put rows of me and other side by side and see that a call for one leaves the other's alone.
 * Broken values are written afterwards, once the good read has passed, so the failure can be tied
 * to the damage. The last test needs no database and fixes the JSON form of the records.
 */
#include "graph/storage/sqlite/attached_navigation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "graph/model/personal_presentation.h"
#include "graph/storage/sqlite/personal_presentation.h"
#include "fixtures/store_tables.h"
#include "support/json/record.h"
#include "testing/sql_rows.h"

namespace vostrek::graph::storage {
namespace storage_attached_navigation_test {

using testing::failure_of;
using testing::reader;
using vostrek::testing::rows;

class StoreAttachedNavigationTest : public testing::StoreTablesTest {
 protected:
  // The base set-up comes first because the row helpers used below depend on the database it
  // prepares. The shared node belongs to author, so whatever me or other attaches to it is an
  // addition to somebody else's node.
  void SetUp() override {
    testing::StoreTablesTest::SetUp();
    author = interaction(2, 1, "author");
    me = interaction(2, 1, "me");
    other = interaction(2, 1, "other");
    attached = node(2, 1, "accepted", author, "attached");
    target = layer(2, 1, "draft", me, "target");
  }
  // An attachment takes two rows: the navigate action itself and a row in
  // attached_navigation_actions naming the action, the interaction and the node. The second row is
  // what separates it from an ordinary navigate action on the same node.
  std::int64_t attach(std::int64_t by, std::string_view state, std::string_view key) {
    std::int64_t id = action(2, 1, attached, "navigate", state, by, key, ",target_layer_id,relation",
                             fmt::format(",{},'reference'", target));
    sql(fmt::format("INSERT INTO attached_navigation_actions VALUES ({},{},{})", id, by, attached));
    return id;
  }

  std::int64_t author = 0, me = 0, other = 0, attached = 0, target = 0;
};

// Surrounds two matching actions with near misses that each fail on one point: wrong state (b and
// c), wrong interaction (e) or no attachment row (plain).
TEST_F(StoreAttachedNavigationTest, DraftActionsAreTheInteractionsOwnDrafts) {
  auto none = attached_navigation::draft_actions(*db, reader(2, 1, me));
  ASSERT_TRUE(none) << failure_of(none);
  EXPECT_TRUE(none->empty());

  std::int64_t first = attach(me, "draft", "a");
  attach(me, "accepted", "b");
  attach(me, "stopped", "c");
  std::int64_t second = attach(me, "draft", "d");
  attach(other, "draft", "e");
  // A draft navigate action that was never attached.
  action(2, 1, attached, "navigate", "draft", me, "plain", ",target_layer_id,relation",
         fmt::format(",{},'expand'", target));

  auto drafts = attached_navigation::draft_actions(*db, reader(2, 1, me));
  ASSERT_TRUE(drafts) << failure_of(drafts);
  // Sorting keeps the comparison independent of the order in which the ids are returned, which
  // this test does not fix.
  std::sort(drafts->begin(), drafts->end());
  EXPECT_EQ(*drafts, (std::vector{ActionId::unchecked(first), ActionId::unchecked(second)}));

  // The attachment is moved to the negated id and a draft action with that same negative id is
  // added, so both tables still agree. The row is therefore still selected, and the id check is
  // what stops it.
  damaged(
      fmt::format("UPDATE attached_navigation_actions SET action_id=-{0} WHERE action_id={0};"
                  "INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,"
                  "owner_interaction_id,client_key) VALUES (-{0},2,1,{1},'navigate','Go','draft',{2},'neg')",
                  first, attached, me));
  EXPECT_EQ(failure_of(attached_navigation::draft_actions(*db, reader(2, 1, me))),
            "graph engine failed: database returned an invalid action ID");
}

// Discarding with nothing staged is a success, so a caller need not look first.
TEST_F(StoreAttachedNavigationTest, DiscardPendingRemovesOnlyTheInteractionsStagings) {
  EXPECT_TRUE(attached_navigation::discard_pending(*db, reader(2, 1, me)));
  // Both stagings are for the same node and differ in interaction and revision. Deleting by node
  // would remove both, and the surviving row with revision 3 shows that the interaction decides.
  sql(fmt::format("INSERT INTO pending_node_presentations VALUES ({0},{2},0,'{{}}','[]'),({1},{2},3,'{{}}','[]')", me,
                  other, attached));
  ASSERT_TRUE(attached_navigation::discard_pending(*db, reader(2, 1, me)));
  EXPECT_EQ(rows(*db, "SELECT interaction_node_id,expected_revision FROM pending_node_presentations"),
            std::vector<std::string>{fmt::format("{}|3", other)});
}

// Builds up the rows step by step, so the answer turns to true exactly when a row meets all
// conditions at once.
TEST_F(StoreAttachedNavigationTest, DraftAdditionsCountOnlyTheInteractionsDraftsOnThatNode) {
  auto has = [&](std::int64_t by, std::int64_t at) {
    auto found = attached_navigation::has_draft_addition(*db, NodeId::unchecked(by), NodeId::unchecked(at));
    EXPECT_TRUE(found) << failure_of(found);
    return found.value_or(false);
  };
  // Each of these two rows meets half of the condition: the first has the right interaction but is
  // accepted, the second is a draft of another interaction.
  attach(me, "accepted", "a");
  attach(other, "draft", "b");
  EXPECT_FALSE(has(me, attached));
  attach(me, "draft", "c");
  EXPECT_TRUE(has(me, attached));
  EXPECT_FALSE(has(me, target));
}

// A staging is keyed by interaction and node together, so staging again overwrites the earlier one
// instead of adding to it.
TEST_F(StoreAttachedNavigationTest, StagingAgainReplacesTheInteractionsRowForTheNode) {
  const NodeId by = NodeId::unchecked(me), at = NodeId::unchecked(attached);
  ASSERT_TRUE(attached_navigation::stage_pending(*db, by, at, 0, R"({"v":1})", "[]"));
  ASSERT_TRUE(attached_navigation::stage_pending(*db, NodeId::unchecked(other), at, 1, R"({"v":2})", "[]"));
  // Revision, package and assets all differ from the first staging, so a replacement that kept any
  // old column would show in the row text below.
  ASSERT_TRUE(attached_navigation::stage_pending(*db, by, at, 4, R"({"v":3})", R"([{"assetId":"x"}])"));
  EXPECT_EQ(rows(*db,
                 "SELECT interaction_node_id,node_id,expected_revision,package,assets FROM "
                 "pending_node_presentations ORDER BY interaction_node_id"),
            (std::vector<std::string>{fmt::format("{}|{}|4|{{\"v\":3}}|[{{\"assetId\":\"x\"}}]", me, attached),
                                      fmt::format("{}|{}|1|{{\"v\":2}}|[]", other, attached)}));

  // other has staged for the same node, so a size of 1 also shows that reading is limited to the
  // given interaction.
  auto staged = attached_navigation::pending(*db, by);
  ASSERT_TRUE(staged) << failure_of(staged);
  ASSERT_EQ(staged->size(), 1u);
  EXPECT_EQ((*staged)[0].node_id, attached);
  EXPECT_EQ((*staged)[0].expected_revision, 4);
  EXPECT_EQ((*staged)[0].package, R"({"v":3})");
}

// Takes the counter through a missing row, a small value, a very large one and a negative one.
TEST_F(StoreAttachedNavigationTest, RevisionStartsAtZeroAndRefusesNegativeValues) {
  auto never = attached_navigation::revision(*db, NodeId::unchecked(attached));
  ASSERT_TRUE(never) << failure_of(never);
  // A node without a row has revision 0, which a caller can use as the expected revision of a
  // first staging.
  EXPECT_EQ(*never, 0u);
  sql(fmt::format("INSERT INTO node_presentation_revisions VALUES ({},1)", attached));
  auto first = attached_navigation::revision(*db, NodeId::unchecked(attached));
  ASSERT_TRUE(first) << failure_of(first);
  EXPECT_EQ(*first, 1u);
  // 9007199254740993 is 2^53 + 1, which a double cannot hold. A detour through floating point
  // would give back 9007199254740992 and fail the comparison.
  sql(fmt::format("UPDATE node_presentation_revisions SET revision=9007199254740993 WHERE node_id={}", attached));
  EXPECT_EQ(attached_navigation::revision(*db, NodeId::unchecked(attached)).value_or(0), 9007199254740993u);

  // Revisions are handled as unsigned, where an unchecked -1 would turn into an enormous number.
  // It has to be refused before the conversion.
  damaged(fmt::format("UPDATE node_presentation_revisions SET revision=-1 WHERE node_id={}", attached));
  EXPECT_EQ(failure_of(attached_navigation::revision(*db, NodeId::unchecked(attached))),
            "graph engine failed: Invalid presentation revision.");
}

TEST_F(StoreAttachedNavigationTest, PersonalPresentationAttachmentRowsAreChecked) {
  const NodeId pinned = NodeId::unchecked(me);
  auto none = personal_presentation_attachment_row(*db, pinned);
  ASSERT_TRUE(none) << failure_of(none);
  EXPECT_FALSE(*none);

  std::int64_t root = layer(2, 1, "accepted", author, "version-root");
  // The rows are written in the order they refer to each other: profile, version, then attachment.
  // author plays the version interaction and me the interaction that has it attached.
  sql(
      fmt::format("INSERT INTO personal_presentation_profiles VALUES (1);"
                  "INSERT INTO personal_presentation_versions(version_interaction_node_id,profile_thread_id,"
                  "root_layer_id) VALUES ({0},1,{1});"
                  "INSERT INTO personal_presentation_attachments VALUES ({2},{0},{1})",
                  author, root, me));
  auto found = personal_presentation_attachment_row(*db, pinned);
  ASSERT_TRUE(found && *found) << failure_of(found);
  const PersonalPresentationAttachment expected{.interaction_node_id = pinned,
                                                .version_interaction_node_id = NodeId::unchecked(author),
                                                .root_layer_id = LayerId::unchecked(root)};
  EXPECT_EQ(**found, expected);

  // The closure check compares the root stored in the attachment with the root actually found. No
  // root and a different root, here root + 1, are separate failures with their own messages.
  EXPECT_TRUE(check_attached_closure(expected, LayerId::unchecked(root)));
  EXPECT_EQ(failure_of(check_attached_closure(expected, std::nullopt)),
            "graph engine failed: attached personal presentation graph is missing");
  EXPECT_EQ(failure_of(check_attached_closure(expected, LayerId::unchecked(root + 1))),
            "graph engine failed: attached personal presentation root no longer matches its immutable version");

  damaged(
      fmt::format("UPDATE personal_presentation_attachments SET version_interaction_node_id=0 "
                  "WHERE interaction_node_id={}",
                  me));
  EXPECT_EQ(failure_of(personal_presentation_attachment_row(*db, pinned)),
            "graph engine failed: database returned an invalid preference version ID");
  // The version id is put back to author first. Otherwise the 0 from the previous step would still
  // be reported and the root layer id of -2 would not be reached.
  damaged(
      fmt::format("UPDATE personal_presentation_attachments SET version_interaction_node_id={},root_layer_id=-2 "
                  "WHERE interaction_node_id={}",
                  author, me));
  EXPECT_EQ(failure_of(personal_presentation_attachment_row(*db, pinned)),
            "graph engine failed: database returned an invalid preference root layer ID");
}

// Compares the written text itself, so a change in member order fails even where the JSON would
// mean the same.
TEST(PersonalPresentationRecords, MembersComeInTheirFixedOrder) {
  const PublishedPersonalPresentationVersion version{.profile_thread_id = 7,
                                                     .version_interaction_node_id = NodeId::unchecked(12),
                                                     .root_layer_id = LayerId::unchecked(40)};
  EXPECT_EQ(json::write_text(version), R"({"profileThreadId":7,"versionInteractionNodeId":12,"rootLayerId":40})");
  const PersonalPresentationAttachment attachment{.interaction_node_id = NodeId::unchecked(3),
                                                  .version_interaction_node_id = NodeId::unchecked(12),
                                                  .root_layer_id = LayerId::unchecked(40)};
  const std::string text = json::write_text(attachment);
  EXPECT_EQ(text, R"({"interactionNodeId":3,"versionInteractionNodeId":12,"rootLayerId":40})");
  auto read = json::read_text<PersonalPresentationAttachment>(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, attachment);
  // The text is well formed and complete, and the interaction id of 0 is enough to refuse it. The
  // id rule therefore holds for JSON as well as for database rows.
  EXPECT_FALSE(json::read_text<PersonalPresentationAttachment>(
      R"({"interactionNodeId":0,"versionInteractionNodeId":12,"rootLayerId":40})"));
}

}  // namespace storage_attached_navigation_test
}  // namespace vostrek::graph::storage
