/*
 * Registers folders as projects, groups them by Git repository and finds the folder an environment
 * read looks at. Creation trims and resolves the path, inspects Git and, for a repository folder,
 * consolidates and searches the existing projects before it inserts. Disk and Git steps are
 * awaited on the blocking pool between store calls, so their findings can be out of date by the
 * time of the write; the closing insert-or-get settles a race for the same path. The first failed
 * result ends the operation.
 */
#include "app_server/product/projects/projects.h"

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "app_server/environment/work_context.h"
#include "app_server/product/service.h"
#include "app_server/product/stored_values.h"
#include "app_server/product/threads/thread_detail.h"
#include "app_server/storage/sqlite/projects.h"
#include "support/async/blocking_pool.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::product {

namespace fs = std::filesystem;
namespace projects = storage::sqlite::projects;
using storage::StorageError;
using vostrek::sqlite::Session;

namespace {

boost::asio::awaitable<ProductResult<std::vector<Project>>> all_projects(
    const storage::sqlite::SqliteProductStore& store) {
  auto read = [](Session& session) { return projects::all_projects(session); };
  auto done = co_await store.read<std::vector<Project>>(std::move(read));
  co_return product_result(std::move(done));
}

// Any failure counts as not a directory.
bool existing_directory(const fs::path& path) {
  std::error_code failure;
  return fs::is_directory(path, failure) && !failure;
}

// Runs the check above on the pool. A task that throws also answers false, so the search passes
// the project over and creation falls back to the checkout's root.
boost::asio::awaitable<bool> existing_directory(async::BlockingPool& pool, fs::path path) {
  auto job = [path = std::move(path)] { return existing_directory(path); };
  try {
    auto found = co_await async::blocking(pool, std::move(job));
    co_return found;
  } catch (const std::exception&) {
    co_return false;
  }
}

// Where the folder a user named lies: canonical, and known to exist.
struct ResolvedFolder {
  fs::path canonical;
  bool directory = false;
};

// A path that cannot be resolved or inspected is folder_unavailable with the error's message. An
// existing file is a success with `directory` false, which creation then turns into invalid input.
ProductResult<ResolvedFolder> resolve_folder_now(const std::string& trimmed) {
  auto canonical = environment::canonical_path(trimmed);
  if (!canonical) return std::unexpected(ProductError::folder_unavailable(trimmed, canonical.error().message()));
  std::error_code failure;
  const auto status = fs::status(*canonical, failure);
  if (failure) return std::unexpected(ProductError::folder_unavailable(trimmed, failure.message()));
  return ResolvedFolder{std::move(*canonical), fs::is_directory(status)};
}

// The canonical folder; a failure of the blocking task itself is reported
// as the folder's.
boost::asio::awaitable<ProductResult<ResolvedFolder>> resolve_folder(async::BlockingPool& pool, std::string trimmed) {
  // Captured by reference because the handler below still needs the text; the parameter stays in
  // the coroutine frame across the wait.
  auto job = [&trimmed] { return resolve_folder_now(trimmed); };
  try {
    auto resolved = co_await async::blocking(pool, std::move(job));
    co_return resolved;
  } catch (const std::exception&) {
    co_return std::unexpected(ProductError::folder_unavailable(trimmed, "background task failed"));
  }
}

// Equal component by component: a trailing separator, a doubled one or a
// "." component makes no difference.
bool same_folder(const fs::path& left, const fs::path& right) {
  // Iterating "/srv/app/" yields "/", "srv", "app" and an empty last component, which is dropped,
  // so it equals "/srv/./app". A ".." is kept and links are not followed, so "/srv/x/../app"
  // differs from "/srv/app".
  const auto components = [](const fs::path& path) {
    std::vector<fs::path> kept;
    for (const auto& component : path) {
      if (!component.empty() && component != ".") kept.push_back(component);
    }
    return kept;
  };
  return components(left) == components(right);
}

// The repository's checkout project: the first project, in ascending id,
// whose folder is the top of a checkout of that repository.
boost::asio::awaitable<std::optional<Project>> checkout_project(async::BlockingPool& pool, std::vector<Project> all,
                                                                const fs::path& repository_identity,
                                                                const environment::GitOptions& git) {
  for (auto& project : all) {
    fs::path folder(project.path);
    const bool directory = co_await existing_directory(pool, folder);
    if (!directory) continue;
    auto identity = co_await environment::git_identity(pool, std::move(folder), git);
    // A folder whose inspection fails is passed over like one outside a repository, so one broken
    // project does not stop the search.
    if (!identity || !*identity) continue;
    // Both tests are needed: with a checkout at /srv/app, a project at /srv/app/docs can share the
    // repository identity, but its checkout root is /srv/app, so it is not the checkout project.
    if (same_folder((*identity)->repository_identity, repository_identity) &&
        same_folder(project.path, (*identity)->checkout_root)) {
      co_return std::move(project);
    }
  }
  co_return std::nullopt;
}

}  // namespace

boost::asio::awaitable<ProductResult<std::vector<Project>>> list_projects(const ProductService& service) {
  auto read = [](Session& session) { return projects::fetch_projects(session); };
  auto done = co_await service.store().read<std::vector<Project>>(std::move(read));
  co_return product_result(std::move(done));
}

boost::asio::awaitable<ProductResult<std::vector<Project>>> consolidate_projects(const ProductService& service) {
  auto all = co_await all_projects(service.store());
  if (!all) co_return std::unexpected(std::move(all.error()));
  // The Git inspection runs before the write, never inside it; the later of
  // two concurrent consolidations to commit wins.
  const auto assignments =
      co_await environment::root_groups(service.store().blocking(), std::move(*all), service.git());
  // The assignments are captured by reference and stay in this frame until the write has answered.
  auto write = [&assignments](Session& session) { return projects::consolidate_projects(session, assignments); };
  auto stored = co_await service.store().write<void>(std::move(write));
  if (!stored) co_return std::unexpected(ProductError::from(std::move(stored.error())));
  co_return co_await list_projects(service);
}

boost::asio::awaitable<ProductResult<CreatedProject>> create_project_with_scope(const ProductService& service,
                                                                                CreateProjectCommand command,
                                                                                bool separate_subfolder) {
  auto trimmed = required(command.path, "path");
  if (!trimmed) co_return std::unexpected(std::move(trimmed.error()));

  auto resolved = co_await resolve_folder(service.store().blocking(), *trimmed);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (!resolved->directory) {
    co_return std::unexpected(ProductError::invalid_input("project path is not a directory: " +
                                                          text::to_utf8_lossy(resolved->canonical.native())));
  }

  auto identity = co_await environment::git_identity(service.store().blocking(), resolved->canonical, service.git());
  // Being outside a repository is an empty value and goes on as a plain folder; only a failed
  // inspection ends the creation.
  if (!identity) co_return std::unexpected(ProductError::from(std::move(identity.error())));

  fs::path folder = resolved->canonical;
  std::optional<std::string> name_candidate = std::move(command.name);
  const bool repository_folder = *identity && !separate_subfolder;
  if (repository_folder) {
    const environment::GitIdentity& found = **identity;
    // The groups are stored first and the projects read again, so the search sees the rows as
    // consolidation left them. That write is separate from the insert below and stays in place if
    // the creation fails later.
    auto consolidated = co_await consolidate_projects(service);
    if (!consolidated) co_return std::unexpected(std::move(consolidated.error()));
    auto all = co_await all_projects(service.store());
    if (!all) co_return std::unexpected(std::move(all.error()));
    auto existing = co_await checkout_project(service.store().blocking(), std::move(*all), found.repository_identity,
                                              service.git());
    // Nothing is inserted on this way out, and the project is returned even when `reuse_existing`
    // is false.
    if (existing) co_return CreatedProject{std::move(*existing), false};
    name_candidate = found.repository_name;
    // The main folder can be gone while a checkout elsewhere remains. With root /srv/app missing
    // and the checkout at /srv/app-fix, the project is registered at /srv/app-fix; either way the
    // repository's name replaces the one in the command.
    const bool main_folder = co_await existing_directory(service.store().blocking(), found.repository_root);
    folder = main_folder ? found.repository_root : found.checkout_root;
  }

  // Refuses a folder that is not valid UTF-8 before anything is inserted, so the lossy conversion
  // of its last component below has nothing to replace.
  auto path = stored_project_path(folder);
  if (!path) co_return std::unexpected(std::move(path.error()));

  std::string name(text::trim_white_space(name_candidate.value_or("")));
  // A missing name and one of white space alone both fall back to the last component: "  " for
  // /srv/notes gives "notes". The root "/" has no such component, so it needs a given name.
  if (name.empty()) {
    const fs::path last = folder.filename();
    if (last.empty()) co_return std::unexpected(ProductError::invalid_input("project name cannot be determined"));
    name = text::to_utf8_lossy(last.native());
  }

  const std::string time = now();
  // The unique path makes a concurrent creation of the same folder, queued
  // before or after this one, read this row instead of inserting a second.
  auto insert = [&](Session& session) { return projects::insert_or_get_project(session, name, *path, time); };
  auto stored = co_await service.store().write<projects::InsertedProject>(std::move(insert));
  if (!stored) co_return std::unexpected(ProductError::from(std::move(stored.error())));
  // A row at the repository's folder that another request inserted after
  // this one looked is the repository's project, as it would have been had
  // it been there before: found, whatever `reuse_existing` says.
  if (stored->inserted || command.reuse_existing || repository_folder) {
    co_return CreatedProject{std::move(stored->project), stored->inserted};
  }
  // Reached only when a plain folder or separate subfolder already had a row and the command does
  // not reuse it; the error carries that project.
  co_return std::unexpected(ProductError::project_exists(std::move(stored->project)));
}

// Starts from the project's folder and name; a thread id replaces only the folder. A project "app"
// at /srv/app with a thread saved in /srv/app-fix gives folder /srv/app-fix and label "app".
boost::asio::awaitable<std::expected<EnvironmentTarget, EnvironmentTargetError>> environment_target(
    const ProductService& service, std::int64_t project_id, std::optional<std::int64_t> thread_id) {
  auto project = co_await service.store().get_project(project_id);
  if (!project) co_return std::unexpected(ProductError::from(std::move(project.error())));
  if (!*project) co_return std::unexpected(ProductError::not_found("project " + std::to_string(project_id)));
  EnvironmentTarget target{.folder = std::move((*project)->path), .label = std::move((*project)->name)};
  if (!thread_id) co_return target;
  auto thread = co_await get_thread(service, *thread_id);
  if (!thread) co_return std::unexpected(std::move(thread.error()));
  // Compared before the directory is looked at, so another project's thread gets
  // ThreadOutsideProject even when it has no saved directory either.
  if (thread->thread.project_id != project_id) co_return std::unexpected(ThreadOutsideProject{});
  if (!thread->thread.working_directory) {
    co_return std::unexpected(ProductError::invalid_input("thread has no saved working directory"));
  }
  target.folder = std::move(*thread->thread.working_directory);
  co_return target;
}

}  // namespace vostrek::app_server::product
