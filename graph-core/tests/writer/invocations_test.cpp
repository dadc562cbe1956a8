// Child completions of invoke actions: durable invocations prepared once
// per key and replayed after, their refusals (which write nothing), and
// recursive completions leased to the invoked action.
#include <algorithm>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/published_completion.h"
#include "fixtures/writer_fixture.h"
#include "graph/interaction_handle.h"
#include "graph/model/input.h"
#include "graph/model/invocation.h"
#include "graph/reads/invocations.h"
#include "graph/storage/sqlite/contracts.h"
#include "graph/writer/invocations.h"
#include "support/json/record.h"

namespace vostrek::graph {
namespace writer_invocations_test {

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

bool sorted_at_every_depth(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    return std::ranges::all_of(value, [](const auto& element) { return sorted_at_every_depth(element); });
  }
  if (!value.is_object()) return true;
  std::string previous;
  bool first = true;
  for (const auto& [key, member] : value.items()) {
    if (!first && key <= previous) return false;
    if (!sorted_at_every_depth(member)) return false;
    previous = key;
    first = false;
  }
  return true;
}

// Every table a preparation writes, counted.
constexpr std::string_view footprint_sql =
    "SELECT (SELECT count(*) FROM nodes WHERE kind='user-interaction') || ' nodes ' || "
    "(SELECT count(*) FROM durable_invocations) || ' invocations ' || "
    "(SELECT count(*) FROM interaction_input_children) || ' children ' || "
    "(SELECT count(*) FROM completion_contracts) || ' contracts ' || "
    "(SELECT count(*) FROM completion_states) || ' states ' || "
    "(SELECT count(*) FROM completion_authorities) || ' authorities ' || "
    "(SELECT count(*) FROM graph_projection_outbox) || ' events'";

constexpr std::string_view key_message = "Provide a stable nonempty invocation key of at most 256 bytes.";

class Invocations : public testing::WriterFixture {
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

  std::int64_t insert(std::string_view statement) {
    sql(statement);
    const std::string table = statement.starts_with("INSERT INTO nodes")    ? "nodes"
                              : statement.starts_with("INSERT INTO layers") ? "layers"
                                                                            : "actions";
    return scalar("SELECT max(id) FROM " + table);
  }

  // The source's completion scope is made here, as trusted control's first
  // writer makes it, so that footprints count the preparations alone.
  Published publish() {
    auto at = vostrek::testing::publish_completion([this](std::string_view statement) { return insert(statement); },
                                                   [this](std::string_view script) { sql(script); }, std::nullopt, 1);
    control(NodeId::unchecked(at.source));
    return at;
  }

  // Another accepted invoke action on the answer's first node and layer,
  // with its reuse policy ("NULL", "0" or "1") and, when `bound`, the two
  // questions bound to it; both are fixed once the action is accepted.
  std::int64_t invoke(const Published& at, std::string_view key, std::string_view reusable = "NULL", bool bound = false,
                      bool placed = true) {
    const auto id = insert(fmt::format(
        "INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,source_layer_id,kind,"
        "label,client_key,interaction_text,reusable) VALUES (NULL,1,{0},'draft',{1},{2},'invoke','Again','{3}',"
        "'Run it again',{4})",
        at.source, at.node, placed ? std::to_string(at.layer) : "NULL", key, reusable));
    if (bound) {
      sql(
          fmt::format("INSERT INTO invoke_input_bindings(invoke_action_id,input_action_id,position) VALUES "
                      "({0},{1},0),({0},{2},1)",
                      id, at.pick, at.tags));
    }
    sql(
        fmt::format("UPDATE actions SET state='accepted' WHERE id={0};"
                    "INSERT INTO layer_actions(layer_id,action_id,position) VALUES ({1},{0},{0})",
                    id, at.layer));
    return id;
  }

  SubmittedInputDraft answer(const Published& at, std::int64_t action, InputAction question,
                             SubmittedInputValue value) {
    return SubmittedInputDraft{.presenting_interaction_node_id = NodeId::unchecked(at.source),
                               .presenting_layer_id = LayerId::unchecked(at.layer),
                               .action_id = ActionId::unchecked(action),
                               .action = std::move(question),
                               .value = std::move(value)};
  }
  SubmittedInputDraft pick(const Published& at, std::string key = "a") {
    return answer(at, at.pick, single_select(), SubmittedInputValue::selection({{.key = key, .label = "A"}}));
  }
  SubmittedInputDraft tags(const Published& at) {
    return answer(at, at.tags, multi_select(), SubmittedInputValue::selection({{.key = "y", .label = "Y"}}));
  }

  GraphResult<PreparedInvocation> user_call(const Published& at, std::string key,
                                            std::vector<SubmittedInputDraft> inputs = {},
                                            std::optional<std::int64_t> layer = std::nullopt,
                                            std::optional<std::int64_t> action = std::nullopt) {
    std::optional<LayerId> presenting;
    if (layer) presenting = LayerId::unchecked(*layer);
    const GraphWriter writer = control(NodeId::unchecked(at.source));
    return run_boxed(writer::prepare_invocation(writer, presenting, std::move(key), std::move(inputs),
                                                ActionId::unchecked(action.value_or(at.run)),
                                                InvocationActivator::human));
  }

  // An invoke action of the interaction's own, in `state`, from `source`
  // (a node the interaction authored).
  std::int64_t own_invoke(NodeId interaction, NodeId source, std::string_view state, std::string_view key) {
    return insert(fmt::format(
        "INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,source_node_id,kind,label,client_key,"
        "interaction_text) VALUES (NULL,1,{0},'{1}',{2},'invoke','Ask','{3}','Ask a helper')",
        interaction.value(), state, source.value(), key));
  }
};

TEST_F(Invocations, KeysHoldOneToTwoHundredFiftySixBytesThatAreNotAllWhiteSpace) {
  struct KeyCase {
    std::string name;
    std::string key;
    bool valid;
  };
  const std::vector<KeyCase> cases{
      {"empty", "", false},
      {"one byte", "k", true},
      {"256 bytes", std::string(256, 'k'), true},
      {"257 bytes", std::string(257, 'k'), false},
      {"256 bytes ending in a two-byte letter", std::string(254, 'k') + "\xc3\xa9", true},
      {"257 bytes ending in a two-byte letter", std::string(255, 'k') + "\xc3\xa9", false},
      {"spaces", "   ", false},
      {"tab and line feed", "\t\n", false},
      {"no-break and ideographic spaces", "\xc2\xa0\xe3\x80\x80", false},
      {"a letter between spaces", " k ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto checked = writer::check_invocation_key(c.key);
    EXPECT_EQ(outcome(checked), c.valid ? "<ok>" : fmt::format("invocation_key_invalid invocationKey {}", key_message));
  }

  // The preparation refuses before it reads anything, so even an unknown
  // action answers the key's refusal.
  const NodeId source = interaction();
  const GraphWriter writer = control(source);
  const auto before = footprint();
  auto refused = run_boxed(writer::prepare_invocation(writer, std::nullopt, std::string(257, 'k'), {},
                                                      ActionId::unchecked(999), InvocationActivator::human));
  EXPECT_EQ(outcome(refused), fmt::format("invocation_key_invalid invocationKey {}", key_message));
  EXPECT_EQ(footprint(), before);
}

TEST_F(Invocations, AUserCallCreatesItsChildOnceAndReplaysIt) {
  const auto at = publish();
  const auto before = footprint();
  const auto first = user_call(at, " key ", {}, at.layer);
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ(first->node.detail, "Run the report");
  EXPECT_EQ(first->node.kind, "user-interaction");
  EXPECT_EQ(first->node.state, RecordState::accepted);
  EXPECT_EQ(first->invocation.invocation_key, " key ");
  EXPECT_EQ(first->invocation.source_completion_id.value(), at.source);
  EXPECT_EQ(first->invocation.source_action_id.value(), at.run);
  EXPECT_EQ(first->invocation.parent_node_id.value(), at.node);
  EXPECT_EQ(first->invocation.child_interaction_node_id, first->node.id);
  EXPECT_EQ(first->invocation.state.lifecycle, CompletionLifecycle::active);
  EXPECT_EQ(first->invocation.action_snapshot.dump(),
            fmt::format(R"({{"actionId":{},"activator":"human","description":null,"icon":null,)"
                        R"("instruction":"Run the report","label":"Run","presentingLayerId":{},"sourceLayerId":{},)"
                        R"("sourceNodeId":{},"state":"accepted","variant":"pill"}})",
                        at.run, at.layer, at.layer, at.node));
  EXPECT_EQ(text_of(fmt::format("SELECT action_snapshot FROM durable_invocations WHERE id={}", first->invocation.id)),
            first->invocation.action_snapshot.dump());
  const auto created = footprint();
  EXPECT_NE(created, before);

  // The same call, with or without its presenting layer, is the same call.
  for (const std::optional<std::int64_t> layer :
       {std::optional<std::int64_t>(at.layer), std::optional<std::int64_t>()}) {
    const auto again = user_call(at, " key ", {}, layer);
    ASSERT_TRUE(again) << outcome(again);
    EXPECT_EQ(again->node, first->node);
    EXPECT_EQ(again->invocation, first->invocation);
  }
  EXPECT_EQ(footprint(), created);

  // The record's JSON has its members in byte order at every depth, the
  // child's state and the frozen action included.
  const auto text = to_value(first->invocation).dump();
  EXPECT_TRUE(sorted_at_every_depth(nlohmann::ordered_json::parse(text))) << text;
  EXPECT_NE(text.find(R"("state":{"completionId":)"), std::string::npos) << text;

  // A finished child is still the answer to its key.
  sql(
      fmt::format("UPDATE completion_states SET lifecycle='failed',safe_reason='execution' WHERE "
                  "interaction_node_id={}",
                  first->node.id.value()));
  const auto finished = user_call(at, " key ", {}, at.layer);
  ASSERT_TRUE(finished) << outcome(finished);
  EXPECT_EQ(finished->node, first->node);
  EXPECT_EQ(finished->invocation.state.lifecycle, CompletionLifecycle::failed);
  EXPECT_EQ(footprint(), created);

  // Keys are compared exactly: without the spaces it is another call.
  const auto other = user_call(at, "key", {}, at.layer);
  ASSERT_TRUE(other) << outcome(other);
  EXPECT_NE(other->node.id, first->node.id);

  // The child's contract names its invocation, and the child is found by it.
  auto connection = db().store().acquire_sync();
  ASSERT_TRUE(connection);
  auto contract = storage::contracts::read(*connection, first->node.id);
  ASSERT_TRUE(contract && *contract) << (contract ? "none" : contract.error().display());
  ASSERT_EQ((*contract)->input.invocation_references.size(), 1U);
  EXPECT_EQ((*contract)->input.invocation_references[0].invocation_id, first->invocation.id);
  auto found = run_boxed(reads::durable_invocation(db(), first->node.id));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(**found, finished->invocation);
  auto none = run_boxed(reads::durable_invocation(db(), NodeId::unchecked(at.source)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(Invocations, TheSameKeyWithAnotherCallIsRefusedAndWritesNothing) {
  const auto at = publish();
  const auto bound = invoke(at, "bound", "NULL", true);
  const auto first = user_call(at, "k", {pick(at), tags(at)}, at.layer, bound);
  ASSERT_TRUE(first) << outcome(first);
  // The stored children are in occurrence order; the same inputs listed the
  // other way round are still the same call.
  const auto reordered = user_call(at, "k", {tags(at), pick(at)}, at.layer, bound);
  EXPECT_EQ(outcome(reordered), "<ok>");
  const auto before = footprint();

  struct ReplayCase {
    std::string name;
    std::vector<SubmittedInputDraft> inputs;
    std::optional<std::int64_t> layer;
    std::int64_t action;
    std::string refusal;
  };
  const std::string at_key =
      "invocation_key_conflict invocationKey Recover the original action and presenting occurrence of this "
      "invocation.";
  const std::vector<ReplayCase> cases{
      {"another action", {pick(at), tags(at)}, at.layer, at.run, at_key},
      {"another presenting layer", {pick(at), tags(at)}, at.layer + 1000, bound, at_key},
      {"another answer",
       {pick(at, "b"), tags(at)},
       at.layer,
       bound,
       "invocation_key_conflict submittedInputs Recover this invocation's original frozen argument payload."},
      {"an answer left out",
       {pick(at)},
       std::nullopt,
       bound,
       "invocation_key_conflict submittedInputs Recover this invocation's original frozen argument payload."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(user_call(at, "k", c.inputs, c.layer, c.action)), c.refusal);
  }
  EXPECT_EQ(footprint(), before);
}

TEST_F(Invocations, ASingleCallInvokeHasOneCallWhileReusableOnesHaveMany) {
  const auto at = publish();
  const auto reusable = invoke(at, "reusable", "1");
  const auto child_of = [&](std::string key, std::int64_t action) {
    auto prepared = user_call(at, std::move(key), {}, std::nullopt, action);
    return prepared ? prepared->node.id.value() : -1;
  };
  // Without a policy (older actions) and with reuse: a child per key.
  const auto a = child_of("a", at.run);
  const auto b = child_of("b", at.run);
  const auto c = child_of("c", reusable);
  const auto d = child_of("d", reusable);
  EXPECT_GT(a, 0);
  EXPECT_GT(c, 0);
  EXPECT_NE(a, b);
  EXPECT_NE(c, d);

  const auto single = invoke(at, "single", "0");
  const auto first = user_call(at, "one", {}, at.layer, single);
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ(first->invocation.action_snapshot.value("reusable", true), false);
  const auto before = footprint();
  EXPECT_EQ(outcome(user_call(at, "two", {}, at.layer, single)),
            "invoke_single_call_already_prepared actionId This Invoke already has its call. Recover the existing "
            "invocation key; author reusable=true only for an intentionally reusable callable.");
  const auto replayed = user_call(at, "one", {}, at.layer, single);
  ASSERT_TRUE(replayed) << outcome(replayed);
  EXPECT_EQ(replayed->node.id, first->node.id);
  EXPECT_EQ(footprint(), before);
}

TEST_F(Invocations, SubmittedInputsMustAnswerExactlyTheBoundInputs) {
  const auto at = publish();
  const auto bound = invoke(at, "bound", "NULL", true);
  const std::string mismatch =
      "invoke_input_binding_mismatch submittedInputs Confirm exactly the input actions connected to this Invoke "
      "before calling it.";
  const auto before = footprint();
  struct InputCase {
    std::string name;
    std::vector<SubmittedInputDraft> inputs;
    std::string outcome;
  };
  std::vector<SubmittedInputDraft> too_many(257, pick(at));
  const std::vector<InputCase> cases{
      {"none", {}, mismatch},
      {"one of two", {pick(at)}, mismatch},
      {"one twice", {pick(at), pick(at, "b")}, mismatch},
      {"too many, before the bindings are looked at", too_many,
       "invoke_input_limit submittedInputs An Invoke call may contain at most 256 input arguments."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(user_call(at, c.name, c.inputs, at.layer, bound)), c.outcome);
  }
  EXPECT_EQ(footprint(), before);
  const auto both = user_call(at, "both", {pick(at), tags(at)}, at.layer, bound);
  ASSERT_TRUE(both) << outcome(both);
  EXPECT_EQ(scalar(fmt::format("SELECT count(*) FROM interaction_input_children WHERE parent_interaction_node_id={}",
                               both->node.id.value())),
            2);
  EXPECT_EQ(both->invocation.action_snapshot["inputActionIds"].dump(), fmt::format("[{},{}]", at.pick, at.tags));
}

TEST_F(Invocations, AUserCallsOnlyAcceptedInvokesPresentedInTheAcceptedAnswer) {
  const auto at = publish();
  const std::string not_presented =
      "invalid_invocation_presentation presentingLayerId Invoke must name an accepted presenting layer containing "
      "this callable in the source response.";
  const std::string not_callable = "access denied: This completion may invoke only its own native callable actions.";
  const auto unplaced = invoke(at, "unplaced", "NULL", false, false);
  const auto before = footprint();
  struct UserCase {
    std::string name;
    std::optional<std::int64_t> layer;
    std::int64_t action;
    std::string outcome;
  };
  const std::vector<UserCase> cases{
      {"a layer that is not the answer's", at.layer + 1000, at.run, not_presented},
      {"no layer and no source layer", std::nullopt, unplaced, not_presented},
      {"an input action", at.layer, at.pick, not_callable},
      {"a missing action", at.layer, 9999, "not found: action 9999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(user_call(at, "k", {}, c.layer, c.action)), c.outcome);
  }
  EXPECT_EQ(footprint(), before);
  // Without a presenting layer the action's own source layer presents it.
  EXPECT_EQ(outcome(user_call(at, "fallback")), "<ok>");
}

TEST_F(Invocations, AnAgentCallsItsOwnNativeInvokesWhileItsCompletionRuns) {
  const NodeId mine = interaction();
  const NodeId theirs = interaction();
  const GraphWriter agent_writer = agent(mine);
  const NodeId part = submit_node(agent_writer, "part").id;
  const NodeId their_part = submit_node(agent(theirs), "part").id;
  const auto draft = own_invoke(mine, part, "draft", "draft");
  const auto stopped = own_invoke(mine, part, "stopped", "stopped");
  const auto foreign = own_invoke(theirs, their_part, "accepted", "foreign");
  const std::string not_callable = "access denied: This completion may invoke only its own native callable actions.";
  const auto call = [&](std::int64_t action, std::string key) {
    return run_boxed(writer::prepare_invocation(agent_writer, std::nullopt, std::move(key), {},
                                                ActionId::unchecked(action), InvocationActivator::agent));
  };
  const auto before = footprint();
  EXPECT_EQ(outcome(call(stopped, "s")), not_callable);
  EXPECT_EQ(outcome(call(foreign, "f")), not_callable);
  EXPECT_EQ(footprint(), before);
  const auto own = call(draft, "d");
  ASSERT_TRUE(own) << outcome(own);
  EXPECT_EQ(own->invocation.action_snapshot["activator"], "agent");
  EXPECT_EQ(own->invocation.action_snapshot["state"], "draft");
  EXPECT_TRUE(own->invocation.action_snapshot["presentingLayerId"].is_null());

  // Once the completion has ended it prepares nothing more, not even a
  // replay.
  sql(fmt::format(
      "UPDATE completion_states SET lifecycle='failed',safe_reason='execution' WHERE interaction_node_id={}",
      mine.value()));
  const auto after = footprint();
  const auto ended = call(draft, "d");
  ASSERT_FALSE(ended);
  EXPECT_NE(outcome(ended), "<ok>");
  EXPECT_EQ(footprint(), after);
}

TEST_F(Invocations, ConcurrentCallsUnderOneKeyMakeOneChild) {
  const auto at = publish();
  const GraphWriter writer = control(NodeId::unchecked(at.source));
  std::vector<std::future<std::optional<GraphResult<PreparedInvocation>>>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(spawn(testing::boxed(writer::prepare_invocation(
        writer, LayerId::unchecked(at.layer), "same", {}, ActionId::unchecked(at.run), InvocationActivator::human))));
  }
  std::vector<PreparedInvocation> answers;
  for (auto& call : calls) {
    auto prepared = *call.get();
    ASSERT_TRUE(prepared) << outcome(prepared);
    answers.push_back(std::move(*prepared));
  }
  for (const auto& prepared : answers) {
    EXPECT_EQ(prepared.node, answers.front().node);
    EXPECT_EQ(prepared.invocation.id, answers.front().invocation.id);
  }
  EXPECT_EQ(scalar("SELECT count(*) FROM durable_invocations"), 1);
}

TEST_F(Invocations, ARecursiveCompletionNeedsAParentWithoutAContract) {
  const NodeId parent = interaction();
  const GraphWriter writer = agent(parent);
  const auto action = own_invoke(parent, submit_node(writer, "part").id, "draft", "helper");
  const auto before = footprint();
  auto refused = run_boxed(writer::prepare_recursive_completion(writer, ActionId::unchecked(action)));
  EXPECT_EQ(outcome(refused),
            "invocation_key_required invocationKey Sealed completions require a stable invocationKey. Use the durable "
            "Invocation preparation API; reuse the same key to recover the same call.");
  EXPECT_EQ(footprint(), before);

  // Lost authority is refused first.
  sql(fmt::format("UPDATE completion_authorities SET authority_epoch=authority_epoch+1 WHERE interaction_node_id={}",
                  parent.value()));
  auto expired = run_boxed(writer::prepare_recursive_completion(writer, ActionId::unchecked(action)));
  const auto* issue = expired ? nullptr : expired.error().get_if<GraphError::Validation>();
  ASSERT_NE(issue, nullptr) << outcome(expired);
  EXPECT_EQ(issue->code, "authority_generation_expired");
  EXPECT_EQ(footprint(), before);
}

}  // namespace writer_invocations_test
}  // namespace vostrek::graph
