#pragma once
// The small handle the run road's steps take: what of the server state a
// preparation, a claim and an activation read. The server state builds one
// per run; every part is shared with it, never copied.
#include <filesystem>
#include <memory>

namespace vostrek::app_server::product {
class ProductService;
}
namespace vostrek::app_server::runtime {
struct RuntimeClient;
}
namespace vostrek::app_server::permissions {
class PermissionCatalog;
}

namespace vostrek::app_server::runs {

struct RunRoad {
  std::shared_ptr<const product::ProductService> product;
  // None when the server was started without the runtime options.
  std::shared_ptr<const runtime::RuntimeClient> runtime;
  // Lives as long as the server state that lends it.
  const permissions::PermissionCatalog* permission_catalog = nullptr;
  // The start-up option "allow-harness-override": a run may go without a
  // model selection.
  bool allow_harness_override = false;
  // Where a thread without project and without saved folder works.
  std::filesystem::path workspaces_dir;
};

}  // namespace vostrek::app_server::runs
