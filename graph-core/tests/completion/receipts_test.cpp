/*
 * Checks how a committed operation is looked up again by interaction and operation key. The
 * fixture writes the rows of a finished stop straight into the tables, and read() turns the
 * lookup's outcome into one line of text. The test then tells a found receipt, a key without a
 * receipt and a refused node apart.
 */
#include "graph/completion/receipts.h"

#include <gtest/gtest.h>

#include <string>

#include <fmt/format.h>

#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"

namespace vostrek::graph::completion {
namespace completion_receipts_test {

using testing::describe;
using testing::WriterFixture;

class CommittedReceiptTest : public WriterFixture {
 protected:
  // Interaction `id` stopped at revision 1 under `key`, as a committed stop
  // leaves it.
  void stop(NodeId id, std::string_view key) {
    // The three writes must agree: revision 1 on base 0, its outbox event, and the completion's
    // head. That suits an interaction still at revision 0. The key is pasted between SQL quotes,
    // so it must not contain a quote itself.
    sql(fmt::format(
        "INSERT INTO current_revisions(interaction_node_id,revision,transition,base_revision,lifecycle,"
        "operation_key,request_digest,snapshot_digest,safe_reason) VALUES "
        "({0},1,'stop',0,'stopped','{1}','sha256:request','sha256:snapshot','user_cancelled');"
        "INSERT INTO graph_projection_outbox(interaction_node_id,revision,event_kind) VALUES ({0},1,'stopped');"
        "UPDATE completion_states SET lifecycle='stopped',head_revision=1,safe_reason='user_cancelled' "
        "WHERE interaction_node_id={0}",
        id.value(), key));
  }

  std::string read(NodeId id, std::string key) {
    auto receipt = run_boxed(committed_receipt(db(), id, std::move(key)));
    if (!receipt) return describe(receipt.error());
    // The outer result carries errors and the inner optional a missing receipt, so an unused key
    // is no error.
    if (!*receipt) return "none";
    return fmt::format("{} r{} {} seq{} {} {}", (*receipt)->completion_id.value(), (*receipt)->revision,
                       to_string((*receipt)->lifecycle), (*receipt)->projection_sequence, (*receipt)->operation_key,
                       (*receipt)->request_digest);
  }
};

TEST_F(CommittedReceiptTest, FindsTheKeyOfTheInteractionOnlyAndRefusesNodesThatAreNoInteraction) {
  const NodeId first = interaction();
  const NodeId second = interaction();
  // A node owned by an interaction, but not an interaction itself; its id must be refused, not
  // answered with "none".
  const NodeId draft = submit_node(agent(first), "a").id;
  stop(first, "stop-1");

  // The outbox holds the two 'initialized' events before the stop.
  EXPECT_EQ(read(first, "stop-1"), fmt::format("{} r1 stopped seq3 stop-1 sha256:request", first.value()));
  // The key exists, but under the first interaction, so keys do not leak across interactions.
  EXPECT_EQ(read(second, "stop-1"), "none");
  EXPECT_EQ(read(first, "stop-2"), "none");
  EXPECT_EQ(read(draft, "stop-1"), "forbidden: graph writer requires an accepted user-interaction node");
  EXPECT_EQ(read(NodeId::unchecked(999), "stop-1"),
            "forbidden: graph writer requires an accepted user-interaction node");
}

}  // namespace completion_receipts_test
}  // namespace vostrek::graph::completion
