// The runtime client's error: the exact display texts, and what each
// classification makes of every variant, wrapped and bare.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/runtime/runtime_error.h"
#include "graph/model/current.h"
#include "support/json/record.h"

namespace vostrek::app_server::runtime_error_test {

using runtime::AttemptFailure;
using runtime::RuntimeError;

RuntimeError remote(std::uint16_t status, std::string_view body) {
  return RuntimeError::remote(status, nlohmann::json::parse(body));
}

RuntimeError http_error(http::ClientError::Kind kind) { return RuntimeError::http(http::ClientError{kind, "x", {}}); }

RuntimeError json_error() {
  auto read = json::read_value<graph::TemporalFeatureConfig>(nlohmann::json::parse(R"({"configVersion":1})"),
                                                             json::Profile::app);
  EXPECT_FALSE(read.has_value());
  return RuntimeError::json(read.error());
}

TEST(RuntimeErrorText, EveryVariant) {
  struct Case {
    std::string_view name;
    RuntimeError error;
    std::string_view text;
  };
  const RuntimeError conflict = remote(409, R"({"error": {"message": "taken", "code": "revision_conflict"}})");
  const std::vector<Case> cases = {
      {"configuration", RuntimeError::configuration("graph and harness control tokens must be distinct"),
       "runtime configuration error: graph and harness control tokens must be distinct"},
      {"protocol", RuntimeError::protocol("harness echoed another thread"),
       "runtime protocol error: harness echoed another thread"},
      {"timeout", RuntimeError::timeout("personal presentation publication"),
       "runtime control request timed out during personal presentation publication"},
      {"remote with an error body, compact and sorted", conflict,
       R"(runtime request failed with HTTP 409: {"error":{"code":"revision_conflict","message":"taken"}})"},
      {"remote without a JSON body", RuntimeError::remote_without_body(404),
       "runtime request failed with HTTP 404: null"},
      {"remote with a scalar body", remote(500, "7"), "runtime request failed with HTTP 500: 7"},
      {"response decode", RuntimeError::response_decode("the body is empty"),
       "runtime successful response body could not be decoded: the body is empty"},
      {"cleanup: the operation first", RuntimeError::cleanup(RuntimeError::timeout("a"), RuntimeError::url("b")),
       "runtime completion failed: runtime control request timed out during a; graph capability revocation also "
       "failed: b"},
      {"completion: the id first", RuntimeError::completion(RuntimeError::protocol("p"), 12),
       "runtime completion for graph node 12 failed: runtime protocol error: p"},
      {"permission unsupported: the configuration first", RuntimeError::permission_unsupported("full", "codex"),
       "harness configuration codex does not support permission profile full"},
      {"io", RuntimeError::io(std::make_error_code(std::errc::no_such_file_or_directory), "cannot read /x"),
       "cannot read /x"},
      {"json: the reader's message alone", json_error(), "missing field `schemaRead`"},
      {"http", RuntimeError::http(http::ClientError{http::ClientError::Kind::connect, "Connection refused", {}}),
       "Connection refused"},
      {"url", RuntimeError::url("invalid port: http://127.0.0.1:99999"), "invalid port: http://127.0.0.1:99999"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.to_string(), c.text) << c.name;
}

TEST(RuntimeErrorText, RemoteBodyIsKeptWhole) {
  const RuntimeError error = remote(422, R"({"error":{"code":"invalid_input","path":"x"}})");
  ASSERT_TRUE(error.remote_status().has_value());
  EXPECT_EQ(*error.remote_status(), 422);
  ASSERT_NE(error.remote_body(), nullptr);
  EXPECT_EQ(error.remote_body()->at(nlohmann::json::json_pointer("/error/code")), "invalid_input");
  EXPECT_TRUE(RuntimeError::remote_without_body(502).remote_body()->is_null());
  EXPECT_EQ(RuntimeError::timeout("x").remote_body(), nullptr);
  // A copy shares the body, which nothing changes.
  const RuntimeError copy = error;
  EXPECT_EQ(copy, error);
}

TEST(RuntimeErrorClassification, Timeout) {
  struct Case {
    std::string_view name;
    RuntimeError error;
    bool timeout;
  };
  const std::vector<Case> cases = {
      {"raced deadline", RuntimeError::timeout("graph interaction creation"), true},
      {"the client's own limit", http_error(http::ClientError::Kind::timeout), true},
      {"refused connection", http_error(http::ClientError::Kind::connect), false},
      {"completion wrapping a time-out", RuntimeError::completion(RuntimeError::timeout("x"), 3), false},
      {"remote 504", remote(504, "null"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.is_timeout(), c.timeout) << c.name;
}

TEST(RuntimeErrorClassification, RetryableStartupFailure) {
  struct Case {
    std::string_view name;
    RuntimeError error;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {"configuration", RuntimeError::configuration("x"), false},
      {"protocol", RuntimeError::protocol("x"), false},
      {"timeout", RuntimeError::timeout("x"), true},
      {"remote 409", remote(409, "{}"), false},
      {"remote 408", remote(408, "{}"), true},
      {"remote 425", remote(425, "{}"), true},
      {"remote 429", remote(429, "{}"), true},
      {"remote 499", remote(499, "{}"), false},
      {"remote 500", remote(500, "{}"), true},
      {"remote 404", remote(404, "{}"), false},
      {"response decode", RuntimeError::response_decode("x"), true},
      {"io", RuntimeError::io({}, "x"), true},
      {"permission unsupported", RuntimeError::permission_unsupported("a", "b"), false},
      {"json", json_error(), false},
      {"url", RuntimeError::url("x"), false},
      {"http time-out", http_error(http::ClientError::Kind::timeout), true},
      {"http connection", http_error(http::ClientError::Kind::connect), true},
      {"http transport", http_error(http::ClientError::Kind::transport), true},
      {"http malformed answer", http_error(http::ClientError::Kind::protocol), false},
      {"http bad URL", http_error(http::ClientError::Kind::url), false},
      {"cleanup over a time-out", RuntimeError::cleanup(RuntimeError::timeout("x"), RuntimeError::url("y")), true},
      {"cleanup over a configuration",
       RuntimeError::cleanup(RuntimeError::configuration("x"), RuntimeError::timeout("y")), false},
      {"completion over cleanup over 503",
       RuntimeError::completion(RuntimeError::cleanup(remote(503, "{}"), RuntimeError::url("y")), 4), true},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.is_retryable_startup_failure(), c.retryable) << c.name;
}

TEST(RuntimeErrorClassification, GraphNodeId) {
  struct Case {
    std::string_view name;
    RuntimeError error;
    std::optional<std::int64_t> node;
  };
  const std::vector<Case> cases = {
      {"completion", RuntimeError::completion(RuntimeError::timeout("x"), 7), 7},
      {"cleanup over completion",
       RuntimeError::cleanup(RuntimeError::completion(remote(500, "{}"), 12), RuntimeError::url("y")), 12},
      {"cleanup over a bare error", RuntimeError::cleanup(remote(500, "{}"), RuntimeError::url("y")), std::nullopt},
      {"bare remote", remote(500, "{}"), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.graph_node_id(), c.node) << c.name;
}

constexpr std::string_view rate_limit_body = R"({"failureCategory":"rate_limit","effectBoundary":"tool_effect"})";

TEST(RuntimeErrorClassification, AttemptFailure) {
  struct Case {
    std::string_view name;
    RuntimeError error;
    AttemptFailure failure;
  };
  const AttemptFailure unknown{"execution", "unknown", false};
  const std::vector<Case> cases = {
      {"remote with both members", remote(503, rate_limit_body), {"rate_limit", "tool_effect", true}},
      {"inside a completion",
       RuntimeError::completion(remote(503, rate_limit_body), 5),
       {"rate_limit", "tool_effect", true}},
      {"inside a cleanup", RuntimeError::cleanup(remote(503, rate_limit_body), RuntimeError::url("y")), unknown},
      {"category in other letter case",
       remote(500, R"({"failureCategory":"Rate_limit","effectBoundary":"none"})"),
       {"execution", "none", false}},
      {"category as a number", remote(500, R"({"failureCategory":5})"), unknown},
      {"boundary a prefix of a listed one",
       remote(500, R"({"failureCategory":"configuration","effectBoundary":"partial"})"),
       {"configuration", "unknown", false}},
      {"model category",
       remote(502, R"({"failureCategory":"model_not_found","effectBoundary":"partial_output"})"),
       {"model_not_found", "partial_output", true}},
      {"graph write boundary",
       remote(502, R"({"failureCategory":"execution","effectBoundary":"graph_write"})"),
       {"execution", "graph_write", false}},
      {"remote without a body", RuntimeError::remote_without_body(502), unknown},
      {"remote with an array body", remote(502, R"(["rate_limit"])"), unknown},
      {"not remote", RuntimeError::timeout("x"), unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.attempt_failure(), c.failure) << c.name;
    EXPECT_EQ(c.error.completion_failure_reason(), c.failure.failure_category) << c.name;
  }
}

TEST(RuntimeErrorClassification, EveryCategoryHasItsSentenceAndModelFlag) {
  struct Case {
    std::string_view category;
    std::string_view sentence;
    bool model;
  };
  constexpr std::string_view provider =
      "The selected provider could not complete this turn. Choose an available model and send again.";
  constexpr std::string_view disconnected =
      "The selected provider is not connected. Reconnect it or choose another model.";
  constexpr std::string_view model = "The selected model is no longer available. Choose another model and send again.";
  const std::vector<Case> cases = {
      {"transport", provider, true},
      {"provider_5xx", provider, true},
      {"provider_timeout", provider, true},
      {"rate_limit", "The selected provider is rate limited. Choose another model or try again later.", true},
      {"authentication", disconnected, true},
      {"provider_disconnected", disconnected, true},
      {"model_not_found", model, true},
      {"model_unavailable", model, true},
      {"configuration", "The selected harness or provider configuration is unavailable.", false},
      {"application_restart", "The attempt was interrupted by an application restart.", false},
      {"permission_receipt_mismatch", "The runtime returned an invalid permission receipt.", false},
      {"execution", "The harness could not complete this attempt.", false},
  };
  ASSERT_EQ(cases.size(), std::size(runtime::failure_categories));
  for (const Case& c : cases) {
    const RuntimeError error = RuntimeError::remote(500, {{"failureCategory", std::string(c.category)}});
    EXPECT_EQ(error.attempt_failure().failure_category, c.category);
    EXPECT_EQ(error.attempt_failure().model_failure, c.model) << c.category;
    EXPECT_EQ(error.safe_failure_message(), c.sentence) << c.category;
  }
  // The error's own text never reaches the user.
  EXPECT_EQ(RuntimeError::configuration("secret detail").safe_failure_message(),
            "The harness could not complete this attempt.");
}

TEST(RuntimeErrorClassification, CancellationSettled) {
  struct Case {
    std::string_view name;
    RuntimeError error;
    bool settled;
  };
  const std::vector<Case> cases = {
      {"settled", remote(409, R"({"cancellationSettled":true})"), true},
      {"not started although not settled", remote(409, R"({"cancellationSettled":false,"executionNotStarted":true})"),
       true},
      {"settled as a text", remote(409, R"({"cancellationSettled":"true"})"), false},
      {"neither", remote(409, R"({"cancellationSettled":false,"executionNotStarted":false})"), false},
      {"inside a completion", RuntimeError::completion(remote(409, R"({"executionNotStarted":true})"), 2), true},
      {"inside a cleanup",
       RuntimeError::cleanup(remote(409, R"({"cancellationSettled":true})"), RuntimeError::url("y")), false},
      {"not remote", RuntimeError::timeout("x"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.cancellation_settled(), c.settled) << c.name;
}

}  // namespace vostrek::app_server::runtime_error_test
