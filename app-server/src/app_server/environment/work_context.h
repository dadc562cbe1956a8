#pragma once
// The work context of a folder: which Git repository and checkout it lies
// in, on which branch and commit, and whether that is still the checkout the
// user confirmed. It only reads: Git runs read-only commands as a child
// process (never through a shell, the folder reaching it only through "-C")
// and the file system is only looked at. Nothing is cached; each call
// inspects the folder afresh.
//
// The asynchronous operations run all their Git and file-system work, one
// step after another, on one job of the blocking pool:
//
//   auto context = co_await environment::checkout_context(pool, folder);
//   if (!context) co_return std::unexpected(std::move(context.error()));
//
// Every Git command is bounded by `GitOptions::timeout`; one that does not
// end in time is killed and the inspection fails "Git inspection
// unavailable: timed out". Git itself refuses repositories owned by another
// user, which reads as a failed inspection.
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app_server/records/checkout.h"
#include "app_server/records/product_records.h"
#include "app_server/environment/environment_error.h"
#include "support/async/awaitable_fwd.h"
#include "support/process/run.h"

namespace vostrek::async {
class BlockingPool;
}

namespace vostrek::app_server::environment {

using product::CheckoutContext;
using product::ExpectedCheckout;
using product::Project;
using product::ProjectAssignment;

// How Git is run: the program (looked up in PATH when it is a bare name) and
// the time each command may take.
struct GitOptions {
  std::string program = "git";
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// A folder's place in Git: the canonical common Git directory (shared by
// every worktree of a repository), the canonical top level of its checkout,
// the repository's own folder (the parent of a ".git" common directory,
// otherwise the checkout root) and that folder's name.
struct GitIdentity {
  std::filesystem::path repository_identity;
  std::filesystem::path checkout_root;
  std::filesystem::path repository_root;
  std::string repository_name;

  friend bool operator==(const GitIdentity&, const GitIdentity&) = default;
};

// The canonical path that a path text from outside names. The system reads
// a file name only up to its first NUL ("F\0/../etc" would name F), so a
// text holding one names no file: it fails as an invalid argument before
// anything is looked up. Blocks on the file system.
std::expected<std::filesystem::path, std::error_code> canonical_path(std::string_view text);

// "git" "-C" folder, with the server's environment less every "GIT_"
// variable, "LC_ALL=C" and "GIT_OPTIONAL_LOCKS=0"; the caller appends the
// Git arguments.
process::Command git_command(const std::filesystem::path& folder, const GitOptions& git = {});

// True when no ".git" entry (file, folder or link) lies in the folder or
// above it, along its path as given and along its canonical path; false as
// well when it is not a folder. Blocks on the file system.
std::expected<bool, std::error_code> unmarked_plain_folder(const std::filesystem::path& path);

// None for a plain folder outside any checkout (also without a Git program).
async::Awaitable<EnvironmentResult<std::optional<GitIdentity>>> git_identity(async::BlockingPool& pool,
                                                                             std::filesystem::path folder,
                                                                             GitOptions git = GitOptions());

// The identity with the branch and commit; none for a plain folder.
async::Awaitable<EnvironmentResult<std::optional<CheckoutContext>>> checkout_context(async::BlockingPool& pool,
                                                                                     std::filesystem::path folder,
                                                                                     GitOptions git = GitOptions());

// The expected checkout with its two paths canonical where they resolve
// (kept as given where they do not).
async::Awaitable<EnvironmentResult<CheckoutContext>> normalized_expected_checkout(async::BlockingPool& pool,
                                                                                  ExpectedCheckout expected);

// Succeeds when the folder's checkout context equals the normalized expected
// checkout in all four members; otherwise CheckoutChanged.
async::Awaitable<EnvironmentResult<void>> verify_checkout(async::BlockingPool& pool, std::filesystem::path folder,
                                                          ExpectedCheckout expected, GitOptions git = GitOptions());

// Groups the projects that are checkout tops of one Git repository: for
// each repository (in ascending order of its common Git directory) the
// member with the lowest id is the group's own project, and every member,
// that one first, is assigned to it under the repository's name. A project
// whose folder is missing, not a checkout top (a subfolder of a checkout),
// a plain folder or cannot be inspected is left out, which makes it
// top-level when the assignments are stored. Never fails; the projects are
// inspected one after another on one job of the pool.
async::Awaitable<std::vector<ProjectAssignment>> root_groups(async::BlockingPool& pool, std::vector<Project> projects,
                                                             GitOptions git = GitOptions());

}  // namespace vostrek::app_server::environment
