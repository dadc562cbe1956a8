#pragma once
// Export files for the upload tests: the records fixture as it is, and
// files made on the fly of a header and plain user turns whose lines are
// padded with trailing spaces (which the line reader allows), so a test can
// reach a line or file size exactly without holding the whole file.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "conversation_export/validation/export_fixture.h"

namespace vostrek::app_server::testing::upload_files {

// A small file the import takes whole: a header, a picture that the first
// turn's node shows, two accepted turns (the first with a permission
// receipt) and a failed one; with `crlf`, every line ends in CR LF.
inline std::string fixture(bool crlf = false) {
  auto file = export_fixture::File::accepted(2);
  auto failed = export_fixture::turn(3, false);
  failed["text"] = "Use the north bed";
  failed["createdAt"] = "2026-12-01T09:10:00Z";
  failed["completion"]["error"] = "The model stopped early.";
  file.add_turn(failed);
  file.turn(1)["completion"]["effectivePermissionReceipt"] = {
      {"schemaVersion", 1},           {"permissionProfileId", "bounded"},
      {"label", "Bounded"},           {"authority", "bounded"},
      {"reviewer", "user"},           {"bindingPresent", true},
      {"unconfinedHostAccess", false}};
  file.turn(2)["createdAt"] = "2026-12-01T09:05:00Z";
  const std::string png("\x89PNG\r\n\x1a\n", 8);
  file.records.insert(file.records.begin(), export_fixture::content(png));
  auto& node = file.turn(1)["acceptedView"]["layers"][0]["nodes"][0];
  node["icon"] = nlohmann::json::parse(export_fixture::image_icon("asset-1", png));
  node["authoredDetailAssets"] = {export_fixture::association("asset-1", png)};
  std::string out;
  for (const auto& line : file.lines()) out += line + (crlf ? "\r\n" : "\n");
  return out;
}

inline std::string plain_header(std::size_t turns) {
  std::string manifest;
  for (std::size_t n = 1; n <= turns; ++n) {
    manifest += (n == 1 ? "" : ",") + std::string(R"({"id":"turn:)") + std::to_string(n) + R"(","sequence":)" +
                std::to_string(n) + "}";
  }
  return R"({"recordType":"header","exportVersion":4,"exportedAt":"2026-12-28T17:00:00Z",)"
         R"("producer":{"desktopVersion":"1.4.0","buildCommit":"abc123","platform":"linux","architecture":"x86_64"},)"
         R"("conversation":{"id":"conversation:c1","title":"Plain","createdAt":"2026-12-01T09:00:00Z",)"
         R"("harnessConfigurationName":"default","permissionProfileId":"bounded"},"turns":[)" +
         manifest + "]}";
}

inline std::string plain_turn(std::size_t n) {
  return R"({"recordType":"turn","id":"turn:)" + std::to_string(n) + R"(","sequence":)" + std::to_string(n) +
         R"(,"createdAt":"2026-12-01T09:00:)" + std::to_string(10 + n % 50) + R"(Z","text":"message )" +
         std::to_string(n) +
         R"(","origin":{"kind":"user"},"completion":{"status":"stopped","attemptOutcome":"cancelled",)"
         R"("permissionProfileId":"bounded"},"acceptedView":null})";
}

inline std::string padded(std::string line, std::size_t size) {
  if (line.size() < size) line.append(size - line.size(), ' ');
  return line;
}

// A header and `turns` plain turns, one line each, every line but the last
// padded to `line_bytes` (without its LF) and the last to what makes the
// file `total` bytes; each line goes to `sink` with its LF as it is made.
// False when the sizes cannot be met.
inline bool generate(std::size_t turns, std::size_t line_bytes, std::size_t total,
                     const std::function<void(std::string_view)>& sink) {
  const std::size_t lines = turns + 1;
  if (total < (lines - 1) * (line_bytes + 1) + 1) return false;
  const std::size_t last = total - (lines - 1) * (line_bytes + 1) - 1;
  for (std::size_t n = 0; n < lines; ++n) {
    std::string record = n == 0 ? plain_header(turns) : plain_turn(n);
    const std::size_t size = n + 1 == lines ? last : line_bytes;
    if (record.size() > size) return false;
    std::string line = padded(std::move(record), size);
    line.push_back('\n');
    sink(line);
  }
  return true;
}

}  // namespace vostrek::app_server::testing::upload_files
