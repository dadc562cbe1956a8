/*
 * Checks the two reads that decide whether an input question, named by presenting interaction,
 * layer and action, may be used at a destination, and whether its answer can still be composed or
 * edited. The fixture inserts one fixed world of rows before each test; the tests then add or
 * delete rows with SQL and call the reads. Refusals are compared down to code, path and message,
 * because callers see them as problems of their first attachment. The last test needs no database
 * and covers the path rewriting alone.
 */
#include "graph/reads/input_action_occurrences.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <fmt/format.h>

#include "fixtures/db_fixture.h"

namespace vostrek::graph {
namespace reads_input_action_occurrences_test {

// Project 5 (threads 1 and 2) and standalone thread 3, each with one accepted
// presenting interaction (1 and 3) whose root navigates to the layer (10 and
// 11) where the node (2 and 4) asks its questions. Layer 12 holds node 2 and
// question 21 too but is reached by nothing; node 5 is a draft interaction,
// nodes 6 to 9 the children of durable calls, node 14 another node of 1.
constexpr std::string_view world = R"sql(
INSERT INTO nodes(id,project_id,thread_id,kind,icon,title,detail,state,owner_interaction_id,client_key) VALUES
  (1,5,1,'user-interaction','user','ask','ask','accepted',NULL,NULL),
  (2,5,1,'concept','box','Q','Q','accepted',1,'asker'),
  (3,NULL,3,'user-interaction','user','ask','ask','accepted',NULL,NULL),
  (4,NULL,3,'concept','box','Q','Q','accepted',3,'asker'),
  (5,5,1,'user-interaction','user','draft','draft','draft',NULL,NULL),
  (6,5,1,'user-interaction','user','c1','c1','accepted',NULL,NULL),
  (7,5,1,'user-interaction','user','c2','c2','accepted',NULL,NULL),
  (8,5,1,'user-interaction','user','c3','c3','accepted',NULL,NULL),
  (9,5,1,'user-interaction','user','c4','c4','accepted',NULL,NULL),
  (14,5,1,'concept','box','O','O','accepted',1,'other');
INSERT INTO layers(id,project_id,thread_id,state,owner_interaction_id,client_key) VALUES
  (10,5,1,'accepted',1,'l10'), (11,NULL,3,'accepted',3,'l11'), (12,5,1,'accepted',1,'l12');
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key,
                    target_layer_id) VALUES
  (20,5,1,1,'navigate','Go','accepted',1,'root',10),
  (22,NULL,3,3,'navigate','Go','accepted',3,'root',11);
INSERT INTO completions VALUES (1,20),(3,22);
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key) VALUES
  (21,5,1,2,'input','Ask','accepted',1,'q21'), (23,NULL,3,4,'input','Ask','accepted',3,'q23'),
  (24,5,1,2,'input','Ask','accepted',1,'q24'), (25,5,1,2,'input','Ask','accepted',1,'q25'),
  (26,5,1,2,'input','Ask','accepted',1,'q26'), (27,5,1,2,'input','Ask','accepted',1,'q27'),
  (28,5,1,2,'input','Ask','accepted',1,'q28'), (29,5,1,2,'input','Ask','accepted',1,'q29');
INSERT INTO input_action_payloads(action_id,control,prompt,options_json,minimum_selections)
  SELECT id,'text','Why?','[]',NULL FROM actions WHERE kind='input';
INSERT INTO layer_nodes VALUES (10,2,0),(11,4,0),(12,2,0);
INSERT INTO layer_actions VALUES (10,21,0),(10,24,1),(10,25,2),(10,26,3),(10,27,4),(10,28,5),(10,29,6),
  (11,23,0),(12,21,0),(10,20,7);
)sql";

// The ids in the cases below are those written out in world, so changing a number there means
// changing the cases that name it.
class InputActionOccurrencesTest : public testing::DbFixture {
 protected:
  // The base fixture goes first, so that world is inserted into the database it has prepared.
  void SetUp() override {
    DbFixture::SetUp();
    sql(world);
  }

  // Takes raw numbers and wraps them unchecked, so that a case can name a row that does not exist
  // (99) or one of the wrong kind (node 2, a concept).
  static PresentingInputOccurrence at(std::int64_t presenting, std::int64_t layer, std::int64_t action) {
    return PresentingInputOccurrence{NodeId::unchecked(presenting), LayerId::unchecked(layer),
                                     ActionId::unchecked(action)};
  }
  // The project decides what such a destination sees; the thread may differ from the one that
  // holds the occurrence.
  static InputDestination in_project(std::int64_t project, std::int64_t thread) {
    return InputDestination{ProjectId::unchecked(project), ThreadId::unchecked(thread)};
  }
  // Without a project, the thread alone decides what the destination sees.
  static InputDestination standalone(std::int64_t thread) {
    return InputDestination{std::nullopt, ThreadId::unchecked(thread)};
  }

  // "ok <action id>" or "code path message" (or the error's display).
  std::string occurrence(InputDestination destination, PresentingInputOccurrence occurrence) {
    // A validation error displays just its message, so code and path are joined to it by hand
    // here; otherwise two refusals differing only in path would compare equal.
    auto result = run(reads::canonical_input_action_occurrence(db(), destination, occurrence));
    if (result) return fmt::format("ok {}", result->id.value());
    if (auto* v = result.error().get_if<GraphError::Validation>()) return v->code + " " + v->path + " " + v->message;
    return result.error().display();
  }
};

// The path names the presenting interaction, since reopening another action of the same
// interaction would not help.
constexpr const char* not_accepted =
    "input_occurrence_not_accepted attachments[0].presentingInteractionNodeId Reopen an action from accepted "
    "history.";
// The path stops at the attachment: no single field is wrong, the occurrence as a whole lies
// outside the destination's scope.
constexpr const char* not_visible =
    "input_occurrence_not_visible attachments[0] Remove an occurrence unavailable to this destination graph scope.";
// One refusal serves several causes: an unreachable layer, an action that is not an input, and an
// action from elsewhere.
constexpr const char* not_in_occurrence =
    "input_action_not_in_occurrence attachments[0].actionId Reopen and commit the input action from the exact "
    "accepted presenting layer.";

// The checks run in a fixed order: the presenting interaction must be accepted, then visible, then
// the action must belong to the layer. Each refused case breaks one of them, except the one that
// is both draft and in another project, which shows that acceptance is reported first.
TEST_F(InputActionOccurrencesTest, OccurrenceMustBeAcceptedAndVisibleToTheDestination) {
  // Thread numbers alone never grant access across the project border: standalone(1) shares thread
  // 1 with the project's occurrence and in_project(5, 3) shares thread 3 with the standalone one,
  // yet both are refused. Layer 12 really holds question 21 and layer 10 really holds action 20,
  // so those two cases fail on reachability and on kind, not on membership.
  struct Case {
    const char* name;
    InputDestination destination;
    PresentingInputOccurrence occurrence;
    std::string expected;
  } cases[] = {
      {"same thread of the project", in_project(5, 1), at(1, 10, 21), "ok 21"},
      {"another thread of the project", in_project(5, 2), at(1, 10, 21), "ok 21"},
      {"another project", in_project(6, 1), at(1, 10, 21), not_visible},
      {"standalone destination, project occurrence", standalone(1), at(1, 10, 21), not_visible},
      {"same standalone thread", standalone(3), at(3, 11, 23), "ok 23"},
      {"another standalone thread", standalone(4), at(3, 11, 23), not_visible},
      {"project destination, standalone occurrence", in_project(5, 3), at(3, 11, 23), not_visible},
      {"draft presenting interaction", in_project(5, 1), at(5, 10, 21), not_accepted},
      {"missing presenting interaction", in_project(5, 1), at(99, 10, 21), not_accepted},
      {"presenting node is not an interaction", in_project(5, 1), at(2, 10, 21), not_accepted},
      {"acceptance is checked before visibility", in_project(6, 1), at(5, 10, 21), not_accepted},
      {"layer not reached from the root", in_project(5, 1), at(1, 12, 21), not_in_occurrence},
      {"action not an input", in_project(5, 1), at(1, 10, 20), not_in_occurrence},
      {"action of another layer", in_project(5, 1), at(1, 10, 23), not_in_occurrence},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(occurrence(c.destination, c.occurrence), c.expected);
  }
}

// Question 24 keeps its action and its place in layer 10 but loses its payload, so the refusal is
// a mismatch to refresh, not a missing occurrence.
TEST_F(InputActionOccurrencesTest, ImportedPresentingThreadsAndMissingQuestionsAreRefused) {
  sql("DELETE FROM input_action_payloads WHERE action_id=24");
  EXPECT_EQ(occurrence(in_project(5, 1), at(1, 10, 24)),
            "input_action_snapshot_mismatch attachments[0] Refresh the accepted action and recommit its value.");
  // Marks thread 3 as imported. The same destination and occurrence yield "ok 23" in the test
  // above, so the import row alone causes the refusal.
  sql("INSERT INTO graph_imports(import_id,source_sha256,thread_id,created_at) VALUES ('imp','x',3,'now')");
  EXPECT_EQ(occurrence(standalone(3), at(3, 11, 23)), not_in_occurrence);
}

// Two flags come from the same rows. composer_eligible falls once an accepted invoke on the asking
// node binds the question, or a live answer exists for this occurrence. editable lasts longer: it
// falls with a live answer, or when the binding invokes are single-call ones that have been
// called.
TEST_F(InputActionOccurrencesTest, ConsumerStateFollowsLiveAnswersAndBoundInvokes) {
  // Bindings go in while the invokes are drafts; most are then accepted.
  sql(R"sql(
INSERT INTO actions(id,project_id,thread_id,source_node_id,kind,label,state,owner_interaction_id,client_key,
                    interaction_text,reusable) VALUES
  (40,5,1,2,'invoke','Run','draft',1,'i40','run',0),
  (41,5,1,14,'invoke','Run','draft',1,'i41','run',0),
  (42,5,1,2,'invoke','Run','draft',1,'i42','run',0),
  (43,5,1,2,'invoke','Run','draft',1,'i43','run',0),
  (44,5,1,2,'invoke','Run','draft',1,'i44','run',0),
  (45,5,1,2,'invoke','Run','draft',1,'i45','run',1),
  (46,5,1,2,'invoke','Run','draft',1,'i46','run',NULL);
INSERT INTO invoke_input_bindings VALUES (40,24,0),(41,24,0),(42,25,0),(43,26,0),(44,26,1),(45,27,0),(46,28,0);
UPDATE actions SET state='accepted' WHERE id IN (41,42,43,44,45,46);
INSERT INTO durable_invocations VALUES (1,1,42,2,'k1','{}',6),(2,1,43,2,'k2','{}',7),(3,1,45,2,'k3','{}',8),
  (4,1,46,2,'k4','{}',9);
INSERT INTO live_answers VALUES (1,1,1,0,0,10,29,'op-1','{}','{}'),(2,1,1,0,0,12,21,'op-2','{}','{}');
)sql");
  // Question 26 is bound by invokes 43 and 44, both single-call; 43 has a durable call and 44 has
  // none, so the answer can still feed 44 and stays editable. Question 25 has just 42, which was
  // called, so nothing is left to edit for. For 28 the NULL in reusable counts like 1, not like 0.
  struct Case {
    const char* name;
    std::int64_t action;
    bool composer_eligible, editable;
  } cases[] = {
      {"nothing bound, answered only in another layer", 21, true, true},
      {"bound only to a draft invoke and another node's invoke", 24, true, true},
      {"single-call invoke already called", 25, false, false},
      {"one more single-call invoke without a call", 26, false, true},
      {"reusable invoke already called", 27, false, true},
      {"invoke without a reuse policy already called", 28, false, true},
      {"live answer for the occurrence", 29, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The destination is thread 2 while the occurrence lives in thread 1, so the state is followed
    // across threads of the project.
    auto state = run(reads::canonical_input_action_consumer_state(db(), in_project(5, 2), at(1, 10, c.action)));
    ASSERT_TRUE(state) << state.error().display();
    EXPECT_EQ(state->action.id, ActionId::unchecked(c.action));
    EXPECT_EQ(state->composer_eligible, c.composer_eligible);
    EXPECT_EQ(state->editable, c.editable);
  }
  // The state read refuses an occurrence from another project with the same message as the
  // occurrence read.
  EXPECT_EQ(run(reads::canonical_input_action_consumer_state(db(), in_project(6, 1), at(1, 10, 21))).error().display(),
            "Remove an occurrence unavailable to this destination graph scope.");
}

// The leading "occurrence" of a path is replaced by "attachments[0]" and the rest is kept, so
// "occurrence.actionId" becomes "attachments[0].actionId". Code and message stay as they were.
TEST(FirstAttachmentErrorTest, MovesValidationPathsUnderTheFirstAttachment) {
  auto moved = reads::first_attachment_error(GraphError::validation("c", "occurrence.actionId", "m"));
  ASSERT_NE(moved.get_if<GraphError::Validation>(), nullptr);
  EXPECT_EQ(moved.get_if<GraphError::Validation>()->path, "attachments[0].actionId");
  // A list is rewritten issue by issue, in order; a bare "occurrence" without a field becomes a
  // bare "attachments[0]".
  auto list = reads::first_attachment_error(GraphError::validation_issues(
      {ValidationIssue("a", "occurrence", "one."), ValidationIssue("b", "occurrence.presentingLayerId", "two.")}));
  ASSERT_NE(list.get_if<GraphError::ValidationIssues>(), nullptr);
  EXPECT_EQ(list.get_if<GraphError::ValidationIssues>()->issues[0].path, "attachments[0]");
  EXPECT_EQ(list.get_if<GraphError::ValidationIssues>()->issues[1].path, "attachments[0].presentingLayerId");
  // The displayed text joins the messages with a space and shows no paths, so the rewriting does
  // not alter it.
  EXPECT_EQ(list.display(), "one. two.");
  // An error that is not a validation has no path to move and passes through unchanged.
  EXPECT_EQ(reads::first_attachment_error(GraphError::not_found("node 3")).display(), "not found: node 3");
}

}  // namespace reads_input_action_occurrences_test
}  // namespace vostrek::graph
