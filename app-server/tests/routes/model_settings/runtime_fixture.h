#pragma once
// The catalog routes with the runtime options: the real graph server, a
// harness service stand-in that is never asked, and a harness catalog file
// where "codex-basic" binds the profiles "ask" and "full" and "unbound"
// binds only a profile the permission catalog does not offer.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/runtime_options.h"
#include "graph_records/graph_server_process.h"
#include "routes/model_settings/catalog_fixture.h"
#include "testing/stand_in_server.h"

namespace vostrek::app_server::testing {

struct RuntimePeers {
  GraphServerProcess graph{{}};
  vostrek::testing::StandInServer harness{[](const vostrek::testing::RecordedRequest&) {
    return vostrek::testing::ScriptedReply::answer(404, "Not Found", "{}", {{"Content-Type", "application/json"}});
  }};
  CatalogFile file{
      catalog_text({catalog_entry("codex-basic"),
                    catalog_entry("unbound", {{"permissionBindings", {{"custom", nlohmann::json::object()}}}})})};

  std::vector<std::string> args() const {
    return runtime_args(
        {"http://127.0.0.1:" + std::to_string(graph.port()), "http://127.0.0.1:" + std::to_string(harness.port())},
        file.path);
  }
};

class RuntimeCatalogRoutes : private RuntimePeers, public CatalogRoutes {
 protected:
  RuntimeCatalogRoutes() : RuntimePeers(), CatalogRoutes(RuntimePeers::args()) {}

  // Available, compatible with `provider`, running its access contract.
  void make_runnable(std::string_view harness, std::string_view provider) {
    make_available(harness, provider);
    execute(R"(UPDATE product_harnesses SET execution_access_contracts_json='["secret@1"]' )"
            "WHERE configuration_name='" +
            std::string(harness) + "'");
  }
};

}  // namespace vostrek::app_server::testing
