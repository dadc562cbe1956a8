#include "telemetry/capability_bootstrap.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

namespace vostrek::telemetry {
namespace capability_bootstrap_test {

constexpr std::string_view token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNO-_";  // 43 characters
const std::string authorization = fmt::format("Bearer {}", token);
constexpr std::string_view endpoint = "http://127.0.0.1:9000/v1/authenticated-errors/report";

std::string line_with(std::string_view url, std::string_view auth) {
  return fmt::format(
      R"({{"schema":"vostrek.authenticated-error-capability/v1","capability":{{"endpoint":"{}","authorization":"{}"}}}})",
      url, auth);
}

std::string line_with_url(std::string_view url) { return line_with(url, authorization); }
std::string line_with_auth(std::string_view auth) { return line_with(endpoint, auth); }

// Standard input stand-in: a file holding `text`, read from the start.
using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
File input_of(std::string_view text) {
  File file(std::tmpfile(), &std::fclose);
  std::fwrite(text.data(), 1, text.size(), file.get());
  std::rewind(file.get());
  return file;
}

constexpr int refused = -1;
constexpr int no_capability = 0;

TEST(TelemetryCapabilityLine, ParsesTheBootstrapAndRefusesEverythingElse) {
  struct Case {
    std::string name;
    std::string line;
    int port;  // refused, no_capability, or the capability's port
  };
  const Case cases[] = {
      {"valid", line_with_url(endpoint), 9000},
      {"surrounding white space", "  " + line_with_url(endpoint) + " \t", 9000},
      {"scheme in capitals", line_with_url("HTTP://127.0.0.1:9000/v1/authenticated-errors/report"), 9000},
      {"lowest port", line_with_url("http://127.0.0.1:1/v1/authenticated-errors/report"), 1},
      {"null capability", R"({"schema":"vostrek.authenticated-error-capability/v1","capability":null})", no_capability},
      {"absent capability", R"({"schema":"vostrek.authenticated-error-capability/v1"})", no_capability},
      {"missing schema", R"({"capability":null})", refused},
      {"other schema", R"({"schema":"vostrek.authenticated-error-capability/v2","capability":null})", refused},
      {"schema not text", R"({"schema":1,"capability":null})", refused},
      {"extra top member", R"({"schema":"vostrek.authenticated-error-capability/v1","capability":null,"x":1})",
       refused},
      {"repeated top member",
       R"({"schema":"vostrek.authenticated-error-capability/v1","schema":"vostrek.authenticated-error-capability/v1"})",
       refused},
      {"extra capability member",
       fmt::format(
           R"({{"schema":"vostrek.authenticated-error-capability/v1","capability":{{"endpoint":"{}","authorization":"{}","x":1}}}})",
           endpoint, authorization),
       refused},
      {"repeated capability member",
       fmt::format(
           R"({{"schema":"vostrek.authenticated-error-capability/v1","capability":{{"endpoint":"{}","endpoint":"{}","authorization":"{}"}}}})",
           endpoint, endpoint, authorization),
       refused},
      {"capability without authorization",
       fmt::format(R"({{"schema":"vostrek.authenticated-error-capability/v1","capability":{{"endpoint":"{}"}}}})",
                   endpoint),
       refused},
      {"capability as text", R"({"schema":"vostrek.authenticated-error-capability/v1","capability":"x"})", refused},
      {"not JSON", "hello", refused},
      {"empty line", "", refused},
      {"trailing text", line_with_url(endpoint) + " x", refused},
      {"no port", line_with_url("http://127.0.0.1/v1/authenticated-errors/report"), refused},
      {"port 80", line_with_url("http://127.0.0.1:80/v1/authenticated-errors/report"), refused},
      {"empty port", line_with_url("http://127.0.0.1:/v1/authenticated-errors/report"), refused},
      {"port out of range", line_with_url("http://127.0.0.1:65536/v1/authenticated-errors/report"), refused},
      {"https", line_with_url("https://127.0.0.1:9000/v1/authenticated-errors/report"), refused},
      {"localhost", line_with_url("http://localhost:9000/v1/authenticated-errors/report"), refused},
      {"IPv6 loopback", line_with_url("http://[::1]:9000/v1/authenticated-errors/report"), refused},
      {"other address", line_with_url("http://127.0.0.2:9000/v1/authenticated-errors/report"), refused},
      {"trailing slash", line_with_url("http://127.0.0.1:9000/v1/authenticated-errors/report/"), refused},
      {"other path", line_with_url("http://127.0.0.1:9000/v1/authenticated-errors"), refused},
      {"query", line_with_url("http://127.0.0.1:9000/v1/authenticated-errors/report?a=1"), refused},
      {"fragment", line_with_url("http://127.0.0.1:9000/v1/authenticated-errors/report#a"), refused},
      {"user and password", line_with_url("http://u:p@127.0.0.1:9000/v1/authenticated-errors/report"), refused},
      {"not a URL", line_with_url("127.0.0.1:9000"), refused},
      {"token of 42", line_with_auth(authorization.substr(0, 49)), refused},
      {"token of 44", line_with_auth(authorization + "A"), refused},
      {"lower-case bearer", line_with_auth(fmt::format("bearer {}", token)), refused},
      {"dot in token", line_with_auth(fmt::format("Bearer .{}", token.substr(1))), refused},
      {"plus in token", line_with_auth(fmt::format("Bearer +{}", token.substr(1))), refused},
  };
  for (const auto& c : cases) {
    const auto result = parse_capability_bootstrap(c.line);
    if (c.port == refused) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message, "invalid authenticated-error capability bootstrap");
    } else if (c.port == no_capability) {
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, std::nullopt) << c.name;
    } else {
      ASSERT_TRUE(result.has_value()) << c.name;
      ASSERT_TRUE(result->has_value()) << c.name;
      EXPECT_EQ((*result)->port, c.port) << c.name;
      EXPECT_EQ((*result)->authorization, authorization) << c.name;
    }
  }
}

TEST(TelemetryCapabilityLine, ReadsOneLineOfAtMost8192Bytes) {
  const std::string valid = line_with_url(endpoint);
  const auto padded = [&](std::size_t size) { return valid + std::string(size - valid.size(), ' '); };
  struct Case {
    std::string name;
    std::string input;
    bool accepted;
  };
  const Case cases[] = {
      {"8191 bytes and a line feed", padded(8191) + "\n", true},
      {"8192 bytes and a line feed", padded(8192) + "\n", false},
      {"carriage return before the line feed", valid + "\r\n", true},
      {"no line feed before the end", valid, false},
      {"empty input", "", false},
  };
  for (const auto& c : cases) {
    const auto file = input_of(c.input);
    EXPECT_EQ(read_capability_bootstrap(file.get()).has_value(), c.accepted) << c.name;
  }
}

TEST(TelemetryCapabilityLine, ConsumesExactlyTheLineItRead) {
  const std::string second = line_with_url("http://127.0.0.1:9001/v1/authenticated-errors/report");
  const auto file = input_of(line_with_url(endpoint) + "\n" + second + "\nrest");
  const auto first_read = read_capability_bootstrap(file.get());
  ASSERT_TRUE(first_read && *first_read);
  EXPECT_EQ((*first_read)->port, 9000);
  const auto second_read = read_capability_bootstrap(file.get());
  ASSERT_TRUE(second_read && *second_read);
  EXPECT_EQ((*second_read)->port, 9001);
  char rest[8] = {};
  EXPECT_EQ(std::fread(rest, 1, sizeof rest, file.get()), 4u);
  EXPECT_EQ(std::string_view(rest, 4), "rest");
}

}  // namespace capability_bootstrap_test
}  // namespace vostrek::telemetry
