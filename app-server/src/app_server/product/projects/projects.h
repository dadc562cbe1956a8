#pragma once
// The projects: the folders the user registered, grouped by Git repository.
//
//   auto created = co_await product::create_project_with_scope(service, std::move(command), false);
//   if (!created) co_return api::ApiError::from(created.error()).response();
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::product {

class ProductService;

// A request to register a folder: the path as the user gave it, an optional
// display name, and whether a folder that is already a project is answered
// with that project instead of ProjectExists.
struct CreateProjectCommand {
  std::string path;
  std::optional<std::string> name;
  bool reuse_existing = false;
};

// The project standing for the folder; `inserted` is true when this call
// made it.
struct CreatedProject {
  Project project;
  bool inserted = false;
};

// Top-level projects in ascending creation time, each with the projects
// grouped under it as aliases in ascending id.
async::Awaitable<ProductResult<std::vector<Project>>> list_projects(const ProductService& service);

// Groups the projects by Git repository from their folders as they are
// now, stores the groups in one write of the store's road (also giving
// every project thread without a working directory its project's folder),
// then lists. Start-up calls it before serving; a failure leaves the
// stored groups as they were.
async::Awaitable<ProductResult<std::vector<Project>>> consolidate_projects(const ProductService& service);

// Registers a folder as a project, or finds the project that already
// stands for it. A folder in a Git checkout, unless `separate_subfolder`,
// is answered by the repository's checkout project when one exists and
// otherwise registered at the repository's main folder under the
// repository's name. A plain folder (or a separate subfolder) that is
// already a project is ProjectExists unless the command reuses it.
async::Awaitable<ProductResult<CreatedProject>> create_project_with_scope(const ProductService& service,
                                                                          CreateProjectCommand command,
                                                                          bool separate_subfolder);

// What an environment read of a project looks at: the project's folder, or
// the saved working directory of one of its threads, as stored, labelled
// with the project's name.
struct EnvironmentTarget {
  std::string folder;
  std::string label;
};

// The thread named is not one of the project's: the route answers it in
// its own words, never as a missing thread.
struct ThreadOutsideProject {};

using EnvironmentTargetError = std::variant<ProductError, ThreadOutsideProject>;

// The project (NotFound "project N" when missing) and, with a thread id,
// the thread (its read's errors), which must belong to the project and have
// a saved working directory (InvalidInput "thread has no saved working
// directory").
async::Awaitable<std::expected<EnvironmentTarget, EnvironmentTargetError>> environment_target(
    const ProductService& service, std::int64_t project_id, std::optional<std::int64_t> thread_id);

}  // namespace vostrek::app_server::product
