#pragma once
// The product store's one error type: every operation of the product store
// and every row reader under storage/sqlite returns it on failure. It
// carries fixed English texts, never a status; the HTTP layer picks the
// status. `IncompatibleSchema` also reports any broken invariant of stored
// or submitted data, not only a schema mismatch.
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "app_server/records/catalog/catalog_error.h"
#include "support/sqlite/error.h"
#include "support/sqlite/migration.h"

namespace vostrek::app_server::storage {

class [[nodiscard]] StorageError {
 public:
  // In declaration order; the order is that of `Kind` and of the variant.
  struct ThreadArchiveBusy {};
  struct Database {
    vostrek::sqlite::SqliteError error;
  };
  struct ThreadCreationConflict {
    std::string text;
  };
  struct Migration {
    vostrek::sqlite::MigrationError error;
  };
  struct IncompatibleSchema {
    std::string text;
  };
  struct Serialization {
    std::string text;
  };
  struct Catalog {
    product::CatalogError error;
  };
  struct ApprovalConflict {
    std::string text;
  };
  struct AnnotationConflict {
    std::string text;
  };
  // `code` is a stable snake_case code for the error body, never shown in
  // the display text; `message` is the sentence for the user.
  struct ContextDraftConflict {
    std::string code;
    std::string message;
  };
  struct CompletionExecutionConflict {
    std::string text;
  };
  struct PersonalPresentationConflict {
    std::string text;
  };
  struct ActionInputDraftConflict {
    std::string code;
    std::string message;
  };

  using Variant = std::variant<ThreadArchiveBusy, Database, ThreadCreationConflict, Migration, IncompatibleSchema,
                               Serialization, Catalog, ApprovalConflict, AnnotationConflict, ContextDraftConflict,
                               CompletionExecutionConflict, PersonalPresentationConflict, ActionInputDraftConflict>;

  enum class Kind {
    thread_archive_busy,
    database,
    thread_creation_conflict,
    migration,
    incompatible_schema,
    serialization,
    catalog,
    approval_conflict,
    annotation_conflict,
    context_draft_conflict,
    completion_execution_conflict,
    personal_presentation_conflict,
    action_input_draft_conflict,
  };

  // Every variant converts, so `return StorageError::Database{error};` and
  // the builders below read alike.
  template <class T>
  requires std::is_constructible_v<Variant, T&&> StorageError(T&& value)
      : value_(std::forward<T>(value)) {}  // NOLINT(google-explicit-constructor)

  static StorageError thread_archive_busy() { return ThreadArchiveBusy{}; }
  static StorageError database(vostrek::sqlite::SqliteError error) { return Database{std::move(error)}; }
  static StorageError migration(vostrek::sqlite::MigrationError error) { return Migration{std::move(error)}; }
  static StorageError incompatible_schema(std::string_view text) { return IncompatibleSchema{std::string(text)}; }
  static StorageError serialization(std::string_view text) { return Serialization{std::string(text)}; }
  static StorageError catalog(product::CatalogError error) { return Catalog{std::move(error)}; }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  const Variant& value() const { return value_; }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The fixed prefix of the variant followed by its one value, for example
  // "database operation failed: " and the SQL layer's text.
  std::string display() const;
  // For logs: the variant's name, with its value in parentheses or its
  // named fields, e.g. `IncompatibleSchema("...")`.
  std::string diagnostic() const;

  // The wrapped error of Database, Migration and Catalog; every other
  // variant has no source.
  bool has_source() const;
  const vostrek::sqlite::SqliteError* database_source() const;
  const vostrek::sqlite::MigrationError* migration_source() const;
  const product::CatalogError* catalog_source() const;

  // The archive guard's refusal this error is: "thread_archive_busy" (the
  // store's own, or the engine's archive trigger) or "thread_archived" (the
  // trigger); none for every other error.
  std::optional<std::string_view> archive_refusal() const;

 private:
  Variant value_;
};

// The two composer draft stores' conflicts, with their stable codes.
StorageError context_draft_conflict(std::string_view code, std::string_view message);
StorageError input_draft_conflict(std::string_view code, std::string_view message);

}  // namespace vostrek::app_server::storage
