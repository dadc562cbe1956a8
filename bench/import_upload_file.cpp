// The upload benchmark's file and its floor. `write` makes an export file of
// about --mib MiB: a header and plain user turns whose texts are 1 MiB of
// words each; with --invocations, a header carrying that many accepted calls
// of --arguments bound text arguments each (10,000 of 3: a 12 MB header),
// then 1,000 turns of one layer with 64 actions. `floor` reads a file as the
// upload must at the least: every byte hashed, split at line feeds, each
// line read as a record and checked by the validator under the import
// policy; prints the MiB/s.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_server/conversation_export/record_stream.h"
#include "export_inventory.h"
#include "app_server/conversation_export/validator.h"
#include "support/text/digest.h"

namespace ce = vostrek::app_server::conversation_export;

namespace {

// Writes export files, one JSON record a line, and measures how fast such a file can be hashed,
// parsed and validated on one thread. The plain file is put together as text from header_line()
// and turn_line(); the inventory file starts from the same header, parsed so that calls can be
// added, and builds its turns as JSON values. In both, the header's list of turns and the turn
// lines count from 1 and use the same ids. floor_of() reads the file into memory before its clock
// starts, so the figure leaves out the disk.
std::string header_line(std::size_t turns) {
  std::string manifest;
  for (std::size_t n = 1; n <= turns; ++n) {
    // The comma goes before each entry but the first: two turns give
    // {"id":"turn:1","sequence":1},{"id":"turn:2","sequence":2}, and none gives an empty list.
    manifest += fmt::format("{}{{\"id\":\"turn:{}\",\"sequence\":{}}}", n == 1 ? "" : ",", n, n);
  }
  return R"({"recordType":"header","exportVersion":4,"exportedAt":"2026-12-28T17:00:00Z",)"
         R"("producer":{"desktopVersion":"1.4.0","buildCommit":"abc123","platform":"linux","architecture":"x86_64"},)"
         R"("conversation":{"id":"conversation:c1","title":"Bench","createdAt":"2026-12-01T09:00:00Z",)"
         R"("harnessConfigurationName":"default","permissionProfileId":"bounded"},"turns":[)" +
         manifest + "]}";
}

// The text goes into the JSON as it is, without escaping, so it must hold no quotes, backslashes
// or control characters. Doubled braces are how fmt writes a single one.
std::string turn_line(std::size_t n, const std::string& text) {
  return fmt::format(R"({{"recordType":"turn","id":"turn:{}","sequence":{},"createdAt":"2026-12-01T09:00:00Z",)"
                     R"("text":"{}","origin":{{"kind":"user"}},"completion":{{"status":"stopped",)"
                     R"("attemptOutcome":"cancelled","permissionProfileId":"bounded"}},"acceptedView":null}})",
                     n, n, text);
}

int write_file(const std::string& path, std::size_t mib) {
  std::string text;
  const char* words[] = {"garden ", "north ", "bed ", "plan ", "water ", "seeds ", "row ", "spring "};
  // Stops at 1,048,560 bytes or just past it. The longest word has 7 bytes, so the text ends at
  // 1,048,566 at most, still below 1 MiB. The index mixes two steps to vary the order: i = 0, 1,
  // 2, 3 picks 0, 7, 6, 6, which reads "garden spring row row".
  for (std::size_t i = 0; text.size() < 1024 * 1024 - 16; ++i) text += words[(i * 7 + i / 3) % 8];
  // One turn for each MiB asked for; they all carry the same text and differ in id and sequence.
  const std::size_t turns = mib;
  std::ofstream out(path, std::ios::binary);
  out << header_line(turns) << '\n';
  for (std::size_t n = 1; n <= turns; ++n) out << turn_line(n, text) << '\n';
  return out ? 0 : 1;
}

// The inventory file: the header's calls all come from one accepted
// capture each, bound to text inputs, as the validator benchmark builds them.
nlohmann::json inventory_header(std::size_t turns, std::size_t invocations, std::size_t arguments) {
  using nlohmann::json;
  json header = json::parse(header_line(turns));
  // The header text has no invocations of its own, so the list is added here, even when it stays
  // empty.
  header["invocations"] = json::array();
  for (std::size_t v = 0; v < invocations; ++v) {
    header["invocations"].push_back(bench_export::inventory_call(v, arguments));
  }
  return header;
}

// Makes one accepted turn whose view is a single layer with one node and 64 actions. The ids all
// derive from n, so no two turns share one.
nlohmann::json inventory_turn(std::size_t n) {
  using nlohmann::json;
  const std::string root = fmt::format("node:root{}", n);
  const std::string layer_id = fmt::format("layer:t{}", n);
  const std::string node_id = fmt::format("node:t{}-0", n);
  // Empty lists are spelled json::array(), because nlohmann does not read bare braces as an empty
  // array.
  json resolved = {{"layer", {{"id", layer_id}, {"nodes", {node_id}}, {"edges", json::array()}, {"state", "accepted"}}},
                   {"nodes",
                    {{{"id", node_id},
                      {"kind", "task"},
                      {"icon", "sprout"},
                      {"title", "Bed"},
                      {"detail", "Soil"},
                      {"state", "accepted"}}}},
                   {"edges", json::array()},
                   {"actions", bench_export::navigate_actions(n, layer_id, node_id, 64)}};
  // The ids tie the view together: the root action leads from the turn's interaction node to the
  // layer, and rootLayerId names that same layer. Change one and the others have to follow.
  json view = {{"interactionNodeId", root},
               {"rootAction",
                {{"id", fmt::format("action:root{}", n)},
                 {"sourceNodeId", root},
                 {"kind", "navigate"},
                 {"relation", "expand"},
                 {"label", "Open"},
                 {"variant", "chip"},
                 {"targetLayerId", layer_id},
                 {"state", "accepted"}}},
               {"rootLayerId", layer_id},
               {"layers", json::array({std::move(resolved)})}};
  // interactionNodeId repeats the id used inside the view. The view is moved in, so it is not
  // copied for every turn.
  return {{"recordType", "turn"},
          {"id", fmt::format("turn:{}", n)},
          {"sequence", n},
          {"createdAt", "2026-12-01T09:00:00Z"},
          {"text", "Plan the garden"},
          {"interactionNodeId", root},
          {"origin", {{"kind", "user"}}},
          {"completion", {{"status", "accepted"}, {"permissionProfileId", "bounded"}}},
          {"acceptedView", std::move(view)}};
}

int write_inventory_file(const std::string& path, std::size_t invocations, std::size_t arguments) {
  // Fixed, and passed to the header as well, so that its list of turns matches the lines written
  // below.
  constexpr std::size_t turns = 1000;
  std::ofstream out(path, std::ios::binary);
  out << inventory_header(turns, invocations, arguments).dump() << '\n';
  for (std::size_t n = 1; n <= turns; ++n) out << inventory_turn(n).dump() << '\n';
  return out ? 0 : 1;
}

// Prints one number on success. A record that cannot be read or is refused ends the run with its
// message on stderr and exit code 1.
int floor_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  const auto began = std::chrono::steady_clock::now();
  vostrek::text::Sha256Hasher hash;
  hash.update(bytes);
  // The hash is finished and turned into hex inside the timed part, since that belongs to the work
  // being measured.
  const auto digest = vostrek::text::hex_lower(hash.finish());
  // Empty until the first line is read, because a validator can only be made from a header.
  std::optional<ce::ConversationExportValidator> validator;
  std::size_t number = 0;
  for (std::size_t at = 0; at < bytes.size();) {
    auto feed = bytes.find('\n', at);
    // A last line without a line feed runs to the end of the bytes. For "ab\ncd" the lines are 0
    // to 2 and 3 to 5, then `at` becomes 6 and the loop ends. A closing line feed adds no empty
    // record.
    if (feed == std::string::npos) feed = bytes.size();
    auto record = ce::read_export_line(std::string_view(bytes).substr(at, feed - at), ++number);
    at = feed + 1;
    if (!record) return std::fprintf(stderr, "%s\n", record.error().text().c_str()), 1;
    if (!validator) {
      // The first record must be the header; std::get throws if it is another kind. Later lines go
      // to the validator made here.
      auto made =
          ce::ConversationExportValidator::with_policy(*std::get<0>(*record), ce::ExportValidationPolicy::Import);
      if (!made) return std::fprintf(stderr, "%s\n", made.error().text().c_str()), 1;
      validator.emplace(std::move(*made));
      continue;
    }
    // Alternative 1 is visual asset content and 2 is a turn. A second header fits neither, and
    // std::get<2> throws on it.
    auto checked = record->index() == 1 ? validator->push_visual_asset_content(*std::get<1>(*record))
                                        : validator->push_turn(*std::get<2>(*record));
    if (!checked) return std::fprintf(stderr, "%s\n", checked.error().text().c_str()), 1;
  }
  // Called before the clock is read, so the validator's closing work counts too.
  if (auto finished = validator->finish(); !finished) {
    return std::fprintf(stderr, "%s\n", finished.error().text().c_str()), 1;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Bytes to MiB, then divided by the seconds: 200 MiB in 2 seconds prints 100.0.
  std::printf("%.1f\n", static_cast<double>(bytes.size()) / (1024.0 * 1024.0) / seconds);
  (void)digest;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("conversation import upload benchmark file");
  std::string path;
  // Used for the plain file only; once --invocations is above 0 this size is ignored and 1,000
  // turns are written.
  std::size_t mib = 200;
  std::size_t invocations = 0;
  std::size_t arguments = 3;
  auto* write = app.add_subcommand("write");
  write->add_option("--path", path)->required();
  write->add_option("--mib", mib);
  write->add_option("--invocations", invocations, "the inventory file's calls (none: the file of 1 MiB turns)");
  write->add_option("--arguments", arguments, "bound arguments of each call");
  auto* floor = app.add_subcommand("floor");
  floor->add_option("--path", path)->required();
  app.require_subcommand(1);
  CLI11_PARSE(app, argc, argv);
  // Exactly one subcommand is required, so anything but `write` is `floor`.
  if (!write->parsed()) return floor_of(path);
  return invocations > 0 ? write_inventory_file(path, invocations, arguments) : write_file(path, mib);
}
