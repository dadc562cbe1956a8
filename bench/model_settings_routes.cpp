// The model settings routes of the app server binary (no runtime) over a
// catalog of 20 harnesses, 20 providers of 500 models each and 100
// families, one request at a time on one kept connection, each beside its
// floor measured in the same run:
// - GET /api/model-settings against the store's load of the view followed
//   by the writing of that view as JSON, in process (target: p50 within
//   1.3x);
// - PUT /api/internal/provider-catalog of one provider's 500 models against
//   the publication's transaction alone (the same snapshot, its derived
//   managed family and policy) through the same store road, in process
//   (target: p50 within 2x).
// Rounds of a road and its floor take turns so a drift of the machine
// reaches both. Every publication, measured or floor, renames the models
// from the one before, so each rewrites the same rows.
//
//   taskset -c 0-3 build/release/bench/model_settings_routes --server build/release/app-server/vostrek-app-server
#include <CLI/CLI.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_server/product/models/provider_catalogs.h"
#include "app_server/product/service.h"
#include "app_server/records/catalog/model_policy.h"
#include "app_server/records/catalog/model_settings.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "app_server/storage/sqlite/catalog/providers.h"
#include "app_server_process.h"
#include "model_catalog_fill.h"
#include "product_store_bench.h"
#include "support/json/record.h"

namespace {

namespace product = vostrek::app_server::product;
namespace catalog = model_catalog_bench;
using Clock = std::chrono::steady_clock;
using product_bench::fail;

constexpr catalog::CatalogShape shape{.harnesses = 20, .providers = 20, .models_per_provider = 500, .families = 100};
// Provider 0 ("openai-api"): harness 0, the first in label order, names the
// provider-default family policy, which belongs to that adapter.
constexpr int published_provider = 0;
const product::FamilyPolicyReference policy{.id = "provider-default-family", .version = 1};

// The catalog provider 0 reports in publication `variant`: its 500 models
// as stored, labelled with the variant.
product::ProviderCatalogSnapshot snapshot_of(int variant) {
  product::ProviderCatalogSnapshot snapshot;
  snapshot.provider_id = product::ProviderId(catalog::provider_id(published_provider));
  snapshot.label = catalog::provider_label(published_provider);
  snapshot.connected = true;
  for (int m = 0; m < shape.models_per_provider; ++m) {
    product::CatalogModelSnapshot model;
    model.id = catalog::model_id(published_provider, m);
    model.label = fmt::format("{} ({})", catalog::model_label(published_provider, m), variant);
    model.order = static_cast<std::uint64_t>(m);
    model.visible = catalog::model_visible(m);
    model.available = catalog::model_available(m);
    if (!model.available)
      model.unavailable_reason = product::UnavailableReason{.code = "model_offline", .message = "Offline."};
    model.provider_default = m == 0;
    auto metadata = product::ModelMetadata::from_text(R"({"context":128000})");
    if (!metadata) fail("metadata", "does not read");
    model.metadata = std::move(*metadata);
    snapshot.models.push_back(std::move(model));
  }
  return snapshot;
}

// The publication's body: its generation beside the snapshot's members.
std::string publication_body(const product::ProviderCatalogSnapshot& snapshot) {
  const std::string members = vostrek::json::write_text(snapshot);
  return R"({"connectionGeneration":1,)" + members.substr(1);
}

// The snapshot as the route stores it, after its policy step: the managed
// family derived from it.
product::ProviderCatalogSnapshot with_managed_family(product::ProviderCatalogSnapshot snapshot) {
  auto members = product::derive_managed_family_members(policy, snapshot);
  if (!members || members->empty()) fail("derive", "no managed family");
  product::SystemFamilySnapshot family{.key = policy.id + "@" + std::to_string(policy.version),
                                       .name = snapshot.label + " defaults"};
  for (const auto& member : *members) family.model_ids.push_back(member.model_id);
  snapshot.system_family = std::move(family);
  return snapshot;
}

struct Publication {
  std::string body;
  product::ProviderCatalogSnapshot reported;
  product::ProviderCatalogSnapshot stored;
};

std::size_t view_floor_once(boost::asio::io_context& io, const product_bench::SqliteProductStore& store) {
  auto view = product_bench::await_one<product::ModelSettings>(io, [&] { return store.load_model_settings(); });
  if (!view) fail("view floor", view.error().display());
  return vostrek::json::write_text(*view).size();
}

void publication_floor_once(boost::asio::io_context& io, const product_bench::SqliteProductStore& store,
                            const product::ProviderCatalogSnapshot& snapshot) {
  const std::string refreshed_at = fmt::format(
      "{}",
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  auto done = product_bench::await_one<void>(io, [&] {
    auto work = [&](vostrek::sqlite::Session& session) {
      return vostrek::app_server::storage::sqlite::catalog::publish_provider_catalog_on(session, snapshot, 1, false,
                                                                                        refreshed_at, policy);
    };
    return store.write<void>(std::move(work));
  });
  if (!done) fail("publication floor", done.error().display());
}

// The product operation the route calls, in process: where the route's
// time goes beside its transaction.
void publication_in_process(boost::asio::io_context& io, const product::ProductService& service,
                            const product::ProviderCatalogSnapshot& snapshot) {
  std::optional<product::ProductResult<void>> done;
  auto work = [&]() -> boost::asio::awaitable<void> {
    // Built and started in statements of their own: g++ 12 copies a braced
    // record inside a co_await expression byte for byte.
    product::ProviderCatalogPublication publication{.connection_generation = 1, .snapshot = snapshot};
    auto publishing = product::publish_provider_catalog(service, std::move(publication));
    done = co_await std::move(publishing);
  };
  boost::asio::co_spawn(io, std::move(work), boost::asio::detached);
  io.restart();
  io.run();
  if (!done || !*done) fail("publication in process", done ? done->error().display() : "no answer");
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The model settings view and a catalog publication beside the floors of their store work"};
  std::string binary = "build/release/app-server/vostrek-app-server";
  int rounds = 5;
  int per_round = 20;
  app.add_option("--server", binary, "the app server binary");
  app.add_option("--rounds", rounds, "rounds of each kind, taking turns");
  app.add_option("--requests", per_round, "samples of each kind per round");
  CLI11_PARSE(app, argc, argv);

  product_bench::BenchStore fixture("model-settings-routes",
                                    [](vostrek::sqlite::Session& tx) { catalog::fill_catalog(tx, shape); });
  boost::asio::io_context io;
  const app_bench::AppServer server(binary, fixture.folder);
  vostrek::testing::RawConnection connection(server.port);

  const std::string view_request = app_bench::request_text(
      "GET", "/api/model-settings", "Cookie: vostrek_control=" + app_bench::write_token + "\r\n");
  std::size_t route_bytes = 0;
  std::size_t floor_bytes = 0;
  auto view_route_once = [&] {
    connection.send(view_request);
    auto answer = connection.receive(std::chrono::seconds(60));
    if (!answer || answer->status != 200) fail("model settings", answer ? answer->body : "no answer");
    route_bytes = answer->body.size();
  };

  std::vector<Publication> publications;
  for (int variant = 0; variant < 2; ++variant) {
    auto snapshot = snapshot_of(variant);
    std::string body = publication_body(snapshot);
    product::ProviderCatalogSnapshot stored = with_managed_family(snapshot);
    publications.push_back({.body = std::move(body), .reported = std::move(snapshot), .stored = std::move(stored)});
  }
  std::size_t next_publication = 0;
  auto publication_route_once = [&] {
    const Publication& publication = publications[next_publication++ % publications.size()];
    connection.send(app_bench::request_text("PUT", "/api/internal/provider-catalog",
                                            "Authorization: Bearer " + app_bench::write_token + "\r\n",
                                            publication.body));
    auto answer = connection.receive(std::chrono::seconds(60));
    if (!answer || answer->status != 204) fail("publication", answer ? answer->body : "no answer");
  };
  auto publication_floor = [&] {
    publication_floor_once(io, *fixture.store, publications[next_publication++ % publications.size()].stored);
  };

  // Warm both: the page cache, the pools' connections, the allocator. The
  // first publication also moves the stored catalog to the route's form.
  for (int i = 0; i < 5; ++i) {
    view_route_once();
    floor_bytes = view_floor_once(io, *fixture.store);
    publication_route_once();
    publication_floor();
  }

  std::vector<double> view_route;
  std::vector<double> view_floor;
  std::vector<double> publish_route;
  std::vector<double> publish_floor;
  std::vector<double> publish_in_process;
  const product::ProductService service(*fixture.store, false);
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      floor_bytes = view_floor_once(io, *fixture.store);
      view_floor.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      view_route_once();
      view_route.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      publication_floor();
      publish_floor.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < per_round; ++i) {
      const Publication& publication = publications[next_publication++ % publications.size()];
      const auto start = Clock::now();
      publication_in_process(io, service, publication.reported);
      publish_in_process.push_back(app_bench::micros_since(start));
    }
    for (int i = 0; i < per_round; ++i) {
      const auto start = Clock::now();
      publication_route_once();
      publish_route.push_back(app_bench::micros_since(start));
    }
  }
  app_bench::print_pair("GET /api/model-settings", view_route, view_floor,
                        fmt::format(", {} bytes, floor {} bytes", route_bytes, floor_bytes));
  app_bench::print_pair("PUT provider-catalog", publish_route, publish_floor,
                        fmt::format(", {} models", shape.models_per_provider));
  const auto in_process = app_bench::percentiles(publish_in_process);
  fmt::print("{:<28} p50 {:9.1f} us  p99 {:9.1f} us  (publish_provider_catalog in process)\n", "  in process",
             in_process.p50_us, in_process.p99_us);
  return 0;
}
