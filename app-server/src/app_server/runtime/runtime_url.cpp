/*
 * Parses URL text into the normal form that the runtime client compares and sends, and resolves
 * request paths against a peer's base URL. parse_url cleans the text, parses it with Boost.URL and
 * rebuilds it part by part; loopback_url adds the rules for a runtime's base. resolve either
 * extends the base directly or merges the encoded parts, sends the result through parse_url again
 * and refuses one that left the base's origin. Comparing schemes, hosts and ports as plain values
 * works because both sides went through the same normal form.
 */
#include "app_server/runtime/runtime_url.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "support/text/web_url.h"

namespace vostrek::app_server::runtime {

namespace {

// Expects a lower-case scheme. For these schemes the normal form demands a host and turns an empty
// path into "/".
bool runtime_url_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp";
}

// None for other schemes: an empty optional differs from every number, so their port is kept.
std::optional<std::uint16_t> runtime_url_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Leading and trailing C0 controls and spaces go, tabs and line breaks go
// everywhere, as a web view's parser does before it starts.
std::string runtime_url_clean(std::string_view text) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative and pass
  // for a control.
  const auto control = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && control(text.front())) text.remove_prefix(1);
  while (!text.empty() && control(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

std::string runtime_url_ascii_lower(std::string_view text) {
  std::string out(text);
  // Maps A to Z by hand so that the process locale has no say in a scheme.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return out;
}

std::string runtime_url_host_text(const text::WebHost& host) {
  switch (host.kind) {
    case text::WebHostKind::domain:
      return host.domain;
    case text::WebHostKind::ipv4: {
      return std::to_string(host.ipv4 >> 24) + "." + std::to_string((host.ipv4 >> 16) & 0xff) + "." +
             std::to_string((host.ipv4 >> 8) & 0xff) + "." + std::to_string(host.ipv4 & 0xff);
    }
    case text::WebHostKind::ipv6: {
      // The first longest run of two or more zero pieces is compressed.
      std::size_t best = 8, best_length = 0;
      // `best` starts at 8, an index the writing loop never reaches, so an address without a run
      // of zeros is written in full.
      for (std::size_t i = 0; i < 8;) {
        if (host.ipv6[i] != 0) {
          ++i;
          continue;
        }
        std::size_t j = i;
        while (j < 8 && host.ipv6[j] == 0) ++j;
        // The strict comparison keeps the first of two equally long runs.
        if (j - i > best_length && j - i >= 2) {
          best = i;
          best_length = j - i;
        }
        i = j;
      }
      std::string out = "[";
      for (std::size_t i = 0; i < 8; ++i) {
        // The piece before has already written its colon, so one more completes "::"; a run at the
        // start must write both. For 1,0,0,0,0,0,0,1 the loop writes "1:", then ":", jumps from 1
        // to 7 and writes "1": "[1::1]".
        if (i == best) {
          out += i == 0 ? "::" : ":";
          i += best_length - 1;
          continue;
        }
        char piece[8];
        const int written = std::snprintf(piece, sizeof piece, "%x", host.ipv6[i]);
        out.append(piece, static_cast<std::size_t>(written));
        if (i != 7) out += ':';
      }
      out += ']';
      return out;
    }
  }
  // Reached only by a kind that has no case above.
  return host.domain;
}

// The URL as an error shows it: a user name or password before the host is
// left out.
std::string runtime_url_shown(std::string_view text) {
  const auto start = text.find("//");
  if (start == std::string_view::npos) return std::string(text);
  const auto authority_end = text.find_first_of("/?#", start + 2);
  const auto at = text.rfind('@', authority_end == std::string_view::npos ? text.size() : authority_end);
  if (at == std::string_view::npos || at < start + 2) return std::string(text);
  return std::string(text.substr(0, start + 2)) + "***@" + std::string(text.substr(at + 1));
}

// The Url errors of this file are made here, so that each passes through the masking.
RuntimeError runtime_url_invalid(std::string_view what, std::string_view text) {
  return RuntimeError::url(std::string(what) + ": " + runtime_url_shown(text));
}

// The normal form of a parsed absolute URL: scheme lower case, a special
// scheme's host in its web form, a default or empty port dropped, an empty
// special path as "/", no fragment.
std::expected<RuntimeUrl, RuntimeError> runtime_url_normal(const boost::urls::url_view& view, std::string_view text) {
  RuntimeUrl out;
  out.scheme = runtime_url_ascii_lower(view.scheme());
  const bool special = runtime_url_special(out.scheme);
  std::string authority;
  if (view.has_authority()) {
    if (view.has_userinfo()) {
      // The credentials stay in the text; the flag is what loopback_url and resolve refuse them
      // by.
      out.has_credentials = true;
      authority = std::string(view.encoded_userinfo()) + "@";
    }
    const std::string_view raw_host = view.encoded_host();
    if (special) {
      if (raw_host.empty()) return std::unexpected(runtime_url_invalid("empty host", text));
      const auto host = text::parse_web_host(raw_host);
      if (!host) return std::unexpected(runtime_url_invalid("invalid host", text));
      out.host = runtime_url_host_text(*host);
    } else {
      out.host = std::string(raw_host);
    }
    authority += out.host;
    if (view.has_port() && !view.port().empty()) {
      const std::string_view digits = view.port();
      unsigned long value = 0;
      // The whole text must be digits and fit the range: 70000 fails the limit, and a number too
      // large for the type fails in `error`.
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      if (error != std::errc() || end != digits.data() + digits.size() || value > 65535) {
        return std::unexpected(runtime_url_invalid("invalid port", text));
      }
      if (value != runtime_url_default_port(out.scheme)) {
        out.port = static_cast<std::uint16_t>(value);
        authority += ":" + std::to_string(value);
      }
    }
  } else if (special) {
    return std::unexpected(runtime_url_invalid("missing host", text));
  }
  std::string path(view.encoded_path());
  // Only "/" may follow an authority; the parser takes "127.0.0.1:4x/" as
  // port 4 and path "x/".
  if (view.has_authority() && !path.empty() && path.front() != '/') {
    return std::unexpected(runtime_url_invalid("invalid port", text));
  }
  if (special && path.empty()) path = "/";
  out.target = path.empty() ? "/" : path;
  if (view.has_query()) {
    out.target += "?";
    out.target += view.encoded_query();
    path += "?";
    path += view.encoded_query();
  }
  out.text = out.scheme + ":" + (view.has_authority() ? "//" + authority : std::string()) + path;
  return out;
}

// Dot segments go as relative-reference resolution removes them; only the
// literal "." and ".." count.
std::string runtime_url_remove_dots(std::string_view input) {
  // "/a/b/../c" moves "/a" and "/b" to the output; "/../" then drops "/b" and leaves "/c", giving
  // "/a/c".
  std::string output;
  while (!input.empty()) {
    if (input.starts_with("../")) {
      input.remove_prefix(3);
    } else if (input.starts_with("./")) {
      input.remove_prefix(2);
    } else if (input.starts_with("/./")) {
      // Removes two of the three bytes, so the second slash starts the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.starts_with("/../") || input == "/..") {
      // A closing "/.." leaves a "/", so "/a/.." ends as "/" and not as an empty path.
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const auto last = output.rfind('/');
      // Drops the last segment with its slash. With nothing left to drop the output stays empty,
      // so "/../x" cannot climb above the root.
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = {};
    } else {
      // The copy stops before the next slash, which then leads the rest and lets the "/./" and
      // "/../" tests match.
      const auto next = input.find('/', input.starts_with('/') ? 1 : 0);
      const auto length = next == std::string_view::npos ? input.size() : next;
      output.append(input.substr(0, length));
      input.remove_prefix(length);
    }
  }
  return output;
}

// A relative path of unreserved bytes and slashes, the form of every
// request path: nothing in it to clean, decode, remove or mistake for a
// scheme.
bool runtime_url_plain_path(std::string_view reference) {
  // An empty reference means the base itself and a leading slash replaces its path, so both take
  // the full resolution.
  if (reference.empty() || reference.front() == '/') return false;
  for (const char c : reference) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '~' || c == '/';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

std::expected<RuntimeUrl, RuntimeError> parse_url(std::string_view text) {
  const std::string cleaned = runtime_url_clean(text);
  // The parsed view points into `cleaned`, which must live until the normal form has copied its
  // parts. A text without a scheme is refused here.
  const auto parsed = boost::urls::parse_uri(cleaned);
  if (!parsed) return std::unexpected(runtime_url_invalid(parsed.error().message(), cleaned));
  return runtime_url_normal(*parsed, cleaned);
}

std::expected<RuntimeUrl, RuntimeError> loopback_url(std::string_view text, std::string_view runtime_name) {
  auto url = parse_url(text);
  if (!url) return url;
  // The host must be the literal address; "localhost" is refused. The port must be written and not
  // be HTTP's default, since the normal form drops 80 and leaves none.
  if (url->scheme != "http" || url->host != "127.0.0.1" || !url->port || url->has_credentials) {
    return std::unexpected(
        RuntimeError::configuration(std::string(runtime_name) + " runtime URL must use authenticated 127.0.0.1 HTTP"));
  }
  return url;
}

std::expected<RuntimeUrl, RuntimeError> resolve(const RuntimeUrl& base, std::string_view reference) {
  // A plain path below a base in normal form without a query: the base's
  // directory and the path, as the whole resolution below gives it, without
  // parsing either again.
  if (runtime_url_special(base.scheme) && !base.has_credentials && base.target.starts_with('/') &&
      base.target.find('?') == std::string::npos && base.text.ends_with(base.target) &&
      runtime_url_plain_path(reference)) {
    RuntimeUrl url = base;
    url.target.erase(url.target.rfind('/') + 1);
    url.target += reference;
    // The text ends with the old target, as tested above, so cutting that many bytes leaves scheme
    // and authority. They come unchanged from the base, which is why this branch needs no origin
    // check.
    url.text.erase(url.text.size() - base.target.size());
    url.text += url.target;
    return url;
  }
  const std::string cleaned = runtime_url_clean(reference);
  const auto ref = boost::urls::parse_uri_reference(cleaned);
  if (!ref) return std::unexpected(runtime_url_invalid(ref.error().message(), cleaned));
  const auto base_view = boost::urls::parse_uri(base.text);
  if (!base_view) return std::unexpected(runtime_url_invalid(base_view.error().message(), base.text));

  // Reference resolution on the encoded parts: nothing is decoded on the way,
  // so an encoded "/" or "." inside a segment stays inside it.
  std::string scheme(base_view->scheme());
  std::string authority(base_view->encoded_authority());
  std::string path;
  std::optional<std::string> query;
  // None and an empty query differ: "x?" keeps its question mark, "x" has none.
  const auto ref_query = [&]() -> std::optional<std::string> {
    if (!ref->has_query()) return std::nullopt;
    return std::string(ref->encoded_query());
  };
  if (ref->has_scheme()) {
    scheme = ref->scheme();
    authority = ref->has_authority() ? std::string(ref->encoded_authority()) : std::string();
    path = runtime_url_remove_dots(ref->encoded_path());
    query = ref_query();
  } else if (ref->has_authority()) {
    authority = ref->encoded_authority();
    path = runtime_url_remove_dots(ref->encoded_path());
    query = ref_query();
  } else if (ref->encoded_path().empty()) {
    // "?a=1" keeps the base's path and replaces its query; an empty reference keeps both.
    path = base_view->encoded_path();
    query = ref->has_query()
                ? ref_query()
                : (base_view->has_query() ? std::optional<std::string>(base_view->encoded_query()) : std::nullopt);
  } else if (ref->encoded_path().starts_with('/')) {
    path = runtime_url_remove_dots(ref->encoded_path());
    query = ref_query();
  } else {
    const std::string_view base_path = base_view->encoded_path();
    std::string merged;
    if (base_path.empty()) {
      // A base without a path still needs the slash between the authority and the reference.
      merged = "/" + std::string(ref->encoded_path());
    } else {
      merged = std::string(base_path.substr(0, base_path.rfind('/') + 1)) + std::string(ref->encoded_path());
    }
    // Dots are removed after the merge, so "../x" on "/api/v1/" can step up to "/api/x".
    path = runtime_url_remove_dots(merged);
    query = ref_query();
  }
  std::string text = scheme + "://" + authority + path;
  if (query) text += "?" + *query;
  // Parsing again brings the result to normal form before the comparison: a reference that spells
  // out the default port still matches a base without one.
  auto url = parse_url(text);
  if (!url) return url;
  // An absolute or network-path reference may name another peer.
  if (url->scheme != base.scheme || url->host != base.host || url->port != base.port || url->has_credentials) {
    // Every request carries a bearer token, so a URL elsewhere would hand the peer's token to
    // another host.
    return std::unexpected(runtime_url_invalid("the URL is not on the runtime's own origin", url->text));
  }
  return url;
}

// Works byte by byte: "a/b c" gives "a%2Fb%20c", and each byte of a UTF-8 character is escaped
// separately. Pass one segment, not a path, because slashes are escaped.
std::string encode_path_segment(std::string_view segment) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (const char c : segment) {
    // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F as well.
    const auto byte = static_cast<unsigned char>(c);
    const bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                            (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' || byte == '~';
    if (unreserved) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(hex[byte >> 4]);
      out.push_back(hex[byte & 0xf]);
    }
  }
  // "." and ".." would be taken as dot segments by the resolution.
  if (out == "." || out == "..") {
    std::string dots;
    for (std::size_t i = 0; i < out.size(); ++i) dots += "%2E";
    return dots;
  }
  return out;
}

}  // namespace vostrek::app_server::runtime
