/*
 * Turns export records into JSON Lines and back, and supplies the id and text checks along with
 * the wording of the errors. Reading a file splits it into lines and hands each one to
 * read_export_line, which parses it through the codec at the end; that codec finds the tag first
 * and then reads the whole object as the matching record. Writing goes through the same codec and
 * measures each line as it is appended. The tag texts, the debug names and the variant's
 * alternatives are matched by position, so their orders must change together.
 */
#include "app_server/conversation_export/record_stream.h"

#include <string>

#include "support/json/debug.h"
#include "support/json/record.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::conversation_export {

constexpr std::string_view record_tag = "recordType";
// Indexed by the variant's index() on writing and compared by position on reading: a turn is
// alternative 2 and so gets "turn".
constexpr std::string_view record_types[] = {"header", "visualAssetContent", "turn"};

namespace {

constexpr std::string_view variant_names[] = {"Header", "VisualAssetContent", "Turn"};
constexpr std::size_t max_id_bytes = 128;
constexpr std::size_t max_string_bytes = 4'194'304;

// Plain ASCII ranges, independent of the locale. The bytes of a non-ASCII letter fall outside
// them, so an id with an accented letter is refused.
bool is_local_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

}  // namespace

std::string debug(const ConversationExportRecord& record) {
  return std::visit(
      [&](const auto& boxed) {
        return std::string(variant_names[record.index()]) + "(" + json::debug_text(*boxed) + ")";
      },
      record);
}

std::string ExportValidationError::text() const {
  std::string out(code);
  out += " at ";
  out += path;
  out += ": ";
  out += message;
  return out;
}

std::string ExportReadError::text() const {
  // One overload for each alternative of the cause; a new alternative without one does not
  // compile.
  struct Visitor {
    std::string operator()(const ExportFileTooLarge&) const {
      return "conversation export exceeds the V1 " + std::to_string(export_file_limit) + "-byte file limit";
    }
    std::string operator()(const ExportEmptyLine& e) const {
      return "JSONL line " + std::to_string(e.line) + " is empty";
    }
    std::string operator()(const ExportLineTooLarge& e) const {
      return "JSONL line " + std::to_string(e.line) + " exceeds the V1 " + std::to_string(export_line_limit) +
             "-byte line limit";
    }
    std::string operator()(const ExportInvalidRecord& e) const {
      return "invalid JSONL record on line " + std::to_string(e.line) + ": " + e.error.with_path();
    }
    std::string operator()(const ExportValidationError& e) const { return e.text(); }
  };
  return std::visit(Visitor{}, cause);
}

std::expected<ConversationExportRecord, ExportReadError> read_export_line(std::string_view bytes, std::size_t line) {
  if (bytes.empty()) return std::unexpected(ExportReadError{ExportEmptyLine{line}});
  // Measured before parsing, so an oversized line costs no parse. A line of exactly the limit
  // passes.
  if (bytes.size() > export_line_limit) return std::unexpected(ExportReadError{ExportLineTooLarge{line}});
  auto record = json::read_text<ConversationExportRecord>(bytes, json::Profile::app);
  if (!record) return std::unexpected(ExportReadError{ExportInvalidRecord{line, std::move(record.error())}});
  return std::move(*record);
}

std::expected<std::vector<ConversationExportRecord>, ExportReadError> read_export_file(std::string_view bytes) {
  if (bytes.size() > export_file_limit) return std::unexpected(ExportReadError{ExportFileTooLarge{}});
  // Without this the loop would not run and an empty file would pass as an empty list.
  if (bytes.empty()) return std::unexpected(ExportReadError{ExportEmptyLine{1}});
  std::vector<ConversationExportRecord> records;
  std::size_t line = 0;
  while (!bytes.empty()) {
    ++line;
    const std::size_t feed = bytes.find('\n');
    std::string_view text = bytes.substr(0, feed);
    bytes = feed == std::string_view::npos ? std::string_view{} : bytes.substr(feed + 1);
    // Dropped before the line is measured, so it does not count towards the limit. A line of a
    // lone carriage return becomes empty and is refused.
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    auto record = read_export_line(text, line);
    if (!record) return std::unexpected(std::move(record.error()));
    records.push_back(std::move(*record));
  }
  return records;
}

std::string write_export_line(const ConversationExportRecord& record) { return json::write_text(record); }

std::expected<std::string, ExportReadError> write_export_file(std::span<const ConversationExportRecord> records,
                                                              ExportLimits limits) {
  std::string out;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const std::size_t start = out.size();
    json::append(out, records[index]);
    // The length is taken before the feed is added, as the line limit leaves it out; the file
    // limit below counts it. With a file limit of 10, a single 10-byte line makes 11 bytes and is
    // refused.
    if (out.size() - start > limits.line) return std::unexpected(ExportReadError{ExportLineTooLarge{index + 1}});
    out.push_back('\n');
    if (out.size() > limits.file) return std::unexpected(ExportReadError{ExportFileTooLarge{}});
  }
  return out;
}

std::expected<void, ExportValidationError> require_id(std::string_view text, std::string_view kind,
                                                      std::string_view path) {
  // The size is compared first, which keeps the index in range. For kind "turn", "turn:a1" passes,
  // "turns:a" fails on the character at index 4, and "turn:" fails below for want of a local part.
  const bool prefixed = text.size() > kind.size() && text.starts_with(kind) && text[kind.size()] == ':';
  bool valid = prefixed && text.size() > kind.size() + 1 && text.size() <= max_id_bytes;
  if (valid) {
    // A second colon is refused here too, since it is not a local id character.
    for (const char c : text.substr(kind.size() + 1)) valid = valid && is_local_id_char(c);
  }
  if (valid) return {};
  return std::unexpected(
      ExportValidationError("portable_id_invalid", std::string(path),
                            "Expected an authority-free " + std::string(kind) + ":<local-id> identifier."));
}

std::expected<void, ExportValidationError> require_string(std::string_view text, std::string_view path) {
  // Blankness comes first, so an overlong text of nothing but white space reports string_empty.
  if (text::is_blank(text)) {
    return std::unexpected(ExportValidationError("string_empty", std::string(path), "Value must not be empty."));
  }
  if (text.size() > max_string_bytes) {
    return std::unexpected(ExportValidationError(
        "string_too_large", std::string(path), "String exceeds " + std::to_string(max_string_bytes) + " UTF-8 bytes."));
  }
  return {};
}

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

using app_server::conversation_export::ConversationExportRecord;

namespace {

// Replaces whatever the variant held with a fresh record and fills that in place, so after a
// failure the output may be partly read. The tag's key is passed along because the object is read
// again from its start and still contains it.
template <std::size_t I>
bool read_variant(Reader& in, ConversationExportRecord& out) {
  static constexpr std::string_view tag = app_server::conversation_export::record_tag;
  auto& boxed = out.emplace<I>();
  return detail::read_members(in, *boxed, &tag);
}

}  // namespace

// As a tagged union whose alternatives are held by pointer: the whole object
// is looked through for the tag first, then read as the tag's record.
bool Codec<ConversationExportRecord>::read(Reader& in, ConversationExportRecord& out) {
  using app_server::conversation_export::record_tag;
  using app_server::conversation_export::record_types;
  if (in.kind() != Kind::object) return in.fail_invalid_type(expected_tagged_enum("ConversationExportRecord"));
  // Marked before entering the object, so that restoring returns to its opening and not to its
  // first member.
  const Reader::Mark start = in.mark();
  const Token* tag_value = nullptr;
  bool repeated = false;
  const Reader::Scope scope = in.enter();
  while (in.more(scope)) {
    const std::string_view key = in.take_key();
    if (key == record_tag) {
      // Only noted here and reported after the scan, so a member that fails to skip is reported
      // ahead of a repeated tag.
      repeated = repeated || tag_value != nullptr;
      tag_value = &in.peek();
    }
    if (!in.skip()) return in.fail_in_member(key);
  }
  if (!in.leave(scope)) return false;
  if (repeated) return in.fail(duplicate_field(record_tag));
  if (tag_value == nullptr) return in.fail(missing_field(record_tag));
  if (tag_value->kind != Kind::string) return in.fail(invalid_type(*tag_value, phrase::variant_identifier));
  const std::string_view name = tag_value->string();
  // Goes back so that members standing before the tag are read as well.
  in.restore(start);
  if (name == record_types[0]) return read_variant<0>(in, out);
  if (name == record_types[1]) return read_variant<1>(in, out);
  if (name == record_types[2]) return read_variant<2>(in, out);
  in.skip();
  return in.fail(unknown_variant(name, record_types));
}

// The members go into the object already opened for the tag, giving one flat object: a turn begins
// with "recordType", then "id".
void Codec<ConversationExportRecord>::write(Writer& out, const ConversationExportRecord& record) {
  out.begin_object();
  out.key(app_server::conversation_export::record_tag);
  out.write_string(app_server::conversation_export::record_types[record.index()]);
  std::visit([&](const auto& boxed) { detail::write_members(out, *boxed); }, record);
  out.end_object();
}

}  // namespace vostrek::json
