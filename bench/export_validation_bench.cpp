// The export validator on the import's road (each line read into a record
// and pushed at once), beside floors measured in the same run:
// - a generated file of about 100 MiB (pictures, 2,000 accepted turns with
//   views and contexts) against parsing its lines into generic JSON values;
//   validation is held to at least half the floor's MiB/s;
// - a header of 10,000 invocations of 256 arguments and 1,000 turns of
//   64-action layers against reading the same lines into records; validation
//   is held to at most three times the floor's time. The header line is far
//   beyond the line limit, so both sides read it without the line check.
//   VOSTREK_BENCH_INVOCATIONS scales the inventory down on small machines;
// - one turn line in which one node stands in all 10,000 layers of the view
//   and two of its actions carry image icons of 4 MiB, against reading that
//   line into a record; the validator's run over the records read before
//   is held to at most three times the floor's time. VOSTREK_BENCH_LAYERS
//   scales the layers down to time the unmended check.
//
//   taskset -c 0-3 build/release/bench/export_validation_bench
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_server/conversation_export/validator.h"
#include "export_inventory.h"
#include "support/json/record.h"
#include "support/text/base64.h"
#include "support/text/digest.h"

namespace {

namespace ce = vostrek::app_server::conversation_export;
using nlohmann::json;

// Lists the turns by id and sequence, both counted from 1. turn_of builds the same id and sequence
// from the same number, so a file's turns must be made for 1 to `turns` to match this list.
json header_of(std::size_t turns) {
  json header = {
      {"recordType", "header"},
      {"exportVersion", 4},
      {"exportedAt", "2026-12-28T17:00:00Z"},
      {"producer",
       {{"desktopVersion", "1.4.0"}, {"buildCommit", "abc123"}, {"platform", "linux"}, {"architecture", "x86_64"}}},
      {"conversation",
       {{"id", "conversation:c1"},
        {"title", "Garden plan"},
        {"createdAt", "2026-12-01T09:00:00Z"},
        {"harnessConfigurationName", "default"},
        {"permissionProfileId", "bounded"}}},
      {"turns", json::array()}};
  for (std::size_t i = 1; i <= turns; ++i)
    header["turns"].push_back({{"id", fmt::format("turn:{}", i)}, {"sequence", i}});
  return header;
}

json node_of(const std::string& id, const std::string& detail) {
  return {{"id", id},         {"kind", "task"},     {"icon", "sprout"}, {"title", "Bed " + id},
          {"detail", detail}, {"state", "accepted"}};
}

// Wraps a view made by view_of for the same `i`: both derive the interaction node id node:root{i}
// from it, so passing different numbers would separate the turn from its view.
json turn_of(std::size_t i, json view) {
  return {{"recordType", "turn"},
          {"id", fmt::format("turn:{}", i)},
          {"sequence", i},
          {"createdAt", "2026-12-01T09:00:00Z"},
          {"text", "Plan the garden"},
          {"interactionNodeId", fmt::format("node:root{}", i)},
          {"origin", {{"kind", "user"}}},
          {"completion", {{"status", "accepted"}, {"permissionProfileId", "bounded"}}},
          {"acceptedView", std::move(view)}};
}

// The first layer becomes the root layer and the target of the root action, so `layers` must not
// be empty. The entry that moves `layers` has to stay last: a braced list is evaluated from left
// to right, and the two reads of front() need the vector still filled.
json view_of(std::size_t i, std::vector<json> layers) {
  const std::string root = fmt::format("node:root{}", i);
  return {{"interactionNodeId", root},
          {"rootAction",
           {{"id", fmt::format("action:root{}", i)},
            {"sourceNodeId", root},
            {"kind", "navigate"},
            {"relation", "expand"},
            {"label", "Open"},
            {"variant", "chip"},
            {"targetLayerId", layers.front()["layer"]["id"]},
            {"state", "accepted"}}},
          {"rootLayerId", layers.front()["layer"]["id"]},
          {"layers", std::move(layers)}};
}

// 2,000 turns of four layers of eight nodes each, chained by expansion, a
// context on the previous turn's first node, and 40 pictures of 1 MiB that
// the first 40 turns show as icons.
const std::vector<std::string>& picture_file() {
  // Built once and kept for the whole run. The order is the header, then 40 picture lines, then
  // 2,000 turn lines, 2,041 in all, so a picture's content comes before the turn that shows it.
  static const std::vector<std::string> lines = [] {
    constexpr std::size_t turns = 2000;
    constexpr std::size_t pictures = 40;
    std::vector<std::string> out = {header_of(turns).dump()};
    std::vector<std::string> digests;
    for (std::size_t p = 0; p < pictures; ++p) {
      // Each picture repeats a different byte value, which gives 40 distinct digests. Base64 turns
      // 1 MiB into about 1.4 million characters, so the pictures make up roughly 53 MiB of the
      // file.
      std::string bytes(1024 * 1024, static_cast<char>(p));
      digests.push_back(vostrek::text::sha256_hex(bytes));
      out.push_back(json{{"recordType", "visualAssetContent"},
                         {"digestSha256", digests.back()},
                         {"mediaType", "image/png"},
                         {"byteLength", bytes.size()},
                         {"contentBase64", vostrek::text::base64_encode(bytes)}}
                        .dump());
    }
    // The file has 2000 * 4 * 8 = 64,000 nodes, so 290 bytes each add about 17.7 MiB of detail
    // text.
    const std::string detail(290, 'd');
    for (std::size_t i = 1; i <= turns; ++i) {
      std::vector<json> layers;
      for (std::size_t l = 0; l < 4; ++l) {
        const std::string layer_id = fmt::format("layer:t{}-{}", i, l);
        json resolved = {{"layer",
                          {{"id", layer_id},
                           {"nodes", json::array()},
                           {"edges", json::array()},
                           {"layout", {{"version", 1}, {"placements", json::array()}}},
                           {"state", "accepted"}}},
                         {"nodes", json::array()},
                         {"edges", json::array()},
                         {"actions", json::array()}};
        for (std::size_t n = 0; n < 8; ++n) {
          const std::string node_id = fmt::format("node:t{}-{}-{}", i, l, n);
          resolved["layer"]["nodes"].push_back(node_id);
          resolved["layer"]["layout"]["placements"].push_back({{"nodeId", node_id}, {"x", 0.125 * n}, {"y", 0.5}});
          resolved["nodes"].push_back(node_of(node_id, detail));
          // Edge n joins node n - 1 to node n, so node 0 adds none and a layer has seven edges.
          // The earlier id is read back from the list filled by the previous pass.
          if (n > 0) {
            const std::string edge_id = fmt::format("edge:t{}-{}-{}", i, l, n);
            resolved["layer"]["edges"].push_back(edge_id);
            resolved["edges"].push_back(
                {{"id", edge_id}, {"endpoints", {resolved["layer"]["nodes"][n - 1], node_id}}, {"state", "accepted"}});
          }
        }
        // Layers 0, 1 and 2 each expand into the next one and layer 3 ends the chain. Layer 0 is
        // reached through the root action that view_of adds.
        if (l + 1 < 4) {
          resolved["actions"].push_back({{"id", fmt::format("action:t{}-{}", i, l)},
                                         {"sourceNodeId", resolved["layer"]["nodes"][0]},
                                         {"sourceLayerId", layer_id},
                                         {"kind", "navigate"},
                                         {"relation", "expand"},
                                         {"label", "Deeper"},
                                         {"variant", "chip"},
                                         {"targetLayerId", fmt::format("layer:t{}-{}", i, l + 1)},
                                         {"state", "accepted"}});
        }
        layers.push_back(std::move(resolved));
      }
      // Turn 1 shows picture 0 and turn 40 shows picture 39, hence digests[i - 1]. The icon goes
      // on node 1 rather than node 0 because the next turn's context is a snapshot of node 0,
      // rebuilt with node_of; changing node 0 here would make the snapshot differ from the node.
      if (i <= pictures) {
        json& node = layers[0]["nodes"][1];
        const json icon = {
            {"kind", "image"}, {"assetId", "picture"}, {"digestSha256", digests[i - 1]}, {"mediaType", "image/png"}};
        node["icon"] = icon;
        // The association repeats the icon's asset id, digest and media type, and its byte length
        // is that of the picture line. The outer braces make this an array of one object.
        node["authoredDetailAssets"] = {{{"assetId", "picture"},
                                         {"digestSha256", digests[i - 1]},
                                         {"mediaType", "image/png"},
                                         {"byteLength", 1024 * 1024},
                                         {"provenance", {{"source", "user"}, {"fileName", "bed.png"}}}}};
      }
      json turn = turn_of(i, view_of(i, std::move(layers)));
      // Turn 1 has no earlier turn to refer to. Turn 2, for example, takes node:t1-0-0 from
      // layer:t1-0 under node:root1, so these formats must stay in step with the ids built above
      // and in view_of.
      if (i > 1) {
        const std::string target = fmt::format("node:t{}-0-0", i - 1);
        json snapshot = node_of(target, detail);
        snapshot.erase("state");
        snapshot["state"] = "accepted";
        turn["contexts"] = {{{"id", fmt::format("action:ctx{}", i)},
                             {"target", snapshot},
                             {"source",
                              {{"interactionNodeId", fmt::format("node:root{}", i - 1)},
                               {"layerId", fmt::format("layer:t{}-0", i - 1)}}},
                             {"annotations", {"Look here"}}}};
      }
      out.push_back(turn.dump());
    }
    return out;
  }();
  return lines;
}

// The extra byte per line stands for the line break, which the strings do not hold.
std::int64_t total_bytes(const std::vector<std::string>& lines) {
  std::int64_t bytes = 0;
  for (const auto& line : lines) bytes += static_cast<std::int64_t>(line.size() + 1);
  return bytes;
}

// The record must hold the header, alternative 0 of the variant; with another alternative std::get
// throws. A header that the validator refuses ends the run.
ce::ConversationExportValidator start_validator(const ce::ConversationExportRecord& header) {
  auto validator =
      ce::ConversationExportValidator::with_policy(*std::get<0>(header), ce::ExportValidationPolicy::Import);
  if (!validator) std::abort();
  return std::move(*validator);
}

// Alternative 1 is a picture's content and anything else is taken as a turn. A second header would
// therefore make std::get<2> throw. The error text is printed before aborting, so a mistake in the
// generated data can be traced.
void push_record(ce::ConversationExportValidator& validator, const ce::ConversationExportRecord& record) {
  const auto pushed = record.index() == 1 ? validator.push_visual_asset_content(*std::get<1>(record))
                                          : validator.push_turn(*std::get<2>(record));
  if (!pushed) {
    fmt::print(stderr, "{}\n", pushed.error().text());
    std::abort();
  }
}

// The reader is a parameter so that the same loop serves read_checked and read_unbounded. lines[0]
// must be the header; lines[i] is passed as line i + 1, since numbering starts at 1. Each record
// is a temporary that is gone after its push, so the records of a file are never all held at once.
template <class Read>
void validate_lines(const std::vector<std::string>& lines, Read read) {
  auto validator = start_validator(read(lines[0], 1));
  for (std::size_t i = 1; i < lines.size(); ++i) push_record(validator, read(lines[i], i + 1));
  // Finishing is part of the measured work, and its result is checked so that a file refused only
  // at the end is not timed as a success.
  if (!validator.finish()) std::abort();
}

ce::ConversationExportRecord read_checked(std::string_view line, std::size_t number) {
  auto record = ce::read_export_line(line, number);
  if (!record) std::abort();
  return std::move(*record);
}

// Parses the same lines that BM_PictureFileValidate reads and counts bytes the same way, so the
// two rates can be compared directly.
void BM_PictureFileGenericParseFloor(benchmark::State& state) {
  const auto& lines = picture_file();
  for (auto _ : state) {
    for (const auto& line : lines) {
      auto value = json::parse(line);
      benchmark::DoNotOptimize(value);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total_bytes(lines));
}
BENCHMARK(BM_PictureFileGenericParseFloor)->Unit(benchmark::kMillisecond);

// The import's road over lines within the line limit.
void time_import_road(benchmark::State& state, const std::vector<std::string>& lines) {
  // Every iteration starts a new validator and reads all lines again, so reading and validation
  // are timed together.
  for (auto _ : state) validate_lines(lines, read_checked);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total_bytes(lines));
}

void BM_PictureFileValidate(benchmark::State& state) { time_import_road(state, picture_file()); }
BENCHMARK(BM_PictureFileValidate)->Unit(benchmark::kMillisecond);

// Unset means 10,000. strtoul yields 0 for text that does not start with a number, which leaves
// the inventory empty.
std::size_t invocation_count() {
  const char* scale = std::getenv("VOSTREK_BENCH_INVOCATIONS");
  return scale != nullptr ? std::strtoul(scale, nullptr, 10) : 10000;
}

// Accepted captures with 256 bound text arguments each, then 1,000 turns of
// one layer with 64 actions.
const std::vector<std::string>& inventory_file() {
  // Built on the first call, so the environment variable has its effect then and later changes are
  // ignored.
  static const std::vector<std::string> lines = [] {
    constexpr std::size_t turns = 1000;
    json header = header_of(turns);
    header["invocations"] = json::array();
    for (std::size_t v = 0; v < invocation_count(); ++v) {
      // At full scale this makes 10,000 * 256 = 2,560,000 arguments. inventory_call names layer:t1
      // and node:t1-0 as the source of each call, which are the ids the loop below gives turn 1;
      // changing either format here breaks that link.
      header["invocations"].push_back(bench_export::inventory_call(v, 256));
    }
    std::vector<std::string> out = {header.dump()};
    for (std::size_t i = 1; i <= turns; ++i) {
      const std::string layer_id = fmt::format("layer:t{}", i);
      const std::string node_id = fmt::format("node:t{}-0", i);
      // One node without edges or a layout. Its 64 actions lead back to the same layer, so the
      // view needs no second layer.
      json resolved = {
          {"layer", {{"id", layer_id}, {"nodes", {node_id}}, {"edges", json::array()}, {"state", "accepted"}}},
          {"nodes", {node_of(node_id, "Soil")}},
          {"edges", json::array()},
          {"actions", bench_export::navigate_actions(i, layer_id, node_id, 64)}};
      out.push_back(turn_of(i, view_of(i, {std::move(resolved)})).dump());
    }
    return out;
  }();
  return lines;
}

// The header line is beyond the line limit: read without it.
ce::ConversationExportRecord read_unbounded(std::string_view line, std::size_t) {
  // The unnamed line number only gives this function the signature of read_checked, so that
  // validate_lines can take either.
  auto record = vostrek::json::read_text<ce::ConversationExportRecord>(line, vostrek::json::Profile::app);
  if (!record) std::abort();
  return std::move(*record);
}

// Uses the same reader as BM_InventoryValidate on the same lines, so the difference between the
// two times is the validator's share.
void BM_InventoryReadRecordsFloor(benchmark::State& state) {
  const auto& lines = inventory_file();
  for (auto _ : state) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto record = read_unbounded(lines[i], i + 1);
      benchmark::DoNotOptimize(record);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total_bytes(lines));
}
// Two iterations are fixed here instead of letting the library choose the number.
BENCHMARK(BM_InventoryReadRecordsFloor)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_InventoryValidate(benchmark::State& state) {
  const auto& lines = inventory_file();
  for (auto _ : state) validate_lines(lines, read_unbounded);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total_bytes(lines));
}
BENCHMARK(BM_InventoryValidate)->Unit(benchmark::kMillisecond)->Iterations(2);

// The value must be at least 1, because shared_node_file and view_of both take the front of the
// layer list.
std::size_t shared_layer_count() {
  const char* scale = std::getenv("VOSTREK_BENCH_LAYERS");
  return scale != nullptr ? std::strtoul(scale, nullptr, 10) : 10000;
}

// A header of one turn, the two pictures, and the turn: node:s in every
// layer, each layer referring on to the next, and in the first layer two
// references of node:s whose image icons are padded to the longest text.
const std::vector<std::string>& shared_node_file() {
  static const std::vector<std::string> lines = [] {
    const std::size_t layers = shared_layer_count();
    std::vector<std::string> out = {header_of(1).dump()};
    json associations = json::array();
    std::vector<json> icons;
    for (const std::string name : {"a", "b"}) {
      // The name is part of the content, so the two pictures have different digests.
      const std::string bytes = "picture " + name;
      const std::string digest = vostrek::text::sha256_hex(bytes);
      out.push_back(json{{"recordType", "visualAssetContent"},
                         {"digestSha256", digest},
                         {"mediaType", "image/png"},
                         {"byteLength", bytes.size()},
                         {"contentBase64", vostrek::text::base64_encode(bytes)}}
                        .dump());
      associations.push_back({{"assetId", "asset-" + name},
                              {"digestSha256", digest},
                              {"mediaType", "image/png"},
                              {"byteLength", bytes.size()},
                              {"provenance", {{"source", "user"}, {"fileName", name + ".png"}}}});
      // The framing key is present but empty at first, so the dump below already counts the key
      // and its quotes.
      json icon = {{"kind", "image"},
                   {"assetId", "asset-" + name},
                   {"digestSha256", digest},
                   {"mediaType", "image/png"},
                   {"framing", ""}};
      // Pads the icon's JSON text to exactly 4,194,304 bytes. The icon with empty framing takes
      // 155 bytes, so 4,194,149 letters are added; 'f' needs no escape and each adds one byte.
      icon["framing"] = std::string(std::size_t{4'194'304} - icon.dump().size(), 'f');
      icons.push_back(std::move(icon));
    }
    // One value copied into every layer, so node:s is identical wherever it stands. It carries the
    // associations of both pictures, which the two image icons refer to by asset id and digest.
    json node = {{"id", "node:s"},     {"kind", "task"},   {"icon", "sprout"},
                 {"title", "Bed"},     {"detail", "Soil"}, {"authoredDetailAssets", associations},
                 {"state", "accepted"}};
    const auto reference = [](const std::string& id, const std::string& target) {
      return json{{"id", id},      {"sourceNodeId", "node:s"}, {"kind", "navigate"},      {"relation", "reference"},
                  {"label", "On"}, {"variant", "chip"},        {"targetLayerId", target}, {"state", "accepted"}};
    };
    std::vector<json> resolved;
    for (std::size_t l = 0; l < layers; ++l) {
      const std::string layer_id = fmt::format("layer:{}", l);
      json layer = {
          {"layer", {{"id", layer_id}, {"nodes", {"node:s"}}, {"edges", json::array()}, {"state", "accepted"}}},
          {"nodes", {node}},
          {"edges", json::array()},
          {"actions", json::array()}};
      // The last layer gets no reference, as there is no next layer: 10,000 layers have 9,999 of
      // these actions.
      if (l + 1 < layers)
        layer["actions"].push_back(reference(fmt::format("action:{}", l), fmt::format("layer:{}", l + 1)));
      resolved.push_back(std::move(layer));
    }
    // Added after the layers are built, to the first one only. The ids action:picture0 and
    // action:picture1 cannot clash with the numbered action:{l} ids, and both actions lead back to
    // layer:0.
    for (std::size_t i = 0; i < icons.size(); ++i) {
      json action = reference(fmt::format("action:picture{}", i), "layer:0");
      action["icon"] = icons[i];
      resolved.front()["actions"].push_back(std::move(action));
    }
    out.push_back(turn_of(1, view_of(1, std::move(resolved))).dump());
    return out;
  }();
  return lines;
}

void BM_SharedNodeReadLineFloor(benchmark::State& state) {
  const auto& line = shared_node_file().back();
  for (auto _ : state) {
    auto record = read_checked(line, 4);
    benchmark::DoNotOptimize(record);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(BM_SharedNodeReadLineFloor)->Unit(benchmark::kMillisecond);

// The validator alone, over the records read once before.
void BM_SharedNodeValidate(benchmark::State& state) {
  const auto& lines = shared_node_file();
  std::vector<ce::ConversationExportRecord> records;
  // All records are read before the loop and stay alive through it, so the iterations share them
  // and no reading is timed.
  for (std::size_t i = 0; i < lines.size(); ++i) records.push_back(read_checked(lines[i], i + 1));
  for (auto _ : state) {
    // A new validator for each iteration, so that no state carries over from the last; starting
    // and finishing it are part of the time.
    auto validator = start_validator(records[0]);
    for (std::size_t i = 1; i < records.size(); ++i) push_record(validator, records[i]);
    if (!validator.finish()) std::abort();
  }
  // Counts all four lines, whereas the floor counts the turn line alone. The bound is on time, so
  // compare the times rather than the rates.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * total_bytes(lines));
}
BENCHMARK(BM_SharedNodeValidate)->Unit(benchmark::kMillisecond);

}  // namespace
