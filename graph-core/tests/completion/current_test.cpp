/*
 * Moves a completion's current layer by advance, return, stop and fail, and compares the receipt
 * with the rows in SQLite and the revision in a fake search index. The first tests check the pure
 * parts: operation keys, terminal reasons and the texts that the digests cover. The others share a
 * fixture whose move() sends one keyed request with the revision the caller expects, so a test
 * must pass 0 first and go up by one after each accepted move. Scripted index failures then check
 * that a failed move leaves no rows and can be repeated. The last tests submit a whole response
 * through complete(), which makes its own return transition.
 */
#include "graph/completion/complete.h"
#include "graph/completion/current.h"

#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fixtures/fake_search_index.h"
#include "fixtures/graph_error_text.h"
#include "fixtures/writer_fixture.h"
#include "graph/completion/plan.h"
#include "graph/interaction_handle.h"
#include "graph/writer/actions.h"
#include "support/json/record.h"
#include "support/text/digest.h"

namespace vostrek::graph {
namespace completion_current_test {

using namespace std::chrono_literals;
using testing::FakeSearchIndex;
namespace current = completion::current;
namespace kinds = current_transition;

// Hashes the text that a digest should cover, so the expectations can show that text in the clear
// and a changed field order or spelling is easy to find.
std::string digest_of(std::string_view covered) { return "sha256:" + text::sha256_hex(covered); }

TEST(OperationKey, LengthAndControlCharacters) {
  const std::string three_bytes = "\xE2\x82\xAC";  // U+20AC
  std::string two_hundred_euros;
  // 200 characters of three bytes each make 600 bytes. That this key is valid proves that the
  // limit counts characters, not bytes; one more character makes it 201 and invalid.
  for (int i = 0; i < 200; ++i) two_hundred_euros += three_bytes;
  struct Case {
    std::string name;
    std::string key;
    bool valid;
  };
  // U+0085 is a control character outside ASCII, written as two bytes, so a check of single bytes
  // below 0x20 would miss it. U+00A0 lies just past that control range, which ends at U+009F, and
  // must be accepted.
  const std::vector<Case> cases = {
      {"one character", "k", true},
      {"200 characters", std::string(200, 'a'), true},
      {"201 characters", std::string(201, 'a'), false},
      {"200 three-byte characters", two_hundred_euros, true},
      {"201 three-byte characters", two_hundred_euros + three_bytes, false},
      {"empty", "", false},
      {"tab", "stop\t1", false},
      {"delete", "stop\x7F", false},
      {"U+0085", "stop\xC2\x85", false},
      {"U+00A0 is no control", "stop\xC2\xA0", true},
      {"ill-formed UTF-8", "stop\xFF", false},
      {"spaces and punctuation", "stop 1 - again!", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto issue = current::validate_operation_key(c.key);
    EXPECT_EQ(!issue, c.valid);
    if (issue) {
      EXPECT_EQ(issue->code, "invalid_operation_key");
      EXPECT_EQ(issue->path, "operationKey");
      EXPECT_EQ(issue->message, "Operation key must contain 1-200 non-control UTF-8 characters.");
    }
  }
}

TEST(TerminalReason, ClosedVocabularies) {
  struct Case {
    CurrentTransition transition;
    bool valid;
  };
  // Stop and fail have separate lists of reasons, so a reason valid for one is refused for the
  // other. The comparison is exact: a capital letter or a trailing space is enough to fail.
  // Advance and return carry no reason and pass.
  const std::vector<Case> cases = {
      {kinds::Stop{"cancelled_by_user"}, true},
      {kinds::Stop{"Cancelled_by_user"}, false},
      {kinds::Stop{"transport"}, false},
      {kinds::Fail{"transport"}, true},
      {kinds::Fail{"provider_attachment_persist_failed"}, true},
      {kinds::Fail{"cancelled_by_user"}, false},
      {kinds::Fail{"rate_limit "}, false},
      {kinds::Advance{LayerId::unchecked(3)}, true},
      {kinds::Return{LayerId::unchecked(3)}, true},
  };
  for (const auto& c : cases) {
    auto issue = current::validate_terminal_reason(c.transition);
    EXPECT_EQ(!issue, c.valid) << json::write_text(c.transition);
    if (issue) {
      EXPECT_EQ(issue->message, "Terminal reason must be a canonical user-safe reason code.");
    }
  }
}

TEST(Digests, CoverTheDocumentedTexts) {
  // The text is a JSON array of the expected revision and the transition, without spaces. Because
  // the revision is part of it, repeating a key with another revision gives a different digest,
  // which is how a conflicting reuse can be told from a replay.
  EXPECT_EQ(current::current_transition_request_digest(0, kinds::Return{LayerId::unchecked(5)}).value(),
            digest_of(R"([0,{"kind":"return","layerId":5}])"));
  EXPECT_EQ(current::current_transition_request_digest(3, kinds::Advance{LayerId::unchecked(12)}).value(),
            digest_of(R"([3,{"kind":"advance","layerId":12}])"));
  EXPECT_EQ(current::current_transition_request_digest(7, kinds::Stop{"cancelled_by_user"}).value(),
            digest_of(R"([7,{"kind":"stop","reason":"cancelled_by_user"}])"));
  // The reason is a JSON string with its escapes.
  EXPECT_EQ(current::current_transition_request_digest(1, kinds::Fail{"a\"b"}).value(),
            digest_of(R"([1,{"kind":"fail","reason":"a\"b"}])"));

  completion::CompletionPlan plan;
  plan.current_layer = LayerId::unchecked(12);
  // The ids are given out of order on purpose. Nodes 5, 4 must appear as [4,5] and actions 31, 30
  // as [30,31], so two plans with the same content get the same digest.
  plan.nodes = {NodeId::unchecked(5), NodeId::unchecked(4)};
  plan.edges = {EdgeId::unchecked(9)};
  plan.layers = {LayerId::unchecked(12)};
  plan.actions = {ActionId::unchecked(31), ActionId::unchecked(30)};
  EXPECT_EQ(current::snapshot_digest(plan), digest_of("[12,[4,5],[9],[12],[30,31]]"));
  // A transition that publishes nothing has no plan to cover, so it takes the digest of a fixed
  // text. The stop receipt further down carries this value.
  EXPECT_EQ(current::no_publication_digest(), digest_of("no-publication"));
}

class CurrentTransitionTest : public testing::WriterFixture {
 protected:
  void SetUp() override {
    fake_ = std::make_shared<FakeSearchIndex>();
    // The budgets are short so that the cases in which the index never answers end within about a
    // second.
    open(fake_, SearchBudgets{.expiry = 300ms, .import_expiry = 1s});
  }

  GraphResult<CurrentTransitionReceipt> move(const GraphWriter& writer, std::string key, std::uint64_t expected,
                                             CurrentTransition transition) {
    return run_boxed(completion::transition_current(writer, std::move(key), expected, std::move(transition)));
  }

  std::int64_t count(std::string_view table, NodeId completion) {
    return scalar(fmt::format("SELECT count(*) FROM {} WHERE interaction_node_id={}", table, completion.value()));
  }

  // Gives the code of a validation issue and the display text of another error, so one table can
  // list both, such as "stale_revision" and "graph engine failed: disk full".
  static std::string error_code(const GraphResult<CurrentTransitionReceipt>& result) {
    if (result) return "ok";
    if (const auto* issue = result.error().get_if<GraphError::Validation>()) return issue->code;
    return result.error().display();
  }

  std::shared_ptr<FakeSearchIndex> fake_;
};

TEST_F(CurrentTransitionTest, AdvanceThenReturnAcceptsAndPublishes) {
  GraphWriter writer = agent(interaction(1));
  Drafted d = drafted_response(writer);

  // A new completion is at revision 0, so the first move expects 0 and its receipt reports 1. The
  // completion stays active, since advance publishes a layer without ending the response.
  auto advanced = move(writer, "advance-1", 0, kinds::Advance{d.layer});
  ASSERT_TRUE(advanced) << advanced.error().display();
  EXPECT_EQ(advanced->revision, 1u);
  EXPECT_EQ(advanced->lifecycle, CompletionLifecycle::active);
  EXPECT_EQ(advanced->current_layer_id, d.layer);
  EXPECT_EQ(advanced->final_layer_id, std::nullopt);
  EXPECT_EQ(advanced->request_digest,
            digest_of(fmt::format(R"([0,{{"kind":"advance","layerId":{}}}])", d.layer.value())));
  // The advance plan holds the layer and its node; the root action waits.
  EXPECT_EQ(advanced->snapshot_digest,
            digest_of(fmt::format("[{0},[{1}],[],[{0}],[]]", d.layer.value(), d.node.value())));
  // The sequence in the receipt must lie after the event written when the completion was created,
  // so a reader that follows the outbox in order sees the move second.
  EXPECT_GT(
      advanced->projection_sequence,
      static_cast<std::uint64_t>(scalar(fmt::format(
          "SELECT sequence FROM graph_projection_outbox WHERE interaction_node_id={} AND event_kind='initialized'",
          d.interaction.value()))));
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM layers WHERE id={} AND state='accepted' AND published_revision=1",
                               d.layer.value())),
            1);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM actions WHERE id={} AND state='draft'", d.root.value())), 1);
  // The index and SQLite each keep a revision for the thread, and both must be at 1 with no commit
  // marked as unknown. This agreement is what a later replay checks before it trusts the index.
  EXPECT_EQ(fake_->committed_revision(SearchTarget::thread(ThreadId::unchecked(1))), 1u);
  EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_kind='thread' AND target_id=1"), 1);
  EXPECT_FALSE(fake_->canonical_commit_is_unknown(SearchTarget::thread(ThreadId::unchecked(1))));

  auto returned = move(writer, "return-1", 1, kinds::Return{d.layer});
  ASSERT_TRUE(returned) << returned.error().display();
  EXPECT_EQ(returned->revision, 2u);
  EXPECT_EQ(returned->lifecycle, CompletionLifecycle::succeeded);
  EXPECT_EQ(returned->final_layer_id, d.layer);
  // Returning to the persisted current accepts the root action alone.
  EXPECT_EQ(returned->snapshot_digest,
            digest_of(fmt::format("[{0},[],[],[{0}],[{1}]]", d.layer.value(), d.root.value())));
  // The root action is accepted by the return and so gets revision 2, while the layer accepted by
  // the advance keeps 1.
  EXPECT_EQ(
      scalar(fmt::format("SELECT published_revision FROM actions WHERE id={} AND state='accepted'", d.root.value())),
      2);
  // The first accepting revision stays.
  EXPECT_EQ(scalar(fmt::format("SELECT published_revision FROM layers WHERE id={}", d.layer.value())), 1);
  EXPECT_EQ(
      scalar(fmt::format("SELECT root_action_id FROM completions WHERE interaction_node_id={}", d.interaction.value())),
      d.root.value());
  EXPECT_EQ(fake_->committed_revision(SearchTarget::thread(ThreadId::unchecked(1))), 2u);
  // Three rows are the initial revision 0, the advance and the return. The outbox must grow in
  // step, with one event for each of them.
  EXPECT_EQ(count("current_revisions", d.interaction), 3);
  EXPECT_EQ(count("graph_projection_outbox", d.interaction), 3);
}

TEST_F(CurrentTransitionTest, ReplaysAndRefusalsFollowTheKeyHistory) {
  const NodeId id = interaction(1);
  GraphWriter control_writer = control(id);

  auto stopped = move(control_writer, "stop-1", 0, kinds::Stop{"cancelled_by_user"});
  ASSERT_TRUE(stopped) << stopped.error().display();
  EXPECT_EQ(stopped->lifecycle, CompletionLifecycle::stopped);
  EXPECT_EQ(stopped->snapshot_digest, digest_of("no-publication"));
  EXPECT_EQ(stopped->current_layer_id, std::nullopt);
  // Stop touches no index.
  EXPECT_TRUE(fake_->log().empty());

  struct Case {
    std::string name;
    std::string key;
    std::uint64_t expected;
    CurrentTransition transition;
    std::string outcome;
  };
  // The order of the checks can be read from the cases. A bad key is reported before a bad reason,
  // and a bad reason before the ended state. A known key is compared with its stored request
  // before the revision is looked at, so "stop-1" with 1 is a conflict even though 1 is the
  // current revision.
  const std::vector<Case> cases = {
      {"same key, same request: the stored receipt", "stop-1", 0, kinds::Stop{"cancelled_by_user"}, "ok"},
      {"same key, other revision", "stop-1", 1, kinds::Stop{"cancelled_by_user"}, "idempotency_conflict"},
      {"same key, other kind", "stop-1", 0, kinds::Fail{"transport"}, "idempotency_conflict"},
      {"new key on an ended completion", "stop-2", 1, kinds::Stop{"cancelled_by_user"}, "terminal_completion"},
      {"bad key first", "", 0, kinds::Fail{"nonsense"}, "invalid_operation_key"},
      {"bad reason", "stop-3", 1, kinds::Stop{"transport"}, "invalid_terminal_reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = move(control_writer, c.key, c.expected, c.transition);
    EXPECT_EQ(error_code(result), c.outcome);
    if (result) {
      // The replay must return the stored receipt field by field, not one computed again.
      EXPECT_EQ(*result, *stopped);
    }
  }
  // Two rows are the creation and the one stop. Neither the replay nor a refusal may add to them.
  EXPECT_EQ(count("current_revisions", id), 2);
  EXPECT_EQ(count("graph_projection_outbox", id), 2);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM completion_states WHERE interaction_node_id={} AND "
                               "lifecycle='stopped' AND safe_reason='cancelled_by_user' AND head_revision=1",
                               id.value())),
            1);
}

TEST_F(CurrentTransitionTest, AuthorityRefusesFailAndEndedCompletions) {
  const NodeId id = interaction(1);
  GraphWriter writer = agent(id);

  // The agent's writer may stop its completion but not declare it failed. The reason given is a
  // valid one, so the refusal comes from who is asking.
  auto fail = move(writer, "fail-1", 0, kinds::Fail{"transport"});
  ASSERT_FALSE(fail);
  EXPECT_EQ(fail.error().display(),
            "access denied: Completion failure is owned by trusted control and is not available through the model "
            "broker.");
  // Only a bad key is reported before the fail refusal.
  EXPECT_EQ(error_code(move(writer, "", 0, kinds::Fail{"transport"})), "invalid_operation_key");

  ASSERT_TRUE(move(writer, "stop-1", 0, kinds::Stop{"cancelled_by_user"}));
  // Through the completion authority even the replay is refused once ended.
  EXPECT_EQ(error_code(move(writer, "stop-1", 0, kinds::Stop{"cancelled_by_user"})), "authority_generation_expired");
  // The control writer can still read back the same receipt after the end. The agent cannot,
  // because its authority ends with the completion and is checked before the key history.
  EXPECT_TRUE(move(control(id), "stop-1", 0, kinds::Stop{"cancelled_by_user"}));
}

TEST_F(CurrentTransitionTest, AdvanceRefusalsLeaveNothing) {
  GraphWriter writer = agent(interaction(1));
  Drafted d = drafted_response(writer);
  EXPECT_EQ(error_code(move(writer, "a", 1, kinds::Advance{d.layer})), "stale_revision");
  // Key "a" was just refused as stale and is accepted here with another revision. A refused
  // request must therefore not be recorded under its key, or this would be an idempotency
  // conflict.
  ASSERT_TRUE(move(writer, "a", 0, kinds::Advance{d.layer}));
  EXPECT_EQ(error_code(move(writer, "b", 1, kinds::Advance{d.layer})), "current_unchanged");

  // A sealed completion advances only to its root target: retarget the
  // draft root action to a layer that does not lead back to the current.
  GraphNode other = submit_node(writer, "other");
  // Holds a single new node and no edges, so no path leads from it to the layer that is current
  // now.
  GraphLayer detached = layer(writer, layer_draft("detached", {other.id}, {}));
  auto retargeted = run(writer::add_action_with_prepared_icon(writer,
                                                              ActionDraft{.client_key = "root",
                                                                          .source_node_id = d.interaction,
                                                                          .source_layer_id = std::nullopt,
                                                                          .kind = ActionKind::navigate,
                                                                          .relation = NavigateRelation::expand,
                                                                          .label = "Answer",
                                                                          .target_layer_id = detached.id},
                                                              std::nullopt));
  ASSERT_TRUE(retargeted) << retargeted.error().display();
  // The revision fits and the layer is the root target, so the lost path to the earlier current
  // layer is the one thing left to refuse.
  auto lost = move(writer, "c", 1, kinds::Advance{detached.id});
  ASSERT_FALSE(lost);
  EXPECT_EQ(error_code(lost), "current_accessibility_lost");
  EXPECT_EQ(lost.error().get_if<GraphError::Validation>()->message,
            fmt::format("The proposed current layer {} does not preserve graph navigation to prior current layer {}. "
                        "Add a genuine reference path to that exact layer.",
                        detached.id.value(), d.layer.value()));
  // Two rows are the initial revision and the one accepted advance. The detached layer must also
  // stay a draft, so it can be linked and tried again.
  EXPECT_EQ(count("current_revisions", d.interaction), 2);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM layers WHERE id={} AND state='draft'", detached.id.value())), 1);
}

TEST_F(CurrentTransitionTest, IndexFailuresLeaveNoRowOfTheTransition) {
  struct Case {
    std::string name;
    FakeSearchIndex::Call call;
    FakeSearchIndex::Script script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"apply fails",
       FakeSearchIndex::Call::apply,
       {.failure = GraphError::internal("disk full")},
       "graph engine failed: disk full"},
      {"commit never answers",
       FakeSearchIndex::Call::commit,
       {.never_answers = true},
       "graph engine failed: the search index did not answer within its budget; the write was not saved"},
      {"index unavailable",
       FakeSearchIndex::Call::wait_until_available,
       {.never_answers = true},
       "graph engine failed: the search index did not answer within its budget; the write was not saved"},
  };
  // The counter is raised before use, so the cases run in threads 11, 12 and 13. With a thread of
  // its own, a case's check for search_index_targets rows cannot pick up those that an earlier
  // retry wrote.
  std::int64_t thread = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphWriter writer = agent(interaction(++thread));
    Drafted d = drafted_response(writer);
    // The failure is set after the response has been drafted, so it strikes the transition and not
    // the preparation. It is cleared right after the move so that the retry below meets a working
    // index.
    fake_->script(c.call, c.script);
    auto result = move(writer, "a", 0, kinds::Advance{d.layer});
    fake_->script(c.call, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), c.message);
    // The one row is the initial revision. Since nothing was saved, the retry may use the same key
    // and again expect revision 0.
    EXPECT_EQ(count("current_revisions", d.interaction), 1);
    EXPECT_EQ(count("graph_projection_outbox", d.interaction), 1);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM layers WHERE id={} AND state='draft'", d.layer.value())), 1);
    EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM search_index_targets WHERE target_id={}", thread)), 0);
    // The same request goes through once the index answers again.
    auto again = move(writer, "a", 0, kinds::Advance{d.layer});
    EXPECT_TRUE(again) << again.error().display();
  }
}

// The pass of the index's availability wait is held across the index
// commit and released once the transition ended, whichever way it ended.
TEST_F(CurrentTransitionTest, TheIndexPassIsHeldAcrossTheIndexCommitAndReleasedAtTheEnd) {
  GraphWriter writer = agent(interaction(1));
  Drafted d = drafted_response(writer);
  struct Case {
    std::string name;
    std::string key;
    std::uint64_t expected;
    std::string outcome;
    std::vector<int> held_at_commits;
  };
  // The list of commits stays at one entry through the second and third case. A replay and a stale
  // request must not commit to the index again, yet any pass they take has to be given back.
  const std::vector<Case> cases = {
      {"published", "a", 0, "ok", {1}},
      {"replayed", "a", 0, "ok", {1}},
      {"refused as stale", "b", 0, "stale_revision", {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = move(writer, c.key, c.expected, kinds::Advance{d.layer});
    EXPECT_EQ(error_code(result), c.outcome);
    EXPECT_EQ(fake_->passes_held_at_commits(), c.held_at_commits);
    EXPECT_EQ(fake_->held_passes(), 0);
  }
  // The commit itself now fails, which is the way out on which a pass could most easily stay held.
  // A second interaction is used because the first has already published its layer.
  fake_->script(FakeSearchIndex::Call::commit, {.failure = GraphError::internal("disk full")});
  GraphWriter other = agent(interaction(2));
  Drafted failing = drafted_response(other);
  EXPECT_EQ(error_code(move(other, "c", 0, kinds::Advance{failing.layer})), "graph engine failed: disk full");
  EXPECT_EQ(fake_->held_passes(), 0);
}

TEST_F(CurrentTransitionTest, UnconfirmedCommitsAreRepairedOrReported) {
  const SearchTarget target = SearchTarget::thread(ThreadId::unchecked(1));
  GraphWriter writer = agent(interaction(1));
  Drafted d = drafted_response(writer);

  // An index ahead of SQLite: the next write goes past both.
  fake_->set_revision(target, 6);
  // The index stands at 6 while SQLite has no row for the thread yet. The write takes 7, one past
  // the higher of the two, and both sides end up there.
  auto advanced = move(writer, "a", 0, kinds::Advance{d.layer});
  ASSERT_TRUE(advanced) << advanced.error().display();
  EXPECT_EQ(fake_->committed_revision(target), 7u);
  EXPECT_EQ(scalar("SELECT revision FROM search_index_targets WHERE target_kind='thread' AND target_id=1"), 7);

  // The confirmation was lost (the process stopped after the SQLite
  // commit): a replay with equal revisions confirms it.
  ASSERT_TRUE(fake_->canonical_commit_unknown(target, "sha256:lost"));
  auto replay = move(writer, "a", 0, kinds::Advance{d.layer});
  ASSERT_TRUE(replay) << replay.error().display();
  EXPECT_EQ(*replay, *advanced);
  EXPECT_FALSE(fake_->canonical_commit_is_unknown(target));

  // Revisions that differ stay awaiting reconciliation.
  ASSERT_TRUE(fake_->canonical_commit_unknown(target, "sha256:lost"));
  // The index is now at 9 and SQLite at 7, so it cannot be told whether the unconfirmed commit
  // belongs to the stored state. Even a replay with a known receipt is refused, and the mark must
  // stay for a later repair.
  fake_->set_revision(target, 9);
  auto differing = move(writer, "a", 0, kinds::Advance{d.layer});
  ASSERT_FALSE(differing);
  EXPECT_EQ(differing.error().display(),
            "graph engine failed: search publication is awaiting canonical reconciliation");
  EXPECT_TRUE(fake_->canonical_commit_is_unknown(target));
}

TEST_F(CurrentTransitionTest, SubmissionReturnsTheRootTargetAndAnswersTheOutputAgain) {
  GraphWriter writer = agent(interaction(1));
  Drafted d = drafted_response(writer);

  // The submitted node must be the writer's own root. Passing the response's inner node is refused
  // before anything is published, so the proper call below still finds the drafts untouched.
  auto wrong = run_boxed(completion::complete(writer, d.node));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), "access denied: complete must receive the graph writer's root node");

  auto output = run_boxed(completion::complete(writer, d.interaction));
  ASSERT_TRUE(output) << output.error().display();
  EXPECT_EQ(output->root_action.id, d.root);
  // The caller gives no operation key, so the return is stored under a fixed one. That lets a
  // repeated submission find the earlier return.
  auto stored =
      scalar(fmt::format("SELECT count(*) FROM current_revisions WHERE interaction_node_id={} AND "
                         "operation_key='ycqlfi-omsf-wjifzq-s7' AND transition='return'",
                         d.interaction.value()));
  EXPECT_EQ(stored, 1);

  // Ended with root-current writes off: the same output, no new revision.
  auto again = run_boxed(completion::complete(control(d.interaction), d.interaction));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(again->root_action.id, d.root);
  // Two rows are the initial revision and the return. The submission went straight from the drafts
  // to the end without a separate advance, and asking again added nothing.
  EXPECT_EQ(count("current_revisions", d.interaction), 2);
}

TEST_F(CurrentTransitionTest, SubmissionCountsRootActions) {
  GraphWriter writer = agent(interaction(1));
  // This node is in no layer, and no root action is created, so the count in the message is 0.
  submit_node(writer, "lonely");
  auto none = run_boxed(completion::complete(writer, writer.scope().root));
  ASSERT_FALSE(none);
  const auto* issue = none.error().get_if<GraphError::Validation>();
  ASSERT_NE(issue, nullptr);
  EXPECT_EQ(issue->code, "root_action_count");
  EXPECT_EQ(issue->message, "The interaction needs exactly one new root action; found 0.");

  const NodeId id = interaction(2);
  // This completion also has no root action, but it was stopped first. The ended state must be
  // reported then, since adding an action could no longer help.
  ASSERT_TRUE(move(control(id), "stop", 0, kinds::Stop{"cancelled_by_user"}));
  auto ended = run_boxed(completion::complete(control(id), id));
  ASSERT_FALSE(ended);
  EXPECT_EQ(testing::describe(ended.error()),
            "terminal_completion @completion: This completion ended without accepted output.");
}

}  // namespace completion_current_test
}  // namespace vostrek::graph
