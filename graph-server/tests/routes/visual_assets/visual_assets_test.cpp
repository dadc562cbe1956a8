// The visual-assets service as the graph server sees it, over HTTP against
// the real program and a stand-in service: registration and the hand-off
// between services, the operations route, the lifecycle around capability
// mints and revocations, the asset gate held across each exchange, and
// the check of imported content.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/authoring_server.h"
#include "fixtures/control_call.h"
#include "fixtures/exchange_timing.h"
#include "fixtures/store_file.h"
#include "fixtures/visual_assets_service.h"
#include "graph_server/state/bridge_slot.h"

namespace vostrek::graph_server {
namespace routes_visual_assets_visual_assets_test {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::AuthoringServer;
using testing::control_call;
using testing::refusal;
using testing::VisualAssetsService;
using vostrek::testing::ScriptedReply;

// Common 503 body for a service that is not registered, is silent, answers in the wrong shape, or
// refuses a lifecycle call.
const std::string unavailable = refusal("visual_assets_unavailable", "Visual assets are temporarily unavailable.");
// Answer to a registration whose hand-off could not be undone or had already reached the cut-over.
// Mints get the same body while the recovery flag is set.
const std::string recovery_required = refusal(
    "visual_assets_bridge_recovery_required",
    "Bridge replacement did not complete. The old bridge remains registered. Finish any pending terminal or revoke "
    "operation, then retry this registration to recover the handoff.");
// One body for every scope that the token does not cover, whether it is foreign, malformed or of
// an unknown kind.
const std::string not_granted =
    refusal("capability_not_granted", "This graph capability does not grant search access.");

std::optional<testing::RawResponse> operate(const AuthoringServer& authoring, std::string_view token,
                                            std::string_view operation) {
  // The operation is pasted in as raw JSON text, so a caller can send arrays and wrong types too.
  // Doubled braces are how fmt writes a single one.
  return authoring.call("POST", "/api/graph/visual-assets/operations", token,
                        fmt::format(R"({{"operation":{}}})", operation));
}

// The operation a test sends when it only needs one that goes through.
std::string find_in_thread(std::int64_t thread) {
  // With thread 5 this gives {"kind":"find","scope":{"kind":"thread","threadId":5}}. The thread
  // must be the token's own, or the answer is 403.
  return fmt::format(R"({{"kind":"find","scope":{{"kind":"thread","threadId":{}}}}})", thread);
}

// The envelope must have an operation, since indexing a const json with an absent key is
// undefined; an absent kind gives an empty string.
std::string kind_of(const json& envelope) { return envelope["operation"].value("kind", ""); }

// Reads the stored epoch, which both a mint and a cut-over raise by one. Mint, hand-off and mint
// again give 1, 2 and 3.
std::int64_t epoch_of(const AuthoringServer& authoring, std::int64_t interaction) {
  return testing::read_integer(
      authoring.database(),
      fmt::format("SELECT authority_epoch FROM completion_authorities WHERE interaction_node_id={}", interaction));
}

// Creates the interaction without a capability, so that the caller can mint a token of its own
// choosing for it.
std::int64_t interaction_in_project(AuthoringServer& authoring, std::int64_t project, std::int64_t thread) {
  const auto answer = control_call(
      authoring.server, "POST", "/api/control/interactions",
      fmt::format(R"({{"projectId":{},"threadId":{},"text":"Draw it","mintCapability":false}})", project, thread));
  // Throws because GoogleTest's ASSERT macros work only in functions that return void.
  if (!answer || answer->status != 200) throw std::runtime_error("interaction not created");
  return json::parse(answer->body)["node"]["id"].get<std::int64_t>();
}

// The service refuses each of `keys` ("<kind> <interaction>") once, with
// 503 and an error object; everything else gets the default answer.
void refuse_once(VisualAssetsService& service, std::vector<std::string> keys) {
  // The script outlives this function and must be copyable, so the remaining refusals and their
  // lock live in shared pointers.
  auto refusals = std::make_shared<std::vector<std::string>>(std::move(keys));
  auto mutex = std::make_shared<std::mutex>();
  service.script([refusals, mutex](const json& envelope) -> std::optional<ScriptedReply> {
    // A key reads like "pause 2". Envelopes without an interaction, such as those of import
    // validation, must not reach this script.
    const auto key = fmt::format("{} {}", kind_of(envelope), envelope["authority"]["interactionNodeId"].get<int>());
    std::lock_guard lock(*mutex);
    // Removes one match per call, so a key listed twice refuses two calls; an exhausted list
    // leaves the service with its default answers.
    const auto found = std::find(refusals->begin(), refusals->end(), key);
    if (found == refusals->end()) return std::nullopt;
    refusals->erase(found);
    return VisualAssetsService::status(503, R"({"error":{"code":"busy","message":"Busy."}})");
  });
}

// The hand-off calls that reached `service` from envelope `from` on, as
// "<kind> <interaction> <generation sent>"; each must carry the barrier id
// of the hand-off to `generation`.
std::vector<std::string> handoff_calls(const VisualAssetsService& service, std::size_t from, std::uint64_t generation) {
  // The result keeps the order of arrival, so comparing it with a list also checks the order of
  // pauses and resumes.
  std::vector<std::string> calls;
  const auto envelopes = service.envelopes();
  for (std::size_t i = from; i < envelopes.size(); ++i) {
    const auto& operation = envelopes[i]["operation"];
    const auto interaction = envelopes[i]["authority"]["interactionNodeId"].get<int>();
    // A pause sends the generation it expects, a resume the one it lifts; other kinds of call must
    // not fall into the range read here.
    const auto sent =
        operation.contains("expectedGeneration") ? operation["expectedGeneration"] : operation["assetGeneration"];
    calls.push_back(fmt::format("{} {} {}", kind_of(envelopes[i]), interaction, sent.get<int>()));
    // The id is made of the new bridge generation and the interaction: bridge-2-1 when interaction
    // 1 is handed to generation 2.
    EXPECT_EQ(operation["barrierId"], fmt::format("bridge-{}-{}", generation, interaction));
  }
  return calls;
}

// Checks nothing, so the cases can build bodies that the route must refuse.
std::string registration(std::string_view url, std::string_view token, std::uint64_t generation) {
  return json{{"url", url}, {"token", token}, {"generation", generation}}.dump();
}

// Runs the refused and accepted registrations in one sequence, then follows a token minted before
// any of them through its first operation and through the next replacement.
TEST(VisualAssetsBridge, RegistrationRules) {
  AuthoringServer authoring;
  ASSERT_NE(authoring.server.port, 0);
  VisualAssetsService service;
  const std::string base = service.url();
  // The text after the last colon; the cases put it behind other schemes and hosts.
  const std::string port = base.substr(base.rfind(':') + 1);
  // 32 bytes is the shortest token accepted and 31 the longest refused.
  const std::string token32(32, 'k');
  const std::string token31(31, 'k');
  // Minted before any service exists: never activated, never paused.
  const auto early = authoring.interaction(5);
  authoring.mint(early, "early-token");

  const std::string url_invalid = refusal("invalid_request", "visual-assets bridge URL is invalid");
  const std::string invalid = refusal("invalid_request", "visual-assets bridge registration is invalid");
  const std::string stale =
      refusal("visual_assets_bridge_generation_stale", "Visual-assets bridge generation must advance.");
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
  };
  // Order matters. The refused rows leave no generation behind, so generation 2 is accepted, and
  // only then are 2 and 1 stale. Column 61 in the unknown-member row is where the key "spare"
  // ends; column 39 in the next is the closing brace.
  const Case cases[] = {
      {"no URL at all", registration("not a url", token32, 1), 422, url_invalid},
      {"a port the URL standard cannot hold", registration("http://127.0.0.1:65536/", token32, 1), 422, url_invalid},
      {"https", registration("https://127.0.0.1:" + port, token32, 1), 422, invalid},
      {"the name localhost", registration("http://localhost:" + port, token32, 1), 422, invalid},
      {"an address beyond the machine", registration("http://10.0.0.1:" + port, token32, 1), 422, invalid},
      {"another scheme", registration("ftp://127.0.0.1/", token32, 1), 422, invalid},
      {"a token of 31 bytes", registration(base, token31, 1), 422, invalid},
      {"generation 0", registration(base, token32, 0), 422, invalid},
      {"an unknown member", R"({"url":"http://127.0.0.1/","token":"x","generation":1,"spare":1})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `spare`, expected one of `url`, "
       "`token`, `generation` at line 1 column 61"},
      {"no generation", R"({"url":"http://127.0.0.1/","token":"x"})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `generation` at line 1 column 39"},
      {"32 bytes of token, a path and two slashes", registration(base + "/base//", service.token(), 2), 200,
       R"({"generation":2})"},
      {"the same generation again", registration(base, token32, 2), 409, stale},
      {"a lower generation", registration(base, token32, 1), 409, stale},
  };
  // Takes a span so that both tables can use it. An ASSERT inside leaves this lambda, not the
  // test.
  auto run = [&](std::span<const Case> steps) {
    for (const auto& c : steps) {
      SCOPED_TRACE(c.name);
      const auto answer = control_call(authoring.server, "PUT", "/api/control/visual-assets/bridge", c.body);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, c.status);
      EXPECT_EQ(answer->body, c.answer);
    }
  };
  run(cases);
  // A graph token does not open a control route. Had generation 9 been taken, the registration of
  // 3 below would be stale.
  const auto unauthorized =
      authoring.call("PUT", "/api/control/visual-assets/bridge", "early-token", registration(base, service.token(), 9));
  ASSERT_TRUE(unauthorized.has_value());
  EXPECT_EQ(unauthorized->status, 401);

  // The first registration called nobody: the early token was never
  // activated. It still works, at the asset generation a gate starts with;
  // the stored URL lost its trailing slashes only.
  EXPECT_TRUE(service.requests().empty());
  const auto answer = operate(authoring, "early-token", find_in_thread(5));
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200) << answer->body;
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The path registered as /base// keeps /base, and the operations path follows with a single
  // slash.
  EXPECT_EQ(seen[0].target, "/base/visual-assets/operations");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer " + service.token());
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // The two generations are separate: assetGeneration 1 belongs to the interaction's gate,
  // generation 2 to the registered bridge.
  EXPECT_EQ(seen[0].body, R"({"assetGeneration":1,"authority":{"interactionNodeId":1,"kind":"completion",)"
                          R"("scope":{"kind":"thread","threadId":5}},"generation":2,)"
                          R"("operation":{"kind":"find","scope":{"kind":"thread","threadId":5}},"version":1})");

  // A replacement pauses it at the service registered so far.
  const Case later[] = {
      {"the IPv6 loopback with a port", registration("http://[::1]:" + port + "/", token32, 3), 200,
       R"({"generation":3})"},
      {"the former generation", registration(base, token32, 2), 409, stale},
  };
  run(later);
  seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The gate still holds 1, as no activation ever gave it another value, and that is what the
  // pause expects.
  EXPECT_EQ(json::parse(seen[1].body)["operation"],
            json::parse(R"({"barrierId":"bridge-3-1","expectedGeneration":1,"kind":"pause"})"));
  // The replacement cut the interaction over, so the early token is unknown from now on.
  EXPECT_EQ(operate(authoring, "early-token", find_in_thread(5))->status, 401);
}

// The normal course of a replacement: pauses go to the old service, epochs rise in the store,
// tokens die, and the new service first hears of an interaction when a token is minted again.
TEST(VisualAssetsBridge, AHandOffPausesEveryLiveInteractionCutsItOverAndDropsItsTokens) {
  AuthoringServer authoring;
  ASSERT_NE(authoring.server.port, 0);
  VisualAssetsService old_service("old-service-token-0123456789abcdef");
  VisualAssetsService new_service("new-service-token-0123456789abcdef");
  // Registered before the mints, so that both interactions are activated at the old service and
  // have something to hand over.
  ASSERT_EQ(old_service.register_with(authoring.server, 1)->status, 200);
  const auto first = authoring.interaction(5);
  const auto second = authoring.interaction(6);
  authoring.mint(first, "first-token");
  authoring.mint(second, "second-token");
  ASSERT_EQ(operate(authoring, "first-token", find_in_thread(5))->status, 200);
  ASSERT_EQ(old_service.envelopes().size(), 3u);  // two activations, one operation

  const auto registered = new_service.register_with(authoring.server, 2);
  ASSERT_TRUE(registered.has_value());
  EXPECT_EQ(registered->status, 200);
  EXPECT_EQ(registered->body, R"({"generation":2})");

  const auto envelopes = old_service.envelopes();
  ASSERT_EQ(envelopes.size(), 5u);
  // Activation answered 10 for epoch 1: the pause expects what the gate holds.
  EXPECT_EQ(envelopes[3], json::parse(R"({"authority":{"interactionNodeId":1,"kind":"lifecycle"},"generation":1,)"
                                      R"("operation":{"barrierId":"bridge-2-1","expectedGeneration":10,)"
                                      R"("kind":"pause"},"version":1})"));
  EXPECT_EQ(envelopes[4], json::parse(R"({"authority":{"interactionNodeId":2,"kind":"lifecycle"},"generation":1,)"
                                      R"("operation":{"barrierId":"bridge-2-2","expectedGeneration":10,)"
                                      R"("kind":"pause"},"version":1})"));
  // The new service takes no part in the hand-off itself; everything up to here was said to the
  // old one.
  EXPECT_TRUE(new_service.envelopes().empty());
  // The mint gave epoch 1 and the cut-over raised it to 2.
  EXPECT_EQ(epoch_of(authoring, first), 2);
  EXPECT_EQ(epoch_of(authoring, second), 2);
  for (const char* token : {"first-token", "second-token"}) {
    // Thread 5 serves for both tokens, since an unknown token is refused before its scope is
    // looked at.
    const auto refused = operate(authoring, token, find_in_thread(5));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401) << token;
  }

  // A new token activates the interaction at the new service only.
  authoring.mint(first, "third-token");
  ASSERT_EQ(operate(authoring, "third-token", find_in_thread(5))->status, 200);
  const auto fresh = new_service.envelopes();
  ASSERT_EQ(fresh.size(), 2u);
  // The cut-over used up epoch 2, so this mint is epoch 3.
  EXPECT_EQ(fresh[0]["operation"], json::parse(R"({"completionEpoch":3,"kind":"activate"})"));
  EXPECT_EQ(fresh[1]["generation"], 2);
  EXPECT_EQ(fresh[1]["assetGeneration"], 30);
  EXPECT_EQ(old_service.envelopes().size(), 5u);
}

// The old service refuses the second interaction's first pause; the rest of
// its answers decide whether the hand-off could be undone.
TEST(VisualAssetsBridge, ARefusedPauseIsRolledBackAndTheOldServiceStays) {
  // Runs two failed hand-offs in a row, one that can be undone and one that cannot. In both the
  // old service stays registered and no epoch moves.
  AuthoringServer authoring;
  ASSERT_NE(authoring.server.port, 0);
  VisualAssetsService old_service("old-service-token-0123456789abcdef");
  VisualAssetsService new_service("new-service-token-0123456789abcdef");
  ASSERT_EQ(old_service.register_with(authoring.server, 1)->status, 200);
  const auto first = authoring.interaction(5);
  const auto second = authoring.interaction(6);
  authoring.mint(first, "first-token");
  authoring.mint(second, "second-token");

  struct Case {
    const char* name;
    // Operations the old service refuses: "<kind> <interaction>", each once.
    std::vector<std::string> refused;
    std::string answer;
    // What reaches the old service: "<kind> <interaction> <generation>".
    std::vector<std::string> calls;
  };
  // A pause or resume that is accepted raises the generation by one. In the first row interaction
  // 2 is paused again after its refusal, 10 to 11, then both are resumed in reverse order to 12,
  // where the second row starts. There interaction 2 refuses twice and so is not resumed, and the
  // refused resume of 1 turns the answer into recovery required.
  const Case cases[] = {
      {"the rollback succeeds",
       {"pause 2"},
       unavailable,
       {"pause 1 10", "pause 2 10", "pause 2 10", "resume 2 11", "resume 1 11"}},
      {"the rollback is refused too",
       {"pause 2", "pause 2", "resume 1"},
       recovery_required,
       {"pause 1 12", "pause 2 12", "pause 2 12", "resume 1 13"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    refuse_once(old_service, c.refused);
    const auto before = old_service.envelopes().size();
    // Generation 2 is offered in both rows: a failed registration does not use it up.
    const auto answer = new_service.register_with(authoring.server, 2);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503);
    EXPECT_EQ(answer->body, c.answer);
    EXPECT_EQ(handoff_calls(old_service, before, 2), c.calls);
    EXPECT_TRUE(new_service.envelopes().empty());
    // Nothing was cut over; the tokens work and reach the old service.
    EXPECT_EQ(epoch_of(authoring, first), 1);
    // This also shows that the failed hand-off left the second interaction's gate free.
    const auto still = operate(authoring, "second-token", find_in_thread(6));
    ASSERT_TRUE(still.has_value());
    EXPECT_EQ(still->status, 200) << still->body;
    // Bridge generation 1 proves that the old registration is still the one in use.
    EXPECT_EQ(old_service.envelopes().back()["generation"], 1);
  }
  // The flag was never set: minting goes on.
  EXPECT_EQ(authoring.mint(first, "another-token"), 2u);
}

// Once a cut-over has been tried, only a completed registration clears
// the recovery-required flag. Until an authority has moved, every failure
// lifts the pauses it made; from then on none is lifted, since a resume
// would tell the old service that the hand-off never happened. Each row
// runs on what the rows before it left.
TEST(VisualAssetsBridge, PausesAreLiftedOnlyUntilAnAuthorityHasBeenCutOver) {
  // Drives one pair of interactions through four failing hand-offs, then a successful one, and
  // last a failing one from the new service, to show when pauses are lifted and when the flag is
  // cleared.
  AuthoringServer authoring;
  ASSERT_NE(authoring.server.port, 0);
  VisualAssetsService old_service("old-service-token-0123456789abcdef");
  VisualAssetsService new_service("new-service-token-0123456789abcdef");
  ASSERT_EQ(old_service.register_with(authoring.server, 1)->status, 200);
  const auto first = authoring.interaction(5);
  const auto second = authoring.interaction(6);
  authoring.mint(first, "first-token");
  authoring.mint(second, "second-token");
  const std::string expired = testing::finding("authority_generation_expired", "authority",
                                               "This completion broker generation is expired or terminal.");

  struct Case {
    const char* name;
    std::int64_t cut_over_refused;     // interaction whose cut-over the store refuses; 0: none
    std::vector<std::string> refused;  // as for refuse_once
    // What reaches the old service: "<kind> <interaction> <generation>".
    std::vector<std::string> calls;
    // Seen from outside as the assetGeneration of the interaction's next operation; the first is
    // not compared when its token is refused.
    std::int64_t first_gate, second_gate;  // asset generations afterwards
    std::int64_t first_epoch;
    int first_status;  // of the first interaction's next operation
  };
  // Each accepted call adds one. Row one goes 10, 11 by pause, 12 by resume; row two ends at 14 in
  // the same way. Row three pauses both to 15 and resumes neither. In row four interaction 1 goes
  // to 16, while the refused pause leaves interaction 2 at 15.
  const Case cases[] = {
      // Nothing moved: every pause is lifted.
      {"the store refuses the first cut-over",
       first,
       {},
       {"pause 1 10", "pause 2 10", "resume 2 11", "resume 1 11"},
       12,
       12,
       1,
       200},
      // The flag is set, but nothing moved: a refused pause is rolled back.
      {"a refused pause after a cut-over that moved nothing",
       0,
       {"pause 2"},
       {"pause 1 12", "pause 2 12", "pause 2 12", "resume 2 13", "resume 1 13"},
       14,
       14,
       1,
       200},
      // The first moved: both stay paused, and its token is refused.
      {"the store refuses the second cut-over", second, {}, {"pause 1 14", "pause 2 14"}, 15, 15, 2, 422},
      // The unfinished hand-off moved an authority: a refused pause of the
      // retry lifts nothing either.
      {"a refused pause after a partial cut-over", 0, {"pause 2"}, {"pause 1 15", "pause 2 15"}, 16, 15, 2, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the trigger of the row before, which would otherwise go on refusing cut-overs in
    // rows that expect none refused.
    testing::write_sql(authoring.database(), "DROP TRIGGER IF EXISTS refuse_cut_over");
    if (c.cut_over_refused != 0) {
      // The trigger aborts updates of this one interaction's authority, so the other's cut-over
      // can still commit. That is how row three gets a hand-off that is half done.
      testing::write_sql(authoring.database(),
                         fmt::format("CREATE TRIGGER refuse_cut_over BEFORE UPDATE ON completion_authorities "
                                     "WHEN OLD.interaction_node_id={} BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                     c.cut_over_refused));
    }
    refuse_once(old_service, c.refused);
    const auto before = old_service.envelopes().size();
    const auto answer = new_service.register_with(authoring.server, 2);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 503);
    // The same answer in every row, even where all pauses were lifted, because the first row
    // already tried a cut-over.
    EXPECT_EQ(answer->body, recovery_required);
    EXPECT_EQ(handoff_calls(old_service, before, 2), c.calls);
    EXPECT_TRUE(new_service.envelopes().empty());
    EXPECT_EQ(epoch_of(authoring, first), c.first_epoch);
    // No row gets as far as moving the second interaction, so its token stays good throughout.
    EXPECT_EQ(epoch_of(authoring, second), 1);

    // The flag blocks mints for the whole server: the second interaction is refused a token
    // although its own authority never moved.
    const auto minted = control_call(authoring.server, "POST", "/api/control/capabilities",
                                     fmt::format(R"({{"node":{},"graphToken":"not-now"}})", second));
    ASSERT_TRUE(minted.has_value());
    EXPECT_EQ(minted->status, 503);
    EXPECT_EQ(minted->body, recovery_required);

    // The gates were released, holding what the last calls answered: each
    // interaction's next operation is served at once (or refused for its
    // raised epoch) and goes out at that generation.
    const auto next_first = operate(authoring, "first-token", find_in_thread(5));
    ASSERT_TRUE(next_first.has_value());
    EXPECT_EQ(next_first->status, c.first_status) << next_first->body;
    if (c.first_status != 200) {
      // The token is still bound, but to the epoch before the cut-over, hence a 422 finding
      // instead of 401.
      EXPECT_EQ(next_first->body, expired);
    } else {
      // The last envelope is the operation just sent, so this reads the generation that the gate
      // holds.
      EXPECT_EQ(old_service.envelopes().back()["assetGeneration"], c.first_gate);
    }
    const auto next_second = operate(authoring, "second-token", find_in_thread(6));
    ASSERT_TRUE(next_second.has_value());
    EXPECT_EQ(next_second->status, 200) << next_second->body;
    EXPECT_EQ(old_service.envelopes().back()["assetGeneration"], c.second_gate);
  }

  // The store relents: the retry pauses both again, neither is resumed or
  // finalized at the old service, and the flag is cleared.
  testing::write_sql(authoring.database(), "DROP TRIGGER IF EXISTS refuse_cut_over");
  // An empty script puts the service back to its default answers.
  old_service.script({});
  const auto before = old_service.envelopes().size();
  const auto retried = new_service.register_with(authoring.server, 2);
  ASSERT_TRUE(retried.has_value());
  EXPECT_EQ(retried->status, 200) << retried->body;
  EXPECT_EQ(handoff_calls(old_service, before, 2), (std::vector<std::string>{"pause 1 16", "pause 2 15"}));
  // The partial hand-off had raised it to 2, and the retry cuts it over once more.
  EXPECT_EQ(epoch_of(authoring, first), 3);
  // The retry moved this interaction from 1 to 2, so the mint gives 3. That it succeeds also shows
  // that the flag is cleared.
  EXPECT_EQ(authoring.mint(second, "second-again"), 3u);
  // The activation is the one call the new service got, so it was told nothing of the pauses or
  // the failed attempts.
  EXPECT_EQ(new_service.operations(), (std::vector<json>{json::parse(R"({"completionEpoch":3,"kind":"activate"})")}));

  // A later hand-off that fails before any authority moves lifts its
  // pauses again.
  VisualAssetsService third_service("third-service-token-0123456789abcdef");
  // Interaction 2 alone has a token at the new service, so it is the only one this hand-off
  // pauses.
  refuse_once(new_service, {"pause 2"});
  const auto refused = third_service.register_with(authoring.server, 3);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, unavailable);
  // Reading starts at envelope 1 to skip the activation. The second try of the pause takes 30 to
  // 31, and the resume lifts 31.
  EXPECT_EQ(handoff_calls(new_service, 1, 3), (std::vector<std::string>{"pause 2 30", "pause 2 30", "resume 2 31"}));
}

// Shows which operations the route lets through, for a token outside any project and for one
// within project 7, and how the service's own answers are passed on.
TEST(VisualAssetsOperations, RouteAnswers) {
  AuthoringServer authoring;
  ASSERT_NE(authoring.server.port, 0);
  VisualAssetsService service;
  ASSERT_EQ(service.register_with(authoring.server, 4)->status, 200);
  const auto loose = authoring.interaction(5);
  const auto in_project = interaction_in_project(authoring, 7, 8);
  authoring.mint(loose, "loose");
  authoring.mint(in_project, "project");
  // Only inspect is scripted, by asset id; the other kinds get the default reply, which echoes the
  // operation.
  service.script([](const json& envelope) -> std::optional<ScriptedReply> {
    const auto& operation = envelope["operation"];
    if (operation.value("kind", "") != "inspect") return std::nullopt;
    const auto asset = operation.value("assetId", "");
    if (asset == "missing") {
      return VisualAssetsService::status(404, R"({"error":{"code":"asset_not_found","message":"No such asset.",)"
                                              R"("path":"operation.assetId"}})");
    }
    // Status 200 but no result member, which the route must not pass on as a success.
    if (asset == "shapeless") return VisualAssetsService::status(200, R"({"answer":1})");
    return std::nullopt;
  });

  const std::string echo_library = R"({"assetGeneration":10,"echo":{"kind":"find","scope":{"kind":"library"}}})";
  struct Case {
    const char* name;
    std::string token;
    std::string body;  // the whole request body
    int status;
    std::string answer;
  };
  // Shape is judged before access: an operation that is no object, a bad kind or an absent scope
  // gives 422, and only then does a scope outside the grant give 403. The row with an invalid kind
  // has no scope either, yet its answer names the kind, so the kind is checked first.
  const Case cases[] = {
      {"a reading kind in the library", "loose", R"({"operation":{"kind":"find","scope":{"kind":"library"}}})", 200,
       echo_library},
      {"a writing kind in the library", "loose", R"({"operation":{"kind":"add","scope":{"kind":"library"}}})", 403,
       not_granted},
      {"its own thread", "loose", R"({"operation":{"kind":"add","scope":{"kind":"thread","threadId":5}}})", 200,
       R"({"assetGeneration":10,"echo":{"kind":"add","scope":{"kind":"thread","threadId":5}}})"},
      {"another thread", "loose", R"({"operation":{"kind":"add","scope":{"kind":"thread","threadId":6}}})", 403,
       not_granted},
      {"a thread scope with more", "loose",
       R"({"operation":{"kind":"find","scope":{"kind":"thread","threadId":5,"projectId":7}}})", 403, not_granted},
      {"a project outside any project", "loose",
       R"({"operation":{"kind":"find","scope":{"kind":"project","projectId":0}}})", 403, not_granted},
      {"its own project", "project", R"({"operation":{"kind":"organize","scope":{"kind":"project","projectId":7}}})",
       200, R"({"assetGeneration":10,"echo":{"kind":"organize","scope":{"kind":"project","projectId":7}}})"},
      {"its project with the thread too", "project",
       R"({"operation":{"kind":"find","scope":{"kind":"project","projectId":7,"threadId":8}}})", 403, not_granted},
      {"another project", "project", R"({"operation":{"kind":"find","scope":{"kind":"project","projectId":6}}})", 403,
       not_granted},
      {"a scope of no kind", "loose", R"({"operation":{"kind":"find","scope":{"threadId":5}}})", 403, not_granted},
      {"a scope of an unknown kind", "loose", R"({"operation":{"kind":"find","scope":{"kind":"world"}}})", 403,
       not_granted},
      {"an array", "loose", R"({"operation":[1]})", 422,
       refusal("invalid_request", "visual-assets operation must be an object")},
      {"a kind that is a number", "loose", R"({"operation":{"kind":4,"scope":{"kind":"library"}}})", 422,
       refusal("invalid_request", "visual-assets operation kind is required")},
      {"a kind outside the fifteen", "loose", R"({"operation":{"kind":"validate-import-content"}})", 422,
       refusal("invalid_request", "visual-assets operation kind is invalid")},
      {"no scope", "loose", R"({"operation":{"kind":"find","scope":"library"}})", 422,
       refusal("invalid_request", "visual-assets operation scope is required")},
      {"the service's own refusal", "loose",
       R"({"operation":{"kind":"inspect","assetId":"missing","scope":{"kind":"library"}}})", 404,
       R"({"error":{"code":"asset_not_found","message":"No such asset.","path":"operation.assetId"}})"},
      {"an answer without a result", "loose",
       R"({"operation":{"kind":"inspect","assetId":"shapeless","scope":{"kind":"library"}}})", 503, unavailable},
      {"a member besides the operation", "loose", R"({"operation":{},"more":1})", 422,
       "Failed to deserialize the JSON body into the target type: unknown field `more`, expected `operation` at line 1 "
       "column 22"},
      {"an unknown token", "nobody", R"({"operation":{}})", 401, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = authoring.call("POST", "/api/graph/visual-assets/operations", c.token, c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    // For the unknown token the status is compared and the body is not.
    if (c.status != 401) {
      EXPECT_EQ(answer->body, c.answer);
    }
  }
  // Only the operations that passed every check went out, each with the
  // interaction's scope (a project's holds its thread too).
  std::vector<json> sent;
  for (const auto& envelope : service.envelopes()) {
    // Activations are skipped because their lifecycle authority carries no scope.
    if (kind_of(envelope) != "activate") sent.push_back(envelope["authority"]["scope"]);
  }
  const json thread = json::parse(R"({"kind":"thread","threadId":5})");
  const json project = json::parse(R"({"kind":"project","projectId":7,"threadId":8})");
  // Five went out: the library find, the add in thread 5, the organize in project 7, and the two
  // inspects that then failed. The library operations still carry the interaction's own thread,
  // not the scope they asked for.
  EXPECT_EQ(sent, (std::vector<json>{thread, thread, project, thread, thread}));
}

// Every way an exchange can fail leaves the interaction's gate free: the
// same interaction's next operation goes through.
TEST(VisualAssetsOperations, OutsideFailuresAnswerAndReleaseTheGate) {
  // After each failure the same token sends an ordinary find, which could not be served if the
  // failed exchange still held the gate.
  AuthoringServer authoring;
  ASSERT_NE(authoring.server.port, 0);
  const auto interaction = authoring.interaction(5);
  authoring.mint(interaction, "agent");
  // Before any registration.
  const auto alone = operate(authoring, "agent", find_in_thread(5));
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->status, 503);
  EXPECT_EQ(alone->body, unavailable);

  VisualAssetsService service;
  ASSERT_EQ(service.register_with(authoring.server, 1)->status, 200);
  // The failure is chosen by the member "how" in the request, which the server forwards with the
  // rest of the operation. The follow-up find has no such member and gets the default answer.
  service.script([](const json& envelope) -> std::optional<ScriptedReply> {
    const auto how = envelope["operation"].value("how", "");
    if (how == "error status") {
      // The service's own error object is relayed with its status, so this row expects 500 where
      // the others get 503.
      return VisualAssetsService::status(500, R"({"error":{"code":"broken","message":"Broken."}})");
    }
    if (how == "not JSON") return VisualAssetsService::status(200, "<html>no</html>");
    if (how == "wrong shape") return VisualAssetsService::status(200, R"(["result"])");
    if (how == "silence") return ScriptedReply::silence();
    return std::nullopt;
  });
  struct Case {
    const char* how;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {"error status", 500, R"({"error":{"code":"broken","message":"Broken."}})"},
      {"not JSON", 503, unavailable},
      {"wrong shape", 503, unavailable},
      {"silence", 503, unavailable},  // the client's 10 s limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    // A download from the library passes the scope check for this token, so the failure comes from
    // the exchange itself.
    const auto failed = operate(authoring, "agent",
                                fmt::format(R"({{"kind":"download","how":"{}","scope":{{"kind":"library"}}}})", c.how));
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->status, c.status);
    EXPECT_EQ(failed->body, c.answer);
    const auto next = operate(authoring, "agent", find_in_thread(5));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, 200) << next->body;
  }
}

// Sends pairs of requests at once and judges from the service's recorded times whether they
// overlapped: two of one interaction must not, two of different interactions must.
TEST(VisualAssetsOperations, TheGateSerialisesOneInteractionButNotTwo) {
  AuthoringServer authoring;
  ASSERT_NE(authoring.server.port, 0);
  VisualAssetsService service;
  ASSERT_EQ(service.register_with(authoring.server, 1)->status, 200);
  authoring.mint(authoring.interaction(5), "first");
  authoring.mint(authoring.interaction(6), "second");
  service.script([](const json& envelope) -> std::optional<ScriptedReply> {
    // Only finds are delayed, so other kinds of call are answered at once.
    if (kind_of(envelope) != "find") return std::nullopt;
    // Long enough for the other request of a pair to arrive meanwhile.
    return VisualAssetsService::result(json::object()).after(1500ms);
  });

  // The two requests as the service saw them, in order of arrival.
  auto run_pair = [&](std::string_view a, std::int64_t thread_a, std::string_view b, std::int64_t thread_b) {
    // The service records requests for its whole life, so this count marks where the new pair
    // begins.
    const auto before = service.requests().size();
    testing::call_at_once([&] { return operate(authoring, a, find_in_thread(thread_a)); },
                          [&] { return operate(authoring, b, find_in_thread(thread_b)); });
    auto seen = service.requests();
    return std::vector<vostrek::testing::RecordedRequest>(seen.begin() + static_cast<std::ptrdiff_t>(before),
                                                          seen.end());
  };

  const auto same = run_pair("first", 5, "first", 5);
  // Stops here unless both requests arrived, because the next line reads two entries.
  ASSERT_EQ(same.size(), 2u);
  EXPECT_TRUE(testing::one_after_the_other(same[0], same[1]));

  const auto different = run_pair("first", 5, "second", 6);
  ASSERT_EQ(different.size(), 2u);
  // Guards against one gate for the whole server, which would pass the check above but make
  // interactions wait for each other.
  EXPECT_TRUE(testing::overlapping(different[0], different[1]));
}

// Follows interaction 1 through a complete revocation and then through one that breaks at each
// step, reading the calls at the service, the stored epoch and the fate of the token.
TEST(VisualAssetsLifecycle, MintActivatesAndRevokePausesThenFinalizesOrResumes) {
  AuthoringServer authoring;
  ASSERT_NE(authoring.server.port, 0);
  VisualAssetsService service;
  ASSERT_EQ(service.register_with(authoring.server, 3)->status, 200);
  const auto interaction = authoring.interaction(5);
  authoring.mint(interaction, "agent");
  // Wraps an operation in the envelope of a lifecycle call for interaction 1 at bridge generation
  // 3, so that whole envelopes can be compared.
  auto lifecycle = [](std::string_view operation) {
    return json::parse(
        fmt::format(R"({{"authority":{{"interactionNodeId":1,"kind":"lifecycle"}},"generation":3,"operation":{},)"
                    R"("version":1}})",
                    operation));
  };
  const auto revoke = [&] {
    return control_call(authoring.server, "DELETE", "/api/control/capabilities", R"({"node":1})");
  };
  EXPECT_EQ(service.envelopes(), (std::vector<json>{lifecycle(R"({"completionEpoch":1,"kind":"activate"})")}));

  const auto revoked = revoke();
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->body, R"({"revoked":true,"revokedCount":1})");
  auto envelopes = service.envelopes();
  ASSERT_EQ(envelopes.size(), 3u);
  // The activation set the gate to 10, so the pause expects 10; its answer 11 is what the
  // finalize-revoke then names.
  EXPECT_EQ(envelopes[1], lifecycle(R"({"barrierId":"explicit-revoke-1","expectedGeneration":10,"kind":"pause",)"
                                    R"("revocationTakeover":true})"));
  EXPECT_EQ(envelopes[2],
            lifecycle(R"({"assetGeneration":11,"barrierId":"explicit-revoke-1","kind":"finalize-revoke"})"));

  // The revocation fails at each step in turn. Before the cut-over commits
  // nothing has changed and the pause is lifted; after it the authority is
  // over, so a failed finalize-revoke leaves the pause in force until a
  // repeated revocation finishes it. Each row runs on what the rows before
  // it left; a row that mints starts with a fresh token.
  const auto refuse = [&](std::string kind) {
    // Refuses every call of this kind until the script is replaced, unlike refuse_once. The kind
    // is captured by value because the script outlives the call.
    service.script([kind](const json& envelope) -> std::optional<ScriptedReply> {
      if (kind_of(envelope) != kind) return std::nullopt;
      return VisualAssetsService::status(409, R"({"error":{"code":"no","message":"No."}})");
    });
  };
  const std::string expired = testing::finding("authority_generation_expired", "authority",
                                               "This completion broker generation is expired or terminal.");
  struct Case {
    const char* name;
    // False for the row that repeats the revocation before it, which must find the interaction as
    // that one left it.
    bool mint;
    // Runs after the row's mint, so a refusal set here cannot disturb the activation.
    std::function<void()> arrange;
    int status;
    std::string answer;
    // What reaches the service: "<kind> <generation or epoch sent>".
    std::vector<std::string> calls;
    std::int64_t epoch;  // stored afterwards
    int token_status;    // of the token's next operation
  };
  // The revocation above left epoch 2. Row one mints 3 and its pause is refused, so the epoch and
  // the token stay good. Row two mints 4, and the cut-over makes it 5 before the finalize-revoke
  // fails. Row three pauses from 41 to 42 and ends at 6, now without the token. Row four mints 7
  // and resumes at 71, the epoch unchanged.
  const Case cases[] = {
      {"the service refuses the pause", true, [&] { refuse("pause"); }, 503, unavailable,
       std::vector<std::string>{"activate 3", "pause 30"}, 3, 200},
      {"the service refuses the finalize-revoke", true, [&] { refuse("finalize-revoke"); }, 503, unavailable,
       std::vector<std::string>{"activate 4", "pause 40", "finalize-revoke 41"}, 5, 422},
      {"a repeated revocation finishes it", false, [&] { service.script({}); }, 200,
       R"({"revoked":true,"revokedCount":1})", std::vector<std::string>{"pause 41", "finalize-revoke 42"}, 6, 401},
      {"the store refuses the cut-over", true,
       [&] {
         // With this flag off the store refuses the cut-over after the pause has gone through. It
         // also makes the token's next operation fail with 422, although the epoch did not move.
         testing::write_sql(authoring.database(),
                            "UPDATE completion_authorities SET author_eligible=0 WHERE interaction_node_id=1");
       },
       403, refusal("forbidden", "completion authority is not eligible for broker cutover"),
       std::vector<std::string>{"activate 7", "pause 70", "resume 71"}, 7, 422},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = service.envelopes().size();
    // The row's name doubles as its token, which gives every mint a fresh one.
    if (c.mint) authoring.mint(interaction, c.name);
    c.arrange();
    const auto answer = revoke();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
    envelopes = service.envelopes();
    std::vector<std::string> calls;
    for (std::size_t i = before; i < envelopes.size(); ++i) {
      const auto& operation = envelopes[i]["operation"];
      const auto kind = kind_of(envelopes[i]);
      // An activation sends an epoch, with no barrier and no expected generation, so it is
      // recorded on its own.
      if (kind == "activate") {
        calls.push_back(fmt::format("activate {}", operation["completionEpoch"].get<int>()));
        continue;
      }
      const auto& sent = kind == "pause" ? operation["expectedGeneration"] : operation["assetGeneration"];
      calls.push_back(fmt::format("{} {}", kind, sent.get<int>()));
      EXPECT_EQ(operation["barrierId"], "explicit-revoke-1");
      // The takeover mark belongs on the pause and must be absent from the resume and the
      // finalize-revoke.
      EXPECT_EQ(operation.contains("revocationTakeover"), kind == "pause");
    }
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(epoch_of(authoring, 1), c.epoch);
    // The row without a mint tries the token of the row before it, the one whose revocation it
    // finishes.
    const auto next =
        operate(authoring, c.mint ? c.name : "the service refuses the finalize-revoke", find_in_thread(5));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->status, c.token_status) << next->body;
    if (c.token_status == 422) {
      EXPECT_EQ(next->body, expired);
    }
  }

  // An activation the service refuses binds nothing.
  testing::write_sql(authoring.database(),
                     "UPDATE completion_authorities SET author_eligible=1 WHERE interaction_node_id=1");
  service.script([](const json& envelope) -> std::optional<ScriptedReply> {
    if (kind_of(envelope) != "activate") return std::nullopt;
    // The reply has a proper result, but a negative generation is not accepted, so this counts as
    // a failed activation too.
    return VisualAssetsService::result(json{{"assetGeneration", -1}});
  });
  const auto refused =
      control_call(authoring.server, "POST", "/api/control/capabilities", R"({"node":1,"graphToken":"never-bound"})");
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, unavailable);
  // The 401 shows that the token was not stored before the activation had succeeded.
  EXPECT_EQ(operate(authoring, "never-bound", find_in_thread(5))->status, 401);
}

// Covers the control route for imports: the scope built from project and thread, the relayed
// result, the limit on the body's size, and a service replaced in mid-exchange.
TEST(VisualAssetImports, ValidationForwardsTheContentAndRelaysTheAnswer) {
  AuthoringServer authoring;
  ASSERT_NE(authoring.server.port, 0);
  const auto validate = [&](std::string_view body) {
    return control_call(authoring.server, "POST", "/api/control/visual-assets/imports/validate", body);
  };
  const auto alone = validate(R"({"threadId":3,"content":{}})");
  ASSERT_TRUE(alone.has_value());
  EXPECT_EQ(alone->status, 503);
  EXPECT_EQ(alone->body, unavailable);

  VisualAssetsService service;
  ASSERT_EQ(service.register_with(authoring.server, 2)->status, 200);
  // The content sent picks the reply, and any other content comes back under "checked", which
  // shows that it arrived unchanged.
  service.script([](const json& envelope) -> std::optional<ScriptedReply> {
    const auto& content = envelope["operation"]["content"];
    if (content == "refuse") return VisualAssetsService::status(400, R"({"error":{"code":"bad","message":"Bad."}})");
    if (content == "shapeless") return VisualAssetsService::status(201, R"({"fine":true})");
    return VisualAssetsService::result(json{{"checked", content}});
  });
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    std::string scope;  // of the envelope sent; empty: nothing sent
  };
  const std::string thread_scope = R"({"kind":"thread","threadId":3})";
  // A null project counts as none, and the array form gives project, thread and content in that
  // order. With a project, the scope holds the thread as well.
  const Case cases[] = {
      {"no project", R"({"threadId":3,"content":{"b":[1,2]}})", 200, R"({"checked":{"b":[1,2]}})", thread_scope},
      {"a null project", R"({"projectId":null,"threadId":3,"content":null})", 200, R"({"checked":null})", thread_scope},
      {"a project", R"({"projectId":4,"threadId":3,"content":"text"})", 200, R"({"checked":"text"})",
       R"({"kind":"project","projectId":4,"threadId":3})"},
      {"the positional form", R"([null,3,12.5])", 200, R"({"checked":12.5})", thread_scope},
      {"the service refuses", R"({"threadId":3,"content":"refuse"})", 400,
       R"({"error":{"code":"bad","message":"Bad."}})", thread_scope},
      {"an answer without a result", R"({"threadId":3,"content":"shapeless"})", 503, unavailable, thread_scope},
      {"no thread", R"({"content":1})", 422,
       "Failed to deserialize the JSON body into the target type: missing field `threadId` at line 1 column 13", ""},
      {"thread zero", R"({"threadId":0,"content":1})", 422,
       "Failed to deserialize the JSON body into the target type: threadId: ThreadId must be a positive integer at "
       "line 1 column 13",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = service.envelopes().size();
    const auto answer = validate(c.body);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.answer);
    const auto envelopes = service.envelopes();
    // A body that cannot be read must be refused before anything reaches the service.
    if (c.scope.empty()) {
      EXPECT_EQ(envelopes.size(), before);
      continue;
    }
    ASSERT_EQ(envelopes.size(), before + 1);
    const auto& sent = envelopes.back();
    // The authority is the control side with a scope and names no interaction, so there is no gate
    // whose generation could be sent.
    EXPECT_EQ(sent["authority"], (json{{"kind", "control"}, {"scope", json::parse(c.scope)}}));
    EXPECT_EQ(sent["generation"], 2);
    EXPECT_FALSE(sent.contains("assetGeneration"));
    EXPECT_EQ(sent["operation"]["kind"], "validate-import-content");
  }

  // 17 MiB is read (and then refused for its thread, so that nothing that
  // large travels on); one byte more is not read.
  const std::size_t limit = 17 * 1024 * 1024;
  // The frame is 27 bytes long with empty content, so filling it with the limit less 27 gives a
  // body of exactly 17825792 bytes.
  const std::string frame = R"({"threadId":0,"content":""})";
  const auto read = validate(R"({"threadId":0,"content":")" + std::string(limit - frame.size(), 'a') + "\"}");
  ASSERT_TRUE(read.has_value());
  // A 422 for the thread proves that the whole body was read and parsed; the body one byte longer
  // gets 413 instead.
  EXPECT_EQ(read->status, 422);
  const auto over = validate(R"({"threadId":0,"content":")" + std::string(limit - frame.size() + 1, 'a') + "\"}");
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->status, 413);

  // A new service registered while the old one works: the answer no
  // longer speaks for the registered service.
  VisualAssetsService next("next-service-token-0123456789abcdef");
  std::optional<testing::RawResponse> replaced;
  // Runs while the validation waits for this very answer, so the registration completes inside the
  // exchange. It would stall if the validation held something that a registration needs.
  service.script([&](const json&) -> std::optional<ScriptedReply> {
    replaced = next.register_with(authoring.server, 3);
    return VisualAssetsService::result(json{{"ok", true}});
  });
  const auto restarted = validate(R"({"threadId":3,"content":1})");
  // Checked first, since the 409 below means something only if the replacement really took place
  // during the call.
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->status, 200);
  ASSERT_TRUE(restarted.has_value());
  // The old service's reply was well formed, yet it is discarded because the registered generation
  // went from 2 to 3 in the meantime.
  EXPECT_EQ(restarted->status, 409);
  EXPECT_EQ(restarted->body, refusal("visual_assets_bridge_restarted",
                                     "Visual-assets authority changed while validating imported content."));
}

}  // namespace routes_visual_assets_visual_assets_test
}  // namespace vostrek::graph_server
