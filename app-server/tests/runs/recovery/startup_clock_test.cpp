// The clock that stamps start-up's rows, and the flag with which one
// interaction's reconciliation error tells a failure worth trying again from
// one that must quarantine or fail it.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_error.h"
#include "app_server/runs/recovery/startup_clock.h"
#include "app_server/storage/storage_error.h"

namespace vostrek::app_server::startup_clock_test {

using runs::recovery::StartupReconciliationError;
using runtime::RuntimeError;
using namespace std::chrono_literals;

// Checks the two small pieces start-up recovery leans on: turning a clock time into a decimal
// string of milliseconds, and sorting a failure into permanent or retryable without losing its
// cause. The clock checks pass fixed times, and only the last one calls with no argument to read
// the real clock. An error is made either by from_runtime, which derives the flag from the cause,
// or by the constructor, which takes the flag from its caller. Either way to_string gives the
// cause's text and quarantine_text puts a fixed mark before it.
TEST(StartupClock, WholeMillisecondsSinceTheEpochRoundedDown) {
  using std::chrono::system_clock;
  EXPECT_EQ(runs::recovery::startup_timestamp(system_clock::time_point(1500ms)), "1500");
  // This is 1000.999999 ms, so rounding to the nearest would give 1001. It also needs a system
  // clock that counts nanoseconds, because chrono refuses a lossy implicit conversion.
  EXPECT_EQ(runs::recovery::startup_timestamp(system_clock::time_point(1s + 999999ns)), "1000");
  EXPECT_EQ(runs::recovery::startup_timestamp(system_clock::time_point(0s)), "0");
  EXPECT_EQ(runs::recovery::startup_timestamp(system_clock::time_point(1'781'900'000'123ms)), "1781900000123");
  // The epoch itself is accepted above; one millisecond earlier throws, so no negative stamp is
  // returned.
  EXPECT_THROW((void)runs::recovery::startup_timestamp(system_clock::time_point(-1ms)), std::runtime_error);
  // Now is after any time this build was written.
  EXPECT_GT(std::stoll(runs::recovery::startup_timestamp()), 1'700'000'000'000LL);
}

TEST(StartupReconciliationError, FromRuntimeIsPermanentExactlyWhenRetryingCannotHelp) {
  const auto http = [](http::ClientError::Kind kind) { return RuntimeError::http(http::ClientError{kind, "x", {}}); };
  struct Case {
    const char* name;
    RuntimeError error;
    bool permanent;
  };
  // A wrapped error takes its class from the failure inside, the first argument. The time-out
  // under cleanup stays retryable although the protocol error beside it would be permanent alone,
  // and the 503 decides through two layers. Among the client statuses here, 408, 425 and 429 are
  // worth retrying while 404 and 409 are not.
  const std::vector<Case> cases = {
      {"configuration", RuntimeError::configuration("bad"), true},
      {"protocol", RuntimeError::protocol("bad"), true},
      {"time-out", RuntimeError::timeout("capability minting"), false},
      {"404", RuntimeError::remote(404, nlohmann::json::object()), true},
      {"409", RuntimeError::remote(409, nlohmann::json::object()), true},
      {"408", RuntimeError::remote(408, nullptr), false},
      {"425", RuntimeError::remote(425, nullptr), false},
      {"429", RuntimeError::remote(429, nullptr), false},
      {"500", RuntimeError::remote(500, nullptr), false},
      {"503", RuntimeError::remote(503, nullptr), false},
      {"undecodable answer", RuntimeError::response_decode("the body is not JSON"), false},
      {"cleanup over a time-out", RuntimeError::cleanup(RuntimeError::timeout("a"), RuntimeError::protocol("b")),
       false},
      {"completion over a 404", RuntimeError::completion(RuntimeError::remote(404, nullptr), 7), true},
      {"completion over cleanup over a 503",
       RuntimeError::completion(RuntimeError::cleanup(RuntimeError::remote(503, nullptr), RuntimeError::url("u")), 7),
       false},
      {"permission unsupported", RuntimeError::permission_unsupported("full", "codex-basic"), true},
      {"io", RuntimeError::io(std::make_error_code(std::errc::io_error), "cannot read"), false},
      {"http time-out", http(http::ClientError::Kind::timeout), false},
      {"http connection refused", http(http::ClientError::Kind::connect), false},
      {"http failure while sending", http(http::ClientError::Kind::transport), false},
      {"http protocol", http(http::ClientError::Kind::protocol), true},
      {"url", RuntimeError::url("relative URL without a base"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = StartupReconciliationError::from_runtime(c.error);
    EXPECT_EQ(error.permanent(), c.permanent);
    // The cause is kept as it was, and its text alone is shown.
    ASSERT_NE(error.runtime_error(), nullptr);
    // The comparison is with the whole case error, so a wrapped one must come back with its
    // wrapper and not as the inner failure that decided the flag.
    EXPECT_EQ(*error.runtime_error(), c.error);
    EXPECT_EQ(error.to_string(), c.error.to_string());
  }
}

TEST(StartupReconciliationError, TheQuarantineMarkPrecedesTheCausesTextAlone) {
  const auto timed_out = StartupReconciliationError::from_runtime(RuntimeError::timeout("capability minting"));
  EXPECT_EQ(timed_out.to_string(), "runtime control request timed out during capability minting");
  EXPECT_EQ(timed_out.quarantine_text(),
            "Canonical reconciliation pending: runtime control request timed out during capability minting");
  // An error made from plain text has no runtime cause, so runtime_error() is null and a caller
  // must check it before use.
  const StartupReconciliationError own(true, std::string("graph node 7 has no accepted closure"));
  EXPECT_TRUE(own.permanent());
  EXPECT_EQ(own.runtime_error(), nullptr);
  EXPECT_EQ(own.quarantine_text(), "Canonical reconciliation pending: graph node 7 has no accepted closure");
  // A storage error is a third kind of cause, and its own prefix stays in the text.
  const StartupReconciliationError stored(true, storage::StorageError::incompatible_schema("thread 3 is missing"));
  EXPECT_EQ(stored.to_string(), "product database schema is incompatible: thread 3 is missing");
}

}  // namespace vostrek::app_server::startup_clock_test
