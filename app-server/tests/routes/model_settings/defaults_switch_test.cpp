// The harness the defaults route picks for the user when the stored one
// cannot run a newly chosen provider's family, with the runtime options:
// the application's default harness first, then byte order, never one
// without an available permission profile.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/runtime_options.h"
#include "graph_records/graph_server_process.h"
#include "routes/model_settings/catalog_fixture.h"
#include "testing/stand_in_server.h"

namespace vostrek::app_server::testing {
namespace routes_defaults_switch_test {

using nlohmann::json;

// "gamma" is the application's default harness; "aaa" binds only a profile
// the permission catalog does not offer.
struct SwitchPeers {
  // args() reads both ports and the catalog path, so all three members must exist before it is
  // called.
  GraphServerProcess graph{{}};
  vostrek::testing::StandInServer harness{[](const vostrek::testing::RecordedRequest&) {
    return vostrek::testing::ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  }};
  // "aaa" sorts before the other names, so a pick by byte order that skipped the permission check
  // would land on it and fail the second case.
  CatalogFile file{
      catalog_text({catalog_entry("codex-basic"), catalog_entry("alpha"), catalog_entry("beta"), catalog_entry("gamma"),
                    catalog_entry("aaa", {{"permissionBindings", {{"custom", json::object()}}}})})};

  // The default harness flag goes after the arguments runtime_args() builds from the two peer
  // addresses and the catalog path.
  std::vector<std::string> args() const {
    auto out = runtime_args(
        {"http://127.0.0.1:" + std::to_string(graph.port()), "http://127.0.0.1:" + std::to_string(harness.port())},
        file.path);
    out.insert(out.end(), {"--default-harness-configuration", "gamma"});
    return out;
  }
};

// The base order matters. SwitchPeers is listed first, so its peers are running when CatalogRoutes
// is constructed from their ports, and they are destroyed only after CatalogRoutes is gone.
class DefaultsSwitch : private SwitchPeers, public CatalogRoutes {
 protected:
  DefaultsSwitch() : SwitchPeers(), CatalogRoutes(SwitchPeers::args()) {}

  // Visible and available, running "other"'s access contract.
  void candidate(const std::string& name) {
    // OR IGNORE lets candidate() be called again for a name that already has a row. The UPDATE
    // that follows brings a new or an old row to the same state, clearing any earlier unavailable
    // reason.
    execute("INSERT OR IGNORE INTO product_harnesses (configuration_name,label,product_visible,available) VALUES ('" +
            name + "','" + name + "',1,1)");
    execute(
        "UPDATE product_harnesses SET product_visible=1,available=1,unavailable_reason_code=NULL,"
        R"(unavailable_reason_message=NULL,execution_access_contracts_json='["secret@1"]' WHERE configuration_name=')" +
        name + "'");
    // The cases delete compatibility with "other", and this call has to bring it back. The fourth
    // case expects "alpha" although the third one removed it.
    make_available(name, "other");
  }
};

TEST_F(DefaultsSwitch, AProviderSwitchPicksTheApplicationDefaultFirstThenByteOrderButNeverAnUnpermittedOne) {
  seed_openai();
  ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions", json::array({definition("other")}).dump())),
            "204 ");
  ASSERT_EQ(
      answer(publisher("PUT", "/api/internal/provider-catalog", publication("other", 1, {model("o1", 0)}).dump())),
      "204 ");
  // The publication must leave exactly one managed family for "other", because its id is part of
  // each accepted answer below.
  const auto family = rows("SELECT id FROM model_families WHERE managed_provider_id='other'");
  ASSERT_EQ(family.size(), 1u);
  for (const char* name : {"aaa", "alpha", "beta", "gamma"}) candidate(name);
  const json view = settings();
  std::vector<std::string> permitted;
  for (const json& entry : view["harnesses"]) {
    // This pins the premise of the test: "aaa" is in the view but has no available permission.
    // Without that, passing it over later would prove nothing.
    if (entry["permissionAvailable"] == true) permitted.push_back(entry["id"]);
  }
  std::sort(permitted.begin(), permitted.end());
  ASSERT_EQ(permitted, (std::vector<std::string>{"alpha", "beta", "codex-basic", "gamma"}));

  // The returned function holds its own copy of the names, since it runs in the case loop long
  // after this call has ended.
  const auto incompatible = [&](std::vector<std::string> names) {
    return [this, names] {
      for (const auto& name : names) {
        execute("DELETE FROM harness_provider_compatibility WHERE harness_configuration_name='" + name +
                "' AND provider_id='other'");
      }
    };
  };
  const std::string none_can = "422 " + catalog_refusal("default_provider_harness_unavailable",
                                                        "No available harness can run the selected provider's models.");
  struct Case {
    const char* name;
    std::function<void()> given;
    std::string harness;  // empty: refused
  };
  // In the second case "gamma" is ruled out and "aaa" can still run the family, yet "alpha" is
  // expected. When "alpha", "beta" and "gamma" are all ruled out, "aaa" is left alone and the
  // answer is a refusal, not a fallback to it.
  const std::vector<Case> cases = {
      {"the application's default comes first", [] {}, "gamma"},
      {"then byte order, past the unpermitted one", incompatible({"gamma"}), "alpha"},
      {"the next in byte order", incompatible({"gamma", "alpha"}), "beta"},
      {"an unavailable application default is passed over",
       [this] { execute("UPDATE product_harnesses SET available=0 WHERE configuration_name='gamma'"); }, "alpha"},
      {"only the unpermitted one could run it", incompatible({"gamma", "alpha", "beta"}), ""},
      {"a stored harness that runs the family stays", [this] { make_available("codex-basic", "other"); },
       "codex-basic"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from four candidates that can run the family, which undoes the deletions
    // and the available=0 of the cases before it.
    for (const char* name : {"aaa", "alpha", "beta", "gamma"}) candidate(name);
    // The stored harness must be unable to run the new family, or it would simply stay. The last
    // case gives this back in its own step, so the deletion has to come before c.given().
    execute(
        "DELETE FROM harness_provider_compatibility WHERE harness_configuration_name='codex-basic' AND "
        "provider_id='other'");
    // An accepted case stores its pick, so the preferences return to codex-basic on openai before
    // the next one.
    execute(
        "UPDATE product_model_preferences SET default_harness_configuration_name='codex-basic',"
        "default_provider_id='openai',default_family_id=1");
    c.given();
    // The snapshot follows c.given(), so that the case's own setup does not count as a change made
    // by the request.
    const std::string before = catalog_tables();
    const std::string answered = answer(desktop("PUT", "/api/model-settings/defaults", R"({"providerId":"other"})"));
    if (c.harness.empty()) {
      EXPECT_EQ(answered, none_can);
      EXPECT_EQ(catalog_tables(), before);
    } else {
      // The request names only the provider. The harness and the family in the answer are both
      // chosen by the route, the family being the one found for "other".
      EXPECT_EQ(answered,
                R"(200 {"harnessId":")" + c.harness + R"(","providerId":"other","familyId":)" + family.front() + "}");
      EXPECT_EQ(rows("SELECT default_harness_configuration_name,default_provider_id FROM product_model_preferences"),
                std::vector<std::string>{c.harness + "|other"});
    }
  }
}

}  // namespace routes_defaults_switch_test
}  // namespace vostrek::app_server::testing
