#pragma once
// What opening checks or tidies before the server serves: the default
// harness configuration, the conversation imports a previous process left
// staging, and the grouping of projects by Git repository. The first two
// end the start-up when they fail; the grouping is only put off.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/records/catalog/runtime_product_harness.h"
#include "support/process/startup_error.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}
namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}
namespace vostrek::app_server::permissions {
class PermissionCatalog;
}
namespace vostrek::app_server::product {
class ProductService;
}

namespace vostrek::app_server::startup {

// The default configuration must be available and leave at least one
// permission profile enabled; the answer is every configuration of the
// catalog, available or not, as a product harness.
[[nodiscard]] std::expected<std::vector<product::RuntimeProductHarness>, process::StartupError>
test_default_harness_configuration(const runtime::RuntimeClient& client, const permissions::PermissionCatalog& catalog,
                                   const std::string& name);

struct ImportSweepBounds {
  // Each graph removal; a graph server that never answers would otherwise
  // hold the start-up forever.
  std::chrono::milliseconds removal_timeout{30'000};
};

// Every import still staging, oldest first: removed from the graph server,
// then its thread and import rows deleted together. A failure ends the
// sweep; the rows of that import stay staging for the next start.
[[nodiscard]] async::Awaitable<std::expected<void, process::StartupError>> sweep_staged_conversation_imports(
    const storage::sqlite::SqliteProductStore& store, const runtime::RuntimeClient& client,
    ImportSweepBounds bounds = ImportSweepBounds());

// Groups projects by Git root. A failure writes one line,
// "project consolidation deferred: " and the error, on standard error and
// the start-up goes on.
[[nodiscard]] async::Awaitable<void> consolidate_projects_or_defer(const product::ProductService& product);

}  // namespace vostrek::app_server::startup
