#include "graph/model/interaction_input.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>

#include "support/json/record.h"

namespace vostrek::graph {
namespace model_interaction_input_test {

NodeId node(std::int64_t id) { return NodeId::unchecked(id); }

GraphNode interaction_node() {
  GraphNode node;
  node.id = NodeId::unchecked(5);
  node.kind = std::string(user_interaction_kind);
  node.icon = "user";
  node.title = "Ask";
  node.detail = "hello";
  node.state = RecordState::accepted;
  return node;
}

// A node with everything an input node drops, and an image icon.
GraphNode decorated_node() {
  GraphNode node;
  node.id = NodeId::unchecked(3);
  node.client_key = "k";
  node.leased_action_id = ActionId::unchecked(12);
  node.kind = "file";
  node.icon = R"({"kind":"image","assetId":"a-17","fit":"cover"})";
  node.title = "T";
  node.detail = "D";
  node.authored_detail = nlohmann::json{{"version", 1}};
  node.artifact = nlohmann::json{{"path", "a.txt"}};
  node.state = RecordState::draft;
  return node;
}

SubmittedInput text_answer(std::string prompt, std::string value) {
  InputAction question;
  question.control = InputControl::text;
  question.prompt = std::move(prompt);
  return SubmittedInput{question, SubmittedInputValue::text(std::move(value))};
}

CompletionContract sealed_contract() {
  CompletionContractInput input;
  input.text = "hello";
  input.context.push_back({node(3), {"see"}});
  auto contract =
      CompletionContract::seal(CompletionContract::build(node(5), std::move(input), {NavigateAdd{node(3)}}));
  EXPECT_TRUE(contract);
  return contract ? *contract : CompletionContract{};
}

constexpr std::string_view kInteractionText =
    R"({"id":5,"kind":"user-interaction","icon":"user","title":"Ask","detail":"hello","state":"accepted"})";

TEST(InteractionInputNode, KeepsOnlyItsSixMembers) {
  const auto input_node = InteractionInputNode::from(decorated_node());
  EXPECT_EQ(input_node, (InteractionInputNode{node(3), "file", R"({"kind":"image","assetId":"a-17","fit":"cover"})",
                                              "T", "D", RecordState::draft}));
  // The image reference goes out as an object, not as its stored text.
  const std::string text = json::write_text(input_node);
  EXPECT_EQ(text, R"({"id":3,"kind":"file","icon":{"kind":"image","assetId":"a-17","fit":"cover"},"title":"T",)"
                  R"("detail":"D","state":"draft"})");
  auto read = json::read_text<InteractionInputNode>(text);
  ASSERT_TRUE(read) << read.error().with_path();
  EXPECT_EQ(json::write_text(*read), text);

  EXPECT_EQ(json::write_text(InteractionInputNode::from(interaction_node())), kInteractionText);
}

TEST(InteractionInput, WrittenMembersFollowTheirRules) {
  struct Case {
    const char* label;
    std::function<InteractionInput()> make;
    std::string text;
  };
  const CompletionContract contract = sealed_contract();
  const std::string context_text =
      R"({"type":"interaction.context","targetNode":{"id":3,"kind":"file",)"
      R"("icon":{"kind":"image","assetId":"a-17","fit":"cover"},"title":"T","detail":"D","state":"draft"},)"
      R"("annotations":["b","a"]})";
  const Case cases[] = {
      {"bare legacy interaction",
       [] { return InteractionInput::assemble(interaction_node(), std::nullopt, false, std::nullopt, {}, {}); },
       R"({"completionContractStatus":"legacy","interaction":)" + std::string(kInteractionText) + R"(,"contexts":[]})"},
      {"everything present",
       [&] {
         return InteractionInput::assemble(
             interaction_node(), contract, true, InteractionPermissionsV2{true, {NavigateAdd{node(3)}}},
             {InteractionContext{
                 std::string(interaction_context_type), InteractionInputNode::from(decorated_node()), {"b", "a"}}},
             {text_answer("Why?", "because")});
       },
       R"({"completionContract":)" + json::write_text(contract) +
           R"(,"completionContractStatus":"sealed","interactionPermissions":{"version":"2","enabled":true,)"
           R"("permissions":[{"kind":"navigate.add","nodeId":3}]},"interaction":)" +
           std::string(kInteractionText) + R"(,"contexts":[)" + context_text +
           R"(],"submittedInputs":[{"action":{"control":"text","prompt":"Why?"},"value":{"text":"because"}}]})"},
      {"digest recorded without a contract",
       [] { return InteractionInput::assemble(interaction_node(), std::nullopt, true, std::nullopt, {}, {}); },
       R"({"completionContractStatus":"sealed","interaction":)" + std::string(kInteractionText) + R"(,"contexts":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const InteractionInput input = c.make();
    EXPECT_EQ(json::write_text(input), c.text);
    auto read = json::read_text<InteractionInput>(c.text);
    ASSERT_TRUE(read) << read.error().with_path();
    EXPECT_EQ(json::write_text(*read), c.text);
    if (read->completion_contract) {
      EXPECT_TRUE(read->completion_contract->validate());
    }
  }
}

TEST(InteractionInput, SubmittedInputsListedInCanonicalOrder) {
  // Canonical bytes put prompt "a" before "b" whatever the stored order.
  const auto first = text_answer("a", "2");
  const auto second = text_answer("b", "1");
  const std::vector<SubmittedInput> expected = {first, second};
  for (const auto& stored : {expected, std::vector<SubmittedInput>{second, first}}) {
    const auto input = InteractionInput::assemble(interaction_node(), std::nullopt, false, std::nullopt, {}, stored);
    EXPECT_EQ(input.submitted_inputs, expected);
  }
}

TEST(InteractionInput, ReadingDefaultsAndRefusals) {
  const std::string interaction = R"("interaction":)" + std::string(kInteractionText);
  struct Case {
    const char* label;
    std::string text;
    std::string_view status;  // empty: refused
    std::string_view message = {};
    std::string_view path = {};
  };
  const Case cases[] = {
      {"only the interaction", "{" + interaction + "}", "legacy"},
      {"nulls for the optional records",
       R"({"completionContract":null,"interactionPermissions":null,)" + interaction + R"(,"contexts":[]})", "legacy"},
      {"unknown members ignored", R"({"later":1,"completionContractStatus":"sealed",)" + interaction + "}", "sealed"},
      {"interaction missing", R"({"completionContractStatus":"sealed","contexts":[]})", "",
       "missing field `interaction`", ""},
      {"null status", R"({"completionContractStatus":null,)" + interaction + "}", "",
       "invalid type: null, expected a string", "completionContractStatus"},
      {"contract that does not read", R"({"completionContract":{"schemaVersion":1},)" + interaction + "}", "",
       "missing field `interactionNodeId`", "completionContract"},
      {"context without its node",
       R"({"contexts":[{"type":"interaction.context","annotations":[]}],)" + interaction + "}", "",
       "missing field `targetNode`", "contexts[0]"},
      {"interaction node 0",
       R"({"interaction":{"id":0,"kind":"k","icon":"user","title":"","detail":"","state":"draft"}})", "",
       "NodeId must be a positive integer", "interaction.id"},
      {"interaction state unknown",
       R"({"interaction":{"id":1,"kind":"k","icon":"user","title":"","detail":"","state":"gone"}})", "",
       "unknown variant `gone`, expected one of `draft`, `accepted`, `stopped`", "interaction.state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto read = json::read_text<InteractionInput>(c.text);
    if (c.status.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message, c.message);
      EXPECT_EQ(read.error().path, c.path);
      continue;
    }
    ASSERT_TRUE(read) << read.error().with_path();
    EXPECT_EQ(read->completion_contract_status, c.status);
    EXPECT_FALSE(read->completion_contract);
    EXPECT_FALSE(read->interaction_permissions);
    EXPECT_TRUE(read->contexts.empty());
    EXPECT_TRUE(read->submitted_inputs.empty());
    EXPECT_EQ(read->interaction, InteractionInputNode::from(interaction_node()));
  }
  EXPECT_EQ(legacy_contract_status(), "legacy");
}

}  // namespace model_interaction_input_test
}  // namespace vostrek::graph
