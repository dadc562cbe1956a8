/*
 * Exercises the reader that turns a JSON body of harness availability updates into typed values,
 * and the reading of provider connection events. The updates reader judges shape only, so a
 * generation of zero passes while a negative one does not fit the unsigned type. Its errors carry
 * the path to the faulty element, which the tables compare together with the message. Several
 * tests build their body from one template update and replace single members, so that a case
 * differs from a valid body in one place.
 */
#include "app_server/records/catalog/harness_readiness.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/json/record.h"

namespace product_harness_readiness_test {

using vostrek::app_server::product::HarnessReadinessProviderConnection;
using vostrek::app_server::product::HarnessRuntimeAvailabilityUpdate;
using vostrek::app_server::product::ProviderConnectionEvent;
using vostrek::app_server::product::ProviderId;
using vostrek::app_server::product::read_harness_readiness_updates;
namespace json = vostrek::json;

// The reader's error with its path, or "ok".
std::string verdict(std::string_view body) {
  const auto read = read_harness_readiness_updates(body);
  if (read) return "ok";
  // A fault of the body as a whole has no path, so the message then stands alone without a leading
  // colon.
  return read.error().path.empty() ? read.error().message : read.error().path + ": " + read.error().message;
}

// One update with every member; `connections` and `reason` replace theirs.
std::string update(std::string_view connections = R"([{"providerId":"openai","generation":3,"modelIds":["gpt-5"]}])",
                   std::string_view generation = "7", std::string_view reason = "null") {
  // The arguments are pasted in as raw JSON, so a case can pass -1, null or a nested array. The
  // result is a bare object; callers add the surrounding brackets, and leaving them off is itself
  // one of the refused cases.
  return std::string(R"({"harnessId":"codex","configurationDigest":"sha256:cfg","generation":)") +
         std::string(generation) + R"(,"providerConnections":)" + std::string(connections) +
         R"(,"available":false,"unavailableReason":)" + std::string(reason) + "}";
}

TEST(HarnessReadinessReader, ReadsEveryMemberOfAnUpdate) {
  const auto read = read_harness_readiness_updates(
      "[" +
      update(R"([{"providerId":"openai","generation":-4,"modelIds":["gpt-5","gpt-5-mini"],"extra":1}])", "18",
             R"({"code":"signed_out","message":"Sign in again."})") +
      "]");
  ASSERT_TRUE(read) << read.error().with_path();
  // The size is asserted fatally because front() on an empty vector is undefined behaviour.
  ASSERT_EQ(read->size(), 1U);
  const HarnessRuntimeAvailabilityUpdate& got = read->front();
  EXPECT_EQ(got.harness_id, "codex");
  EXPECT_EQ(got.configuration_digest, "sha256:cfg");
  EXPECT_EQ(got.generation, 18U);
  EXPECT_FALSE(got.available);
  ASSERT_TRUE(got.unavailable_reason);
  EXPECT_EQ(got.unavailable_reason->code, "signed_out");
  EXPECT_EQ(got.unavailable_reason->message, "Sign in again.");
  ASSERT_TRUE(got.provider_connections);
  // A provider's connection generation is signed.
  EXPECT_EQ(*got.provider_connections,
            (std::vector{HarnessReadinessProviderConnection{
                .provider_id = ProviderId("openai"), .generation = -4, .model_ids = {"gpt-5", "gpt-5-mini"}}}));

  // An empty array is a valid body with no updates, not an error.
  const auto empty = read_harness_readiness_updates("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Three inputs give two results: a member left out and an explicit null both read as no value,
// while [] reads as a present but empty list. Code using the field must test has_value() before it
// looks at the contents.
TEST(HarnessReadinessReader, TellsNoConnectionsFromAnEmptyList) {
  const auto absent = read_harness_readiness_updates(
      R"([{"harnessId":"codex","configurationDigest":"sha256:cfg","generation":1,"available":true}])");
  ASSERT_TRUE(absent) << absent.error().with_path();
  EXPECT_FALSE(absent->front().provider_connections.has_value());
  EXPECT_FALSE(absent->front().unavailable_reason.has_value());

  const auto null = read_harness_readiness_updates("[" + update("null") + "]");
  ASSERT_TRUE(null) << null.error().with_path();
  EXPECT_FALSE(null->front().provider_connections.has_value());

  const auto empty = read_harness_readiness_updates("[" + update("[]") + "]");
  ASSERT_TRUE(empty) << empty.error().with_path();
  ASSERT_TRUE(empty->front().provider_connections.has_value());
  EXPECT_TRUE(empty->front().provider_connections->empty());
}

// Paths join array indexes and member names, so [0].providerConnections[0].generation lies in the
// first connection of the first update. A missing or repeated member is reported at the object
// that holds it, whereas a wrong type is reported at the member itself.
TEST(HarnessReadinessReader, ChecksShapeOnlyAndRefusesWithThePath) {
  struct Case {
    std::string name;
    std::string body;
    std::string expected;
  };
  // Where harness id and digest are both missing, only harnessId is named. The array form is held
  // to a length: three values instead of six are refused for an update, and two instead of three
  // for a connection.
  const std::vector<Case> cases{
      // Zero, and an unavailable update without a reason, are the route's to refuse.
      {"generation zero", "[" + update("[]", "0") + "]", "ok"},
      {"unavailable without a reason", "[" + update("[]", "1", "null") + "]", "ok"},
      {"negative generation", "[" + update("[]", "-1") + "]",
       "[0].generation: invalid value: integer `-1`, expected u64"},
      {"connection without model ids", "[" + update(R"([{"providerId":"openai","generation":3}])") + "]",
       "[0].providerConnections[0]: missing field `modelIds`"},
      {"connection with no model ids", "[" + update(R"([{"providerId":"openai","generation":3,"modelIds":[]}])") + "]",
       "ok"},
      {"connection generation a fraction",
       "[" + update(R"([{"providerId":"openai","generation":1.5,"modelIds":[]}])") + "]",
       "[0].providerConnections[0].generation: invalid type: floating point `1.5`, expected i64"},
      {"missing harness id and digest", R"([{"generation":1,"available":true}])", "[0]: missing field `harnessId`"},
      {"available null", R"([{"harnessId":"c","configurationDigest":"d","generation":1,"available":null}])",
       "[0].available: invalid type: null, expected a boolean"},
      {"repeated member",
       R"([{"harnessId":"c","harnessId":"c","configurationDigest":"d","generation":1,"available":true}])",
       "[0]: duplicate field `harnessId`"},
      {"reason without message", "[" + update("[]", "1", R"({"code":"x"})") + "]",
       "[0].unavailableReason: missing field `message`"},
      {"update in the wrong place", R"(["codex"])",
       "[0]: invalid type: string \"codex\", expected struct HarnessRuntimeAvailabilityUpdate"},
      {"connection in the wrong place", "[" + update("[7]") + "]",
       "[0].providerConnections[0]: invalid type: integer `7`, expected struct HarnessReadinessProviderConnection"},
      {"body not an array", update(), "invalid type: map, expected a sequence"},
      {"six values in order", R"([["codex","sha256:cfg",4,[["openai",2,["gpt-5"]]],false,null]])", "ok"},
      {"three values", R"([["codex","sha256:cfg",4]])",
       "[0]: invalid length 3, expected struct HarnessRuntimeAvailabilityUpdate with 6 elements"},
      {"connection of two values", "[" + update(R"([["openai",2]])") + "]",
       "[0].providerConnections[0]: invalid length 2, expected struct HarnessReadinessProviderConnection with 3 "
       "elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(verdict(c.body), c.expected) << c.name;
}

TEST(HarnessReadinessReader, ReadsTheArrayFormLikeTheObjectForm) {
  // The order is harness id, digest, generation, connections, available, reason; within a
  // connection it is provider id, generation, model ids.
  const auto positional =
      read_harness_readiness_updates(R"([["codex","sha256:cfg",4,[["openai",2,["gpt-5"]]],true,null]])");
  // Lists its members in another order and leaves the reason out where the array form gives null.
  // Equality of the two results shows that neither difference matters.
  const auto named = read_harness_readiness_updates(
      R"([{"available":true,"generation":4,"providerConnections":[{"modelIds":["gpt-5"],"generation":2,"providerId":"openai"}],"configurationDigest":"sha256:cfg","harnessId":"codex"}])");
  ASSERT_TRUE(positional) << positional.error().with_path();
  ASSERT_TRUE(named) << named.error().with_path();
  EXPECT_EQ(*positional, *named);
}

// An event is either its exact text or an object with that text as its key and null as the value.
// Case and hyphen count: signed_out is the C++ enumerator, not an accepted text.
TEST(ProviderConnectionEvents, ReadOneOfTwoTextsOrTheirObjectForm) {
  struct Case {
    std::string text;
    std::optional<ProviderConnectionEvent> expected;  // none: refused
  };
  // An array around the text is refused, although updates and connections do have an array form.
  // In the object form a value other than null, such as 1, is refused too.
  const std::vector<Case> cases{
      {R"("reconnected")", ProviderConnectionEvent::reconnected},
      {R"("signed-out")", ProviderConnectionEvent::signed_out},
      {R"({"signed-out":null})", ProviderConnectionEvent::signed_out},
      {R"({"reconnected":null})", ProviderConnectionEvent::reconnected},
      {R"("Reconnected")", std::nullopt},
      {R"("signed_out")", std::nullopt},
      {"1", std::nullopt},
      {"true", std::nullopt},
      {R"(["reconnected"])", std::nullopt},
      {R"({"signed-out":1})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto read = json::read_text<ProviderConnectionEvent>(c.text);
    // For refused rows only the failure is checked here; the wording is compared once, after the
    // loop.
    if (c.expected) {
      ASSERT_TRUE(read) << c.text << ": " << read.error().with_path();
      EXPECT_EQ(*read, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(read) << c.text;
    }
  }
  const auto capital = json::read_text<ProviderConnectionEvent>(R"("Signed-out")");
  ASSERT_FALSE(capital);
  EXPECT_EQ(capital.error().message, "unknown variant `Signed-out`, expected `reconnected` or `signed-out`");

  // As an optional member null means no event.
  const auto none = json::read_text<std::optional<ProviderConnectionEvent>>("null");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace product_harness_readiness_test
