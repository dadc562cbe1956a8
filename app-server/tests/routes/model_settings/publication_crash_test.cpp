// Publications cut short by a kill: after the restart every provider holds
// one whole published catalog with the managed family derived from it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "routes/model_settings/catalog_fixture.h"

namespace vostrek::app_server::testing {
namespace routes_publication_crash_test {

using nlohmann::json;

using PublicationCrash = CatalogRoutes;

// 500 models whose labels carry the publication's number.
json numbered_catalog(const std::string& provider, int number) {
  json models = json::array();
  for (int at = 0; at < 500; ++at) {
    // Number 3 and model 17 give the label "3:17". The part before the colon later tells which
    // publication wrote the row.
    models.push_back({{"id", "m" + std::to_string(at)},
                      {"label", std::to_string(number) + ":" + std::to_string(at)},
                      {"order", at},
                      {"visible", true},
                      {"available", true}});
  }
  // The generation stays 1 for every number, since publishing without a connection event does not
  // move it. The provider's label carries the number as well, and through it the name of the
  // managed family.
  return {{"connectionGeneration", 1},
          {"providerId", provider},
          {"label", provider + " " + std::to_string(number)},
          {"connected", true},
          {"models", models}};
}

TEST_F(PublicationCrash, AKilledServerKeepsOneWholeCatalogPerProvider) {
  const std::vector<std::string> providers = {"p1", "p2", "p3"};
  json definitions = json::array();
  for (const std::string& provider : providers) definitions.push_back(definition(provider));
  ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions", definitions.dump())), "204 ");
  // Each loop publishes to the first process until it is gone.
  const std::uint16_t port = server.port();
  std::vector<std::thread> loops;
  for (const std::string& provider : providers) {
    loops.emplace_back([port, provider] {
      for (int number = 1;; ++number) {
        try {
          // A kill during a request ends in an empty reply, one between requests in an exception.
          // Both must end the loop, and the exception must be caught here, since one leaving a
          // thread terminates the whole test program.
          const auto sent = vostrek::testing::send_request(
              port,
              vostrek::testing::request_text("PUT", "/api/internal/provider-catalog", {bearer(write_token), json_type},
                                             numbered_catalog(provider, number).dump()));
          if (!sent) return;
        } catch (const std::exception&) {
          return;  // killed between two publications: its port is closed
        }
      }
    });
  }
  // Long enough for at least one publication per provider to finish; without one the label query
  // below finds no rows and the test fails.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  server.restart(SIGKILL);
  // Joined after the kill, because the loops end only when the first process stops answering.
  // Joining earlier would wait forever.
  for (auto& loop : loops) loop.join();

  for (const std::string& provider : providers) {
    SCOPED_TRACE(provider);
    const auto numbers = rows(
        "SELECT DISTINCT substr(label,1,instr(label,':')-1) FROM provider_models "
        "WHERE provider_id='" +
        provider + "'");
    // Two numbers would mean a mix of two publications, none that nothing was stored.
    ASSERT_EQ(numbers.size(), 1u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM provider_models WHERE provider_id='" + provider + "'").front(), "500");
    // With number 12, p1's family must be called "p1 12 defaults": derived from the same
    // publication as the model rows, with the first five of the 500 models as members.
    EXPECT_EQ(rows("SELECT f.name,group_concat(m.model_id) FROM model_families f JOIN model_family_members m "
                   "ON m.family_id=f.id WHERE f.managed_provider_id='" +
                   provider + "' AND f.lifecycle_state='active' GROUP BY f.id"),
              std::vector<std::string>{provider + " " + numbers.front() + " defaults|m0,m1,m2,m3,m4"});
  }
  const auto positions = rows("SELECT position FROM model_families WHERE lifecycle_state='active' ORDER BY position");
  // Active families are numbered from 0 without a gap or a repeat.
  for (std::size_t at = 0; at < positions.size(); ++at) EXPECT_EQ(positions[at], std::to_string(at));
  EXPECT_EQ(rows("SELECT f.lifecycle_state FROM product_model_preferences p JOIN model_families f "
                 "ON f.id=p.default_family_id"),
            std::vector<std::string>{"active"});
}

}  // namespace routes_publication_crash_test
}  // namespace vostrek::app_server::testing
