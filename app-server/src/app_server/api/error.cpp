/*
 * Turns the errors of the lower layers into HTTP answers. The conversions call one another as
 * errors nest, so a storage error inside a product error ends in the storage conversion. An
 * ApiError holds either a set of members or a complete body relayed from elsewhere, and body_text
 * is where the two become one text. The response and the log messages are all read from that text,
 * so they agree.
 */
#include "app_server/api/error.h"

#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "app_server/conversation_import/import_error.h"
#include "app_server/records/catalog/catalog_error.h"
#include "app_server/records/catalog/model_selection.h"
#include "app_server/product/product_error.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/runs/answer_texts.h"
#include "app_server/runs/run_error.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/storage_error.h"
#include "support/http/response.h"
#include "support/json/record.h"

namespace vostrek::app_server::api {

namespace {

// Encodes text as a quoted and escaped JSON string, which is the form member values must already
// have when stored.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

// Every answer built here has an "error" sentence, while "code" is left out entirely when there is
// none. A 404 with a code reads {"code":"not_found","error":"..."}.
ApiError ApiError::make(std::uint16_t status, std::optional<std::string_view> code, std::string_view message) {
  ApiError error;
  error.status = status;
  error.members.emplace("error", json_string(message));
  if (code) error.members.emplace("code", json_string(*code));
  return error;
}

ApiError ApiError::invalid(std::string_view message) { return make(422, "invalid_input", message); }
ApiError ApiError::conflict(std::string_view code, std::string_view message) { return make(409, code, message); }
ApiError ApiError::forbidden(std::string_view message) { return make(403, "forbidden", message); }
ApiError ApiError::not_found(std::string_view message) { return make(404, "not_found", message); }
ApiError ApiError::unauthorized() { return make(401, std::nullopt, "A valid Vostrek desktop session is required."); }
ApiError ApiError::read_only() { return make(403, "read_only_session", "This Vostrek session is read-only."); }
ApiError ApiError::internal(std::string_view message) { return make(500, std::nullopt, message); }

ApiError ApiError::cross_site() {
  return make(403, "cross_site_request",
              "Vostrek accepts changes only from its own window. Reload Vostrek and try again.");
}

// Keeps another server's status and body as they came. The text must already be JSON, since
// nothing here parses or escapes it.
ApiError ApiError::relayed(std::uint16_t status, std::string json_text) {
  ApiError error;
  error.status = status;
  error.relayed_body = std::move(json_text);
  return error;
}

// Only a problem with the selected profile is the client's to correct, so it gets 422 and the
// profile id. Other permission errors become 500.
ApiError ApiError::from(const permissions::PermissionError& error) {
  if (const auto* selection = error.selection()) {
    return make(422, selection->code, error.to_string())
        .with_member("permissionProfileId", json_string(selection->profile_id));
  }
  return internal(error.to_string());
}

// The value must be finished JSON text, because body_text writes it without quoting; plain text
// has to go through json_string first. A name already present is overwritten, "error" and "code"
// included.
ApiError& ApiError::with_member(std::string_view name, std::string json_text) & {
  members.insert_or_assign(std::string(name), std::move(json_text));
  return *this;
}

// The overload for temporaries, which lets make(...).with_member(...) be chained and returned
// without copying the error.
ApiError&& ApiError::with_member(std::string_view name, std::string json_text) && {
  members.insert_or_assign(std::string(name), std::move(json_text));
  return std::move(*this);
}

std::string ApiError::body_text() const {
  // A relayed body wins outright: members added to such an error do not appear in the answer.
  if (relayed_body) return *relayed_body;
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // The text starts as the single character "{", so a length above 1 means a member was already
    // written and a comma is due.
    if (out.size() > 1) out += ',';
    out += json_string(name);
    out += ':';
    out += value;
  }
  out += '}';
  return out;
}

// The road reads the bodies it passes on with the same reading.
std::string ApiError::message() const { return runs::answer_texts(body_text()).message; }

// Reads the finished body rather than the members, so it works for relayed bodies too.
std::string ApiError::internal_diagnostic() const { return runs::answer_texts(body_text()).diagnostic; }

http::Response ApiError::response() const { return http::Response::json_text(status, body_text()); }

ApiError catalog_error(const product::CatalogError& error) {
  // All four members are always written. They start as the JSON word null, and stay so when the
  // error is not about a particular selection.
  std::string harness = "null", family = "null", provider = "null", model = "null";
  if (const auto* failure = error.selection_failure()) {
    harness = json_string(failure->harness_id);
    family = json::write_text(failure->family_id);
    provider = json::write_text(failure->provider_id);
    model = json_string(failure->model_id);
  }
  return ApiError::make(422, error.code(), error.display())
      .with_member("harnessId", std::move(harness))
      .with_member("familyId", std::move(family))
      .with_member("providerId", std::move(provider))
      .with_member("modelId", std::move(model));
}

ApiError ApiError::from(const storage::StorageError& error) {
  using storage::StorageError;
  // The sentence is the one the run road names such an error with.
  const std::string text = product::answer_text(error);
  // The specific causes are tried first, since each has its own code that a client can act on.
  // Whatever matches none of them falls through to the 500 at the end.
  if (const auto archive = error.archive_refusal()) return conflict(*archive, text);
  if (error.get_if<StorageError::ThreadCreationConflict>() != nullptr)
    return conflict("thread_creation_conflict", text);
  if (const auto* catalog = error.catalog_source()) return catalog_error(*catalog);
  if (const auto* draft = error.get_if<StorageError::ContextDraftConflict>()) return conflict(draft->code, text);
  if (const auto* draft = error.get_if<StorageError::ActionInputDraftConflict>()) return conflict(draft->code, text);
  return internal(text);
}

// A refusal by the runtime itself is passed on with its own status. Any other runtime error, which
// has no such answer to relay, becomes a 500.
ApiError ApiError::from(const runtime::RuntimeError& error) {
  if (error.peer_refusal()) {
    const nlohmann::json* body = error.remote_body();
    // Reading the status relies on a peer refusal always having one. The body may be missing, and
    // is then sent as the JSON word null so that the answer is still JSON.
    return relayed(*error.remote_status(), body ? runtime::compact_json(*body) : std::string("null"));
  }
  return internal(error.to_string());
}

ApiError ApiError::from(const runs::RunError& error) {
  // The road's own sentence, the one its rows and lines name the error with.
  const std::optional<std::string> text = error.answer_text();
  // The branch is picked by type at compile time. The sentence is dereferenced only for the kinds
  // answered here directly, so answer_text must supply one for each of them.
  return std::visit(
      [&text](const auto& variant) -> ApiError {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, runs::RunError::Invalid>) {
          return invalid(*text);
        } else if constexpr (std::is_same_v<T, runs::RunError::Internal>) {
          return internal(*text);
        } else if constexpr (std::is_same_v<T, runs::RunError::Conflict>) {
          return conflict(variant.code, *text);
        } else if constexpr (std::is_same_v<T, runs::RunError::NotFound>) {
          return not_found(*text);
        } else if constexpr (std::is_same_v<T, runs::RunError::Runtime>) {
          return from(*variant);
        } else {
          // The remaining kinds wrap a lower error and go to the overload for their type. A new
          // kind without a matching overload does not compile.
          return from(variant);
        }
      },
      error.value());
}

ApiError ApiError::from(const conversation_import::ConversationImportError& error) {
  using Import = conversation_import::ConversationImportError;
  // One call operator per kind of failure, so adding a kind to the variant without an answer here
  // stops the build.
  struct Answer {
    ApiError operator()(const Import::Export& e) const { return invalid(e.error.text()); }
    ApiError operator()(const Import::Product& e) const { return from(e.error); }
    ApiError operator()(const Import::Runtime& e) const { return from(*e.error); }
    ApiError operator()(const Import::Invalid& e) const { return invalid(e.message); }
    ApiError operator()(const Import::CleanupFailed& e) const {
      // Both failures are reported, because the cleanup error alone would hide why the import
      // stopped.
      return internal("conversation import failed: " + e.failure + "; cleanup failed: " + e.cleanup_error);
    }
  };
  return std::visit(Answer{}, error.value());
}

ApiError ApiError::from(const product::ProductError& error) {
  using product::ProductError;
  // The sentence is the one the run road names such an error with.
  const std::optional<std::string> text = error.answer_text();
  // Works as the run error conversion does: direct kinds use the sentence, wrapped ones are
  // converted by their own overload.
  return std::visit(
      [&text](const auto& variant) -> ApiError {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, ProductError::NotFound>) {
          // Carries no code, unlike ApiError::not_found, so a client can recognise it only by its
          // status.
          return make(404, std::nullopt, *text);
        } else if constexpr (std::is_same_v<T, ProductError::InvalidInput>) {
          return invalid(*text);
        } else if constexpr (std::is_same_v<T, ProductError::InputValidation>) {
          return make(422, variant.code, *text).with_member("path", json_string(variant.path));
        } else if constexpr (std::is_same_v<T, ProductError::CheckoutChanged>) {
          // These three texts are each used twice, inside "details" and as members of their own.
          // The details must therefore be put together before the moves below empty them.
          std::string path = json_string(variant.path);
          std::string expected = json::write_text(variant.expected);
          // With no current checkout, the member is still written, as null.
          std::string current = variant.current ? json::write_text(*variant.current) : "null";
          // Members in name order, as every body writes them.
          std::string details =
              R"({"currentCheckout":)" + current + R"(,"expectedCheckout":)" + expected + R"(,"path":)" + path + "}";
          return conflict("checkout_changed", *text)
              .with_member("path", std::move(path))
              .with_member("expectedCheckout", std::move(expected))
              .with_member("currentCheckout", std::move(current))
              .with_member("details", std::move(details));
        } else if constexpr (std::is_same_v<T, ProductError::ProjectExists>) {
          // Sends the existing project along with the conflict, so the client has it without
          // another request.
          return conflict("project_exists", *text)
              .with_member("existingProject", product::write_json(product::ProjectResponse::from(variant.project)));
        } else if constexpr (std::is_same_v<T, ProductError::FolderUnavailable>) {
          return make(422, "folder_unavailable", *text)
              .with_member("path", json_string(variant.path))
              .with_member("reason", json_string(variant.reason));
        } else if constexpr (std::is_same_v<T, ProductError::Catalog>) {
          return catalog_error(variant.error);
        } else if constexpr (std::is_same_v<T, ProductError::Runtime>) {
          return from(*variant.error);
        } else {
          // Reached by the kinds not named above, which must hold their cause in a member called
          // error.
          return from(variant.error);
        }
      },
      error.value());
}

}  // namespace vostrek::app_server::api
