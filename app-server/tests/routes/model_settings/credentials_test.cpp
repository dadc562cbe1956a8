// Every model settings route refuses a request without its credentials and
// writes nothing: the desktop routes read the cookie (writes from the
// server's own origin only), the publishers' routes the bearer token alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "routes/model_settings/catalog_fixture.h"

namespace vostrek::app_server::testing {
namespace routes_model_settings_credentials_test {

using ModelSettingsCredentials = CatalogRoutes;

// An empty `body` means a request without body and content type, as `send` in the test reads it.
struct Route {
  const char* method;
  const char* target;
  const char* body;  // readable, so the credential check is reached
};

// These have to succeed for the read-only session, so their queries name things that exist after
// seeding: the provider "openai" and the harness "codex-basic".
const std::vector<Route> desktop_reads = {
    {"GET", "/api/model-settings", ""},
    {"GET", "/api/model-selection/default?harnessId=codex-basic", ""},
    {"GET", "/api/provider-onboarding/projection?providerId=openai", ""},
    {"GET", "/api/provider-onboarding/status", ""},
};
// Several of these name family 1, "openai" or "codex-basic", which exist after seeding. A write
// that got past the credential check would thus have something to change, and the table comparison
// could notice it.
const std::vector<Route> desktop_writes = {
    {"PUT", "/api/model-settings/defaults", R"({"familyId":1})"},
    {"POST", "/api/model-selection/validate", R"({"harnessId":"codex-basic","familyId":1})"},
    {"POST", "/api/model-families", R"({"name":"N","members":[]})"},
    {"PUT", "/api/model-families/1", R"({"enabled":false})"},
    {"DELETE", "/api/model-families/1", ""},
    {"PUT", "/api/model-families/order", R"({"familyIds":[]})"},
    {"POST", "/api/provider-onboarding/complete",
     R"({"providerId":"openai","harnessId":"codex-basic","expectedProjectionRevision":"x",)"
     R"("family":{"kind":"existing","familyId":1}})"},
    {"POST", "/api/provider-onboarding/default", R"({"providerId":"openai"})"},
    {"PUT", "/api/harness-configurations/codex-basic/model-rules", R"({"expectedRevision":1})"},
};
// The GET routes are listed with the PUT and POST ones because here reading needs the same bearer
// token as writing.
const std::vector<Route> publisher_routes = {
    {"GET", "/api/internal/provider-definitions", ""},
    {"PUT", "/api/internal/provider-definitions", "[]"},
    {"POST", "/api/internal/provider-definitions/staged",
     R"({"definition":{"id":"n","adapterId":"a","label":"N","accessContract":"c","lifecycleState":"active"},)"
     R"("catalog":{"providerId":"n","label":"N","connected":true,"models":[]}})"},
    {"PUT", "/api/internal/provider-catalog",
     R"({"connectionGeneration":1,"providerId":"openai","label":"O","connected":true,"models":[]})"},
    {"GET", "/api/internal/harness-readiness", ""},
    {"PUT", "/api/internal/harness-readiness", "[]"},
};

TEST_F(ModelSettingsCredentials, EveryRouteRefusesWithoutItsCredentialsAndWritesNothing) {
  // Seeding comes before the snapshot, so the comparison is made against tables that hold a
  // provider, its models and a family rather than empty ones.
  seed_openai();
  const std::string tables = catalog_tables();
  const std::string unauthorized = "401 " + std::string(unauthorized_body);
  const std::string cross_site =
      R"(403 {"code":"cross_site_request","error":"Vostrek accepts changes only from its own window. )"
      R"(Reload Vostrek and try again."})";
  const auto send = [&](const Route& route, std::vector<std::string> headers) {
    if (*route.body) headers.push_back(json_type);
    return answer(server.request(route.method, route.target, headers, route.body));
  };
  // An origin on the same host but with port 1, which is not the server's. Host alone must not be
  // enough to count as the server's own window.
  const std::string foreign = "Origin: http://127.0.0.1:1";
  // The group's address tells reads from writes further down, so a route moved to the other list
  // is held to that list's rules.
  for (const auto* group : {&desktop_reads, &desktop_writes}) {
    for (const Route& route : *group) {
      SCOPED_TRACE(std::string(route.method) + " " + route.target);
      EXPECT_EQ(send(route, {}), unauthorized);
      EXPECT_EQ(send(route, {control("other-token")}), unauthorized);
      // The right token in the wrong header: the desktop routes do not take it as a bearer token,
      // just as the publishers' routes below do not take it from the cookie.
      EXPECT_EQ(send(route, {bearer(write_token)}), unauthorized);
      if (group == &desktop_writes) {
        EXPECT_EQ(send(route, {control(read_only_token)}), "403 " + std::string(read_only_body));
        // The cookie is valid here, so the refusal rests on the origin alone.
        EXPECT_EQ(send(route, {control(write_token), foreign}), cross_site);
      } else {
        // The bodies differ from route to route, so just the first four characters, the status and
        // its space, are compared.
        EXPECT_EQ(send(route, {control(read_only_token)}).substr(0, 4), "200 ");
      }
      // Compared after each route and not once at the end, so the trace names the route that
      // wrote.
      EXPECT_EQ(catalog_tables(), tables);
    }
  }
  for (const Route& route : publisher_routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.target);
    EXPECT_EQ(send(route, {}), unauthorized);
    EXPECT_EQ(send(route, {"Authorization: Bearer wrong"}), unauthorized);
    // The token is right and just the scheme is in lower case; the routes expect "Bearer" exactly
    // as written.
    EXPECT_EQ(send(route, {"Authorization: bearer " + write_token}), unauthorized);
    EXPECT_EQ(send(route, {control(write_token)}), unauthorized);
    EXPECT_EQ(catalog_tables(), tables);
  }
  // The bearer routes look at no Origin.
  EXPECT_EQ(answer(server.request("GET", "/api/internal/harness-readiness", {bearer(write_token), foreign})),
            R"(200 {"updateDue":[]})");
}

}  // namespace routes_model_settings_credentials_test
}  // namespace vostrek::app_server::testing
