// A harness's model rules under its revision guard, and readiness batches
// from the readiness publisher.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "routes/model_settings/catalog_fixture.h"
#include "support/text/digest.h"

namespace vostrek::app_server::testing {
namespace routes_harness_routes_test {

using nlohmann::json;

using HarnessRoutes = CatalogRoutes;

// "sha256:" over the previous digest, a zero byte, the rules' compact JSON,
// a zero byte and the revision as 8 little-endian bytes.
std::string chained_digest(const std::string& previous, const std::string& rules_json, std::uint64_t revision) {
  std::string bytes = previous;
  // push_back is used because a zero byte inside a C string literal would end it when appended.
  bytes.push_back('\0');
  bytes += rules_json;
  bytes.push_back('\0');
  // The lowest byte goes first, whatever the machine's own byte order. Revision 2 adds 02 and
  // seven zero bytes; revision 258 would add 02 01 and six zero bytes.
  for (int at = 0; at < 8; ++at) bytes.push_back(static_cast<char>((revision >> (8 * at)) & 0xff));
  return "sha256:" + vostrek::text::sha256_hex(bytes);
}

TEST_F(HarnessRoutes, RulesReplaceTheListAndChainTheDigest) {
  // The same text is sent as the request and fed to the digest, so it must equal the compact JSON
  // the server hashes byte for byte: no spaces, this key order, and the é left unescaped.
  const std::string rules = R"({"allow":[{"adapterId":"openai-api","modelIdExact":"m1"}],)"
                            R"("deny":[{"adapterId":"openai-api","modelIdRegex":"^x"},)"
                            R"({"adapterId":"codex","modelIdExact":"é"}]})";
  // The revision is spliced in by dropping the opening brace of the rule lists, so {"allow":[...]}
  // becomes {"expectedRevision":1,"allow":[...]}. The argument must therefore be a JSON object
  // with at least one key.
  const auto put = [&](std::uint32_t revision, const std::string& rule_lists) {
    const std::string body = R"({"expectedRevision":)" + std::to_string(revision) + "," + rule_lists.substr(1);
    return answer(desktop("PUT", "/api/harness-configurations/codex-basic/model-rules", body));
  };
  // Gives revision, digest and the two rule flags as one string joined by bars. front() needs the
  // row to exist.
  const auto stored = [&] {
    return rows(
               "SELECT configuration_revision,configuration_digest,model_rules_present,model_rules_modified "
               "FROM product_harnesses WHERE configuration_name='codex-basic'")
        .front();
  };
  // The digest has to be read before the first change, because it is the start of the chain
  // computed below.
  const std::string first_digest = rows("SELECT configuration_digest FROM product_harnesses").front();
  ASSERT_EQ(put(1, rules), "204 ");
  // The request expects revision 1, but the digest is taken over the revision it creates, which is
  // 2.
  const std::string second = chained_digest(first_digest, rules, 2);
  EXPECT_EQ(stored(), "2|" + second + "|1|1");
  // Positions count from 0 separately within allow and deny, in the order the rules were sent.
  EXPECT_EQ(
      rows("SELECT effect,position,adapter_id,match_kind,model_pattern FROM harness_model_rules "
           "ORDER BY effect,position"),
      (std::vector<std::string>{"allow|0|openai-api|exact|m1", "deny|0|openai-api|regex|^x", "deny|1|codex|exact|é"}));
  // Sending the same rules again is still a change: the revision goes to 3, and the digest differs
  // because it covers both the previous digest and the revision.
  ASSERT_EQ(put(2, rules), "204 ");
  const std::string third = chained_digest(second, rules, 3);
  EXPECT_NE(third, second);
  EXPECT_EQ(stored(), "3|" + third + "|1|1");

  // The 101 rules use the models m0 to m100, so they are all distinct and only the limit of 100
  // can refuse them.
  std::string many = R"({"allow":[)";
  for (int at = 0; at < 101; ++at) {
    many += (at ? "," : "") + std::string(R"({"adapterId":"a","modelIdExact":"m)") + std::to_string(at) + "\"}";
  }
  many += "]}";
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::string answer;
  };
  const std::string target = "/api/harness-configurations/codex-basic/model-rules";
  // The stored revision is 3 by now, so 2 is stale, and the rule cases send 3 to get past the
  // revision guard. In the last case the %20 in the path decodes to a leading space, which the id
  // rule refuses.
  const std::vector<Case> cases = {
      {"a stale revision", target, R"({"expectedRevision":2})",
       "422 " + catalog_refusal("harness_revision_conflict",
                                "This harness configuration changed. Refresh Settings before saving.")},
      {"101 rules", target, R"({"expectedRevision":3,)" + many.substr(1),
       "422 " + catalog_refusal("harness_model_rules_too_large",
                                "A harness configuration cannot contain more than 100 model rules.")},
      {"two matchers", target,
       R"({"expectedRevision":3,"deny":[{"adapterId":"a","modelIdExact":"m","modelIdRegex":"m"}]})",
       "422 " + catalog_refusal("harness_model_rule_invalid",
                                "Each model rule requires exactly one exact or regex matcher.")},
      {"a rule twice", target,
       R"({"expectedRevision":3,"deny":[{"adapterId":"a","modelIdExact":"m"},{"adapterId":"a","modelIdExact":"m"}]})",
       "422 " + catalog_refusal("harness_model_rule_duplicate",
                                "A harness configuration cannot contain duplicate model rules.")},
      {"an unknown harness", "/api/harness-configurations/ghost/model-rules", R"({"expectedRevision":1})",
       "422 " + catalog_refusal("harness_unknown", "Unknown product harness.")},
      {"a padded harness id", "/api/harness-configurations/%20x/model-rules", R"({"expectedRevision":1})",
       "422 " + catalog_refusal("stable_id_invalid",
                                "harnessId: must be a non-empty string without surrounding whitespace")},
  };
  // This row is available but not visible. It is added outside the table because its refusal
  // further down must match that of a harness with no row at all.
  execute(
      "INSERT INTO product_harnesses (configuration_name,label,product_visible,available) "
      "VALUES ('hidden','Hidden',0,1)");
  // The hidden row is already in place when the first snapshot is taken, so it does not count as a
  // change.
  for (const Case& c : cases) {
    const std::string before = catalog_tables();
    EXPECT_EQ(answer(desktop("PUT", c.target, c.body)), c.answer) << c.name;
    EXPECT_EQ(catalog_tables(), before) << c.name;
  }
  // A hidden harness gets the same answer as an unknown one, so the caller cannot tell the two
  // apart.
  EXPECT_EQ(answer(desktop("PUT", "/api/harness-configurations/hidden/model-rules", R"({"expectedRevision":1})")),
            "422 " + catalog_refusal("harness_unknown", "Unknown product harness."));
  // A negative revision is refused with 422. Only the status is compared here.
  EXPECT_EQ(desktop("PUT", target, R"({"expectedRevision":-1})")->status, 422);

  // The rules, revision and digest outlive the process.
  server.restart(SIGTERM);
  EXPECT_EQ(stored(), "3|" + third + "|1|1");
  // One allow rule and two deny rules make three. The list was stored twice, so a count of six
  // would mean that the second request had added to the first instead of replacing it.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM harness_model_rules").front(), "3");
}

// Builds a valid update for codex-basic: the unavailable reason is present exactly when the
// harness is unavailable. The cases below take this result and change one part to break a rule.
json readiness(std::uint64_t generation, bool available = true) {
  json update = {{"harnessId", "codex-basic"},
                 {"configurationDigest", "sha256:unavailable"},
                 {"generation", generation},
                 {"available", available}};
  if (!available) update["unavailableReason"] = {{"code", "down"}, {"message", "Down."}};
  return update;
}

TEST_F(HarnessRoutes, ReadinessBatchesApplyWholeAndNeverGoBackwards) {
  // The updates are sent as one JSON array. An empty vector becomes [], which is accepted with 204
  // like any other valid batch.
  const auto publish = [&](const std::vector<json>& updates) {
    return answer(publisher("PUT", "/api/internal/harness-readiness", json(updates).dump()));
  };
  EXPECT_EQ(answer(publisher("GET", "/api/internal/harness-readiness")), R"(200 {"updateDue":[]})");
  execute("UPDATE product_harnesses SET readiness_update_due=1");
  // The flag set directly in the table makes the harness appear as due. The accepted update of
  // generation 5 clears it again, as the third read shows.
  EXPECT_EQ(answer(publisher("GET", "/api/internal/harness-readiness")), R"(200 {"updateDue":["codex-basic"]})");
  EXPECT_EQ(publish({}), "204 ");
  ASSERT_EQ(publish({readiness(5)}), "204 ");
  EXPECT_EQ(answer(publisher("GET", "/api/internal/harness-readiness")), R"(200 {"updateDue":[]})");
  // The same generation may be published again; only a lower one is refused, as the case with
  // generation 4 shows.
  EXPECT_EQ(publish({readiness(5)}), "204 ");

  // The second harness gets a digest of its own, so that batches can mix updates for two harnesses
  // and one of them can be stale while the other is not.
  add_harness("second", false, "codex");
  execute(
      "UPDATE product_harnesses SET runtime_configuration_digest='sha256:second' WHERE configuration_name='second'");
  json second = readiness(1);
  second["harnessId"] = "second";
  second["configurationDigest"] = "sha256:second";
  json stale = second;
  stale["configurationDigest"] = "sha256:old";
  json blank_reason = readiness(6, false);
  // A message of spaces counts as no message, so the update disagrees with its own availability.
  blank_reason["unavailableReason"]["message"] = "  ";
  json with_reason = readiness(6);
  with_reason["unavailableReason"] = {{"code", "x"}, {"message", "y"}};
  json no_route = readiness(6);
  // An empty connection list is not the same as none. Updates without the key are accepted above,
  // while this one claims to rest on connections and names no route.
  no_route["providerConnections"] = json::array();
  json skipped = readiness(6);
  // The list has an entry, but with generation 0 and no models it authorises nothing and is
  // refused like an empty list.
  skipped["providerConnections"] = {{{"providerId", "codex"}, {"generation", 0}, {"modelIds", json::array()}}};
  const std::string unique =
      "422 " + catalog_refusal("harness_readiness_invalid",
                               "Harness readiness updates require unique harnesses and a positive generation.");
  const std::string disagree =
      "422 " + catalog_refusal("harness_readiness_invalid",
                               "Harness readiness availability and unavailable reason do not agree.");
  const std::string unauthorised = "422 " + catalog_refusal("provider_connection_superseded",
                                                            "No current eligible provider route authorizes readiness.");
  struct Case {
    const char* name;
    std::vector<json> updates;
    std::string answer;
  };
  // The order of the checks shows where two rules are broken. In the case with three updates, two
  // of them name "second", so the repeat is reported and not the old digest. In the final case a
  // good update for "second" comes first, and the tables must still be unchanged: one bad update
  // refuses the whole batch.
  const std::vector<Case> cases = {
      {"one harness twice", {readiness(6), readiness(7)}, unique},
      {"generation zero", {readiness(0)}, unique},
      {"an older generation",
       {readiness(4)},
       "422 " + catalog_refusal("harness_readiness_superseded",
                                "Harness readiness came from an older readiness evaluation than one already "
                                "published.")},
      {"a blank reason", {blank_reason}, disagree},
      {"available with a reason", {with_reason}, disagree},
      {"an empty connection list", {no_route}, unauthorised},
      {"only skipped connections", {skipped}, unauthorised},
      {"a stale digest after a good update", {second, stale, readiness(6)}, unique},
      {"a stale digest",
       {second,
        [&] {
          // The harness and the generation are fine here, so only the digest can refuse the
          // update.
          json other = readiness(6);
          other["configurationDigest"] = "sha256:old";
          return other;
        }()},
       "422 " + catalog_refusal("harness_readiness_stale",
                                "Harness readiness was measured for a stale runtime configuration.")},
  };
  for (const Case& c : cases) {
    const std::string before = catalog_tables();
    EXPECT_EQ(publish(c.updates), c.answer) << c.name;
    // Comparing all the catalog tables also shows that a good update ahead of the bad one was not
    // kept.
    EXPECT_EQ(catalog_tables(), before) << c.name;
  }

  // Eight batches of rising generations at once: the highest (17, unavailable)
  // wins whole.
  std::vector<std::thread> batches;
  // The threads send generations 10 to 17. Even steps report available and odd ones unavailable,
  // so the highest, step 7, is unavailable.
  for (int at = 0; at < 8; ++at) {
    // The step is captured by value, since the loop goes on changing it while the threads run.
    // Their answers are dropped because they depend on the order of arrival: a batch that comes
    // after a higher one may be refused.
    batches.emplace_back([this, at] {
      // Both harnesses carry the same generation and availability within a batch, so rows that
      // disagree at the end would show that two batches were mixed.
      json first = readiness(10 + at, at % 2 == 0);
      json other = readiness(10 + at, at % 2 == 0);
      other["harnessId"] = "second";
      other["configurationDigest"] = "sha256:second";
      (void)publisher("PUT", "/api/internal/harness-readiness", json({first, other}).dump());
    });
  }
  // All batches must have finished before the rows are read, or a late one could still change
  // them.
  for (auto& batch : batches) batch.join();
  // Generation 17 has been accepted in whatever order the batches arrived, so 16 is too old by
  // now.
  EXPECT_EQ(publish({readiness(16)}),
            "422 " + catalog_refusal("harness_readiness_superseded",
                                     "Harness readiness came from an older readiness evaluation than one already "
                                     "published."));
  EXPECT_EQ(rows("SELECT configuration_name,available,unavailable_reason_code FROM product_harnesses "
                 "ORDER BY configuration_name"),
            (std::vector<std::string>{"codex-basic|0|down", "second|0|down"}));

  // The generations live in memory only.
  server.restart(SIGTERM);
  // readiness() sends this digest, and the row has to match it, or the update would be refused as
  // stale before its generation could show anything.
  execute(
      "UPDATE product_harnesses SET runtime_configuration_digest='sha256:unavailable' "
      "WHERE configuration_name='codex-basic'");
  // Generation 4 was refused earlier against 5. It is accepted now because the restarted process
  // remembers no generation.
  EXPECT_EQ(publish({readiness(4, false)}), "204 ");
}

// A readiness that names the provider connections it relied on is taken
// only while one of them still gives the harness a usable route: the
// provider's current generation, a listed model it still offers, and a
// harness that declares an access contract.
TEST_F(HarnessRoutes, ReadinessThroughAProviderConnectionNeedsACurrentUsableRoute) {
  seed_openai();
  // The harness starts with an access contract, so that the last case can take it away and be
  // refused for that reason alone.
  execute(R"(UPDATE product_harnesses SET execution_access_contracts_json='["secret@1"]' )"
          "WHERE configuration_name='codex-basic'");
  const auto connection = [](std::int64_t generation, std::vector<std::string> models) {
    return json{{"providerId", "openai"}, {"generation", generation}, {"modelIds", models}};
  };
  // The counter rises with each request, refused ones too. No update can then be turned away for
  // an old evaluation, which leaves the connections as the only thing being judged.
  std::uint64_t evaluation = 0;
  // Unavailable, so that every accepted batch shows in the row.
  const auto publish = [&](const json& connections) {
    json update = readiness(++evaluation, false);
    // The message carries the number of the evaluation, so the stored row tells which request was
    // the last one accepted.
    update["unavailableReason"]["message"] = "Evaluation " + std::to_string(evaluation) + ".";
    update["providerConnections"] = connections;
    return answer(publisher("PUT", "/api/internal/harness-readiness", json::array({update}).dump()));
  };
  const auto stored = [&] {
    return rows("SELECT unavailable_reason_message FROM product_harnesses WHERE configuration_name='codex-basic'")
        .at(0);
  };
  const std::string refused = "422 " + catalog_refusal("provider_connection_superseded",
                                                       "No current eligible provider route authorizes readiness.");
  struct Case {
    const char* name;
    std::function<void()> given;
    json connections;
    bool accepted;
  };
  // The cases build on each other and must stay in this order. The first two run at provider
  // generation 1, the third moves it to 2, and from there on 2 is current. After m1 is withdrawn,
  // a connection listing only m1 fails, but m1 with m2 passes because one offered model is enough.
  const std::vector<Case> cases = {
      {"the current generation and an offered model", [] {}, json::array({connection(1, {"m1"})}), true},
      {"only models the provider does not list", [] {}, json::array({connection(1, {"m9"})}), false},
      {"a generation the provider has moved past",
       [&] {
         // The publication still names generation 1, but the reconnected event moves the provider
         // on to 2. A connection of generation 1 is then refused even though its models are still
         // offered.
         json reconnected = publication("openai", 1, {model("m1", 0), model("m2", 1)});
         reconnected["connectionEvent"] = "reconnected";
         ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-catalog", reconnected.dump())), "204 ");
       },
       json::array({connection(1, {"m1", "m2"})}), false},
      {"a stale connection before a current one", [] {}, json::array({connection(1, {"m1"}), connection(2, {"m2"})}),
       true},
      {"a model the provider no longer offers",
       [&] {
         // The false on m1 marks it as no longer offered, while m2 stays. The generation does not
         // move, so the refusal comes from the model alone.
         ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-catalog",
                                    publication("openai", 2, {model("m1", 0, false), model("m2", 1)}).dump())),
                   "204 ");
       },
       json::array({connection(2, {"m1"})}), false},
      {"another model it still offers", [] {}, json::array({connection(2, {"m1", "m2"})}), true},
      {"a harness without an access contract",
       [&] {
         // The connection is the current one and m2 is offered, so the emptied contract list is
         // the only reason left to refuse.
         execute(
             "UPDATE product_harnesses SET execution_access_contracts_json='[]' "
             "WHERE configuration_name='codex-basic'");
       },
       json::array({connection(2, {"m2"})}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.given();
    // Taken after the case's own setup, since several cases publish a catalog or edit the harness
    // row first.
    const std::string before = catalog_tables();
    const std::string last = stored();
    const std::string answered = publish(c.connections);
    if (c.accepted) {
      EXPECT_EQ(answered, "204 ");
      // evaluation was raised inside publish(), so it is the number this request carried. The
      // fourth case, for example, stores "Evaluation 4.".
      EXPECT_EQ(stored(), "Evaluation " + std::to_string(evaluation) + ".");
    } else {
      EXPECT_EQ(answered, refused);
      // After a refusal the message of the last accepted request remains: the fifth case still
      // reads "Evaluation 4.".
      EXPECT_EQ(stored(), last);
      EXPECT_EQ(catalog_tables(), before);
    }
  }
}

}  // namespace routes_harness_routes_test
}  // namespace vostrek::app_server::testing
