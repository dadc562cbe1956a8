/*
 * Builds the Remote and wrapping forms of the runtime error, renders an error as text, and
 * classifies it for callers. Some classifiers first peel off wrappers and then judge the variant
 * left; others read known members of a peer's JSON body. The failure reason and the user's
 * sentence both come from attempt_failure, so a change there moves them too. Wrapped errors and
 * bodies are shared and constant: copies of an error point to the same ones, and a reference into
 * them holds while one of those copies lives.
 */
#include "app_server/runtime/runtime_error.h"

#include <algorithm>
#include <string>

#include <nlohmann/json.hpp>

#include "support/json/compact.h"

namespace vostrek::app_server::runtime {

namespace {

// Lives as long as the process because remote_body hands out its address; a null made on the spot
// would leave the caller with a dangling pointer.
const nlohmann::json& runtime_error_null() {
  static const nlohmann::json null_value;
  return null_value;
}

// Joins one lambda per variant into a single overload set for std::visit. The two text functions
// pass no catch-all, so a new variant without a lambda there stops the build.
template <class... F>
struct RuntimeErrorVisit : F... {
  using F::operator()...;
};
// Lets the braces deduce the base list from the lambdas, whose types have no names to write out.
template <class... F>
RuntimeErrorVisit(F...) -> RuntimeErrorVisit<F...>;

// Replaces the error by its Completion's operation, repeatedly; with
// `cleanup` also through Cleanup.
const RuntimeError& runtime_error_unwrap(const RuntimeError& error, bool cleanup) {
  // A Completion around a Cleanup around a Remote 503 gives the Remote with `cleanup` set and the
  // Cleanup without it. The result is a reference into the argument's own tree, so it must not
  // outlive the argument. A Cleanup's second error, the failed revocation, is not followed.
  const RuntimeError* current = &error;
  for (;;) {
    if (const auto* completion = current->get_if<RuntimeError::Completion>()) {
      // The operation is dereferenced unchecked on the next round, so it must not be null; the
      // factories below always fill it.
      current = completion->operation.get();
    } else if (const auto* wrapped = current->get_if<RuntimeError::Cleanup>(); cleanup && wrapped) {
      current = wrapped->operation.get();
    } else {
      return *current;
    }
  }
}

// The listed text equal to the body's member, byte for byte.
template <std::size_t N>
std::optional<std::string_view> runtime_error_listed(const nlohmann::json* body, const char* member,
                                                     const std::string_view (&listed)[N]) {
  // No body, a body that is not an object, a missing member and a member of another type all give
  // none. The caller then takes its default, and nothing throws out of its noexcept function.
  if (body == nullptr || !body->is_object()) return std::nullopt;
  const auto found = body->find(member);
  if (found == body->end() || !found->is_string()) return std::nullopt;
  const auto& text = found->get_ref<const std::string&>();
  const auto* hit = std::find(std::begin(listed), std::end(listed), std::string_view(text));
  if (hit == std::end(listed)) return std::nullopt;
  // Returns the table's entry and not the equal text in the body: the view then points to static
  // storage and stays valid after the error and its JSON are gone.
  return *hit;
}

// Only a JSON true counts; a missing member, the number 1 or the string "true" gives false. The
// type test has to precede get<bool>, which throws on another type.
bool runtime_error_flag(const nlohmann::json* body, const char* member) {
  if (body == nullptr || !body->is_object()) return false;
  const auto found = body->find(member);
  return found != body->end() && found->is_boolean() && found->get<bool>();
}

// The categories that set model_failure. Spell an entry as in failure_categories: a body's text is
// matched against that list first, so one found only here would never be reached.
constexpr std::string_view runtime_error_model_categories[] = {
    "transport",      "provider_5xx",          "provider_timeout", "rate_limit",
    "authentication", "provider_disconnected", "model_not_found",  "model_unavailable"};

}  // namespace

// The body is copied once into a shared constant value, so later copies of the error do not copy
// the JSON.
RuntimeError RuntimeError::remote(std::uint16_t status, const nlohmann::json& body) {
  return Remote{status, std::make_shared<const nlohmann::json>(body)};
}

// The pointer is not empty but holds a JSON null, so the error still counts as having a body and
// its classification falls to the defaults.
RuntimeError RuntimeError::remote_without_body(std::uint16_t status) {
  return Remote{status, std::make_shared<const nlohmann::json>(nullptr)};
}

// The two errors sit behind pointers because a variant cannot hold its own enclosing type by
// value.
RuntimeError RuntimeError::cleanup(RuntimeError operation, RuntimeError cleanup) {
  return Cleanup{std::make_shared<const RuntimeError>(std::move(operation)),
                 std::make_shared<const RuntimeError>(std::move(cleanup))};
}

RuntimeError RuntimeError::completion(RuntimeError operation, std::int64_t graph_node_id) {
  return Completion{std::make_shared<const RuntimeError>(std::move(operation)), graph_node_id};
}

std::optional<std::uint16_t> RuntimeError::remote_status() const noexcept {
  // Looks at the outermost variant only: a Remote 404 inside a Completion gives no status, and
  // peer_refusal is then false for it.
  if (const auto* remote = get_if<Remote>()) return remote->status;
  return std::nullopt;
}

bool RuntimeError::peer_refusal() const noexcept {
  const auto status = remote_status();
  return status && (*status == 400 || *status == 404 || *status == 409 || *status == 422);
}

const nlohmann::json* RuntimeError::remote_body() const noexcept {
  const auto* remote = get_if<Remote>();
  if (remote == nullptr) return nullptr;
  // A null pointer from here means "not a Remote". A Remote built without a body yields a JSON
  // null instead, which keeps the two cases apart.
  return remote->body ? remote->body.get() : &runtime_error_null();
}

std::string RuntimeError::to_string() const {
  // The header's equality compares these texts, so a field left out here, such as the code of Io,
  // does not tell two errors apart.
  return std::visit(
      RuntimeErrorVisit{
          [](const Configuration& e) { return "runtime configuration error: " + e.message; },
          [](const Protocol& e) { return "runtime protocol error: " + e.message; },
          [](const Timeout& e) { return "runtime control request timed out during " + e.phase; },
          [](const Remote& e) {
            // Status 502 without a JSON body reads "runtime request failed with HTTP 502: null".
            return "runtime request failed with HTTP " + std::to_string(e.status) + ": " +
                   json::write_value(e.body ? *e.body : runtime_error_null());
          },
          [](const ResponseDecode& e) { return "runtime successful response body could not be decoded: " + e.text; },
          [](const Cleanup& e) {
            // Both sides render themselves, so wrappers inside wrappers nest in the text.
            return "runtime completion failed: " + e.operation->to_string() +
                   "; graph capability revocation also failed: " + e.cleanup->to_string();
          },
          [](const Completion& e) {
            return "runtime completion for graph node " + std::to_string(e.graph_node_id) +
                   " failed: " + e.operation->to_string();
          },
          [](const PermissionUnsupported& e) {
            return "harness configuration " + e.configuration_name + " does not support permission profile " +
                   e.profile_id;
          },
          [](const Io& e) { return e.text; },
          [](const Json& e) { return e.error.message_with_position(); },
          [](const Http& e) { return e.error.message; },
          [](const Url& e) { return e.text; },
      },
      variant_);
}

std::string RuntimeError::debug_string() const {
  return std::visit(RuntimeErrorVisit{
                        [](const Configuration& e) { return "Configuration(" + e.message + ")"; },
                        [](const Protocol& e) { return "Protocol(" + e.message + ")"; },
                        [](const Timeout& e) { return "Timeout(" + e.phase + ")"; },
                        [](const Remote& e) {
                          return "Remote { status: " + std::to_string(e.status) +
                                 ", body: " + json::write_value(e.body ? *e.body : runtime_error_null()) + " }";
                        },
                        [](const ResponseDecode& e) { return "ResponseDecode(" + e.text + ")"; },
                        [](const Cleanup& e) {
                          return "Cleanup { operation: " + e.operation->debug_string() +
                                 ", cleanup: " + e.cleanup->debug_string() + " }";
                        },
                        [](const Completion& e) {
                          return "Completion { operation: " + e.operation->debug_string() +
                                 ", graph_node_id: " + std::to_string(e.graph_node_id) + " }";
                        },
                        [](const PermissionUnsupported& e) {
                          return "PermissionUnsupported { profile_id: " + e.profile_id +
                                 ", configuration_name: " + e.configuration_name + " }";
                        },
                        [](const Io& e) { return "Io(" + e.text + ")"; },
                        [](const Json& e) { return "Json(" + e.error.with_path() + ")"; },
                        [](const Http& e) { return "Http(" + e.error.message + ")"; },
                        [](const Url& e) { return "Url(" + e.text + ")"; },
                    },
                    variant_);
}

bool RuntimeError::is_timeout() const noexcept {
  if (get_if<Timeout>() != nullptr) return true;
  // A deadline raced around the call arrives as Timeout, the HTTP client's own limit as Http of
  // kind timeout; both count.
  const auto* failure = get_if<Http>();
  return failure != nullptr && failure->error.kind == http::ClientError::Kind::timeout;
}

bool RuntimeError::is_retryable_startup_failure() const noexcept {
  // Judged by the innermost operation: a time-out during a completion stays retryable even when
  // the revocation after it failed as well.
  const RuntimeError& error = runtime_error_unwrap(*this, true);
  // An exact lambda wins over the generic one, which answers false for Configuration, Protocol,
  // PermissionUnsupported, Json and Url. A Remote 429 or 503 is worth another try, a 404 is not.
  return std::visit(
      RuntimeErrorVisit{
          [](const Timeout&) { return true; },
          [](const Remote& e) { return e.status == 408 || e.status == 425 || e.status == 429 || e.status >= 500; },
          [](const ResponseDecode&) { return true; },
          [](const Io&) { return true; },
          [](const Http& e) {
            // A time-out, a failed connection, or a connection that
            // failed while the exchange was under way.
            using Kind = http::ClientError::Kind;
            return e.error.kind == Kind::timeout || e.error.kind == Kind::connect || e.error.kind == Kind::transport;
          },
          [](const auto&) { return false; },
      },
      error.variant());
}

std::optional<std::int64_t> RuntimeError::graph_node_id() const noexcept {
  // The outermost Completion decides; a Cleanup passes the question on to its operation.
  if (const auto* completion = get_if<Completion>()) return completion->graph_node_id;
  if (const auto* cleanup = get_if<Cleanup>()) return cleanup->operation->graph_node_id();
  return std::nullopt;
}

AttemptFailure RuntimeError::attempt_failure() const noexcept {
  // Only Completion is looked through. A Cleanup has no remote body of its own, so it is recorded
  // like a Timeout: "execution", "unknown", no model failure.
  const RuntimeError& error = runtime_error_unwrap(*this, false);
  const nlohmann::json* body = error.remote_body();
  if (body == nullptr) return AttemptFailure{"execution", "unknown", false};
  // Each member falls back by itself: {"failureCategory": "rate_limit"} gives "rate_limit",
  // "unknown" and a model failure, while an unlisted category becomes "execution".
  const auto category = runtime_error_listed(body, "failureCategory", failure_categories).value_or("execution");
  const auto boundary = runtime_error_listed(body, "effectBoundary", effect_boundaries).value_or("unknown");
  const bool model = std::find(std::begin(runtime_error_model_categories), std::end(runtime_error_model_categories),
                               category) != std::end(runtime_error_model_categories);
  return AttemptFailure{category, boundary, model};
}

std::string_view RuntimeError::completion_failure_reason() const noexcept { return attempt_failure().failure_category; }

bool RuntimeError::cancellation_settled() const noexcept {
  // Either flag is enough, and an error that is not a Remote beneath its Completions counts as not
  // settled.
  const RuntimeError& error = runtime_error_unwrap(*this, false);
  const nlohmann::json* body = error.remote_body();
  if (body == nullptr) return false;
  return runtime_error_flag(body, "cancellationSettled") || runtime_error_flag(body, "executionNotStarted");
}

std::string_view RuntimeError::safe_failure_message() const noexcept {
  return failure_category_message(attempt_failure().failure_category);
}

std::string_view failure_category_message(std::string_view category) noexcept {
  if (category == "transport" || category == "provider_5xx" || category == "provider_timeout") {
    return "The selected provider could not complete this turn. Choose an available model and send again.";
  }
  if (category == "rate_limit")
    return "The selected provider is rate limited. Choose another model or try again later.";
  if (category == "authentication" || category == "provider_disconnected") {
    return "The selected provider is not connected. Reconnect it or choose another model.";
  }
  if (category == "model_not_found" || category == "model_unavailable") {
    return "The selected model is no longer available. Choose another model and send again.";
  }
  if (category == "configuration") return "The selected harness or provider configuration is unavailable.";
  if (category == "application_restart") return "The attempt was interrupted by an application restart.";
  if (category == "permission_receipt_mismatch") return "The runtime returned an invalid permission receipt.";
  // Reached by "execution" and by any text not named above.
  return "The harness could not complete this attempt.";
}

}  // namespace vostrek::app_server::runtime
