/*
 * Inserts the rows in the order their ids are needed: the source interaction, the layer it owns,
 * the layer's nodes, then the actions that refer to both. Each INSERT has to hand back its row id
 * before the next text can be formatted. A closing script links nodes and actions to the layer by
 * position, records the completion with its root action and gives the two questions their
 * payloads. The ids a test may point at come back in the struct.
 */
#pragma once
// A completion of an earlier message, accepted and published, written with
// plain SQL for tests of what later messages may point at: its source
// interaction, one accepted layer with two nodes, a root action, a
// single-select and a multi-select question and an invoke action, all
// presented in that layer.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vostrek::testing {

// Row ids, 0 until filled: `source`, `node` and `other_node` are rows of nodes, `layer` of layers,
// and `pick`, `tags` and `run` of actions.
struct PublishedCompletion {
  std::int64_t source = 0;
  std::int64_t layer = 0;
  std::int64_t node = 0;
  std::int64_t other_node = 0;
  std::int64_t pick = 0;
  std::int64_t tags = 0;
  std::int64_t run = 0;
};

// `insert(sql)` runs one INSERT and answers its row id; `run(sql)` runs a
// script.
template <class Insert, class Run>
PublishedCompletion publish_completion(Insert&& insert, Run&& run, std::optional<std::int64_t> project,
                                       std::int64_t thread) {
  // Pasted into the SQL without quotes, so project 7 gives (7,...) and no project gives
  // (NULL,...).
  const std::string p = project ? std::to_string(*project) : "NULL";
  PublishedCompletion out;
  out.source =
      insert(fmt::format("INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state) VALUES "
                         "({},{},'user-interaction','user','Earlier','Earlier','accepted')",
                         p, thread));
  out.layer =
      insert(fmt::format("INSERT INTO layers(project_id,thread_id,state,owner_interaction_id,client_key) "
                         "VALUES ({},{},'accepted',{},'answer')",
                         p, thread, out.source));
  auto node = [&](std::string_view key) {
    return insert(
        fmt::format("INSERT INTO nodes(project_id,thread_id,kind,icon,title,detail,state,"
                    "owner_interaction_id,client_key) VALUES ({},{},'concept','box','T','D','accepted',{},'{}')",
                    p, thread, out.source, key));
  };
  out.node = node("first");
  out.other_node = node("second");
  // `columns` and `values` must list the same fields in the same order, since they are appended
  // after the shared ones.
  auto action = [&](std::string_view columns, std::string_view values) {
    return insert(
        fmt::format("INSERT INTO actions(project_id,thread_id,owner_interaction_id,state,{}) VALUES "
                    "({},{},{},'accepted',{})",
                    columns, p, thread, out.source, values));
  };
  // Starts at the source interaction and targets the layer, so it has no source_layer_id and is
  // left out of layer_actions below.
  const auto root = action("source_node_id,kind,label,target_layer_id,client_key,relation",
                           fmt::format("{},'navigate','Open',{},'root','expand'", out.source, out.layer));
  out.pick = action("source_node_id,source_layer_id,kind,label,client_key",
                    fmt::format("{},{},'input','Pick','pick'", out.node, out.layer));
  out.tags = action("source_node_id,source_layer_id,kind,label,client_key",
                    fmt::format("{},{},'input','Tags','tags'", out.node, out.layer));
  out.run = action("source_node_id,source_layer_id,kind,label,client_key,interaction_text",
                   fmt::format("{},{},'invoke','Run','run','Run the report'", out.node, out.layer));
  // Numbered placeholders let one id serve several rows: with layer 5 and nodes 7 and 8,
  // layer_nodes gets (5,7,0) and (5,8,1). Doubled braces come out as single ones in the JSON.
  run(fmt::format(
      "INSERT INTO layer_nodes(layer_id,node_id,position) VALUES ({0},{1},0),({0},{2},1);"
      "INSERT INTO layer_actions(layer_id,action_id,position) VALUES ({0},{3},0),({0},{4},1),({0},{5},2);"
      "INSERT INTO completions(interaction_node_id,root_action_id) VALUES ({6},{7});"
      "INSERT INTO input_action_payloads(action_id,control,prompt,options_json) VALUES "
      "({3},'single_select','Pick one','[{{\"key\":\"a\",\"label\":\"A\"}},{{\"key\":\"b\",\"label\":\"B\"}}]'),"
      "({4},'multi_select','Tags','[{{\"key\":\"x\",\"label\":\"X\"}},{{\"key\":\"y\",\"label\":\"Y\"}},"
      "{{\"key\":\"z\",\"label\":\"Z\"}}]');",
      out.layer, out.node, out.other_node, out.pick, out.tags, out.run, out.source, root));
  return out;
}

}  // namespace vostrek::testing
