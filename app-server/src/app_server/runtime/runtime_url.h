#pragma once
// The runtime client's URLs: parsed as a web view would (scheme lower case,
// a port equal to the scheme's default dropped, the host in its normal
// form), checked against the loopback rule, and joined with request paths
// by relative-reference resolution.
//
//   auto base = runtime::loopback_url("http://127.0.0.1:4000/", "graph");
//   auto target = runtime::resolve(*base, "api/control/capabilities");
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_server/runtime/runtime_error.h"

namespace vostrek::app_server::runtime {

// An absolute URL in normal form.
struct RuntimeUrl {
  std::string text;    // the whole URL, serialised
  std::string scheme;  // lower case
  std::string host;    // normal form ("127.0.0.1" for "127.1")
  std::optional<std::uint16_t> port;
  std::string target;            // path and query, "/" for an empty path; no fragment
  bool has_credentials = false;  // a user name or password before the host

  friend bool operator==(const RuntimeUrl&, const RuntimeUrl&) = default;
};

// Any absolute URL; a text that is not one is `Url`.
[[nodiscard]] std::expected<RuntimeUrl, RuntimeError> parse_url(std::string_view text);

// http on 127.0.0.1 with an explicit port, else `Configuration` "{name}
// runtime URL must use authenticated 127.0.0.1 HTTP". A URL carrying a user
// name or password is refused the same way, so no secret rides in it.
[[nodiscard]] std::expected<RuntimeUrl, RuntimeError> loopback_url(std::string_view text,
                                                                   std::string_view runtime_name);

// The reference resolved against the base. A reference that is an absolute
// URL must keep the base's scheme, host and port, else `Url`: nothing is
// ever sent away from the peer the base names.
[[nodiscard]] std::expected<RuntimeUrl, RuntimeError> resolve(const RuntimeUrl& base, std::string_view reference);

// One path segment with every byte outside the unreserved set
// percent-encoded ("a/b" is "a%2Fb"), for ids as a peer gave them.
std::string encode_path_segment(std::string_view segment);

}  // namespace vostrek::app_server::runtime
