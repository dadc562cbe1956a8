#pragma once
// The runtime client's one error: every call to the graph server or the
// harness service, the catalog reading and the digest checks fail with it.
// Each variant has a fixed display text; the classifications below tell the
// run machinery what a failure means (a time-out, a start-up step worth
// trying again, the attempt's failure category, the user's sentence).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "support/http/client.h"
#include "support/json/read_error.h"

namespace vostrek::app_server::runtime {

class RuntimeError;

// What a failed attempt records, derived from its error.
struct AttemptFailure {
  std::string_view failure_category;  // one of `failure_categories`
  std::string_view effect_boundary;   // one of `effect_boundaries`
  bool model_failure = false;

  friend bool operator==(const AttemptFailure&, const AttemptFailure&) = default;
};

inline constexpr std::string_view failure_categories[] = {"transport",
                                                          "provider_5xx",
                                                          "provider_timeout",
                                                          "rate_limit",
                                                          "authentication",
                                                          "provider_disconnected",
                                                          "model_not_found",
                                                          "model_unavailable",
                                                          "configuration",
                                                          "application_restart",
                                                          "permission_receipt_mismatch",
                                                          "execution"};
inline constexpr std::string_view effect_boundaries[] = {"none", "partial_output", "graph_write", "tool_effect",
                                                         "unknown"};

class [[nodiscard]] RuntimeError {
 public:
  struct Configuration {
    std::string message;
  };
  // An answer that breaks the peer's contract.
  struct Protocol {
    std::string message;
  };
  // A deadline raced around a call passed; the phase names the call.
  struct Timeout {
    std::string phase;
  };
  // Another status than the one expected; the body is null when it was not
  // JSON. Shared, never changed.
  struct Remote {
    std::uint16_t status = 0;
    std::shared_ptr<const nlohmann::json> body;
  };
  // The expected status with a body that could not be read or parsed.
  struct ResponseDecode {
    std::string text;
    std::optional<http::ClientError> cause;  // when the reading failed
  };
  struct Cleanup {
    std::shared_ptr<const RuntimeError> operation;
    std::shared_ptr<const RuntimeError> cleanup;
  };
  struct Completion {
    std::shared_ptr<const RuntimeError> operation;
    std::int64_t graph_node_id = 0;
  };
  struct PermissionUnsupported {
    std::string profile_id;
    std::string configuration_name;
  };
  struct Io {
    std::error_code code;
    std::string text;  // the operating system's, with the path
  };
  struct Json {
    json::ReadError error;
  };
  struct Http {
    http::ClientError error;
  };
  struct Url {
    std::string text;  // the parser's
  };

  using Variant = std::variant<Configuration, Protocol, Timeout, Remote, ResponseDecode, Cleanup, Completion,
                               PermissionUnsupported, Io, Json, Http, Url>;

  template <class V>
  requires std::is_constructible_v<Variant, V&&> RuntimeError(V&& variant)  // NOLINT: implicit by design
      : variant_(std::forward<V>(variant)) {}

  static RuntimeError configuration(std::string message) { return Configuration{std::move(message)}; }
  static RuntimeError protocol(std::string message) { return Protocol{std::move(message)}; }
  static RuntimeError timeout(std::string phase) { return Timeout{std::move(phase)}; }
  static RuntimeError remote(std::uint16_t status, const nlohmann::json& body);
  // A body that was not JSON.
  static RuntimeError remote_without_body(std::uint16_t status);
  static RuntimeError response_decode(std::string text, std::optional<http::ClientError> cause = std::nullopt) {
    return ResponseDecode{std::move(text), std::move(cause)};
  }
  static RuntimeError cleanup(RuntimeError operation, RuntimeError cleanup);
  static RuntimeError completion(RuntimeError operation, std::int64_t graph_node_id);
  static RuntimeError permission_unsupported(std::string profile_id, std::string configuration_name) {
    return PermissionUnsupported{std::move(profile_id), std::move(configuration_name)};
  }
  static RuntimeError io(std::error_code code, std::string text) { return Io{code, std::move(text)}; }
  static RuntimeError json(json::ReadError error) { return Json{std::move(error)}; }
  static RuntimeError http(http::ClientError error) { return Http{std::move(error)}; }
  static RuntimeError url(std::string text) { return Url{std::move(text)}; }

  const Variant& variant() const noexcept { return variant_; }
  template <class V>
  const V* get_if() const noexcept {
    return std::get_if<V>(&variant_);
  }
  // The status and body of a Remote error; none for the others.
  std::optional<std::uint16_t> remote_status() const noexcept;
  const nlohmann::json* remote_body() const noexcept;
  // A peer's refusal of the request as the caller's (a Remote 400, 404, 409
  // or 422), passed on as it was answered; every other error is a fault.
  bool peer_refusal() const noexcept;

  // The display text ("runtime configuration error: …", the wrapped
  // error's own text for Io, Json, Http and Url).
  std::string to_string() const;
  // The debug form: the variant's name and its fields. Never holds a token.
  std::string debug_string() const;

  // Timeout, or an Http error the client reports as its time-out. Looks
  // through no wrapper.
  bool is_timeout() const noexcept;
  // Whether a start-up step that failed so may be tried again.
  bool is_retryable_startup_failure() const noexcept;
  std::optional<std::int64_t> graph_node_id() const noexcept;
  AttemptFailure attempt_failure() const noexcept;
  std::string_view completion_failure_reason() const noexcept;
  // The harness reports that a cancelled execution is settled.
  bool cancellation_settled() const noexcept;
  // The sentence the user sees; never the error's own text.
  std::string_view safe_failure_message() const noexcept;

  friend bool operator==(const RuntimeError& a, const RuntimeError& b) {
    return a.variant_.index() == b.variant_.index() && a.to_string() == b.to_string();
  }

 private:
  Variant variant_;
};

// The sentence shown for a failure category ("execution"'s for an unknown
// one).
std::string_view failure_category_message(std::string_view category) noexcept;

}  // namespace vostrek::app_server::runtime
