/*
 * Checks node drafts and carries asset bytes through JSON as Base64 text.
 */
#include "graph/model/node.h"

#include <span>

#include "support/text/base64.h"

namespace vostrek::graph {

GraphResult<std::string> NodeDraft::validate() const {
  const std::pair<std::string_view, std::string_view> texts[] = {
      {client_key, "clientKey"}, {kind, "kind"}, {icon, "icon"}, {title, "title"}, {detail, "detail"}};
  // The first empty text ends the loop, so when kind and title are both empty only "kind" is
  // reported.
  for (const auto& [value, path] : texts) {
    if (auto present = require_nonempty(value, path); !present) return std::unexpected(std::move(present.error()));
  }
  // The draft stays unchanged, so callers must take the canonical icon from the result.
  return canonical_icon(icon);
}

bool read_base64_content(json::Reader& in, std::vector<std::uint8_t>& out) {
  std::string_view text;
  if (!in.read_string_view(text)) return false;
  auto bytes = text::base64_decode(text);
  if (!bytes) return in.fail(std::string(text::describe(bytes.error())));
  // Assigned only after a full decode, so bad Base64 leaves `out` untouched.
  out.assign(bytes->begin(), bytes->end());
  return true;
}

void write_base64_content(json::Writer& out, const std::vector<std::uint8_t>& content) {
  out.write_string(text::base64_encode(std::span<const std::uint8_t>(content)));
}

}  // namespace vostrek::graph
