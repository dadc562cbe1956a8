#pragma once
// The app server's one failure answer: a status and a JSON body whose
// members are written in byte order of their names: "error" (the sentence
// for the user) and, on all but 401, 500 and a few 404s, "code" (snake_case),
// with further members for some codes.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app_server/records/permissions/permission_error.h"

namespace vostrek::http {
struct Response;
}

namespace vostrek::app_server::product {
class CatalogError;
class ProductError;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::runtime {
class RuntimeError;
}

namespace vostrek::app_server::conversation_import {
class ConversationImportError;
}

namespace vostrek::app_server::runs {
class RunError;
}

namespace vostrek::app_server::storage {
class StorageError;
}

namespace vostrek::app_server::api {

struct [[nodiscard]] ApiError {
  std::uint16_t status = 500;
  // Member name to its compact JSON text; the map keeps them in name order.
  std::map<std::string, std::string, std::less<>> members;
  // An outside service's own answer passed on unchanged: this JSON text is
  // the body and `members` is not written.
  std::optional<std::string> relayed_body;

  // The status with "error" and, when given, "code".
  static ApiError make(std::uint16_t status, std::optional<std::string_view> code, std::string_view message);
  static ApiError invalid(std::string_view message);                          // 422 invalid_input
  static ApiError conflict(std::string_view code, std::string_view message);  // 409
  static ApiError forbidden(std::string_view message);                        // 403 forbidden
  static ApiError not_found(std::string_view message);                        // 404 not_found
  static ApiError unauthorized();                                             // 401, no code
  static ApiError read_only();                                                // 403 read_only_session
  static ApiError internal(std::string_view message);                         // 500, no code
  // A cookie-authenticated write sent from a page of another origin.
  static ApiError cross_site();
  // `status` with `json_text` (known to be JSON) as the body.
  static ApiError relayed(std::uint16_t status, std::string json_text);

  static ApiError from(const permissions::PermissionError& error);
  // The product service's refusals: 404 without a code for NotFound, 422
  // for refused input and folders, 409 for a changed checkout and an
  // existing project (with the members that show them), the catalog's 422,
  // and a storage error as the next conversion.
  static ApiError from(const product::ProductError& error);
  // 409 for the archive triggers and the draft and creation conflicts, the
  // catalog's 422, and 500 with the error's own text for every other one.
  static ApiError from(const storage::StorageError& error);
  // A peer's 400, 404, 409 or 422 passed on with its JSON body unchanged;
  // every other failure 500 with the error's displayed text.
  static ApiError from(const runtime::RuntimeError& error);
  // The run road's: the carried error through its own conversion, a
  // refused input as 422 "invalid_input", a conflict as 409 with its code,
  // something not found as 404 "not_found", an internal failure as 500.
  static ApiError from(const runs::RunError& error);
  // The import's: an export read error and a refusal as 422
  // "invalid_input" with their own texts (a refusal without its prefix),
  // the carried product and runtime errors through their conversions, a
  // failed cleanup as 500 "conversation import failed: {}; cleanup failed:
  // {}".
  static ApiError from(const conversation_import::ConversationImportError& error);

  // Adds (or replaces) a member given as JSON text.
  ApiError& with_member(std::string_view name, std::string json_text) &;
  ApiError&& with_member(std::string_view name, std::string json_text) &&;

  // The body's "error" when it is a text, else "unknown API error".
  std::string message() const;
  // One line for standard error: the "error" text, or the code, path and
  // message of an "error" object, or the whole body.
  std::string internal_diagnostic() const;

  std::string body_text() const;
  // Status, compact body, "application/json".
  http::Response response() const;

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// A catalog refusal: 422 with "code", "error" and the refused selection's
// "harnessId", "familyId", "providerId" and "modelId" (null without one).
ApiError catalog_error(const product::CatalogError& error);

}  // namespace vostrek::app_server::api
