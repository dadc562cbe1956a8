#pragma once
// The export file as JSON Lines: one record per line, tagged by
// "recordType" ("header", "visualAssetContent", "turn"), written with the
// tag first and each record's members in its own order, and read with the
// tag anywhere. A line is at most 16,777,216 bytes without its line feed,
// the file at most 268,435,456 bytes.
//
// Also the two value rules every check of the file uses: portable ids
// (`require_id`) and required texts (`require_string`), and the errors that
// reading and checking report, with their text forms.
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app_server/conversation_export/header.h"
#include "app_server/conversation_export/turn.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "support/json/read_error.h"
#include "support/json/shape.h"

namespace vostrek::app_server::conversation_export {

inline constexpr std::size_t export_line_limit = 16'777'216;
inline constexpr std::size_t export_file_limit = 268'435'456;

// A record held by pointer (records are large), copied deeply.
template <class T>
class Boxed {
 public:
  Boxed() : value_(std::make_unique<T>()) {}
  Boxed(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Boxed(const Boxed& other) : value_(std::make_unique<T>(*other.value_)) {}
  Boxed(Boxed&&) noexcept = default;
  Boxed& operator=(const Boxed& other) {
    if (this != &other) value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Boxed& operator=(Boxed&&) noexcept = default;

  T& operator*() noexcept { return *value_; }
  const T& operator*() const noexcept { return *value_; }
  T* operator->() noexcept { return value_.get(); }
  const T* operator->() const noexcept { return value_.get(); }

  friend bool operator==(const Boxed& left, const Boxed& right) { return *left.value_ == *right.value_; }

 private:
  std::unique_ptr<T> value_;  // never null, but after a move
};

// One line of the file; the variants in the order of their tags.
using ConversationExportRecord =
    std::variant<Boxed<ConversationExportHeader>, Boxed<ExportVisualAssetContent>, Boxed<ConversationExportTurn>>;

// `Header(ConversationExportHeader { ... })`, `VisualAssetContent(...)`,
// `Turn(...)`, for logs.
std::string debug(const ConversationExportRecord& record);

// One broken rule of the file: a stable snake_case code, the path of the
// offending value and one sentence for the file's author.
struct ExportValidationError {
  std::string_view code;  // a fixed text
  std::string path;
  std::string message;

  ExportValidationError(std::string_view code, std::string path, std::string message)
      : code(code), path(std::move(path)), message(std::move(message)) {}

  // "duplicate_header at records: Only the first JSONL record may be a header."
  std::string text() const;

  friend bool operator==(const ExportValidationError&, const ExportValidationError&) = default;
};

struct ExportFileTooLarge {
  friend bool operator==(const ExportFileTooLarge&, const ExportFileTooLarge&) = default;
};
struct ExportEmptyLine {
  std::size_t line = 0;
  friend bool operator==(const ExportEmptyLine&, const ExportEmptyLine&) = default;
};
struct ExportLineTooLarge {
  std::size_t line = 0;
  friend bool operator==(const ExportLineTooLarge&, const ExportLineTooLarge&) = default;
};
struct ExportInvalidRecord {
  std::size_t line = 0;
  json::ReadError error;
  friend bool operator==(const ExportInvalidRecord&, const ExportInvalidRecord&) = default;
};

// The failure to take one record from one line (or the whole file), or a
// broken rule found on the way.
struct ExportReadError {
  std::variant<ExportFileTooLarge, ExportEmptyLine, ExportLineTooLarge, ExportInvalidRecord, ExportValidationError>
      cause;

  // "JSONL line 3 is empty", "invalid JSONL record on line 1: missing field
  // `turns` at line 1 column 40", the validation error's text, ...
  std::string text() const;

  friend bool operator==(const ExportReadError&, const ExportReadError&) = default;
};

// One line after the line-break rule (its carriage return dropped), its
// number counted from 1. A byte-order mark or ill-formed UTF-8 makes the
// line an invalid record.
[[nodiscard]] std::expected<ConversationExportRecord, ExportReadError> read_export_line(std::string_view bytes,
                                                                                        std::size_t line);

// A whole file: split at line feeds (the last one opens no further line),
// one carriage return dropped at the end of each line, every line read in
// turn; the first failure stops the read. No bytes at all are an empty
// line 1.
[[nodiscard]] std::expected<std::vector<ConversationExportRecord>, ExportReadError> read_export_file(
    std::string_view bytes);

// The compact text of one line, without its line feed.
std::string write_export_line(const ConversationExportRecord& record);

struct ExportLimits {
  std::size_t line = export_line_limit;
  std::size_t file = export_file_limit;
};

// Each record's line and a line feed, in list order; refused whole (nothing
// is written) when a line or the file would break its limit: a line with
// `ExportLineTooLarge` for its number, the file with `ExportFileTooLarge`.
// The records are the validator's to check first.
[[nodiscard]] std::expected<std::string, ExportReadError> write_export_file(
    std::span<const ConversationExportRecord> records, ExportLimits limits = {});

// `kind` + ":" + one or more ASCII letters, digits, "-", "." or "_", at most
// 128 bytes in all; otherwise `portable_id_invalid` at `path`.
[[nodiscard]] std::expected<void, ExportValidationError> require_id(std::string_view text, std::string_view kind,
                                                                    std::string_view path);
// Not blank and at most 4,194,304 bytes; otherwise `string_empty` or
// `string_too_large` at `path`.
[[nodiscard]] std::expected<void, ExportValidationError> require_string(std::string_view text, std::string_view path);

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Codec<app_server::conversation_export::ConversationExportRecord> {
  static bool read(Reader& in, app_server::conversation_export::ConversationExportRecord& out);
  static void write(Writer& out, const app_server::conversation_export::ConversationExportRecord& record);
};

}  // namespace vostrek::json
