/*
 * Three independent start-up steps, each using the runtime client, the store or the product
 * service it is handed. One checks the default harness configuration and returns the product
 * harnesses, one clears staged conversation imports from the graph server and then from the store,
 * and one consolidates projects. The first two hand their failure back as a StartupError, while
 * the last reports it on standard error and returns normally.
 */
#include "app_server/startup/housekeeping.h"

#include <boost/asio/awaitable.hpp>
#include <algorithm>
#include <cstdio>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/records/permissions/permission_catalog.h"
#include "app_server/product/projects/projects.h"
#include "app_server/product/service.h"
#include "app_server/runtime/graph/control_reads.h"
#include "app_server/runtime/harness/harness_catalog.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/runtime/runtime_error.h"
#include "app_server/storage/sqlite/import_sweep.h"
#include "app_server/storage/sqlite/store.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::startup {

namespace {

using process::StartupError;

// Names the phase in the time-out error, so that a start-up ended by it says which call ran out of
// time.
constexpr std::string_view removal_phase = "conversation import removal";

// DELETE "api/control/conversation-imports" {"importId"}: 200 with a JSON
// body, whatever it says. Past the bound the removal is a time-out.
runtime::RuntimeTask<void> remove_from_graph(const runtime::RuntimeClient& client, std::string import_id,
                                             std::chrono::milliseconds bound) {
  // The one removal call: a 200 without a JSON body is no removal.
  auto sending =
      runtime::remove_imported_conversation(client, std::move(import_id), runtime::RuntimeDeadline::limit(bound));
  runtime::RuntimeResult<void> answer = co_await std::move(sending);
  // Only a time-out is rebuilt with the phase name; other errors pass on unchanged.
  if (!answer && answer.error().is_timeout())
    co_return std::unexpected(runtime::RuntimeError::timeout(std::string(removal_phase)));
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return runtime::RuntimeResult<void>{};
}

}  // namespace

std::expected<std::vector<product::RuntimeProductHarness>, StartupError> test_default_harness_configuration(
    const runtime::RuntimeClient& client, const permissions::PermissionCatalog& catalog, const std::string& name) {
  if (!runtime::has_configuration(client, name)) {
    return std::unexpected(StartupError("default harness configuration is unavailable: " + name));
  }
  auto bindings = runtime::permission_bindings(client, name);
  if (!bindings) return std::unexpected(StartupError(bindings.error().to_string()));
  const auto profiles = catalog.availability(&bindings->value());
  // An empty profile list counts as none available, so it is refused as well.
  const bool any_available = std::ranges::any_of(profiles, [](const auto& profile) { return profile.available; });
  if (!any_available) {
    return std::unexpected(StartupError("default harness configuration has no enabled permission profile: " + name));
  }
  return runtime::product_harnesses(client);
}

boost::asio::awaitable<std::expected<void, StartupError>> sweep_staged_conversation_imports(
    const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient& client, ImportSweepBounds bounds) {
  namespace sweep = storage::sqlite::import_sweep;
  auto read = [](vostrek::sqlite::Session& session) { return sweep::staged_conversation_import_ids_on(session); };
  auto ids = co_await store.read<std::vector<std::string>>(std::move(read));
  if (!ids) co_return std::unexpected(StartupError(ids.error().display()));
  // The bound applies to each removal, not to the whole sweep: with the default of 30 seconds,
  // three imports taking 20 seconds each all pass. With no ids the graph server is not called. If
  // the second of three fails, the first is already gone and the other two wait for the next
  // start.
  for (const std::string& id : *ids) {
    // The graph side first: a stop between the two leaves the rows staging,
    // and the next start removes the import again before deleting them.
    auto removing = remove_from_graph(client, id, bounds.removal_timeout);
    auto removed = co_await std::move(removing);
    if (!removed) co_return std::unexpected(StartupError(removed.error().to_string()));
    // Capturing id by reference holds because the write is awaited within this iteration, while
    // the list lives in the coroutine frame.
    auto discard = [&id](vostrek::sqlite::Session& session) {
      return sweep::discard_staged_conversation_import_on(session, id);
    };
    // One write per import, so a later failure does not bring back rows already deleted.
    auto discarded = co_await store.write<void>(std::move(discard));
    if (!discarded) co_return std::unexpected(StartupError(discarded.error().display()));
  }
  co_return std::expected<void, StartupError>{};
}

boost::asio::awaitable<void> consolidate_projects_or_defer(const product::ProductService& service) {
  auto consolidating = product::consolidate_projects(service);
  auto consolidated = co_await std::move(consolidating);
  if (!consolidated) {
    // Built as one string and flushed at once, so the line goes out in a single call and does not
    // wait in a buffer.
    const std::string line = "project consolidation deferred: " + consolidated.error().display() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace vostrek::app_server::startup
