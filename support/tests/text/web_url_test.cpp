/*
 * Checks how parse_web_url reads the host, port and user info of http and https URLs, and which
 * hosts is_loopback accepts. host_of turns a parse result into one comparable string, so that a
 * table row can state both the kind of host and its normalised value. The first test runs many
 * spellings of a host through it, and the second covers user names and passwords before the host.
 * Both tests parse each URL again to look at the properties that the string leaves out.
 */
#include "support/text/web_url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace text_web_url_test {

using namespace vostrek::text;

// What a browser's URL parser makes of the host, written the way a test can
// compare it: "domain:<ascii>", "ipv4:<dotted>", "ipv6:<8 groups>", or none
// when the URL does not parse.
std::optional<std::string> host_of(const std::string& url) {
  const auto parsed = parse_web_url(url);
  if (!parsed) return std::nullopt;
  const WebHost& host = parsed->host;
  switch (host.kind) {
    case WebHostKind::domain:
      return "domain:" + host.domain;
    case WebHostKind::ipv4:
      // The first octet sits in the top eight bits: 2130706433 is 0x7F000001, which prints as
      // 127.0.0.1.
      return "ipv4:" + std::to_string(host.ipv4 >> 24) + "." + std::to_string((host.ipv4 >> 16) & 0xFF) + "." +
             std::to_string((host.ipv4 >> 8) & 0xFF) + "." + std::to_string(host.ipv4 & 0xFF);
    case WebHostKind::ipv6: {
      std::string text = "ipv6:";
      // Groups are written in decimal and zero runs are not shortened, so the tail ffff:7f00:1
      // prints as 65535:32512:1.
      for (std::size_t i = 0; i < host.ipv6.size(); ++i) text += (i ? ":" : "") + std::to_string(host.ipv6[i]);
      return text;
    }
  }
  return std::nullopt;
}

TEST(WebUrl, HostsNormaliseAsABrowserDoes) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
    bool loopback;
  };
  // The IPv4 rows cover short, hexadecimal, octal and single-number forms: in 127.1 the last part
  // fills the remaining 24 bits, and 0177 is octal for 127. Limits are tested from both sides
  // where a row exists for each, such as port 65535 against 65536; 4294967296 is 2^32, one more
  // than an address can hold.
  const Case cases[] = {
      {"https://Example.COM/path?q=1#f", "domain:example.com", false},
      {"HTTP://LocalHost/", "domain:localhost", true},
      {"http://localhost./", "domain:localhost.", false},
      {"http://%6cocalhost/", "domain:localhost", true},
      {"http://\xef\xbd\x8c\xef\xbd\x8f\xef\xbd\x83\xef\xbd\x81\xef\xbd\x8c\xef\xbd\x88\xef\xbd\x8f\xef\xbd\x93\xef\xbd"
       "\x94/",
       "domain:localhost", true},  // full-width letters
      {"https://b\xc3\xbc"
       "cher.de/",
       "domain:xn--bcher-kva.de", false},
      {"http://127.0.0.1", "ipv4:127.0.0.1", true},
      {"http://127.1/", "ipv4:127.0.0.1", true},
      {"http://0x7f.0.0.1/", "ipv4:127.0.0.1", true},
      {"http://0177.0.0.1/", "ipv4:127.0.0.1", true},
      {"http://2130706433/", "ipv4:127.0.0.1", true},
      {"http://127.0.0.1./", "ipv4:127.0.0.1", true},
      {"http://127.0.0.%31/", "ipv4:127.0.0.1", true},
      {"http://127.0.0.2/", "ipv4:127.0.0.2", false},
      {"http://0x/", "ipv4:0.0.0.0", false},  // "0x" is the number 0
      {"http://[::1]:8080/", "ipv6:0:0:0:0:0:0:0:1", true},
      {"http://[0::0:1]:80/", "ipv6:0:0:0:0:0:0:0:1", true},
      {"http://[::ffff:127.0.0.1]/", "ipv6:0:0:0:0:0:65535:32512:1", false},
      {"https://[::1.2.3.4]/", "ipv6:0:0:0:0:0:0:258:772", false},
      {"https://example.com:", "domain:example.com", false},
      {"https://example.com:65535/", "domain:example.com", false},
      // Not a web URL with a host.
      {"ftp://example.com/", std::nullopt, false},
      {"example.com", std::nullopt, false},
      {"https://", std::nullopt, false},
      {"http://256.0.0.1/", std::nullopt, false},
      {"http://1.2.3.4.5/", std::nullopt, false},
      {"http://4294967296/", std::nullopt, false},
      {"https://exa mple.com/", std::nullopt, false},
      {"https://ex%ample.com/", std::nullopt, false},
      {"https://example.com:65536/", std::nullopt, false},
      {"https://example.com:8a/", std::nullopt, false},
      {"https://[::1/", std::nullopt, false},
      {"https://[::1::2]/", std::nullopt, false},
      {"https://[::01.2.3.4]/", std::nullopt, false},
      {"https://a<b/", std::nullopt, false},
      {"https://\xc2\xad/", std::nullopt, false},  // a soft hyphen maps to nothing
      {"https://xn--a.de/", std::nullopt, false},
      {"https://e\xe2\x80\x8dx.com/", std::nullopt, false},  // a joiner outside its context
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_of(c.url), c.host) << c.url;
    const auto parsed = parse_web_url(c.url);
    // The parse result is tested first, so a URL that was refused counts as not loopback and its
    // host is not read.
    EXPECT_EQ(parsed && is_loopback(parsed->host), c.loopback) << c.url;
  }
}

TEST(WebUrl, UserInfoIsSeenAndSkipped) {
  struct Case {
    std::string url;
    // Tells whether a name is present, not whether there is an "@": ":pw@" has a password but no
    // username.
    bool username;
    bool password;
    std::string host;
  };
  const Case cases[] = {
      {"https://user@example.com/", true, false, "domain:example.com"},
      {"http://user:pw@localhost/", true, true, "domain:localhost"},
      {"http://:pw@localhost/", false, true, "domain:localhost"},
      {"http://127.0.0.1\\@evil.com/", false, false, "ipv4:127.0.0.1"},  // a backslash ends the authority
  };
  for (const auto& c : cases) {
    const auto parsed = parse_web_url(c.url);
    // Ends the test on a failed parse, because the lines below dereference the result.
    ASSERT_TRUE(parsed) << c.url;
    EXPECT_EQ(parsed->has_username, c.username) << c.url;
    EXPECT_EQ(parsed->has_password, c.password) << c.url;
    EXPECT_EQ(host_of(c.url), c.host) << c.url;
  }
  // User info does not stand in for a host: nothing follows the "@", so the URL is refused.
  EXPECT_EQ(parse_web_url("https://user@/"), std::nullopt);
}

}  // namespace text_web_url_test
