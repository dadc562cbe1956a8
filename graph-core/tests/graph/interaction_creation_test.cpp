#include "graph/interaction_creation.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "graph/database.h"
#include "fixtures/db_fixture.h"
#include "fixtures/published_completion.h"

namespace vostrek::graph {
namespace graph_interaction_creation_test {

using testing::DbFixture;

using Published = vostrek::testing::PublishedCompletion;

InputAction single_select() {
  return InputAction{.control = InputControl::single_select,
                     .prompt = "Pick one",
                     .options = {{.key = "a", .label = "A"}, {.key = "b", .label = "B"}}};
}

InputAction multi_select() {
  return InputAction{.control = InputControl::multi_select,
                     .prompt = "Tags",
                     .options = {{.key = "x", .label = "X"}, {.key = "y", .label = "Y"}, {.key = "z", .label = "Z"}}};
}

template <class T>
std::string outcome(const GraphResult<T>& result) {
  if (result) return "<ok>";
  if (const auto* issue = result.error().template get_if<GraphError::Validation>()) {
    return issue->code + " " + issue->path + " " + issue->message;
  }
  return result.error().display();
}

// Every table a creation writes, counted.
constexpr std::string_view footprint_sql =
    "SELECT (SELECT count(*) FROM nodes WHERE kind='user-interaction') || ' nodes ' || "
    "(SELECT count(*) FROM nodes WHERE input_identity IS NOT NULL) || ' identities ' || "
    "(SELECT count(*) FROM actions WHERE type_id='interaction.context') || ' context actions ' || "
    "(SELECT count(*) FROM interaction_context_actions) || ' contexts ' || "
    "(SELECT count(*) FROM interaction_context_annotations) || ' annotations ' || "
    "(SELECT count(*) FROM interaction_input_children) || ' children ' || "
    "(SELECT count(*) FROM interaction_permissions) || ' permissions ' || "
    "(SELECT count(*) FROM completion_contracts) || ' contracts ' || "
    "(SELECT count(*) FROM completion_states) || ' states ' || "
    "(SELECT count(*) FROM current_revisions) || ' revisions ' || "
    "(SELECT count(*) FROM completion_authorities) || ' authorities ' || "
    "(SELECT count(*) FROM graph_projection_outbox) || ' events'";

class InteractionCreationTest : public DbFixture {
 protected:
  std::string text_of(std::string_view query) {
    auto connection = db().store().acquire_sync();
    if (!connection) return connection.error().display();
    auto statement = connection->prepare(query);
    if (!statement) return statement.error().text();
    auto row = statement->step();
    if (!row || !*row) return "<no row>";
    auto value = (*row)->get<std::string>(0);
    return value ? *value : value.error().text();
  }
  std::string footprint() { return text_of(footprint_sql); }

  // Runs one INSERT and answers the id it gave its row.
  std::int64_t insert(std::string_view statement) {
    sql(statement);
    const std::string table = statement.starts_with("INSERT INTO nodes")    ? "nodes"
                              : statement.starts_with("INSERT INTO layers") ? "layers"
                                                                            : "actions";
    return scalar("SELECT max(id) FROM " + table);
  }

  // The personal-presentation profile interaction of user "me".
  GraphResult<CreatedInteraction> create_profile() {
    auto request = identified(std::nullopt, reserved_profile_thread_id, "me", "vostrek.personal-presentation:me");
    return run(create_personal_presentation_profile_interaction(
        db(), {.text = request.text, .input_identity = request.input_identity, .input_digest = request.input_digest}));
  }

  Published publish(std::optional<std::int64_t> project, std::int64_t thread) {
    return vostrek::testing::publish_completion([this](std::string_view statement) { return insert(statement); },
                                                [this](std::string_view script) { sql(script); }, project, thread);
  }

  InteractionContextDraft context(const Published& at, std::int64_t node, std::vector<std::string> annotations) {
    return InteractionContextDraft{.target = {.node_id = NodeId::unchecked(node),
                                              .source_interaction_node_id = NodeId::unchecked(at.source),
                                              .source_layer_id = LayerId::unchecked(at.layer)},
                                   .annotations = std::move(annotations)};
  }
  SubmittedInputDraft answer(const Published& at, std::int64_t action, InputAction question,
                             SubmittedInputValue value) {
    return SubmittedInputDraft{.presenting_interaction_node_id = NodeId::unchecked(at.source),
                               .presenting_layer_id = LayerId::unchecked(at.layer),
                               .action_id = ActionId::unchecked(action),
                               .action = std::move(question),
                               .value = std::move(value)};
  }

  IdentifiedInteractionRequest identified(std::optional<std::int64_t> project, std::int64_t thread, std::string text,
                                          std::string identity, std::vector<InteractionContextDraft> contexts = {}) {
    IdentifiedInteractionRequest request{.project = project_of(project),
                                         .thread = ThreadId::unchecked(thread),
                                         .text = std::move(text),
                                         .contexts = std::move(contexts),
                                         .input_identity = std::move(identity)};
    request.input_digest = interaction_input_digest(request.text, request.contexts);
    return request;
  }
  InputsInteractionRequest with_inputs(std::string text, std::string key, std::vector<SubmittedInputDraft> inputs,
                                       std::vector<InteractionContextDraft> contexts = {}) {
    InputsInteractionRequest request{.project = project_of(at_project),
                                     .thread = ThreadId::unchecked(at_thread),
                                     .text = std::move(text),
                                     .contexts = std::move(contexts),
                                     .submitted_inputs = std::move(inputs),
                                     .attempt_key = std::move(key)};
    request.authority_digest = interaction_input_authority_digest(request.text, request.submitted_inputs);
    return request;
  }
  InvocationInteractionRequest invoking(const Published& at, std::string text,
                                        std::vector<InteractionContextDraft> contexts = {},
                                        std::optional<std::int64_t> thread = std::nullopt) {
    return InvocationInteractionRequest{
        .project = project_of(at_project),
        .thread = ThreadId::unchecked(thread.value_or(at_thread)),
        .text = std::move(text),
        .invocation = InteractionInvocation{.source_interaction_node_id = NodeId::unchecked(at.source),
                                            .source_action_id = ActionId::unchecked(at.run)},
        .contexts = std::move(contexts)};
  }

  static std::optional<ProjectId> project_of(std::optional<std::int64_t> project) {
    if (!project) return std::nullopt;
    return ProjectId::unchecked(*project);
  }

  std::optional<std::int64_t> at_project = 7;
  std::int64_t at_thread = 70;
};

TEST_F(InteractionCreationTest, WritesTheNodeItsInputAndItsCompletionTogether) {
  const auto at = publish(at_project, at_thread);
  const auto before = footprint();
  auto request =
      with_inputs("Please continue", "attempt-1",
                  {answer(at, at.pick, single_select(), SubmittedInputValue::selection({{.key = "b", .label = "B"}})),
                   answer(at, at.tags, multi_select(),
                          SubmittedInputValue::selection({{.key = "z", .label = "Z"}, {.key = "x", .label = "X"}}))},
                  {context(at, at.other_node, {"  look here ", "and here"})});
  auto created = run(create_identified_interaction_with_inputs(db(), request));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_FALSE(created->replayed);
  EXPECT_EQ(before,
            "1 nodes 0 identities 0 context actions 0 contexts 0 annotations 0 children 0 permissions 0 "
            "contracts 0 states 0 revisions 0 authorities 0 events");
  EXPECT_EQ(footprint(),
            "2 nodes 1 identities 1 context actions 1 contexts 2 annotations 2 children 1 permissions 1 "
            "contracts 1 states 1 revisions 1 authorities 1 events");

  const auto id = created->node.id.value();
  EXPECT_EQ(created->node.kind, "user-interaction");
  EXPECT_EQ(created->node.icon, "user");
  EXPECT_EQ(created->node.title, "Please continue");
  EXPECT_EQ(created->node.detail, "Please continue");
  EXPECT_EQ(created->node.state, RecordState::accepted);
  EXPECT_EQ(text_of(fmt::format("SELECT project_id||'|'||thread_id||'|'||input_identity||'|'||input_digest||'|'||"
                                "ifnull(owner_interaction_id,'-')||'|'||ifnull(client_key,'-') FROM nodes WHERE id={}",
                                id)),
            fmt::format("7|70|attempt-1|{}|-|-", request.authority_digest));
  EXPECT_EQ(
      text_of(fmt::format("SELECT s.lifecycle||'|'||s.head_revision||'|'||(s.completion_contract_digest="
                          "json_extract(c.description,'$.digest'))||'|'||r.transition||'|'||a.authority_epoch||'|'||"
                          "a.read_entitlement||'|'||o.event_kind FROM completion_states s "
                          "JOIN completion_contracts c USING(interaction_node_id) "
                          "JOIN current_revisions r USING(interaction_node_id) "
                          "JOIN completion_authorities a USING(interaction_node_id) "
                          "JOIN graph_projection_outbox o USING(interaction_node_id) WHERE interaction_node_id={}",
                          id)),
      "active|0|1|initial|0|project:7|initialized");

  ASSERT_EQ(created->context_actions.size(), 1u);
  EXPECT_EQ(created->context_actions[0].annotations, (std::vector<std::string>{"  look here ", "and here"}));
  ASSERT_EQ(created->input_children.size(), 2u);
  for (const auto& child : created->input_children) {
    EXPECT_EQ(child.parent_interaction_node_id.value(), id);
    EXPECT_EQ(child.attempt_key, "attempt-1");
    EXPECT_EQ(child.authority_digest, request.authority_digest);
  }
  EXPECT_EQ(created->input_identity, std::optional<std::string>("attempt-1"));
}

// A failure in the last insert of the completion must take the node, its
// identity, contexts and children with it, in every writing mode.
TEST_F(InteractionCreationTest, AFailureInTheLastStepLeavesNothingBehind) {
  const auto at = publish(at_project, at_thread);
  sql("CREATE TRIGGER injected_failure BEFORE INSERT ON graph_projection_outbox "
      "BEGIN SELECT RAISE(ABORT, 'injected outbox failure'); END;");
  const auto before = footprint();
  const auto pick = answer(at, at.pick, single_select(), SubmittedInputValue::selection({{.key = "a", .label = "A"}}));
  struct Case {
    std::string name;
    std::function<GraphResult<CreatedInteraction>()> create;
  };
  const std::vector<Case> cases = {
      {"contexts",
       [&] {
         return run(create_interaction_with_context(db(), {.project = project_of(at_project),
                                                           .thread = ThreadId::unchecked(at_thread),
                                                           .text = "hi",
                                                           .contexts = {context(at, at.node, {"this"})}}));
       }},
      {"plain",
       [&] {
         return run(
             create_interaction_with_invocation_and_context(db(), invoking(at, "", {context(at, at.node, {"x"})})));
       }},
      {"identified",
       [&] {
         return run(create_identified_interaction_with_context(
             db(), identified(at_project, at_thread, "hi", "id-1", {context(at, at.node, {"x"})})));
       }},
      {"profile", [&] { return create_profile(); }},
      {"inputs",
       [&] {
         return run(create_identified_interaction_with_inputs(
             db(), with_inputs("hi", "key-1", {pick}, {context(at, at.node, {"x"})})));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto created = c.create();
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), GraphError::Kind::storage);
    EXPECT_NE(created.error().display().find("injected outbox failure"), std::string::npos)
        << created.error().display();
    EXPECT_EQ(footprint(), before);
  }
}

TEST_F(InteractionCreationTest, TheSameIdentityAndDigestReplayTheFirstInteraction) {
  const auto at = publish(at_project, at_thread);
  struct Case {
    std::string name;
    std::function<GraphResult<CreatedInteraction>()> create;
  };
  const auto tags = [&](std::vector<InputOption> selected) {
    return answer(at, at.tags, multi_select(), SubmittedInputValue::selection(std::move(selected)));
  };
  const auto pick = answer(at, at.pick, single_select(), SubmittedInputValue::selection({{.key = "a", .label = "A"}}));
  int round = 0;
  const std::vector<Case> cases = {
      {"identified context",
       [&] {
         return run(create_identified_interaction_with_context(
             db(), identified(at_project, at_thread, "hello", "same", {context(at, at.node, {"x"})})));
       }},
      {"profile", [&] { return create_profile(); }},
      // The replay lists the inputs, and the options of a selection, in
      // another order: the same attempt.
      {"inputs",
       [&] {
         std::vector<SubmittedInputDraft> inputs = {pick,
                                                    tags({{.key = "x", .label = "X"}, {.key = "z", .label = "Z"}})};
         if (round == 1) inputs = {tags({{.key = "z", .label = "Z"}, {.key = "x", .label = "X"}}), pick};
         return run(create_identified_interaction_with_inputs(db(), with_inputs("go", "attempt", inputs)));
       }},
      // A lease retry whose text is blank or differs only in surrounding
      // white space from the action's own text.
      {"invocation",
       [&] {
         return run(create_interaction_with_invocation_and_context(
             db(),
             invoking(at, round == 0 ? "Run the report" : " Run the report\n", {context(at, at.other_node, {"y"})})));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    round = 0;
    auto first = c.create();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_FALSE(first->replayed);
    const auto written = footprint();
    round = 1;
    auto second = c.create();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_TRUE(second->replayed);
    EXPECT_EQ(second->node, first->node);
    EXPECT_EQ(second->context_actions, first->context_actions);
    EXPECT_EQ(second->input_children, first->input_children);
    EXPECT_EQ(footprint(), written);
  }
}

TEST_F(InteractionCreationTest, ALeaseStoresTheActionTextAndABlankRetryReplaysIt) {
  const auto at = publish(at_project, at_thread);
  auto first = run(create_interaction_with_invocation_and_context(db(), invoking(at, "")));
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(first->node.detail, "Run the report");
  EXPECT_EQ(first->node.leased_action_id, std::optional<ActionId>(ActionId::unchecked(at.run)));
  auto again = run(create_interaction_with_invocation_and_context(db(), invoking(at, "  ")));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_TRUE(again->replayed);
  EXPECT_EQ(again->node.id, first->node.id);
}

TEST_F(InteractionCreationTest, AnotherInputUnderTheSameNameIsRefused) {
  const auto at = publish(at_project, at_thread);
  const auto pick = [&](std::string key) {
    return answer(at, at.pick, single_select(),
                  SubmittedInputValue::selection({{.key = key, .label = key == "a" ? "A" : "B"}}));
  };
  ASSERT_TRUE(run(create_identified_interaction_with_context(db(), identified(7, 70, "hello", "known"))));
  ASSERT_TRUE(run(create_identified_interaction_with_inputs(db(), with_inputs("go", "attempt", {pick("a")}))));
  ASSERT_TRUE(
      run(create_interaction_with_invocation_and_context(db(), invoking(at, "", {context(at, at.node, {"x"})}))));
  const auto written = footprint();

  struct Case {
    std::string name;
    std::function<GraphResult<CreatedInteraction>()> create;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"identity with other content",
       [&] { return run(create_identified_interaction_with_context(db(), identified(7, 70, "hello!", "known"))); },
       "interaction_input_conflict inputDigest This interaction input identity was already used with different "
       "content."},
      {"identity in another project",
       [&] { return run(create_identified_interaction_with_context(db(), identified(8, 70, "hello", "known"))); },
       "interaction_input_conflict projectId This interaction input identity belongs to a different project or "
       "standalone scope."},
      {"identity standalone",
       [&] {
         return run(create_identified_interaction_with_context(db(), identified(std::nullopt, 70, "hello", "known")));
       },
       "interaction_input_conflict projectId This interaction input identity belongs to a different project or "
       "standalone scope."},
      {"attempt with other inputs",
       [&] { return run(create_identified_interaction_with_inputs(db(), with_inputs("go", "attempt", {pick("b")}))); },
       "interaction_input_attempt_conflict attemptKey Recover the existing attempt instead of reusing its key with "
       "different input."},
      {"attempt with other contexts",
       [&] {
         return run(create_identified_interaction_with_inputs(
             db(), with_inputs("go", "attempt", {pick("a")}, {context(at, at.node, {"x"})})));
       },
       "interaction_input_attempt_conflict attemptKey Recover the existing attempt instead of reusing its key with "
       "different input."},
      {"attempt key used by an identified context",
       [&] { return run(create_identified_interaction_with_inputs(db(), with_inputs("hello", "known", {pick("a")}))); },
       "interaction_input_attempt_conflict attemptKey Recover the existing attempt instead of reusing its key with "
       "different input."},
      {"lease retry with other text",
       [&] {
         return run(create_interaction_with_invocation_and_context(
             db(), invoking(at, "Run it", {context(at, at.node, {"x"})})));
       },
       "interaction_input_conflict text This invocation already created its interaction with other text."},
      {"lease retry in another thread of the project",
       [&] {
         return run(
             create_interaction_with_invocation_and_context(db(), invoking(at, "", {context(at, at.node, {"x"})}, 71)));
       },
       "interaction_input_conflict threadId This invocation already created its interaction in another thread."},
      {"lease retry with other contexts",
       [&] {
         return run(
             create_interaction_with_invocation_and_context(db(), invoking(at, "", {context(at, at.node, {"y"})})));
       },
       "access denied: An invocation retry cannot change frozen context."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.create()), c.expected);
    EXPECT_EQ(footprint(), written);
  }

  // The same identity in another thread is another interaction.
  auto elsewhere = run(create_identified_interaction_with_context(db(), identified(7, 71, "hello", "known")));
  ASSERT_TRUE(elsewhere) << elsewhere.error().display();
  EXPECT_FALSE(elsewhere->replayed);
}

TEST_F(InteractionCreationTest, RefusesBeforeWritingAnything) {
  const auto at = publish(at_project, at_thread);
  const auto pick = answer(at, at.pick, single_select(), SubmittedInputValue::selection({{.key = "a", .label = "A"}}));
  const auto before = footprint();
  const auto reserved = ThreadId::unchecked(reserved_profile_thread_id);
  struct Case {
    std::string name;
    std::function<GraphResult<CreatedInteraction>()> create;
    std::string expected;
  };
  const std::string reserved_text =
      "reserved_personal_presentation_thread threadId The personal-presentation profile thread is reserved for its "
      "dedicated control boundary.";
  const std::string missing_text =
      "missing_interaction_input text An interaction needs non-whitespace message text or at least one "
      "non-whitespace context annotation.";
  const std::vector<Case> cases = {
      {"contexts in the reserved thread",
       [&] { return run(create_interaction_with_context(db(), {.thread = reserved, .text = "hi"})); }, reserved_text},
      {"plain in the reserved thread",
       [&] { return run(create_interaction_with_invocation_and_context(db(), {.thread = reserved, .text = "hi"})); },
       reserved_text},
      {"identified in the reserved thread",
       [&] {
         return run(create_identified_interaction_with_context(
             db(), identified(std::nullopt, reserved_profile_thread_id, "hi", "i")));
       },
       reserved_text},
      {"inputs in the reserved thread",
       [&] {
         auto request = with_inputs("hi", "k", {pick});
         request.thread = reserved;
         return run(create_identified_interaction_with_inputs(db(), request));
       },
       reserved_text},
      {"blank text and blank annotations",
       [&] {
         return run(create_interaction_with_context(db(), {.project = project_of(7),
                                                           .thread = ThreadId::unchecked(70),
                                                           .text = " \t",
                                                           .contexts = {context(at, at.node, {" ", "\n"})}}));
       },
       missing_text},
      {"identified blank text without contexts",
       [&] { return run(create_identified_interaction_with_context(db(), identified(7, 70, "  ", "blank"))); },
       missing_text},
      {"plain blank text without invocation",
       [&] {
         return run(create_interaction_with_invocation_and_context(
             db(), {.project = project_of(7), .thread = ThreadId::unchecked(70), .text = "\u3000"}));
       },
       "required text text must not be empty."},
      {"blank identity",
       [&] { return run(create_identified_interaction_with_context(db(), identified(7, 70, "hi", " "))); },
       "required inputIdentity inputIdentity must not be empty."},
      {"blank digest",
       [&] {
         auto request = identified(7, 70, "hi", "i");
         request.input_digest = "";
         return run(create_identified_interaction_with_context(db(), request));
       },
       "required inputDigest inputDigest must not be empty."},
      {"digest of other content",
       [&] {
         auto request = identified(7, 70, "hi", "i");
         request.input_digest = interaction_input_digest("hi!", {});
         return run(create_identified_interaction_with_context(db(), request));
       },
       "interaction_input_digest_mismatch inputDigest The supplied interaction input digest does not match the exact "
       "message and ordered context."},
      {"digest without the contexts",
       [&] {
         auto request = identified(7, 70, "hi", "i", {context(at, at.node, {"x"})});
         request.input_digest = interaction_input_digest("hi", {});
         return run(create_identified_interaction_with_context(db(), request));
       },
       "interaction_input_digest_mismatch inputDigest The supplied interaction input digest does not match the exact "
       "message and ordered context."},
      {"blank attempt key",
       [&] { return run(create_identified_interaction_with_inputs(db(), with_inputs("hi", "", {pick}))); },
       "required attemptKey attemptKey must not be empty."},
      {"blank authority digest",
       [&] {
         auto request = with_inputs("hi", "k", {pick});
         request.authority_digest = "\t";
         return run(create_identified_interaction_with_inputs(db(), request));
       },
       "required authorityDigest authorityDigest must not be empty."},
      {"authority digest of other inputs",
       [&] {
         auto request = with_inputs("hi", "k", {pick});
         request.authority_digest = interaction_input_authority_digest("hi", {});
         return run(create_identified_interaction_with_inputs(db(), request));
       },
       "interaction_input_digest_mismatch authorityDigest The supplied authority digest does not match the exact "
       "message and submitted inputs."},
      {"blank text, no inputs, blank annotations",
       [&] {
         return run(
             create_identified_interaction_with_inputs(db(), with_inputs(" ", "k", {}, {context(at, at.node, {" "})})));
       },
       "interaction_input_required interaction Supply nonempty root text or at least one valid child."},
      {"profile identity one byte short",
       [&] {
         return run(create_personal_presentation_profile_interaction(
             db(), {.text = "me", .input_identity = "vostrek.personal-presentation", .input_digest = "d"}));
       },
       "invalid_personal_presentation_identity inputIdentity A personal-presentation interaction needs the reserved "
       "identity prefix."},
      {"profile identity with another prefix",
       [&] {
         return run(create_personal_presentation_profile_interaction(
             db(), {.text = "me", .input_identity = "Vostrek.personal-presentation:x", .input_digest = "d"}));
       },
       "invalid_personal_presentation_identity inputIdentity A personal-presentation interaction needs the reserved "
       "identity prefix."},
      {"context target repeated",
       [&] {
         return run(create_interaction_with_context(
             db(), {.project = project_of(7),
                    .thread = ThreadId::unchecked(70),
                    .text = "hi",
                    .contexts = {context(at, at.node, {}), context(at, at.node, {"x"})}}));
       },
       "duplicate_context_target contexts[1].target.nodeId An interaction can attach each target node only once."},
      {"lease from a standalone thread's view",
       [&] {
         auto request = invoking(at, "");
         request.project = std::nullopt;
         return run(create_interaction_with_invocation_and_context(db(), request));
       },
       "incompatible_invocation_scope invocation.sourceInteractionNodeId The invocation source is outside the result "
       "interaction's graph visibility scope."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(c.create()), c.expected);
    EXPECT_EQ(footprint(), before);
  }
}

TEST_F(InteractionCreationTest, BlankInputIsAcceptedWhereAnotherPartCarriesIt) {
  const auto at = publish(at_project, at_thread);
  auto annotated = run(create_interaction_with_context(db(), {.project = project_of(7),
                                                              .thread = ThreadId::unchecked(70),
                                                              .text = " ",
                                                              .contexts = {context(at, at.node, {"  x "})}}));
  ASSERT_TRUE(annotated) << annotated.error().display();
  ASSERT_EQ(annotated->context_actions.size(), 1u);
  EXPECT_EQ(annotated->context_actions[0].annotations, std::vector<std::string>{"  x "});

  auto exact_prefix = identified(std::nullopt, reserved_profile_thread_id, "me", "vostrek.personal-presentation:");
  auto profile =
      run(create_personal_presentation_profile_interaction(db(), {.text = exact_prefix.text,
                                                                  .input_identity = exact_prefix.input_identity,
                                                                  .input_digest = exact_prefix.input_digest}));
  ASSERT_TRUE(profile) << profile.error().display();
  EXPECT_EQ(text_of(fmt::format("SELECT ifnull(project_id,'-')||'|'||thread_id FROM nodes WHERE id={}",
                                profile->node.id.value())),
            "-|9223372036854775807");

  // The inner operation leaves the reserved-thread check to its callers.
  auto inner = run(create_identified_interaction_with_context_inner(
      db(), identified(std::nullopt, reserved_profile_thread_id, "inner", "any identity")));
  ASSERT_TRUE(inner) << inner.error().display();
  EXPECT_NE(inner->node.id, profile->node.id);

  // Plain creations name nothing, so each one is a new interaction.
  auto once = run(create_interaction_with_invocation_and_context(
      db(), {.project = project_of(7), .thread = ThreadId::unchecked(70), .text = "again"}));
  auto twice = run(create_interaction_with_invocation_and_context(
      db(), {.project = project_of(7), .thread = ThreadId::unchecked(70), .text = "again"}));
  ASSERT_TRUE(once && twice);
  EXPECT_NE(once->node.id, twice->node.id);
}

TEST_F(InteractionCreationTest, AReplayProvesTheStoredContractFirst) {
  ASSERT_TRUE(run(create_identified_interaction_with_context(db(), identified(7, 70, "hello", "sealed"))));
  sql("UPDATE nodes SET title='changed', detail='changed' WHERE input_identity='sealed'");
  auto replay = run(create_identified_interaction_with_context(db(), identified(7, 70, "hello", "sealed")));
  ASSERT_FALSE(replay);
  EXPECT_EQ(replay.error().kind(), GraphError::Kind::forbidden) << replay.error().display();
}

TEST_F(InteractionCreationTest, ConcurrentCreationsOfOneIdentityMakeOneInteraction) {
  auto request = identified(7, 70, "together", "race");
  std::vector<std::future<GraphResult<CreatedInteraction>>> pending;
  for (int i = 0; i < 4; ++i) pending.push_back(spawn(create_identified_interaction_with_context(db(), request)));
  int fresh = 0;
  std::optional<NodeId> id;
  for (auto& future : pending) {
    auto created = future.get();
    ASSERT_TRUE(created) << created.error().display();
    fresh += created->replayed ? 0 : 1;
    if (id) {
      EXPECT_EQ(created->node.id, *id);
    }
    id = created->node.id;
  }
  EXPECT_EQ(fresh, 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE input_identity='race'"), 1);
}

// Creations queued together share one transaction without a savepoint
// each; a refusal among them runs the group again with savepoints, and
// every creation is answered as it would have been alone: the refused one
// leaves nothing, a repeated identity replays the node made earlier in the
// same group.
TEST_F(InteractionCreationTest, CreationsQueuedTogetherAnswerAsEachAloneWouldWhenOneRefuses) {
  constexpr int count = 24;
  std::vector<IdentifiedInteractionRequest> requests;
  for (int i = 0; i < count; ++i) {
    const int as = i == 20 ? 3 : i;
    requests.push_back(identified(7, 70, i == 11 ? "  " : fmt::format("message {}", as), fmt::format("id-{}", as)));
  }
  const auto before = db().store().road_stats();
  std::vector<std::future<GraphResult<CreatedInteraction>>> pending;
  auto queue_all = [&]() -> boost::asio::awaitable<void> {
    auto turn = co_await db().store().writer_turn();
    for (const auto& request : requests)
      pending.push_back(spawn(create_identified_interaction_with_context(db(), request)));
    // Each creation runs up to its queued write before the turn goes.
    co_await boost::asio::post(io_, boost::asio::use_awaitable);
  };
  run(queue_all());
  std::vector<std::string> outcomes;
  std::vector<std::int64_t> ids;
  for (auto& future : pending) {
    auto created = future.get();
    outcomes.push_back(created ? (created->replayed ? "replayed" : "created") : outcome(created));
    ids.push_back(created ? created->node.id.value() : 0);
  }
  const auto after = db().store().road_stats();
  EXPECT_EQ(after.largest_group, static_cast<std::size_t>(count)) << "the creations did not share one group";
  EXPECT_EQ(after.groups - before.groups, 1u);
  std::vector<std::string> expected(count, "created");
  expected[11] =
      "missing_interaction_input text An interaction needs non-whitespace message text or at least one "
      "non-whitespace context annotation.";
  expected[20] = "replayed";
  EXPECT_EQ(outcomes, expected);
  EXPECT_EQ(ids[20], ids[3]);
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE input_identity IS NOT NULL"), count - 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM nodes WHERE input_identity='id-11'"), 0);
  EXPECT_EQ(scalar("SELECT count(DISTINCT id) FROM nodes WHERE kind='user-interaction'"), count - 2);
}

TEST_F(InteractionCreationTest, ClaimsANodePreparedForADurableInvocation) {
  const auto at = publish(at_project, at_thread);
  auto child = run(create_interaction_with_invocation_and_context(
      db(), {.project = project_of(7), .thread = ThreadId::unchecked(70), .text = "Run the report"}));
  ASSERT_TRUE(child) << child.error().display();
  const auto prepared = child->node.id.value();
  sql(
      fmt::format("INSERT INTO durable_invocations(source_completion_id,source_action_id,parent_node_id,"
                  "invocation_key,action_snapshot,child_interaction_node_id) VALUES "
                  "({},{},{},'key-1','{{\"actionId\":{},\"instruction\":\"Run the report\"}}',{})",
                  at.source, at.run, at.node, at.run, prepared));
  const auto before = footprint();

  const auto claim = [&](auto change) {
    PreparedInteractionClaim request{
        .project = project_of(7),
        .thread = ThreadId::unchecked(70),
        .text = "Run the report",
        .prepared_node = NodeId::unchecked(prepared),
        .invocation = InteractionInvocation{.source_interaction_node_id = NodeId::unchecked(at.source),
                                            .source_action_id = ActionId::unchecked(at.run)}};
    change(request);
    return run(claim_prepared_interaction(db(), request));
  };
  for (int round = 0; round < 2; ++round) {
    auto claimed = claim([](PreparedInteractionClaim&) {});
    ASSERT_TRUE(claimed) << claimed.error().display();
    EXPECT_TRUE(claimed->replayed);
    EXPECT_EQ(claimed->node, child->node);
    EXPECT_TRUE(claimed->context_actions.empty());
    EXPECT_TRUE(claimed->input_children.empty());
  }

  struct Case {
    std::string name;
    std::function<void(PreparedInteractionClaim&)> change;
    std::string expected;
  };
  const std::string prefix = "invalid_request  ";
  const std::vector<Case> cases = {
      {"not a child of an invocation",
       [&](PreparedInteractionClaim& r) { r.prepared_node = NodeId::unchecked(at.source); },
       prefix + "prepared interaction is not a durable invocation"},
      {"no invocation", [](PreparedInteractionClaim& r) { r.invocation.reset(); },
       prefix + "prepared invocation source is required"},
      {"other action",
       [&](PreparedInteractionClaim& r) { r.invocation->source_action_id = ActionId::unchecked(at.pick); },
       prefix + "prepared invocation provenance or input mismatch"},
      {"other source",
       [&](PreparedInteractionClaim& r) { r.invocation->source_interaction_node_id = NodeId::unchecked(prepared); },
       prefix + "prepared invocation provenance or input mismatch"},
      {"with other input", [](PreparedInteractionClaim& r) { r.other_input = true; },
       prefix + "prepared invocation provenance or input mismatch"},
      {"other thread", [](PreparedInteractionClaim& r) { r.thread = ThreadId::unchecked(71); },
       prefix + "prepared invocation scope mismatch"},
      {"standalone", [](PreparedInteractionClaim& r) { r.project.reset(); },
       prefix + "prepared invocation scope mismatch"},
      {"other text", [](PreparedInteractionClaim& r) { r.text = "Run the report "; },
       prefix + "prepared invocation instruction mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(claim(c.change)), c.expected);
  }
  EXPECT_EQ(footprint(), before);
}

}  // namespace graph_interaction_creation_test
}  // namespace vostrek::graph
