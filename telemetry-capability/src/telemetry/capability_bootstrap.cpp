/*
 * Reads one line from a stream and turns it into a checked capability. read_capability_bootstrap
 * collects the bytes, parse_capability_bootstrap maps the JSON through the two Shape descriptions
 * and checks the schema, and validate_capability tests the endpoint and authorization. The outcome
 * is an error, an empty optional when no capability was given, or a capability; callers must tell
 * the first two apart.
 */
#include "telemetry/capability_bootstrap.h"

#include <boost/url/parse.hpp>
#include <cerrno>
#include <charconv>

#include "support/json/record.h"

namespace vostrek::json {

template <>
struct Shape<telemetry::WireCapability> {
  static constexpr std::string_view name = "WireCapability";
  static constexpr auto members =
      json::members(json::required("endpoint", &telemetry::WireCapability::endpoint),
                    json::required("authorization", &telemetry::WireCapability::authorization));
  static constexpr auto unknown = json::Unknown::refuse;
  static constexpr bool positional = false;
};

template <>
struct Shape<telemetry::CapabilityBootstrap> {
  static constexpr std::string_view name = "CapabilityBootstrap";
  static constexpr auto members =
      json::members(json::required("schema", &telemetry::CapabilityBootstrap::schema),
                    json::optional("capability", &telemetry::CapabilityBootstrap::capability));
  static constexpr auto unknown = json::Unknown::refuse;
  static constexpr bool positional = false;
};

}  // namespace vostrek::json

namespace vostrek::telemetry {
namespace {

constexpr std::string_view bearer = "Bearer ";
constexpr std::size_t token_length = 43;

std::unexpected<CapabilityBootstrapError> refused() { return std::unexpected(CapabilityBootstrapError{}); }

// Spelled out as ASCII ranges, so the locale has no influence. "+", "/" and "=" are refused.
bool token_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// An explicit port other than the scheme's default, which URL parsing
// drops: "http://127.0.0.1:80/..." counts as naming no port.
std::optional<std::uint16_t> explicit_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed. 70000 fits the unsigned value and is stopped by the range
  // test, before the cast could wrap it.
  if (error != std::errc() || end != text.data() + text.size() || value > 65535 || value == 80) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool valid_authorization(std::string_view authorization) {
  if (authorization.size() != bearer.size() + token_length || !authorization.starts_with(bearer)) return false;
  for (const char c : authorization.substr(bearer.size())) {
    if (!token_character(c)) return false;
  }
  return true;
}

std::expected<AuthenticatedErrorCapability, CapabilityBootstrapError> validate_capability(const WireCapability& wire) {
  // The parsed URL is a view into wire.endpoint, so wire must stay alive during the checks. The
  // result copies what it keeps.
  const auto parsed = boost::urls::parse_uri(wire.endpoint);
  if (!parsed) return refused();
  const auto& url = *parsed;
  if (url.scheme_id() != boost::urls::scheme::http) return refused();
  if (url.host_type() != boost::urls::host_type::ipv4 || url.encoded_host() != "127.0.0.1") return refused();
  if (url.encoded_path() != report_path) return refused();
  if (!url.has_port()) return refused();
  const auto port = explicit_port(url.port());
  if (!port) return refused();
  if (url.has_userinfo() || url.has_query() || url.has_fragment()) return refused();
  if (!valid_authorization(wire.authorization)) return refused();
  // The port is all that is kept of the endpoint, since host and path have just been shown to be
  // fixed.
  return AuthenticatedErrorCapability{wire.authorization, *port};
}

CapabilityRead parse_capability_bootstrap(std::string_view line) {
  const auto bootstrap = json::read_text<CapabilityBootstrap>(line);
  if (!bootstrap || bootstrap->schema != capability_schema) return refused();
  if (!bootstrap->capability) return std::optional<AuthenticatedErrorCapability>();
  const auto capability = validate_capability(*bootstrap->capability);
  if (!capability) return refused();
  return std::optional<AuthenticatedErrorCapability>(*capability);
}

CapabilityRead read_capability_bootstrap(std::FILE* input) {
  std::string line;
  for (;;) {
    // Cleared before each read, so an EINTR left by an earlier call cannot pass for an
    // interruption of this one.
    errno = 0;
    const int c = std::getc(input);
    if (c == EOF) {
      if (std::ferror(input) && errno == EINTR) {
        // The stream's error flag stays set until cleared, and would make a later end of input
        // look like a read error.
        std::clearerr(input);
        continue;
      }
      return refused();
    }
    // Later bytes are left in the stream. Some may already sit in its buffer, so further reads
    // should go through the same FILE.
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    // With its line feed still to come, the line would pass the limit.
    if (line.size() >= capability_line_limit) return refused();
  }
  // Removes one carriage return at most; it has already counted towards the line limit.
  if (line.ends_with('\r')) line.pop_back();
  return parse_capability_bootstrap(line);
}

}  // namespace vostrek::telemetry
