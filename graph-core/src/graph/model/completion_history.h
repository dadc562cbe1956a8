#pragma once
// What the agent of one interaction sees of the earlier interactions of its
// conversation: a page of the thread's completions, newest first, and the
// input of one of them with the live answers given while it ran.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "graph/model/current.h"
#include "graph/model/ids.h"
#include "graph/model/interaction_input.h"
#include "graph/model/live_answer.h"
#include "support/json/shape.h"

namespace vostrek::graph {

struct CompletionHistoryEntry {
  NodeId interaction_node_id;
  // None when the interaction never had its completion initialised.
  std::optional<CompletionLifecycle> lifecycle;
  std::optional<LayerId> current_layer_id;
  // The final layer, else the target layer of the root action.
  std::optional<LayerId> returned_layer_id;
  // Set for a child of a durable call: the node it was called from.
  std::optional<NodeId> parent_node_id;
  // The completion whose durable call started it, else its lease source.
  std::optional<NodeId> source_completion_id;

  friend bool operator==(const CompletionHistoryEntry&, const CompletionHistoryEntry&) = default;
};

struct CompletionHistoryPage {
  std::vector<CompletionHistoryEntry> entries;  // descending interaction id
  // Passed as the next before node id for older entries; none at the end.
  std::optional<NodeId> next_before_node_id;

  friend bool operator==(const CompletionHistoryPage&, const CompletionHistoryPage&) = default;
};

struct HistoricalInteractionInput {
  InteractionInput input;
  std::vector<HistoricalAnswer> live_answers;  // ascending sequence, at most 50
  std::optional<std::int64_t> next_answer_sequence;

  friend bool operator==(const HistoricalInteractionInput&, const HistoricalInteractionInput&) = default;
};

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::CompletionHistoryEntry> {
  using T = graph::CompletionHistoryEntry;
  static constexpr std::string_view name = "CompletionHistoryEntry";
  static constexpr auto members = json::members(
      json::required("interactionNodeId", &T::interaction_node_id), json::optional("lifecycle", &T::lifecycle),
      json::optional("currentLayerId", &T::current_layer_id), json::optional("returnedLayerId", &T::returned_layer_id),
      json::optional("parentNodeId", &T::parent_node_id),
      json::optional("sourceCompletionId", &T::source_completion_id));
  static constexpr bool positional = false;
};

template <>
struct Shape<graph::CompletionHistoryPage> {
  using T = graph::CompletionHistoryPage;
  static constexpr std::string_view name = "CompletionHistoryPage";
  static constexpr auto members = json::members(json::required("entries", &T::entries),
                                                json::optional("nextBeforeNodeId", &T::next_before_node_id));
  static constexpr bool positional = false;
};

template <>
struct Shape<graph::HistoricalInteractionInput> {
  using T = graph::HistoricalInteractionInput;
  static constexpr std::string_view name = "HistoricalInteractionInput";
  static constexpr auto members =
      json::members(json::required("input", &T::input), json::required("liveAnswers", &T::live_answers),
                    json::optional("nextAnswerSequence", &T::next_answer_sequence));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
