/*
 * Pins the byte estimate for one interaction's portable input, and the rewriting of option keys
 * that feeds into it. The estimate is the length of a compact JSON list of message, contexts and
 * submitted inputs, plus a fixed 1024 bytes and 512 more for each context and input. Option keys
 * are redacted, trimmed and cut to 128 bytes first, and keys that then clash get a numbered
 * suffix, so the estimate counts the rewritten key. The helpers build submitted inputs from action
 * JSON.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_server/conversation_export/builder/portable_input_bytes.h"
#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "support/json/record.h"

namespace portable_input_bytes_test {

using namespace vostrek::app_server::conversation_export_service;
namespace graph = vostrek::graph;
namespace json = vostrek::json;
using vostrek::app_server::product::InteractionContextIntent;

// A helper that returns a value cannot use ASSERT, which returns void. A failed read is therefore
// reported with its text, and a default action is returned so that the test can go on.
graph::InputAction bytes_question(std::string_view text) {
  auto read = json::read_text<graph::InputAction>(text);
  EXPECT_TRUE(read) << text;
  return read ? *read : graph::InputAction{};
}

graph::SubmittedInputDraft bytes_input(std::int64_t node, std::string_view action, graph::SubmittedInputValue value) {
  return {.presenting_interaction_node_id = graph::NodeId::unchecked(node),
          .presenting_layer_id = graph::LayerId::unchecked(2),
          .action_id = graph::ActionId::unchecked(3),
          .action = bytes_question(action),
          .value = std::move(value)};
}

// The empty list ["",[],[]] is 10 bytes long, and 10 + 1024 = 1034.
TEST(PortableInputBytes, AnEmptyMessageTakes1034Bytes) {
  const auto bytes = portable_interaction_input_bytes("", "", {}, {}, {});
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, 1034U);
}

TEST(PortableInputBytes, TheSerializedListPlus512PerContextAndPerInput) {
  // The ids in each context are the target node, then the interaction node and layer it was picked
  // from. The second has no annotations and must still be written with an empty array.
  const std::vector<InteractionContextIntent> contexts = {
      {{graph::NodeId::unchecked(7), graph::NodeId::unchecked(2), graph::LayerId::unchecked(3)}, {"look"}},
      {{graph::NodeId::unchecked(8), graph::NodeId::unchecked(2), graph::LayerId::unchecked(3)}, {}},
  };
  const std::vector<graph::InteractionInputNode> snapshots = {
      {.id = graph::NodeId::unchecked(7),
       .kind = "note",
       .icon = "file",
       .title = "A",
       .detail = "d",
       .state = graph::RecordState::accepted},
      {.id = graph::NodeId::unchecked(8),
       .kind = "note",
       .icon = "file",
       .title = "B",
       .detail = "",
       .state = graph::RecordState::accepted},
  };
  const std::string text_action = R"({"control":"text","prompt":"Why?"})";
  const std::vector<graph::SubmittedInputDraft> inputs = {
      bytes_input(5, text_action, graph::SubmittedInputValue::text("x")),
      bytes_input(6, text_action, graph::SubmittedInputValue::text("y")),
      bytes_input(9, text_action, graph::SubmittedInputValue::text("z")),
  };
  // The expected text is spelled out to fix member order and spacing. A context id joins source
  // node, layer, target and one-based position: 2, 3, 7 and first place give action:2-3-7-1. Ids
  // keep their local numbers here.
  const std::string written =
      R"(["hi",[)"
      R"({"id":"action:2-3-7-1","target":{"id":"node:7","kind":"note","icon":"file","title":"A","detail":"d",)"
      R"("state":"accepted"},"source":{"interactionNodeId":"node:2","layerId":"layer:3"},"annotations":["look"]},)"
      R"({"id":"action:2-3-8-2","target":{"id":"node:8","kind":"note","icon":"file","title":"B","detail":"",)"
      R"("state":"accepted"},"source":{"interactionNodeId":"node:2","layerId":"layer:3"},"annotations":[]}],[)" +
      json::write_text(inputs[0]) + "," + json::write_text(inputs[1]) + "," + json::write_text(inputs[2]) + "]]";
  const auto bytes = portable_interaction_input_bytes("", "hi", contexts, snapshots, inputs);
  ASSERT_TRUE(bytes);
  // Two contexts and three inputs make five entries, and 5 * 512 = 2560; the 1024 is the same
  // fixed part as for an empty message.
  EXPECT_EQ(*bytes, written.size() + 1024 + 2560);
}

TEST(PortableInputBytes, OptionKeysBecomeDistinctShortRedactedKeys) {
  const ProjectPathRedactor plain("");
  // Trimming turns "a " into "a", which is taken, so the second becomes "a~2". The result is
  // looked up by the original key, white space included.
  const std::vector<std::string> spaced = {"a", "a "};
  EXPECT_EQ(injective_portable_option_keys(spaced, plain),
            (std::unordered_map<std::string, std::string>{{"a", "a"}, {"a ", "a~2"}}));

  const std::string long_key(200, 'k');
  // All three shrink to the same 128 letters. The first keeps them; the others give up two bytes
  // for the suffix, 126 + 2 = 128, so the limit holds after numbering too.
  const std::vector<std::string> cut = {long_key, long_key + "x", std::string(128, 'k') + " y"};
  const auto keys = injective_portable_option_keys(cut, plain);
  EXPECT_EQ(keys.at(long_key), std::string(128, 'k'));
  EXPECT_EQ(keys.at(long_key + "x"), std::string(126, 'k') + "~2");
  EXPECT_EQ(keys.at(std::string(128, 'k') + " y"), std::string(126, 'k') + "~3");

  const ProjectPathRedactor project("/p/app");
  const std::vector<std::string> pathed = {"/p/app/opt"};
  EXPECT_EQ(injective_portable_option_keys(pathed, project).at("/p/app/opt"), "[project-path]/opt");
}

TEST(PortableInputBytes, SuffixesCutOnACharacterBoundaryAndStripWhiteSpace) {
  struct Case {
    const char* name;
    std::string base;
    std::size_t n;
    std::string key;
  };
  // The limit counts bytes, not characters. An accented letter takes two bytes in UTF-8, so the
  // 126 bytes left beside "~2" hold 63 of them.
  std::string accents;
  for (int i = 0; i < 100; ++i) accents += "\u00E9";
  std::string accents_cut;
  for (int i = 0; i < 63; ++i) accents_cut += "\u00E9";
  // A longer number leaves less room: "~10" takes three bytes and the base is cut to 125. In the
  // last row the cut at 126 bytes ends in a space, which is dropped, leaving 125 letters before
  // the suffix.
  const std::vector<Case> cases = {
      {"short", "a", 2, "a~2"},
      {"cut to the room the suffix leaves", std::string(200, 'k'), 10, std::string(125, 'k') + "~10"},
      {"never inside a character", accents, 2, accents_cut + "~2"},
      {"white space at the cut goes", std::string(125, 'k') + " x", 2, std::string(125, 'k') + "~2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(suffixed_portable_option_key(c.base, c.n), c.key);
  }
}

TEST(PortableInputBytes, AClashingKeyCountsAsItsSuffixedKeyAndSelectionsSortByKey) {
  // Both second keys tried are two bytes long as given, so any difference between two estimates
  // comes from the rewritten key alone.
  const auto estimate = [](std::string_view second_key, std::vector<graph::InputOption> picked) {
    const std::string action = R"({"control":"multi_select","prompt":"Pick","options":[{"key":"b","label":"B"},)"
                               R"({"key":)" +
                               json::write_text(std::string(second_key)) + R"(,"label":"C"}]})";
    const std::vector<graph::SubmittedInputDraft> inputs = {
        bytes_input(5, action, graph::SubmittedInputValue::selection(std::move(picked)))};
    const auto bytes = portable_interaction_input_bytes("", "", {}, {}, inputs);
    EXPECT_TRUE(bytes);
    return bytes.value_or(0);
  };
  // "b " becomes "b~2": one byte more than "bc".
  EXPECT_EQ(estimate("b ", {}), estimate("bc", {}) + 1);
  // The key now stands twice, in the action's options and in the selection, and the extra byte of
  // "b~2" counts both times. A selection left with its raw key would give only one.
  EXPECT_EQ(estimate("b ", {{"b ", "C"}, {"b", "B"}}), estimate("bc", {{"bc", "C"}, {"b", "B"}}) + 2);
}

}  // namespace portable_input_bytes_test
