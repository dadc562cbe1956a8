#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/builder/portable_ids.h"
#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_export/builder/submitted_inputs.h"
#include "support/json/record.h"

namespace submitted_inputs_test {

using namespace vostrek::app_server::conversation_export_service;
namespace graph = vostrek::graph;
namespace json = vostrek::json;
namespace product = vostrek::app_server::product;
namespace ce = vostrek::app_server::conversation_export;

product::SubmittedInputEvidence evidence_of(std::int64_t presenting_node, std::string_view action,
                                            graph::SubmittedInputValue value, std::string state = "accepted") {
  auto question = json::read_text<graph::InputAction>(action);
  EXPECT_TRUE(question) << action;
  product::SubmittedInputEvidence evidence;
  evidence.submitted_input = {.presenting_interaction_node_id = graph::NodeId::unchecked(presenting_node),
                              .presenting_layer_id = graph::LayerId::unchecked(20),
                              .action_id = graph::ActionId::unchecked(30),
                              .action = question ? *question : graph::InputAction{},
                              .value = std::move(value)};
  evidence.source_node_id = 40;
  evidence.state = std::move(state);
  return evidence;
}

product::Interaction submitted_interaction() {
  product::Interaction interaction;
  interaction.id = product::InteractionId{12};
  return interaction;
}

constexpr std::string_view pick = R"({"control":"multi_select","prompt":"Pick in /p/app","options":[)"
                                  R"({"key":"b","label":"B"},{"key":"a","label":"A"},{"key":"a ","label":"A2"}]})";

TEST(SubmittedInputs, IdsFollowTheOrderHandedInAndSourcesArePortable) {
  const std::vector<product::SubmittedInputEvidence> evidence = {
      evidence_of(9, R"({"control":"text","prompt":"Why?"})", graph::SubmittedInputValue::text("see /p/app/x")),
      evidence_of(10, pick,
                  graph::SubmittedInputValue::selection({{"b", "B"}, {"a ", "A2"}, {std::string(200, 'z'), "Z"}})),
      evidence_of(9, R"({"control":"text","prompt":"Again?"})", graph::SubmittedInputValue::text("y"), "bound"),
  };
  PortableIds ids;
  const ProjectPathRedactor redactor("/p/app");
  auto exported =
      export_submitted_inputs_with_root_sequence(evidence, submitted_interaction(), redactor, 4, "turn:4", ids);
  ASSERT_TRUE(exported) << exported.error().display();
  ASSERT_EQ(exported->size(), 3U);
  EXPECT_EQ((*exported)[0].id, "input-child:4-1");
  EXPECT_EQ((*exported)[1].id, "input-child:4-2");
  EXPECT_EQ((*exported)[2].id, "input-child:4-3");
  EXPECT_EQ((*exported)[0].root_turn_id, "turn:4");
  EXPECT_EQ((*exported)[0].source, (ce::ExportInputSource{"node:1", "layer:1", "action:1", "node:2"}));
  EXPECT_EQ((*exported)[1].source, (ce::ExportInputSource{"node:3", "layer:1", "action:1", "node:2"}));
  EXPECT_EQ(std::get<ce::ExportSubmittedText>((*exported)[0].value).text, "see [project-path]/x");

  // The question keeps its order with portable keys; the selection is in key
  // order, and a key the question lacks keeps its redacted text uncut.
  const auto& choice = (*exported)[1];
  EXPECT_EQ(choice.action.prompt, "Pick in [project-path]");
  EXPECT_EQ(choice.action.options,
            (std::vector<ce::ExportInputOption>{{"b", "B", {}}, {"a", "A", {}}, {"a~2", "A2", {}}}));
  EXPECT_EQ(std::get<ce::ExportSubmittedSelection>(choice.value).selected,
            (std::vector<ce::ExportInputOption>{{"a~2", "A2", {}}, {"b", "B", {}}, {std::string(200, 'z'), "Z", {}}}));

  // Sorted by key: node:1 twice (by their actions' prompts), then node:3.
  auto sorted = *exported;
  sort_by_submitted_input_key(sorted);
  EXPECT_EQ(sorted[0].id, "input-child:4-3");
  EXPECT_EQ(sorted[1].id, "input-child:4-1");
  EXPECT_EQ(sorted[2].id, "input-child:4-2");
}

TEST(SubmittedInputs, KeysCompareAsBytesAndEqualKeysKeepTheirOrder) {
  std::vector<ce::ExportSubmittedInput> inputs(3);
  inputs[0].id = "first";
  inputs[0].source = {"node:9", "layer:1", "action:1", "node:1"};
  inputs[1].id = "second";
  inputs[1].source = {"node:10", "layer:1", "action:1", "node:1"};
  inputs[2].id = "third";
  inputs[2].source = {"node:9", "layer:1", "action:1", "node:1"};
  sort_by_submitted_input_key(inputs);
  EXPECT_EQ(inputs[0].id, "second");  // "node:10" before "node:9"
  EXPECT_EQ(inputs[1].id, "first");
  EXPECT_EQ(inputs[2].id, "third");
}

TEST(SubmittedInputs, TheFirstBrokenItemEndsTheExport) {
  struct Case {
    const char* name;
    product::SubmittedInputEvidence evidence;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"an unknown attempt state",
       evidence_of(9, R"({"control":"text","prompt":"Why?"})", graph::SubmittedInputValue::text("x"), "queued"),
       "interaction 12 has unknown submitted input attempt state queued"},
      {"a minimum beyond 32 bits",
       evidence_of(9, R"({"control":"multi_select","prompt":"P","options":[],"minimumSelections":4294967296})",
                   graph::SubmittedInputValue::selection({})),
       "interaction 12 input minimum exceeds portable range"},
      {"an unsupported control",
       evidence_of(9, R"({"control":"unsupported","prompt":"P"})", graph::SubmittedInputValue::text("x")),
       "interaction 12 has an unsupported accepted input control"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PortableIds ids;
    const std::vector<product::SubmittedInputEvidence> evidence = {c.evidence};
    const auto refused = export_submitted_inputs_with_root_sequence(evidence, submitted_interaction(),
                                                                    ProjectPathRedactor(""), 1, "turn:1", ids);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "invalid durable conversation export state: " + c.error);
  }
}

}  // namespace submitted_inputs_test
