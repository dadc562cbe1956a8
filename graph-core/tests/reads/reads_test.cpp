// The reads over an interaction's handle: authority and data from one snapshot, and the
// refusals a reader of another interaction's drafts gets.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "graph/interaction_handle.h"
#include "graph/reads/interaction.h"
#include "graph/reads/invocations.h"
#include "graph/reads/nodes.h"
#include "graph/writer/nodes.h"
#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"
#include "testing/detail_package.h"

namespace vostrek::graph {
namespace reads_reads_test {

using testing::outcome;

class WriterReadsTest : public testing::WriterFixture {};

// The read comes in two forms. Given the database and a node id it checks just that the node is an
// accepted user interaction; given a writer it also checks that the writer's authority is still of
// the current generation.
TEST_F(WriterReadsTest, TheCurrentCompletionOfAnInteractionAndOfAnythingElse) {
  const NodeId me = interaction();
  auto state = run_boxed(reads::current_completion(db(), me));
  ASSERT_TRUE(state) << state.error().display();
  EXPECT_EQ(state->completion_id, me);
  EXPECT_EQ(state->lifecycle, CompletionLifecycle::active);
  // A fresh completion starts at revision 0, before anything has been submitted.
  EXPECT_EQ(state->head_revision, 0u);

  // The draft node is real and belongs to this interaction, so the refusal comes from its not
  // being an accepted user interaction, not from a missing row.
  GraphWriter writer = agent(me);
  const NodeId draft = submit_node(writer, "n").id;
  EXPECT_EQ(outcome(run_boxed(reads::current_completion(db(), draft))),
            "forbidden: graph writer requires an accepted user-interaction node");
  // The agent's read stops with its generation.
  sql(fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch+1 WHERE interaction_node_id={}",
                  me.value()));
  // The writer was created before the epoch was raised, so it now carries an older generation than
  // the stored one.
  EXPECT_NE(outcome(run_boxed(reads::current_completion(writer))).find("authority_generation_expired"),
            std::string::npos);
  // The form without a writer carries no generation, so raising the epoch does not touch it.
  EXPECT_TRUE(run_boxed(reads::current_completion(db(), me)));
}

// Follows one writer through three stages: no output yet, output after success, and refusal once
// the epoch moves on. The writer is kept throughout, so the changes in outcome come from the rows.
TEST_F(WriterReadsTest, CompletionOutputOutlivesTheCompletionButNotItsGeneration) {
  const NodeId me = interaction();
  GraphWriter writer = agent(me);
  // Having no output yet is a success holding an empty optional, not an error; callers must test
  // both levels.
  auto none = run_boxed(reads::completion_output(writer));
  ASSERT_TRUE(none) << none.error().display();
  EXPECT_FALSE(*none);

  // The graph accepted and the completion succeeded, written as acceptance
  // leaves them.
  const NodeId node = submit_node(writer, "n").id;
  const LayerId layer = this->layer(writer, layer_draft("l", {node}, {})).id;
  // Action 900 is inserted before the completions row that names it as root. Layer and node have
  // to be accepted along with the completion state, since the output is assembled from the root
  // action, its target layer and that layer's nodes. The fixed id 900 is what the assertion on the
  // root action looks for.
  sql(fmt::format(
      "UPDATE nodes SET state='accepted' WHERE id={node};"
      "UPDATE layers SET state='accepted' WHERE id={layer};"
      "INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,relation,label,target_layer_id,state,"
      "owner_interaction_id,client_key,response) VALUES (900,NULL,1,{me},'navigate','expand','Open',{layer},"
      "'accepted',{me},'root',1);"
      "INSERT INTO completions(interaction_node_id,root_action_id) VALUES ({me},900);"
      "UPDATE completion_states SET lifecycle='succeeded',current_layer_id={layer},final_layer_id={layer} "
      "WHERE interaction_node_id={me};",
      fmt::arg("node", node.value()), fmt::arg("layer", layer.value()), fmt::arg("me", me.value())));
  auto output = run_boxed(reads::completion_output(writer));
  ASSERT_TRUE(output) << output.error().display();
  // The outer result was checked just above; this checks the optional inside it, which must hold a
  // value before the fields are read.
  ASSERT_TRUE(*output);
  EXPECT_EQ((*output)->node_id, me);
  EXPECT_EQ((*output)->root_action.id.value(), 900);
  EXPECT_EQ((*output)->root_layer.layer.id, layer);
  ASSERT_EQ((*output)->root_layer.nodes.size(), 1u);
  EXPECT_EQ((*output)->root_layer.nodes[0].id, node);
  // No icon was proposed for the thread during this run, so the field stays empty.
  EXPECT_FALSE((*output)->thread_icon_proposal);
  // Other reads refuse the ended completion; this one stops only with the
  // generation, while trusted control always reads.
  EXPECT_NE(outcome(run_boxed(reads::current_completion(writer))), "ok");
  sql(fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch+1 WHERE interaction_node_id={}",
                  me.value()));
  EXPECT_NE(outcome(run_boxed(reads::completion_output(writer))).find("authority_generation_expired"),
            std::string::npos);
  auto trusted = run_boxed(reads::completion_output(control(me)));
  ASSERT_TRUE(trusted) << trusted.error().display();
  EXPECT_TRUE(*trusted);
}

// Both interactions are active at once, so the refusal depends on who owns the draft and not on an
// ended completion.
TEST_F(WriterReadsTest, AnotherInteractionsDraftsAreNotReadable) {
  const NodeId mine = interaction();
  const NodeId theirs = interaction();
  GraphWriter me = agent(mine);
  GraphWriter them = agent(theirs);
  const NodeId their_node = submit_node(them, "n").id;
  EXPECT_EQ(outcome(run_boxed(reads::get_node(me, their_node))),
            fmt::format("forbidden: node {} is not readable by this interaction", their_node.value()));
  // The owner reads the same node, which rules out that the refusal came from the node itself.
  EXPECT_TRUE(run_boxed(reads::get_node(them, their_node)));
  // An action id with no row is reported as not found, unlike a node that exists but belongs to
  // another interaction, which is reported as forbidden.
  EXPECT_EQ(outcome(run_boxed(reads::action_invocations(me, ActionId::unchecked(999)))), "not found: action 999");
  auto input = run_boxed(reads::interaction_input(me));
  ASSERT_TRUE(input) << input.error().display();
}

// Covers both ways a node carries an asset, then the refusals in turn: unknown asset id, foreign
// draft, damaged bytes and expired generation.
TEST_F(WriterReadsTest, ADetailAssetIsReadWithItsBytesOnlyWhereTheNodeIsVisibleAndIntact) {
  const NodeId mine = interaction();
  const NodeId theirs = interaction();
  GraphWriter me = agent(mine);
  GraphWriter them = agent(theirs);
  const auto photo = vostrek::testing::prepared("photo", "photo bytes");
  const auto badge = vostrek::testing::prepared("badge", "badge bytes", "image/svg+xml");
  auto draft = node_draft("n");
  // The draft's icon text refers to badge, and the same badge is handed over as an artifact below;
  // photo goes in through the detail package and the list of assets.
  draft.icon = vostrek::testing::image_icon_text(badge);
  auto node = run(writer::submit_node_with_artifact(me, draft,
                                                    AuthoredDetailChange::replace(vostrek::testing::package({photo})),
                                                    std::vector{photo}, badge, std::nullopt));
  ASSERT_TRUE(node) << node.error().display();

  // A draft's detail asset and its image icon alike, bytes and all.
  for (const auto& expected : {photo, badge}) {
    auto read = run_boxed(reads::visible_detail_asset(me, node->id, expected.asset_id));
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->asset_id, expected.asset_id);
    EXPECT_EQ(read->digest_sha256, expected.digest_sha256);
    EXPECT_EQ(read->media_type, expected.media_type);
    EXPECT_EQ(read->content, expected.content);
  }
  EXPECT_EQ(outcome(run_boxed(reads::visible_detail_asset(me, node->id, "nothing"))), "not found: visual asset");
  // The asset id is valid here, so the refusal is about the node: another interaction's draft
  // hides its assets as well.
  EXPECT_EQ(outcome(run_boxed(reads::visible_detail_asset(them, node->id, "photo"))),
            fmt::format("forbidden: node {} is not readable by this interaction", node->id.value()));

  // Bytes that no longer hash to their digest are served as absent.
  sql(
      fmt::format("UPDATE authored_detail_asset_contents SET content=CAST('phoTo bytes' AS BLOB) "
                  "WHERE digest_sha256='{}'",
                  photo.digest_sha256));
  // The node and the asset row are still there, but the caller gets a not-found error instead of
  // the altered content.
  EXPECT_EQ(outcome(run_boxed(reads::visible_detail_asset(me, node->id, "photo"))),
            "not found: accepted visual asset content integrity");

  sql(fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch+1 WHERE interaction_node_id={}",
                  mine.value()));
  // Asks for badge and not photo: its bytes were left intact, so the generation is the one thing
  // that can stop this read.
  EXPECT_NE(outcome(run_boxed(reads::visible_detail_asset(me, node->id, "badge"))).find("authority_generation_expired"),
            std::string::npos);
}

}  // namespace reads_reads_test
}  // namespace vostrek::graph
