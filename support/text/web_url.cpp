/*
 * Parses http and https URLs down to scheme, user info flags and host. parse_web_url cleans the
 * text, isolates the authority, removes user info and port, and gives the remaining host text to
 * parse_web_host. That function sends bracketed text to the IPv6 parser; other text is
 * percent-decoded, mapped to ASCII and then classed as IPv4 or a domain. Failure at any stage
 * yields an empty optional for the whole input. is_loopback compares the normalised result, so it
 * depends on the host having come through this path.
 */
#include "support/text/web_url.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include <unicode/uidna.h>

#include "support/text/ascii.h"

namespace vostrek::text {

namespace {

// Takes the text between the brackets. Pieces are stored left to right, and a "::" records its
// position so that the pieces after it can be moved to the end once their number is known.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  // Reading past the end gives a NUL, so looking ahead stays in bounds. The separate end() tests
  // tell that NUL from one that is really in the input.
  const auto at = [&](std::size_t i) { return i < input.size() ? input[i] : '\0'; };
  const auto end = [&] { return p >= input.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    // The counter steps over one slot for the gap, and compress holds the index after it. A second
    // "::" is refused by the test in the loop, because two gaps would have no unique expansion.
    compress = ++piece;
  }
  while (!end()) {
    if (piece == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !end() && is_ascii_hex_digit(at(p))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && !end()) {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0) return std::nullopt;
      // The digits just read as hexadecimal were really the first decimal part, so the position
      // goes back to read them again. Two free pieces are needed, hence the limit of 6.
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (!end()) {
        std::optional<unsigned> part;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (end() || !is_ascii_digit(at(p))) return std::nullopt;
        while (!end() && is_ascii_digit(at(p))) {
          const auto digit = static_cast<unsigned>(at(p) - '0');
          if (!part) {
            part = digit;
          } else if (*part == 0) {
            return std::nullopt;
          } else {
            part = *part * 10 + digit;
          }
          // Checked after each digit, so the value stays small and a long run of digits cannot
          // overflow it.
          if (*part > 255) return std::nullopt;
          ++p;
        }
        // Two decimal parts share one 16-bit piece: 127.0 gives 0x7F00 and 0.1 gives 0x0001. The
        // piece index therefore advances after the second and fourth parts.
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (!end() && at(p) == ':') {
      ++p;
      // A single colon at the end promises a piece that never comes. "1::" passes, since its
      // second colon is still unread at this point.
      if (end()) return std::nullopt;
    } else if (!end()) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Moves the pieces after the gap to the end, last one first, and leaves zeros behind. For
    // "::1", compress is 1 and piece is 2, so one swap exchanges slots 1 and 7 and gives
    // 0,0,0,0,0,0,0,1.
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Saturates well above 2^32 so overlong parts still fail the range checks.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // An empty part is no number, but a bare "0x" is: its prefix is removed, the loop does not run
  // and the result is 0.
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    radix = 16;
    input.remove_prefix(2);
  } else if (input.size() >= 2 && input[0] == '0') {
    radix = 8;
    input.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // The cap is applied at each digit, so the next multiplication by at most 16 cannot overflow
    // 64 bits.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

// Every piece between separators, the empty ones included.
std::vector<std::string_view> split_on(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto found = text.find(separator, start);
    parts.push_back(text.substr(start, found == std::string_view::npos ? std::string_view::npos : found - start));
    if (found == std::string_view::npos) return parts;
    start = found + 1;
  }
}

bool ends_in_number(std::string_view domain) {
  auto parts = split_on(domain, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::ranges::all_of(last, is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::uint32_t> parse_ipv4(std::string_view domain) {
  auto parts = split_on(domain, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto part : parts) {
    const auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::uint64_t last = numbers.back();
  // The last number fills all the bytes the earlier ones leave: four parts leave one byte, two
  // parts leave three, and a lone number may use all 32 bits.
  if (last >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = last;
  // Earlier numbers take the top bytes in order. "0x7f.1" gives 127 and 1, so the sum is 127 << 24
  // plus 1, or 0x7F000001.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// A "%" without two hexadecimal digits after it is copied as it stands; parse_web_host later
// refuses it as a forbidden character.
std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_ascii_hex_digit(input[i + 1]) &&
        is_ascii_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// UTS #46 ToASCII with CheckBidi and CheckJoiners, nontransitional, without
// STD3 rules, hyphen checks or DNS length checks.
std::optional<std::string> domain_to_ascii(const std::string& domain) {
  // Plain ASCII needs lowering alone and skips ICU. Labels starting with "xn--" are the exception,
  // since their encoded content has to be checked. Lowering comes first so that "XN--" is
  // recognised too.
  const bool ascii = std::ranges::none_of(domain, [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  if (ascii) {
    const std::string lowered = ascii_lowercase(domain);
    const auto labels = split_on(lowered, '.');
    if (std::ranges::none_of(labels, [](std::string_view label) { return label.starts_with("xn--"); })) {
      return lowered;
    }
  }
  // ICU documents a UIDNA as immutable and safe to share between threads.
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> shared(
      [] {
        UErrorCode open_status = U_ZERO_ERROR;
        UIDNA* opened =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &open_status);
        return U_SUCCESS(open_status) ? opened : nullptr;
      }(),
      &uidna_close);
  const UIDNA* idna = shared.get();
  // The static is initialised once, so if opening failed, later calls that need ICU are refused as
  // well.
  if (idna == nullptr) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU reports the length it needs. Status and info are reset before the second call,
  // because ICU functions do nothing when handed a failed status.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.resize(static_cast<std::size_t>(length));
    length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  // ICU reports domain problems in info.errors, apart from status. The masked ones concern empty
  // labels, lengths and hyphens, which this parser tolerates; any other bit refuses the domain.
  constexpr std::uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                    UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                    UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool is_forbidden_domain_code_point(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte == 0x7F) return true;
  return std::string_view("#/:<>?@[\\]^|%").find(c) != std::string_view::npos;
}

}  // namespace

std::optional<WebHost> parse_web_host(std::string_view input) {
  WebHost host;
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    host.kind = WebHostKind::ipv6;
    host.ipv6 = *address;
    return host;
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  // The forbidden characters are tested after decoding and mapping, so "a%2Fb" is caught by the
  // "/" it turns into.
  if (!ascii || ascii->empty() || std::ranges::any_of(*ascii, is_forbidden_domain_code_point)) return std::nullopt;
  if (ends_in_number(*ascii)) {
    const auto address = parse_ipv4(*ascii);
    if (!address) return std::nullopt;
    host.kind = WebHostKind::ipv4;
    host.ipv4 = *address;
    return host;
  }
  host.domain = std::move(*ascii);
  return host;
}

std::optional<WebUrl> parse_web_url(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string text;
  // Tabs and line breaks are dropped even from the middle of the text, before any delimiter is
  // sought, so "ht\ntp:" reads as "http:".
  std::ranges::copy_if(input, std::back_inserter(text), [](char c) { return c != '\t' && c != '\n' && c != '\r'; });

  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(text[0])) return std::nullopt;
  WebUrl url;
  url.scheme = ascii_lowercase(std::string_view(text).substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return std::nullopt;

  // Any number of slashes or backslashes may follow the scheme, including none. The authority then
  // ends at the first slash, backslash, "?" or "#".
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));

  // The last "@" is the divider, so earlier ones belong to the user info. With ":pw@h" there is a
  // password and no username; with "u:@h" it is the reverse.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user_info = authority.substr(0, at);
    const auto separator = user_info.find(':');
    url.has_username = separator != 0 && !user_info.empty();
    url.has_password = separator != std::string_view::npos && separator + 1 < user_info.size();
    authority.remove_prefix(at + 1);
    if (authority.empty()) return std::nullopt;
  }

  // The port starts at the first colon outside brackets.
  std::size_t host_end = authority.size();
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      host_end = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, host_end);
  if (host_text.empty()) return std::nullopt;
  if (host_end < authority.size()) {
    const std::string_view port = authority.substr(host_end + 1);
    if (!std::ranges::all_of(port, is_ascii_digit)) return std::nullopt;
    // Leading zeros do not count towards the size: "00080" is judged as "80". Five digits can be
    // compared as text because both sides have equal length. An empty port passes, and the port
    // value is not kept.
    const auto significant = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    if (significant.size() > 5 || (significant.size() == 5 && significant > "65535")) return std::nullopt;
  }
  auto host = parse_web_host(host_text);
  if (!host) return std::nullopt;
  url.host = std::move(*host);
  return url;
}

bool is_loopback(const WebHost& host) {
  switch (host.kind) {
    case WebHostKind::domain:
      return host.domain == "localhost";
    case WebHostKind::ipv4:
      return host.ipv4 == 0x7F000001;
    case WebHostKind::ipv6:
      return host.ipv6 == std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0, 0, 1};
  }
  return false;
}

}  // namespace vostrek::text
