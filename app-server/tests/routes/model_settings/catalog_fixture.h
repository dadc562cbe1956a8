/*
 * Builds requests and JSON bodies for the catalog routes and runs them against one server per
 * test, with a second connection to its database for setup and inspection. A test usually seeds
 * first, sends requests as the desktop (cookie) or as a publisher (bearer token), and compares
 * each reply as one line of status and body. Changes that the fixture makes by SQL go straight to
 * the tables, past the routes' checks. To show that a request wrote nothing, a test takes the text
 * of the tables before it and compares it afterwards.
 */
#pragma once
// The model settings routes against the real binary and its product.sqlite3:
// a provider "openai" (adapter "openai-api") defined and published through
// the publishers' routes, the placeholder harness "codex-basic" made
// available for it in the file, and a text of every catalog table to prove
// that a refused request wrote nothing.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/app_server.h"
#include "support/sqlite/connection.h"
#include "testing/sql_rows.h"

namespace vostrek::app_server::testing {

inline const std::string json_type = "Content-Type: application/json";
inline std::string control(std::string_view token) { return "Cookie: vostrek_control=" + std::string(token); }
inline std::string bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token); }

// Complete reply bodies, meant to be compared byte for byte with what the server sends.
inline constexpr std::string_view unauthorized_body = R"({"error":"A valid Vostrek desktop session is required."})";
inline constexpr std::string_view read_only_body =
    R"({"code":"read_only_session","error":"This Vostrek session is read-only."})";

// The body of a catalog refusal without a refused selection.
inline std::string catalog_refusal(std::string_view code, std::string_view message) {
  // The four ids are present as null, not left out. dump() writes the keys sorted and without
  // spaces, so the result can be compared with a raw body as long as the server writes it the same
  // way.
  return nlohmann::json{{"code", code},         {"error", message},   {"familyId", nullptr},
                        {"harnessId", nullptr}, {"modelId", nullptr}, {"providerId", nullptr}}
      .dump();
}

// An unavailable model carries a reason, and an available one has no such member at all. The label
// derives from the id: "m1" becomes "m1 label".
inline nlohmann::json model(std::string_view id, std::int64_t order, bool available = true) {
  nlohmann::json entry = {
      {"id", id}, {"label", std::string(id) + " label"}, {"order", order}, {"visible", true}, {"available", available}};
  if (!available) entry["unavailableReason"] = {{"code", "model_offline"}, {"message", "Offline."}};
  return entry;
}

// Just a tombstoned definition has a removal time, given as a string of digits; for other states
// the member is absent.
inline nlohmann::json definition(std::string_view id, std::string_view state = "active",
                                 std::string_view adapter = "openai-api") {
  nlohmann::json entry = {{"id", id},
                          {"adapterId", adapter},
                          {"label", std::string(id) + " provider"},
                          {"accessContract", "secret@1"},
                          {"lifecycleState", state}};
  if (state == "tombstoned") entry["removedAt"] = "1700000000";
  return entry;
}

// `generation` is the caller's to choose; seed_openai publishes with 1, so a test that publishes
// again after it has to pick its number with that in mind.
inline nlohmann::json publication(std::string_view provider, std::int64_t generation,
                                  const std::vector<nlohmann::json>& models, bool connected = true) {
  return {{"connectionGeneration", generation},
          {"providerId", provider},
          {"label", std::string(provider) + " catalog"},
          {"connected", connected},
          {"models", models}};
}

// Derived tests may hand extra arguments to the server through the constructor. The server is a
// member, so it has started before the test body or any seeding runs.
class CatalogRoutes : public ::testing::Test {
 protected:
  explicit CatalogRoutes(const std::vector<std::string>& extra = {}) : server(extra) {}

  // `token` can be replaced to act as the read-only or an unknown session. A request without a
  // body goes without a content type.
  std::optional<RawResponse> desktop(std::string_view method, std::string_view target, std::string_view body = {},
                                     std::string_view token = write_token) {
    std::vector<std::string> headers = {control(token)};
    if (!body.empty()) headers.push_back(json_type);
    return server.request(method, target, headers, body);
  }
  std::optional<RawResponse> publisher(std::string_view method, std::string_view target, std::string_view body = {}) {
    std::vector<std::string> headers = {bearer(write_token)};
    if (!body.empty()) headers.push_back(json_type);
    return server.request(method, target, headers, body);
  }
  // Status and body of one request, for tables of cases.
  static std::string answer(const std::optional<RawResponse>& response) {
    // A missing reply becomes text too, so a table of cases reports it as a plain mismatch instead
    // of reading an empty optional.
    if (!response) return "no answer";
    // The space is there even when the body is empty, which is why a bare 204 reads "204 " with a
    // trailing space.
    return std::to_string(response->status) + " " + response->body;
  }

  // Opened on first use and then kept, so a test that never looks at the database opens no second
  // connection. The reference stays good for the life of the fixture.
  sqlite::Connection& db() {
    if (!connection_) {
      auto opened = sqlite::Connection::open({.path = server.folder().data() / "product.sqlite3"});
      EXPECT_TRUE(opened) << opened.error().text();
      connection_.emplace(std::move(*opened));
    }
    return *connection_;
  }
  std::vector<std::string> rows(std::string_view sql) { return vostrek::testing::rows(db(), sql); }
  // A failed script ends this function but not its caller, so helpers built on it carry on after
  // the failure is reported.
  void execute(std::string_view sql) {
    auto done = db().execute_script(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().text();
  }

  // Every row of every catalog table, in a fixed order.
  std::string catalog_tables() {
    std::string text;
    for (std::string_view table :
         {"model_providers", "provider_models", "model_families", "model_family_members", "product_model_preferences",
          "product_harnesses", "harness_model_rules", "harness_provider_compatibility"}) {
      // The table's name goes in even if it has no rows, so a row that moved from one table to
      // another would change the text.
      text += std::string(table) + ":\n";
      // Sorting by the first two columns keeps the text independent of the order in which SQLite
      // happens to return rows.
      for (const std::string& row : rows("SELECT * FROM " + std::string(table) + " ORDER BY 1,2")) text += row + "\n";
    }
    return text;
  }

  // "openai" defined, "codex-basic" available for it, then its catalog of
  // m1 and m2 published: the managed family 1 becomes the default.
  void seed_openai(const std::vector<nlohmann::json>& models = {model("m1", 0), model("m2", 1)}) {
    // Three steps in a fixed order: the provider has to be defined before a harness is declared
    // compatible with it and before its models are published under its id.
    ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-definitions",
                               nlohmann::json::array({definition("openai")}).dump())),
              "204 ");
    make_available("codex-basic", "openai");
    ASSERT_EQ(answer(publisher("PUT", "/api/internal/provider-catalog", publication("openai", 1, models).dump())),
              "204 ");
  }
  // The reason columns are cleared together with setting the flag, so no available harness keeps
  // an old reason. The update changes nothing for a name without a row, so the harness must exist
  // first. A second call for the same pair is harmless, since the insert ignores a row that is
  // already there.
  void make_available(std::string_view harness, std::string_view provider) {
    execute(
        "UPDATE product_harnesses SET available=1,unavailable_reason_code=NULL,unavailable_reason_message=NULL "
        "WHERE configuration_name='" +
        std::string(harness) + "'");
    execute(
        "INSERT OR IGNORE INTO harness_provider_compatibility (harness_configuration_name,provider_id,all_models) "
        "VALUES ('" +
        std::string(harness) + "','" + std::string(provider) + "',1)");
  }
  // A second visible harness, available or not, compatible with `provider`.
  void add_harness(std::string_view name, bool available, std::string_view provider) {
    // The row always starts as unavailable with a reason. make_available() then turns it around
    // and adds the compatibility row; without it `provider` is not used.
    execute(
        "INSERT INTO product_harnesses (configuration_name,label,product_visible,available,"
        "unavailable_reason_code,unavailable_reason_message) VALUES ('" +
        std::string(name) + "','" + std::string(name) + "',1,0,'harness_unavailable','Not installed.')");
    if (available) make_available(name, provider);
  }
  // Without a reply this returns null after failing the test, so a caller that goes on to read
  // members should expect a second failure.
  nlohmann::json settings() {
    const auto response = desktop("GET", "/api/model-settings");
    EXPECT_TRUE(response && response->status == 200) << answer(response);
    return response ? nlohmann::json::parse(response->body) : nlohmann::json();
  }

  // Declared before the connection, so the connection is closed before the server and its folder
  // are torn down.
  RunningAppServer server;

 private:
  std::optional<sqlite::Connection> connection_;
};

}  // namespace vostrek::app_server::testing
