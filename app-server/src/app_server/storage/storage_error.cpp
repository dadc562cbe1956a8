/*
 * Turns a stored-product failure into text for display, text for logs, or the wrapped lower-level
 * error. Both text functions visit the one variant the error holds, with a handler for each
 * alternative. The three typed source accessors probe that same variant and return null when it
 * holds something else; has_source and archive_refusal are built on them. Nothing here changes an
 * error once it is built, so the calls need no particular order.
 */
#include "app_server/storage/storage_error.h"

#include <fmt/format.h>

namespace vostrek::app_server::storage {

namespace {

// Inherits from every lambda given and pulls their call operators into one overload set, so
// std::visit selects a handler by the alternative's type. An alternative without a matching
// handler stops the build, which is what keeps both visits below complete when the variant grows.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Deduces the base list from the lambdas in the braces, whose closure types cannot be spelled out
// by hand.
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

std::string StorageError::display() const {
  // std::visit needs one return type from all handlers. The first one returns a literal, so it
  // names std::string explicitly; without that it would yield const char* and the visit would not
  // compile.
  return std::visit(
      Overloaded{
          [](const ThreadArchiveBusy&) -> std::string { return "Available when work finishes."; },
          [](const Database& e) { return "database operation failed: " + e.error.text(); },
          [](const ThreadCreationConflict& e) { return "thread creation request conflict: " + e.text; },
          [](const Migration& e) { return "database migration failed: " + e.error.text(); },
          [](const IncompatibleSchema& e) { return "product database schema is incompatible: " + e.text; },
          [](const Serialization& e) { return "stored product JSON is invalid: " + e.text; },
          [](const Catalog& e) { return "product catalog is invalid: " + e.error.display(); },
          [](const ApprovalConflict& e) {
            return "stored approval conflicts with an existing durable record: " + e.text;
          },
          [](const AnnotationConflict& e) { return "annotation write conflicts with durable history: " + e.text; },
          [](const ContextDraftConflict& e) { return "node-context draft conflict: " + e.message; },
          [](const CompletionExecutionConflict& e) { return "completion execution conflict: " + e.text; },
          [](const PersonalPresentationConflict& e) { return "personal presentation conflict: " + e.text; },
          [](const ActionInputDraftConflict& e) { return "action-input draft conflict: " + e.message; },
      },
      value_);
}

std::string StorageError::diagnostic() const {
  // The {:?} format quotes and escapes the value, so a line break or quote inside it cannot be
  // mistaken for the end of the entry: the text a"b under Catalog becomes Catalog("a\"b").
  const auto one = [](std::string_view name, std::string_view value) { return fmt::format("{}({:?})", name, value); };
  const auto fields = [](std::string_view name, std::string_view code, std::string_view message) {
    // Doubled braces print as single ones, giving for example ContextDraftConflict { code: "x",
    // message: "y" }.
    return fmt::format("{} {{ code: {:?}, message: {:?} }}", name, code, message);
  };
  return std::visit(
      Overloaded{
          [](const ThreadArchiveBusy&) -> std::string { return "ThreadArchiveBusy"; },
          [&](const Database& e) { return one("Database", e.error.text()); },
          [&](const ThreadCreationConflict& e) { return one("ThreadCreationConflict", e.text); },
          [&](const Migration& e) { return one("Migration", e.error.text()); },
          [&](const IncompatibleSchema& e) { return one("IncompatibleSchema", e.text); },
          [&](const Serialization& e) { return one("Serialization", e.text); },
          [&](const Catalog& e) { return one("Catalog", e.error.display()); },
          [&](const ApprovalConflict& e) { return one("ApprovalConflict", e.text); },
          [&](const AnnotationConflict& e) { return one("AnnotationConflict", e.text); },
          [&](const ContextDraftConflict& e) { return fields("ContextDraftConflict", e.code, e.message); },
          [&](const CompletionExecutionConflict& e) { return one("CompletionExecutionConflict", e.text); },
          [&](const PersonalPresentationConflict& e) { return one("PersonalPresentationConflict", e.text); },
          [&](const ActionInputDraftConflict& e) { return fields("ActionInputDraftConflict", e.code, e.message); },
      },
      value_);
}

bool StorageError::has_source() const {
  // The variant holds one alternative at a time, so at most one of these pointers is non-null.
  return database_source() != nullptr || migration_source() != nullptr || catalog_source() != nullptr;
}

std::optional<std::string_view> StorageError::archive_refusal() const {
  static constexpr std::string_view busy = "thread_archive_busy";
  static constexpr std::string_view archived = "thread_archived";
  if (get_if<ThreadArchiveBusy>() != nullptr) return busy;
  // The engine's own abort of an archive trigger, compared whole.
  const auto* source = database_source();
  // An error of another kind is not a refusal, even if its message has the same text.
  if (source == nullptr || source->kind != vostrek::sqlite::SqliteErrorKind::database) return std::nullopt;
  // Returns the static constant rather than the equal message, so the view stays valid after this
  // error is destroyed.
  if (source->message == busy) return busy;
  if (source->message == archived) return archived;
  return std::nullopt;
}

// The pointer refers into this error's own variant: it must not outlive the error or be used after
// an assignment to it.
const vostrek::sqlite::SqliteError* StorageError::database_source() const {
  const auto* database = get_if<Database>();
  return database != nullptr ? &database->error : nullptr;
}

const vostrek::sqlite::MigrationError* StorageError::migration_source() const {
  const auto* migration = get_if<Migration>();
  return migration != nullptr ? &migration->error : nullptr;
}

const product::CatalogError* StorageError::catalog_source() const {
  const auto* catalog = get_if<Catalog>();
  return catalog != nullptr ? &catalog->error : nullptr;
}

// Copies both views into owned strings, so the caller's buffers may go away once this returns.
StorageError context_draft_conflict(std::string_view code, std::string_view message) {
  return StorageError::ContextDraftConflict{std::string(code), std::string(message)};
}

StorageError input_draft_conflict(std::string_view code, std::string_view message) {
  return StorageError::ActionInputDraftConflict{std::string(code), std::string(message)};
}

}  // namespace vostrek::app_server::storage
