#include "graph/model/context.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "support/json/compact.h"
#include "support/text/digest.h"

namespace vostrek::graph {

namespace {

// Feeds a compact JSON document to SHA-256 piece by piece, so a long
// message is never copied whole into a second buffer (on glibc that
// allocation alone costs more than the hashing).
class DocumentHasher {
 public:
  DocumentHasher() { buffer_.reserve(2 * piece_size); }

  void literal(std::string_view text) { buffer_ += text; }

  void integer(std::int64_t value) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    buffer_.append(digits, end);
  }

  // A quoted JSON string with the compact escapes. A long text is escaped
  // in pieces cut between characters; each piece's own quotation marks are
  // dropped.
  void string(std::string_view text) {
    if (text.size() <= piece_size) {
      json::append_string(buffer_, text);
      flush_when_full();
      return;
    }
    buffer_ += '"';
    flush();
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = piece_end(text, at);
      json::append_string(buffer_, text.substr(at, end - at));
      hasher_.update(std::string_view(buffer_).substr(1, buffer_.size() - 2));
      buffer_.clear();
      at = end;
    }
    buffer_ += '"';
  }

  std::string finish(std::string_view prefix) {
    flush();
    std::string digest(prefix);
    digest += text::hex_lower(hasher_.finish());
    return digest;
  }

 private:
  static constexpr std::size_t piece_size = 8192;

  // Backs off UTF-8 continuation bytes so no character is split.
  static std::size_t piece_end(std::string_view text, std::size_t at) {
    const std::size_t limit = std::min(at + piece_size, text.size());
    std::size_t end = limit;
    while (end > at && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end > at ? end : limit;
  }

  void flush() {
    hasher_.update(buffer_);
    buffer_.clear();
  }
  void flush_when_full() {
    if (buffer_.size() >= piece_size) flush();
  }

  text::Sha256Hasher hasher_;
  std::string buffer_;
};

}  // namespace

std::string interaction_input_digest(std::string_view text, std::span<const InteractionContextDraft> contexts) {
  // Member order is declaration order here, not sorted: the stored digests
  // of every existing interaction were taken over these exact bytes.
  DocumentHasher out;
  out.literal(R"({"schemaVersion":1,"text":)");
  out.string(text);
  out.literal(R"(,"contexts":[)");
  bool first = true;
  for (const auto& context : contexts) {
    out.literal(first ? R"({"target":{"nodeId":)" : R"(,{"target":{"nodeId":)");
    first = false;
    out.integer(context.target.node_id.value());
    out.literal(R"(,"sourceInteractionNodeId":)");
    out.integer(context.target.source_interaction_node_id.value());
    out.literal(R"(,"sourceLayerId":)");
    out.integer(context.target.source_layer_id.value());
    out.literal(R"(},"annotations":[)");
    bool first_annotation = true;
    for (const auto& annotation : context.annotations) {
      if (!first_annotation) out.literal(",");
      first_annotation = false;
      out.string(annotation);
    }
    out.literal("]}");
  }
  out.literal("]}");
  return out.finish(interaction_input_digest_prefix);
}

}  // namespace vostrek::graph
