// One export turn line of 2,000 resolved layers (about 16 MiB, within the
// line limit) read into records and written back, beside the floor of
// parsing the same bytes into a generic JSON value. Reading is held to at
// most the floor's time.
//
//   taskset -c 0-3 build/release/bench/export_turn_line_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_server/conversation_export/record_stream.h"

namespace {

namespace ce = vostrek::app_server::conversation_export;

// Builds a view that is regular enough for its size to be computed. Each layer gets eight nodes,
// seven edges joining neighbours, and one action leading to the next layer. The detail text is a
// run of 'd', which JSON writes unescaped, so one more detail byte lengthens the written line by
// one byte per node; turn_line relies on that.
ce::ConversationExportTurn turn_of_layers(std::size_t layers, std::size_t detail_bytes) {
  ce::ConversationExportTurn turn;
  turn.id = "turn:1";
  turn.sequence = 1;
  turn.created_at = "2026-12-28T17:00:00Z";
  turn.text = "Lay out the whole garden";
  turn.completion.status = ce::ExportCompletionStatus::accepted;
  turn.completion.permission_profile_id = "bounded";
  ce::ExportAcceptedView view;
  view.interaction_node_id = "node:root";
  view.root_layer_id = "layer:0";
  view.root_action = {.id = "action:root",
                      .source_node_id = "node:root",
                      .kind = ce::ExportActionKind::navigate,
                      .relation = ce::ExportNavigateRelation::expand,
                      .label = "Garden",
                      .target_layer_id = "layer:0"};
  for (std::size_t l = 0; l < layers; ++l) {
    ce::ExportResolvedLayer resolved;
    resolved.layer.id = fmt::format("layer:{}", l);
    // Set before the node loop, which adds placements through this layout.
    resolved.layer.layout = ce::ExportLayerLayout{.version = 1};
    for (std::size_t n = 0; n < 8; ++n) {
      const std::string id = fmt::format("node:{}-{}", l, n);
      resolved.layer.nodes.push_back(id);
      resolved.layer.layout->placements.push_back({id, 0.125 * static_cast<double>(n), 0.5});
      resolved.nodes.push_back({.id = id,
                                .kind = "note",
                                .icon = "leaf",
                                .title = fmt::format("Bed {} plant {}", l, n),
                                .detail = std::string(detail_bytes, 'd')});
    }
    // Seven edges for eight nodes: e runs from 0 to 6, and the last edge joins nodes 6 and 7. The
    // ids come from layer.nodes, so the node loop has to run first.
    for (std::size_t e = 0; e + 1 < 8; ++e) {
      const std::string id = fmt::format("edge:{}-{}", l, e);
      resolved.layer.edges.push_back(id);
      resolved.edges.push_back({.id = id, .endpoints = {resolved.layer.nodes[e], resolved.layer.nodes[e + 1]}});
    }
    // The modulo closes the ring: with 2,000 layers, layer 1999 refers back to layer:0, so no
    // target names a layer outside the view.
    resolved.actions.push_back({.id = fmt::format("action:{}", l),
                                .source_node_id = resolved.layer.nodes[0],
                                .source_layer_id = resolved.layer.id,
                                .kind = ce::ExportActionKind::navigate,
                                .relation = ce::ExportNavigateRelation::reference,
                                .label = "Next",
                                .target_layer_id = fmt::format("layer:{}", (l + 1) % layers)});
    view.layers.push_back(std::move(resolved));
  }
  turn.accepted_view = std::move(view);
  return turn;
}

// The line of 2,000 layers whose size comes closest to the limit from below.
const std::string& turn_line() {
  // Built once, on the first call. The benchmarks call turn_line before their timed loops, so
  // building is not measured and all of them use the same bytes.
  static const std::string line = [] {
    const std::string empty = ce::write_export_line(ce::ConversationExportRecord{turn_of_layers(2000, 0)});
    // One more detail byte per node adds 2000 * 8 = 16,000 bytes to the line. The division below
    // rounds down, which leaves fewer than 16,000 bytes unused. The subtraction is unsigned and
    // needs the line without details to be shorter than the limit.
    const std::size_t per_byte = 2000 * 8;
    const std::size_t detail = (ce::export_line_limit - empty.size()) / per_byte;
    std::string text = ce::write_export_line(ce::ConversationExportRecord{turn_of_layers(2000, detail)});
    if (text.size() > ce::export_line_limit) std::abort();
    return text;
  }();
  return line;
}

void BM_GenericParseFloor(benchmark::State& state) {
  const std::string& line = turn_line();
  for (auto _ : state) {
    auto value = nlohmann::json::parse(line);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_GenericParseFloor)->Unit(benchmark::kMillisecond);

void BM_ReadTurnLine(benchmark::State& state) {
  const std::string& line = turn_line();
  for (auto _ : state) {
    // A failed read aborts, so an early return on an error cannot pass for a fast read.
    auto record = ce::read_export_line(line, 1);
    if (!record) std::abort();
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_ReadTurnLine)->Unit(benchmark::kMillisecond);

void BM_WriteTurnLine(benchmark::State& state) {
  const std::string& line = turn_line();
  // Read once outside the loop, so that only writing is timed. The check in the loop compares
  // lengths, not contents.
  const auto record = ce::read_export_line(line, 1);
  if (!record) std::abort();
  for (auto _ : state) {
    auto text = ce::write_export_line(*record);
    if (text.size() != line.size()) std::abort();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_WriteTurnLine)->Unit(benchmark::kMillisecond);

}  // namespace
