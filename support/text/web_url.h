#pragma once
// Just enough of the WHATWG URL parser for http and https URLs: the same
// acceptance and the same host normalisation (percent-decoding, IDNA
// mapping, IPv4 in its short, octal and hex forms, IPv6) as a browser, so
// that "on a loopback host" means what a web view will reach.
//
//   auto url = text::parse_web_url("http://0x7f.1:5173/");
//   bool local = url && text::is_loopback(url->host);  // true
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vostrek::text {

enum class WebHostKind { domain, ipv4, ipv6 };

struct WebHost {
  WebHostKind kind = WebHostKind::domain;
  std::string domain;  // ASCII, lower case (IDNA applied)
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
};

struct WebUrl {
  std::string scheme;  // "http" or "https"
  bool has_username = false;
  bool has_password = false;
  WebHost host;
};

// A host as it appears in a URL's authority ("[...]" for IPv6).
std::optional<WebHost> parse_web_host(std::string_view input);

// An absolute http or https URL; other schemes are not parsed.
std::optional<WebUrl> parse_web_url(std::string_view input);

// "localhost", 127.0.0.1 or ::1 exactly.
bool is_loopback(const WebHost& host);

}  // namespace vostrek::text
