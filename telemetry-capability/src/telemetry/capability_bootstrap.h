#pragma once
// The telemetry capability that the desktop host hands over on standard
// input: where terminal failure reports go (a port on 127.0.0.1) and the
// bearer authorization to send with them. The authorization is a secret:
// nothing here formats or logs it.
#include <cstdint>
#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vostrek::telemetry {

inline constexpr std::string_view capability_schema = "vostrek.authenticated-error-capability/v1";
inline constexpr std::string_view report_path = "/v1/authenticated-errors/report";
// Line feed included.
inline constexpr std::size_t capability_line_limit = 8192;

struct WireCapability {
  std::string endpoint;
  std::string authorization;
};

struct CapabilityBootstrap {
  std::string schema;
  std::optional<WireCapability> capability;  // absent or null: reports are off
};

// A capability that passed validation: the endpoint is always
// 127.0.0.1:port with the report path.
struct AuthenticatedErrorCapability {
  std::string authorization;
  std::uint16_t port = 0;

  friend bool operator==(const AuthenticatedErrorCapability&, const AuthenticatedErrorCapability&) = default;
};

// Every refusal is the same text, so a bad line reveals nothing about why.
struct [[nodiscard]] CapabilityBootstrapError {
  static constexpr std::string_view message = "invalid authenticated-error capability bootstrap";
  friend bool operator==(const CapabilityBootstrapError&, const CapabilityBootstrapError&) = default;
};

using CapabilityRead = std::expected<std::optional<AuthenticatedErrorCapability>, CapabilityBootstrapError>;

// "Bearer " and 43 characters of the URL-safe Base64 alphabet, 50 bytes.
bool valid_authorization(std::string_view authorization);

[[nodiscard]] std::expected<AuthenticatedErrorCapability, CapabilityBootstrapError> validate_capability(
    const WireCapability& wire);

// One line without its line feed (a carriage return before it already
// removed): the JSON bootstrap object.
[[nodiscard]] CapabilityRead parse_capability_bootstrap(std::string_view line);

// Reads exactly one line from `input` (the caller holds standard input) and
// parses it. End of input before a line feed, a read error and a line over
// `capability_line_limit` fail. An interrupted read is retried.
[[nodiscard]] CapabilityRead read_capability_bootstrap(std::FILE* input);

}  // namespace vostrek::telemetry
