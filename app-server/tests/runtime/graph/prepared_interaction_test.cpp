// Prepared interactions against the real graph server: the prepared token is
// unknown there until activation binds it, discarding revokes it whether or
// not it was bound, activation retries what may be retried and nothing
// else, and the epoch it stores is seen by every copy. The records of a
// prepared run (permission receipt, model selection match, token) beside.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runtime/graph/interaction_preparation.h"
#include "app_server/runtime/graph/prepared_interaction.h"
#include "runtime/graph/preparation_fixture.h"

namespace vostrek::app_server {
namespace runtime_prepared_interaction_test {

using runtime_preparation_fixture::ask_profile;
using runtime_preparation_fixture::full_profile;
using runtime_preparation_fixture::GraphSide;
using runtime_preparation_fixture::Json;
using runtime_preparation_fixture::run;
using vostrek::testing::ScriptedAnswer;
using vostrek::testing::ScriptedRoute;
using vostrek::testing::SeenRequest;

// Takes a prepared interaction through activation, discarding or minting and judges the outcome
// from two sides: the requests the forwarder recorded, and the status the graph server gives the
// token. Each server test builds its own GraphSide and prepares first, because the token and node
// it works with exist only after that. Scripts are attached to the capability routes below, where
// POST binds or mints a token and DELETE revokes one. Status probes use another path, so they
// never add to the counted requests. The record tests at the end need no server and check values
// in memory.
const ScriptedRoute capabilities_post{"POST", "/api/control/capabilities"};
const ScriptedRoute capabilities_delete{"DELETE", "/api/control/capabilities"};

// Runs the preparation to its end before returning, so the text view and the pointer to the
// profile need to live only for this call. A failed preparation is recorded as a test failure but
// does not stop the caller, which then gets an empty PreparedInteraction.
runtime::PreparedInteraction prepare_plain(GraphSide& graph, std::string_view text = "Draw the modules") {
  runtime::InteractionPreparationRequest request{.project_id = 7,
                                                 .thread_id = 70,
                                                 .text = text,
                                                 .harness_configuration_name = "codex-main",
                                                 .permission_profile = &ask_profile};
  auto prepared = run(runtime::prepare_bound(graph.client, request, std::nullopt));
  if (!prepared) {
    ADD_FAILURE() << "preparing: " << prepared.error().to_string();
    return {};
  }
  return std::move(*prepared);
}

// The upstream's binding answer with its token replaced.
ScriptedAnswer with_token(ScriptedAnswer upstream, std::string_view token) {
  Json body = Json::parse(upstream.body);
  body["graphToken"] = std::string(token);
  upstream.body = body.dump();
  return upstream;
}

TEST(PreparedInteraction, TheTokenWorksOnlyBetweenActivationAndDiscard) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  runtime::PreparedInteraction prepared = prepare_plain(graph);
  ASSERT_FALSE(prepared.graph_token.empty());
  // Taken before activation, so an epoch seen through it later can only have arrived through state
  // shared with the original.
  const runtime::PreparedInteraction copy = prepared;

  // Without this check the 200 below could come from preparation having already registered the
  // token, and would say nothing about activation.
  EXPECT_EQ(graph.graph_status(prepared.graph_token), 401) << "known before activation";
  auto activated = run(runtime::activate_prepared(graph.client, prepared));
  ASSERT_TRUE(activated) << activated.error().to_string();
  EXPECT_EQ(graph.graph_status(prepared.graph_token), 200);
  // An epoch of 0 is what the cell holds when no binding has stored one, so a value above 0 shows
  // that activation wrote it.
  EXPECT_GT(copy.activated_authority_epoch(), 0u) << "the copy shares the cell";
  EXPECT_EQ(copy.activated_authority_epoch(), prepared.activated_authority_epoch());

  // One request in total means that preparing sent nothing to this route and that activation
  // succeeded at its first attempt.
  const auto sent = graph.forwarder->requests(capabilities_post);
  ASSERT_EQ(sent.size(), 1u);
  // The control token authorizes the binding; the prepared token travels only in the body, since
  // the graph server cannot accept it as a bearer yet.
  EXPECT_EQ(sent[0].request.bearer, std::string(app_server::testing::graph_control_token));
  EXPECT_EQ(Json::parse(sent[0].request.body),
            (Json{{"node", prepared.graph_node_id.value()},
                  {"graphToken", prepared.graph_token},
                  {"graphCapabilityProfile", {{"search", "query-v1"}, {"preview", "disabled"}}}}));

  auto discarded = run(runtime::discard_prepared(graph.client, prepared));
  ASSERT_TRUE(discarded) << discarded.error().to_string();
  // The copy holds the same token string, so revoking through one object ends the token for every
  // holder.
  EXPECT_EQ(graph.graph_status(copy.graph_token), 401) << "still usable after discard";
}

TEST(PreparedInteraction, DiscardRevokesATokenNeverActivated) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  runtime::PreparedInteraction prepared = prepare_plain(graph);
  // Kept aside because the interaction is moved into the discard call below, and the request body
  // is compared with the token afterwards.
  const std::string token = prepared.graph_token;
  auto discarded = run(runtime::discard_prepared(graph.client, std::move(prepared)));
  ASSERT_TRUE(discarded) << discarded.error().to_string();
  const auto sent = graph.forwarder->requests(capabilities_delete);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].request.body), (Json{{"graphToken", token}}));
  // The revocation must stand alone: binding the token first just to revoke it would show up here.
  EXPECT_EQ(graph.count("POST", "/api/control/capabilities"), 0u);
}

TEST(PreparedInteraction, DiscardReportsAFailedRevocation) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  runtime::PreparedInteraction prepared = prepare_plain(graph);
  // With no count given, the scripted refusal answers every DELETE, so a repeated attempt could
  // not reach the real server and succeed.
  graph.forwarder->on(capabilities_delete, ScriptedAnswer::json(409, R"({"error":{"code":"busy","message":"x"}})"));
  auto discarded = run(runtime::discard_prepared(graph.client, std::move(prepared)));
  ASSERT_FALSE(discarded);
  // The caller can tell from the error which HTTP status the route answered, not only that
  // discarding failed.
  EXPECT_EQ(discarded.error().remote_status(), 409);
}

// What the binding route does on each attempt, and what activation makes
// of it.
struct ActivationCase {
  std::string_view name;
  // Scripts the forwarder; the token is the prepared one.
  void (*script)(vostrek::testing::FailureForwarder&, const std::string& token);
  // Counts every POST the forwarder saw, the first one included. The cases that never succeed stop
  // at 4, which is one attempt and three retries.
  std::size_t attempts;
  std::optional<std::string_view> error;  // none: activated
  std::optional<std::uint64_t> epoch;     // the cell afterwards; none: as the graph server bound it
  bool bound;                             // the token works on a graph route afterwards
};

// Members left out of a case keep their defaults: no error means activation must succeed, no epoch
// means the cell is not compared, and bound is false. The designated initializers must follow the
// order in which the struct declares its members.
const ActivationCase activation_cases[] = {
    {.name = "two hung attempts, then the graph server's epoch replaced by 7",
     .script =
         [](vostrek::testing::FailureForwarder& forwarder, const std::string&) {
           // The first two requests hang until the client's 300 ms attempt timeout ends each of
           // them. The third passes through to the graph server and only its answer is rewritten,
           // which gives the 3 attempts expected.
           forwarder.on(capabilities_post, ScriptedAnswer::hung(), 2);
           forwarder.rewrite(
               capabilities_post,
               [](const SeenRequest&, ScriptedAnswer upstream) {
                 Json body = Json::parse(upstream.body);
                 // The server has really bound the token under its own epoch, so finding 7 in the
                 // cell proves that the stored value is taken from the answer.
                 body["authorityEpoch"] = 7;
                 upstream.body = body.dump();
                 return upstream;
               },
               1);
         },
     .attempts = 3,
     .epoch = 7,
     .bound = true},
    {.name = "an answer without an epoch stores 0",
     .script =
         [](vostrek::testing::FailureForwarder& forwarder, const std::string&) {
           forwarder.rewrite(
               capabilities_post,
               [](const SeenRequest&, ScriptedAnswer upstream) {
                 Json body = Json::parse(upstream.body);
                 // A missing epoch still counts as success, unlike a missing token in the last
                 // case.
                 body.erase("authorityEpoch");
                 upstream.body = body.dump();
                 return upstream;
               },
               1);
         },
     .attempts = 1,
     .epoch = 0,
     .bound = true},
    {.name = "another token three times, then the prepared one",
     .script =
         [](vostrek::testing::FailureForwarder& forwarder, const std::string&) {
           // These answers come from the forwarder in place of the server's. After three of them
           // the fourth request goes through unscripted, and the real binding makes the token
           // work.
           forwarder.on(capabilities_post, ScriptedAnswer::json(200, R"({"graphToken":"other","authorityEpoch":3})"),
                        3);
         },
     .attempts = 4,
     .bound = true},
    {.name = "another token four times",
     .script =
         [](vostrek::testing::FailureForwarder& forwarder, const std::string&) {
           // Every attempt gets the wrong token here. The epoch 3 in these answers must not reach
           // the cell, so the token has to be compared before the epoch is stored.
           forwarder.on(capabilities_post, ScriptedAnswer::json(200, R"({"graphToken":"other","authorityEpoch":3})"));
         },
     .attempts = 4,
     .error = "runtime protocol error: graph server returned a different prepared capability",
     .epoch = 0},
    {.name = "an undecodable answer four times",
     .script = [](vostrek::testing::FailureForwarder& forwarder,
                  const std::string&) { forwarder.on(capabilities_post, ScriptedAnswer::text(200, "<html>")); },
     .attempts = 4,
     .error = "runtime successful response body could not be decoded",
     .epoch = 0},
    {.name = "four hung attempts",
     .script = [](vostrek::testing::FailureForwarder& forwarder,
                  const std::string&) { forwarder.on(capabilities_post, ScriptedAnswer::hung()); },
     .attempts = 4,
     .error = "runtime control request timed out during graph capability activation",
     .epoch = 0},
    {.name = "a refusal is not retried",
     .script =
         [](vostrek::testing::FailureForwarder& forwarder, const std::string&) {
           // A 409 is a definite answer, so activation gives up after one request and reports the
           // status.
           forwarder.on(capabilities_post,
                        ScriptedAnswer::json(409, R"({"error":{"code":"stale_capability","message":"x"}})"));
         },
     .attempts = 1,
     .error = "runtime request failed with HTTP 409",
     .epoch = 0},
    {.name = "an answer without a token is not retried",
     .script =
         [](vostrek::testing::FailureForwarder& forwarder, const std::string&) {
           // This body is valid JSON that lacks a required field, and it ends activation at once.
           // A body that is not JSON, such as the <html> case above, is tried again up to the
           // limit.
           forwarder.on(capabilities_post, ScriptedAnswer::json(200, R"({"authorityEpoch":2})"));
         },
     .attempts = 1,
     .error = "missing field `graphToken`",
     .epoch = 0},
};

TEST(PreparedInteraction, ActivationRetriesOnlyWhatMayBeRetried) {
  for (const auto& test : activation_cases) {
    SCOPED_TRACE(test.name);
    // A new server and forwarder for each case keep request counts and unused scripts from leaking
    // into the next one.
    GraphSide graph;
    ASSERT_NE(graph.forwarder, nullptr);
    runtime::PreparedInteraction prepared = prepare_plain(graph);
    const runtime::PreparedInteraction copy = prepared;
    // Installed after preparing, because the script is handed the prepared token.
    test.script(*graph.forwarder, prepared.graph_token);

    auto activated = run(runtime::activate_prepared(graph.client, prepared));
    EXPECT_EQ(graph.count("POST", "/api/control/capabilities"), test.attempts);
    if (test.error) {
      // Must stop here on an unexpected success, since the next line reads the error. As a fatal
      // assertion it also ends the loop, so later cases do not run.
      ASSERT_FALSE(activated);
      // Searches for a part of the message, so context wrapped around the expected text does not
      // break the case.
      EXPECT_NE(activated.error().to_string().find(*test.error), std::string::npos) << activated.error().to_string();
    } else {
      EXPECT_TRUE(activated) << activated.error().to_string();
    }
    if (test.epoch) {
      // Read through the copy made before activation, so each case also checks that the cell is
      // shared.
      EXPECT_EQ(copy.activated_authority_epoch(), *test.epoch);
    }
    // Only true is checked; a case that leaves bound out makes no claim about the token.
    if (test.bound) {
      EXPECT_EQ(graph.graph_status(prepared.graph_token), 200);
    }
  }
}

// Minting differs from activation in who chooses the token: the request names only the node and a
// profile, and the token comes back in the answer.
TEST(PreparedInteraction, MintingAsksTheGraphServerForASearchlessToken) {
  GraphSide graph;
  ASSERT_NE(graph.forwarder, nullptr);
  const std::int64_t node = graph.create_plain("Profile");
  // create_plain returns 0 after recording a failure, and minting for that node would only add a
  // misleading second error.
  ASSERT_GT(node, 0);
  auto minted = run(runtime::mint_capability(graph.client, graph::NodeId::unchecked(node)));
  ASSERT_TRUE(minted) << minted.error().to_string();
  EXPECT_FALSE(minted->graph_token.empty());
  // A minted token works at once, with no activation step.
  EXPECT_EQ(graph.graph_status(minted->graph_token), 200);
  const auto sent = graph.forwarder->requests(capabilities_post);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Json::parse(sent[0].request.body),
            (Json{{"node", node}, {"graphCapabilityProfile", {{"search", "disabled"}}}}));
}

// The authority is compared exactly, including case: "unrestricted" yields the disclosure and
// unconfined host access, while "Unrestricted" in the third case yields neither. The receipt is
// compared as text, so member order and written nulls count too.
TEST(PreparedInteractionRecords, ThePermissionReceiptFollowsTheAuthority) {
  struct Case {
    permissions::PermissionProfile profile;
    std::string_view text;
  };
  const Case cases[] = {
      {ask_profile, R"({"authority":"workspace-write","bindingPresent":true,"disclosure":null,"label":"Ask first",)"
                    R"("permissionProfileId":"ask","reviewer":"user","schemaVersion":1,"unconfinedHostAccess":false})"},
      {full_profile,
       R"({"authority":"unrestricted","bindingPresent":true,)"
       R"("disclosure":"Filesystem and network access were not hard-confined.","label":"Full access",)"
       R"("permissionProfileId":"full","reviewer":"none","schemaVersion":1,"unconfinedHostAccess":true})"},
      {{"auto", "Auto", "Unrestricted", "agent"},
       R"({"authority":"Unrestricted","bindingPresent":true,"disclosure":null,"label":"Auto",)"
       R"("permissionProfileId":"auto","reviewer":"agent","schemaVersion":1,"unconfinedHostAccess":false})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.profile.id);
    EXPECT_EQ(runtime::effective_permission_receipt_text(runtime::EffectivePermissionReceipt::of(test.profile)),
              test.text);
  }
}

// Absence is a value of its own: two absent selections match, but an absent one never matches a
// present one, whichever side it is on.
TEST(PreparedInteractionRecords, AModelSelectionMatchesOnlyAnEqualOne) {
  const product::ExecutionModelSelection selection{product::ModelFamilyId::unchecked(3), product::ProviderId("openai"),
                                                   "adapter", "contract@1", "gpt-x"};
  product::ExecutionModelSelection other_adapter = selection;
  // Family, provider, contract and model stay the same, so a comparison that skipped the adapter
  // would wrongly match.
  other_adapter.adapter_id = "adapter-2";
  struct Case {
    std::string_view name;
    std::optional<product::ExecutionModelSelection> prepared;
    std::optional<product::ExecutionModelSelection> given;
    bool matches;
  };
  const Case cases[] = {
      {"both absent", std::nullopt, std::nullopt, true},    {"only prepared", selection, std::nullopt, false},
      {"only given", std::nullopt, selection, false},       {"equal", selection, selection, true},
      {"another adapter", selection, other_adapter, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Nothing but the selection is set, as the comparison needs neither a token nor a node.
    runtime::PreparedInteraction prepared;
    prepared.model_selection = test.prepared;
    EXPECT_EQ(prepared.matches_model_selection(test.given), test.matches);
  }
}

TEST(PreparedInteractionRecords, TokensAreFreshVersionFourUuids) {
  const std::string first = runtime::new_graph_token();
  const std::string second = runtime::new_graph_token();
  EXPECT_NE(first, second);
  for (const std::string& token : {first, second}) {
    // 32 hexadecimal digits and 4 dashes. The check is fatal because the fixed positions read
    // below need the full length.
    ASSERT_EQ(token.size(), 36u) << token;
    for (std::size_t i = 0; i < token.size(); ++i) {
      // The dashes close the groups of 8, 4, 4 and 4 digits: 8, then 8+1+4 = 13, 18 and 23.
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      EXPECT_EQ(token[i] == '-', dash) << token;
      if (!dash) {
        // Uppercase digits are refused, although UUID text may use them elsewhere.
        EXPECT_TRUE((token[i] >= '0' && token[i] <= '9') || (token[i] >= 'a' && token[i] <= 'f')) << token;
      }
    }
    // The first digit of the third group is the version.
    EXPECT_EQ(token[14], '4') << token;
    // The first digit of the fourth group carries the variant in its top two bits, 10, which
    // leaves 8, 9, a or b.
    EXPECT_NE(std::string_view("89ab").find(token[19]), std::string_view::npos) << token;
  }
}

}  // namespace runtime_prepared_interaction_test
}  // namespace vostrek::app_server
