/*
 * Builds small valid exports as JSON and runs them through the validator, so that a test can
 * change one part and compare the resulting text. Layers nest into a view and a view into a turn,
 * while `File` keeps the header apart from the records after it. Both runners turn the file into
 * lines, header first, and read them back before validating, so the reader is exercised too. They
 * return "ok" or the first error, prefixed with "read: " if a line could not be read.
 */
#include "conversation_export/validation/export_fixture.h"

#include "app_server/conversation_export/record_stream.h"
#include "support/text/base64.h"
#include "support/text/digest.h"

namespace export_fixture {

json layer(const std::string& layer_id, const std::string& node_id, const std::string& title) {
  // The node id stands both in the layer's own list and on the resolved node, and the two must
  // agree.
  return json{{"layer", {{"id", layer_id}, {"nodes", {node_id}}, {"edges", json::array()}, {"state", "accepted"}}},
              {"nodes",
               {{{"id", node_id},
                 {"kind", "task"},
                 {"icon", "sprout"},
                 {"title", title},
                 {"detail", "Two beds."},
                 {"state", "accepted"}}}},
              {"edges", json::array()},
              {"actions", json::array()}};
}

// `layers` must not be empty: the first one becomes both the root layer and the target of the root
// action.
json view(int turn, const std::vector<json>& layers) {
  const std::string root = "node:root" + std::to_string(turn);
  return json{{"interactionNodeId", root},
              {"rootAction",
               {{"id", "action:root" + std::to_string(turn)},
                {"sourceNodeId", root},
                {"kind", "navigate"},
                {"relation", "expand"},
                {"label", "Open"},
                {"variant", "chip"},
                {"targetLayerId", layers.front()["layer"]["id"]},
                {"state", "accepted"}}},
              {"rootLayerId", layers.front()["layer"]["id"]},
              {"layers", layers}};
}

// All ids derive from the number, so turns do not collide: turn 2 has node:root2, layer:l2 and
// node:n2.
json turn(int number, bool accepted) {
  const std::string n = std::to_string(number);
  json record = {{"recordType", "turn"},
                 {"id", "turn:" + n},
                 {"sequence", number},
                 {"createdAt", "2026-12-01T09:00:00Z"},
                 {"text", "Plan the garden"},
                 {"interactionNodeId", "node:root" + n},
                 {"origin", {{"kind", "user"}}},
                 {"completion", {{"status", accepted ? "accepted" : "failed"}, {"permissionProfileId", "bounded"}}}};
  // A turn that was not accepted keeps the member, but as null. `json(nullptr)` gives both
  // branches the same type.
  record["acceptedView"] = accepted ? view(number, {layer("layer:l" + n, "node:n" + n)}) : json(nullptr);
  return record;
}

File File::accepted(int turns) {
  File file;
  file.header = {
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
  // The qualified name is needed because inside the class a plain `turn` finds the member that
  // looks a turn up.
  for (int i = 1; i <= turns; ++i) file.add_turn(export_fixture::turn(i));
  return file;
}

void File::add_turn(json turn_record) {
  // The header lists every turn, so this entry goes in together with the record, and before the
  // record is moved from.
  header["turns"].push_back({{"id", turn_record["id"]}, {"sequence", turn_record["sequence"]}});
  records.push_back(std::move(turn_record));
}

// Counts turn records from 1 by position, skipping content records, and throws if there are too
// few.
json& File::turn(int number) {
  int seen = 0;
  for (auto& record : records) {
    if (record["recordType"] == "turn" && ++seen == number) return record;
  }
  throw std::out_of_range("no such turn");
}

std::vector<std::string> File::lines() const {
  std::vector<std::string> out = {header.dump()};
  for (const auto& record : records) out.push_back(record.dump());
  return out;
}

std::string text_of(const ce::ExportCheck& check) { return check ? "ok" : check.error().text(); }

std::string run(const File& file, ce::ExportValidationPolicy policy) {
  const auto lines = file.lines();
  std::vector<ce::ConversationExportRecord> records;
  // All lines are read before validation starts, so a line that cannot be read is reported ahead
  // of any rule broken earlier in the file.
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto record = ce::read_export_line(lines[i], i + 1);
    if (!record) return "read: " + record.error().text();
    records.push_back(std::move(*record));
  }
  auto validator = ce::ConversationExportValidator::with_policy(*std::get<0>(records.front()), policy);
  if (!validator) return validator.error().text();
  for (std::size_t i = 1; i < records.size(); ++i) {
    // Index 1 of the record variant is an image content and index 2 a turn. The first refusal ends
    // the run, so `finish` is reached only when every push passed.
    const auto pushed = records[i].index() == 1 ? validator->push_visual_asset_content(*std::get<1>(records[i]))
                                                : validator->push_turn(*std::get<2>(records[i]));
    if (!pushed) return pushed.error().text();
  }
  return text_of(validator->finish());
}

// Validates the whole list in one call and takes no policy, unlike `run`, which pushes record by
// record.
std::string run_records(const File& file) {
  const auto lines = file.lines();
  std::vector<ce::ConversationExportRecord> records;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto record = ce::read_export_line(lines[i], i + 1);
    if (!record) return "read: " + record.error().text();
    records.push_back(std::move(*record));
  }
  return text_of(ce::validate_export_records(records));
}

// The length is that of the raw bytes, not of the text: the eight-byte PNG signature gives 8,
// though its base64 has 12 characters.
json content(const std::string& bytes, const std::string& media_type) {
  return json{{"recordType", "visualAssetContent"},
              {"digestSha256", vostrek::text::sha256_hex(bytes)},
              {"mediaType", media_type},
              {"byteLength", bytes.size()},
              {"contentBase64", vostrek::text::base64_encode(bytes)}};
}

// Returns text and not an object, so a caller placing it in a record parses it first.
std::string image_icon(const std::string& asset_id, const std::string& bytes, const std::string& media_type) {
  return json{{"kind", "image"},
              {"assetId", asset_id},
              {"digestSha256", vostrek::text::sha256_hex(bytes)},
              {"mediaType", media_type}}
      .dump();
}

json association(const std::string& asset_id, const std::string& bytes, const std::string& media_type) {
  return json{{"assetId", asset_id},
              {"digestSha256", vostrek::text::sha256_hex(bytes)},
              {"mediaType", media_type},
              {"byteLength", bytes.size()},
              {"provenance", {{"source", "user"}, {"fileName", "bed.png"}}}};
}

}  // namespace export_fixture
