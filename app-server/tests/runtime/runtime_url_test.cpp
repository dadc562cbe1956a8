// The runtime client's URLs: which base URLs the loopback rule takes, how a
// request path is joined to a base, and that nothing leaves the base's
// origin.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/runtime/runtime_url.h"

namespace vostrek::app_server::runtime_url_test {

using runtime::RuntimeError;

constexpr std::string_view refused = " runtime URL must use authenticated 127.0.0.1 HTTP";

TEST(RuntimeLoopbackUrl, AcceptsOnlyHttpOn127001WithAPort) {
  struct Case {
    std::string_view input;
    std::string_view text;  // the accepted URL's normal form; empty when refused by the rule
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4000", "http://127.0.0.1:4000/"},
      {"http://127.0.0.1:4100/", "http://127.0.0.1:4100/"},
      {"HTTP://127.0.0.1:4100/", "http://127.0.0.1:4100/"},
      {"http://127.0.0.1:4100/base/", "http://127.0.0.1:4100/base/"},
      {"  http://127.0.0.1:4100/\n", "http://127.0.0.1:4100/"},
      {"http://127.0.0.1:04100", "http://127.0.0.1:4100/"},
      // The host in the form a web view gives it.
      {"http://127.1:4000", "http://127.0.0.1:4000/"},
      {"http://0x7f.0.0.1:4000", "http://127.0.0.1:4000/"},
      {"http://localhost:4000", ""},
      {"http://LOCALHOST:4000", ""},
      {"https://127.0.0.1:4000", ""},
      {"http://127.0.0.2:4000", ""},
      {"http://[::1]:4000", ""},
      {"http://127.0.0.1", ""},
      {"http://127.0.0.1/", ""},
      {"http://127.0.0.1:80", ""},
      {"http://127.0.0.1:080/", ""},
      {"http://127.0.0.1:", ""},
      {"ftp://127.0.0.1:4000", ""},
      {"http://user:secret@127.0.0.1:4000", ""},
  };
  for (const Case& c : cases) {
    const auto url = runtime::loopback_url(c.input, "graph");
    if (c.text.empty()) {
      ASSERT_FALSE(url.has_value()) << c.input;
      ASSERT_NE(url.error().get_if<RuntimeError::Configuration>(), nullptr) << c.input;
      EXPECT_EQ(url.error().to_string(), "runtime configuration error: graph" + std::string(refused)) << c.input;
    } else {
      ASSERT_TRUE(url.has_value()) << c.input << ": " << url.error().to_string();
      EXPECT_EQ(url->text, c.text) << c.input;
      EXPECT_EQ(url->host, "127.0.0.1");
    }
  }
}

TEST(RuntimeLoopbackUrl, NamesItsRuntimeAndRefusesNonUrlsAsUrl) {
  const auto harness = runtime::loopback_url("http://localhost:4000", "harness");
  ASSERT_FALSE(harness.has_value());
  EXPECT_EQ(harness.error().to_string(), "runtime configuration error: harness" + std::string(refused));

  for (const std::string_view text :
       {"not a url", "127.0.0.1:4000", "http://127.0.0.1:99999/", "http://127.0.0.1:4x/", "http://[::1/", ""}) {
    const auto url = runtime::loopback_url(text, "graph");
    ASSERT_FALSE(url.has_value()) << text;
    EXPECT_NE(url.error().get_if<RuntimeError::Url>(), nullptr) << text << ": " << url.error().to_string();
  }
}

TEST(RuntimeUrlResolution, JoinsRequestPathsToTheBase) {
  struct Case {
    std::string_view base;
    std::string_view reference;
    std::string_view target;  // empty when the reference is refused
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4000", "api/control/capabilities", "/api/control/capabilities"},
      {"http://127.0.0.1:4000/", "api/control/capabilities", "/api/control/capabilities"},
      {"http://127.0.0.1:4000/base/", "api/control/x", "/base/api/control/x"},
      {"http://127.0.0.1:4000/base", "api/control/x", "/api/control/x"},
      {"http://127.0.0.1:4000/", "sessions/7/approval-events?interactionId=3&after=0",
       "/sessions/7/approval-events?interactionId=3&after=0"},
      {"http://127.0.0.1:4000/", "api/x#fragment", "/api/x"},
      {"http://127.0.0.1:4000/a/", "../b", "/b"},
      {"http://127.0.0.1:4000/a/", "b/./c", "/a/b/c"},
      {"http://127.0.0.1:4000/a/", "api//x~_-", "/a/api//x~_-"},
      {"http://127.0.0.1:4000/a/b?q=1", "api/x", "/a/api/x"},
      {"http://127.0.0.1:4000/a/?q=1", "?r=2", "/a/?r=2"},
      // An absolute URL on the base's own origin stands as it is.
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4000/api/graph/assets/1", "/api/graph/assets/1"},
      {"http://127.0.0.1:4000/", "HTTP://127.1:4000/api/graph/assets/1", "/api/graph/assets/1"},
      // Anywhere else is refused before anything is sent.
      {"http://127.0.0.1:4000/", "http://127.0.0.1:4001/api/graph/assets/1", ""},
      {"http://127.0.0.1:4000/", "http://127.0.0.1/api/graph/assets/1", ""},
      {"http://127.0.0.1:4000/", "http://example.com:4000/x", ""},
      {"http://127.0.0.1:4000/", "https://127.0.0.1:4000/x", ""},
      {"http://127.0.0.1:4000/", "//example.com:4000/x", ""},
      {"http://127.0.0.1:4000/", "api/a b", ""},
  };
  for (const Case& c : cases) {
    const auto base = runtime::loopback_url(c.base, "graph");
    ASSERT_TRUE(base.has_value()) << c.base;
    const auto url = runtime::resolve(*base, c.reference);
    if (c.target.empty()) {
      ASSERT_FALSE(url.has_value()) << c.reference << " gave " << url->text;
      EXPECT_NE(url.error().get_if<RuntimeError::Url>(), nullptr) << c.reference;
      continue;
    }
    ASSERT_TRUE(url.has_value()) << c.reference << ": " << url.error().to_string();
    EXPECT_EQ(url->target, c.target) << c.base << " + " << c.reference;
    EXPECT_EQ(url->host, "127.0.0.1");
    EXPECT_EQ(url->port, base->port);
    EXPECT_EQ(url->text, "http://127.0.0.1:4000" + std::string(c.target));
  }
}

TEST(RuntimeUrlResolution, AnIdStaysOneSegment) {
  struct Case {
    std::string_view id;
    std::string_view encoded;
  };
  const std::vector<Case> cases = {
      {"lease-1_a.b~", "lease-1_a.b~"},
      {"a/b", "a%2Fb"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"%2F", "%252F"},
      {"\xc3\xa9", "%C3%A9"},
  };
  const auto base = runtime::loopback_url("http://127.0.0.1:4000/", "harness");
  ASSERT_TRUE(base.has_value());
  for (const Case& c : cases) {
    const std::string segment = runtime::encode_path_segment(c.id);
    EXPECT_EQ(segment, c.encoded) << c.id;
    const auto url = runtime::resolve(*base, "sessions/7/execution-leases/" + segment);
    ASSERT_TRUE(url.has_value()) << c.id;
    EXPECT_EQ(url->target, "/sessions/7/execution-leases/" + std::string(c.encoded)) << c.id;
  }
}

}  // namespace vostrek::app_server::runtime_url_test
