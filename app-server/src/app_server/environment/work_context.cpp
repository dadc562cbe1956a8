/*
 * Works out which repository, checkout, branch and commit a folder belongs to by running Git and
 * reading its output, and compares the answer with an expected checkout. The identity inspection
 * is the base: the context inspection adds branch and commit to it, verification compares that
 * context, and grouping runs it once per project folder. An empty optional means the folder is in
 * no checkout, while an error means that could not be settled. The coroutines at the end only move
 * their arguments into a job for the blocking pool, where the synchronous functions do the work.
 * The timeout applies to each Git command separately, so an inspection running four of them can
 * take up to four times as long.
 */
#include "app_server/environment/work_context.h"

#include <boost/asio/awaitable.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <algorithm>
#include <exception>
#include <map>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/async/blocking_pool.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::environment {

namespace fs = std::filesystem;
using product::ProjectId;

namespace {

// Looked for in Git's standard error, which works only because git_command forces the C locale.
constexpr std::string_view not_a_repository = "not a git repository";

EnvironmentError invalid(std::string_view text) { return EnvironmentError::invalid_input(text); }

std::string concat(std::string_view head, std::string_view tail) {
  std::string text(head);
  text += tail;
  return text;
}

// An entry without "=" is returned whole, because find then gives npos; "GIT_DIR=/x" gives
// "GIT_DIR".
std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// The server's environment without Git's own variables, so an inherited
// GIT_DIR or GIT_WORK_TREE never redirects an inspection, and without
// optional locks, so reading never takes the index lock.
std::vector<std::string> git_environment(bool c_locale) {
  std::vector<std::string> entries;
  for (auto& entry : process::current_environment()) {
    const std::string_view name = variable_name(entry);
    // An inherited LC_ALL is dropped here so that the value appended below is the only one in the
    // list.
    if (name.starts_with("GIT_") || (c_locale && name == "LC_ALL")) continue;
    entries.push_back(std::move(entry));
  }
  // Git's messages in English, so "not a git repository" can be recognised.
  if (c_locale) entries.emplace_back("LC_ALL=C");
  // Added after the loop, since the "GIT_" filter would have removed it.
  entries.emplace_back("GIT_OPTIONAL_LOCKS=0");
  return entries;
}

// What a Git command that did not run to its end is reported as, past the
// first one (whose texts carry "Git inspection unavailable: " for any cause).
std::string run_failure_text(const process::RunError& error) {
  if (error.kind == process::RunError::Kind::timed_out) return concat("Git inspection unavailable: ", error.text());
  return error.text();
}

// Lines ending in "\n", one "\r" before it dropped; no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The returned views point into the given text, so the caller has to keep that text alive. For
  // example, "a\r\n\nb" yields "a", an empty line and "b".
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end == std::string_view::npos) {
      text = {};
    } else {
      text.remove_prefix(end + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    lines.push_back(line);
  }
  return lines;
}

// Strict, unlike normalize_path: a path that does not resolve becomes a refusal, because the paths
// passed here were just reported by Git and should exist.
EnvironmentResult<fs::path> canonical(std::string_view path) {
  // Qualified: a unity batch may hold another file's helper of this name.
  auto resolved = environment::canonical_path(path);
  if (!resolved) return std::unexpected(invalid(resolved.error().message()));
  return std::move(*resolved);
}

// Refuses instead of replacing bad bytes, since replacement could turn two different paths into
// the same text and the result would no longer name the folder.
EnvironmentResult<std::string> path_text(const fs::path& path) {
  if (!text::is_valid_utf8(path.native())) return std::unexpected(invalid("path contains invalid UTF-8 characters"));
  return path.string();
}

// Git could not tell: a folder with no ".git" anywhere above it is simply
// not in a checkout; anything else keeps the refusal.
EnvironmentResult<std::optional<GitIdentity>> plain_folder_or(const fs::path& folder, std::string refusal) {
  // Three outcomes: the search itself failed, no marker was found and the empty optional reports a
  // plain folder, or a marker exists (or the path is no directory) and the caller's refusal
  // stands.
  const auto plain = unmarked_plain_folder(folder);
  if (!plain) return std::unexpected(invalid(concat("Folder inspection unavailable: ", plain.error().message())));
  if (*plain) return std::nullopt;
  return std::unexpected(invalid(refusal));
}

// The checkout is still one of the repository's worktrees.
EnvironmentResult<void> check_registered(const fs::path& checkout_root, const GitOptions& git) {
  // The given root must already be canonical, as it is compared directly with canonical paths
  // below.
  auto command = git_command(checkout_root, git);
  // With -z each field ends in a NUL instead of a newline, so a path containing a newline stays in
  // one piece.
  command.arguments.insert(command.arguments.end(), {"worktree", "list", "--porcelain", "-z"});
  const auto listed = process::run(command, git.timeout);
  if (!listed) return std::unexpected(invalid(run_failure_text(listed.error())));
  if (!listed->success()) return std::unexpected(invalid("Git worktree inventory unavailable"));
  std::string_view rest = listed->standard_output;
  if (!text::is_valid_utf8(rest)) return std::unexpected(invalid("Git paths must be UTF-8"));
  constexpr std::string_view marker = "worktree ";
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    const std::string_view piece = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // A record looks like "worktree /src/app", "HEAD ..." and "branch ..." followed by an empty
    // field; only the first kind carries a path, here "/src/app".
    if (piece.size() < marker.size() || !piece.starts_with(marker)) continue;
    std::error_code failure;
    // Resolving the listed path lets a spelling through symbolic links still match. A worktree
    // whose folder is gone fails to resolve and is passed over, without ending the search.
    const fs::path listed_root = fs::canonical(fs::path(piece.substr(marker.size())), failure);
    if (!failure && listed_root == checkout_root) return {};
  }
  return std::unexpected(invalid("The checkout is no longer registered with Git"));
}

EnvironmentResult<std::optional<GitIdentity>> inspect_identity(const fs::path& folder, const GitOptions& git) {
  auto command = git_command(folder, git);
  // The order matters twice: --path-format affects only the options after it, and the output lines
  // are read by position, common directory first and checkout second. Linked worktrees report the
  // same common directory, which is why it serves as the repository's identity.
  command.arguments.insert(command.arguments.end(),
                           {"rev-parse", "--path-format=absolute", "--git-common-dir", "--show-toplevel"});
  const auto ran = process::run(command, git.timeout);
  if (!ran) {
    std::string refusal = concat("Git inspection unavailable: ", ran.error().text());
    // Without Git a plain folder still works.
    if (ran.error().kind == process::RunError::Kind::not_found) return plain_folder_or(folder, std::move(refusal));
    return std::unexpected(invalid(refusal));
  }
  if (!ran->success()) {
    // Only this message leads to the plain folder test. Other failures, such as a bare repository
    // having no work tree, are refused outright. The conversion is lossy because error text may
    // quote paths that are not UTF-8.
    if (text::to_utf8_lossy(ran->standard_error).find(not_a_repository) != std::string::npos) {
      return plain_folder_or(folder, "Git repository inspection failed");
    }
    return std::unexpected(invalid("Git repository inspection failed"));
  }
  if (!text::is_valid_utf8(ran->standard_output)) return std::unexpected(invalid("Git paths must be UTF-8"));
  const auto lines = lines_of(ran->standard_output);

  if (lines.empty()) return std::unexpected(invalid("Git common directory missing"));
  auto repository_identity = canonical(lines[0]);
  if (!repository_identity) return std::unexpected(std::move(repository_identity.error()));
  if (lines.size() < 2) return std::unexpected(invalid("Git checkout missing"));
  auto checkout_root = canonical(lines[1]);
  if (!checkout_root) return std::unexpected(std::move(checkout_root.error()));

  if (auto registered = check_registered(*checkout_root, git); !registered) {
    return std::unexpected(std::move(registered.error()));
  }

  // With the common directory at /src/app/.git, a linked worktree at /src/app-fix also gets
  // /src/app as its root and "app" as its name. A common directory under another name, such as
  // /srv/app.git, gives no such parent, so the checkout itself is used.
  fs::path repository_root =
      repository_identity->filename() == ".git" ? repository_identity->parent_path() : *checkout_root;
  const fs::path name = repository_root.filename();
  // The filename of "/" is empty, so a repository placed directly at the file system root is
  // refused here.
  if (name.empty()) return std::unexpected(invalid("Git repository name missing"));
  return GitIdentity{.repository_identity = std::move(*repository_identity),
                     .checkout_root = std::move(*checkout_root),
                     .repository_root = std::move(repository_root),
                     .repository_name = text::to_utf8_lossy(name.native())};
}

// What HEAD names through one command; none when Git says there is none
// (a detached HEAD has no branch, a repository without commits no commit).
EnvironmentResult<std::optional<std::string>> head_value(const fs::path& checkout_root,
                                                         std::initializer_list<std::string> arguments,
                                                         const GitOptions& git) {
  // The messages are not read here, only the exit status and output, so the locale is left as
  // inherited.
  process::Command command{
      .program = git.program, .arguments = {"-C", checkout_root.string()}, .environment = git_environment(false)};
  command.arguments.insert(command.arguments.end(), arguments);
  const auto ran = process::run(command, git.timeout);
  if (!ran) return std::unexpected(invalid(run_failure_text(ran.error())));
  // A non-zero exit for whatever cause reads as no value; only a command that could not be run to
  // its end is an error.
  if (!ran->success()) return std::nullopt;
  return std::string(text::trim_white_space(text::to_utf8_lossy(ran->standard_output)));
}

EnvironmentResult<std::optional<CheckoutContext>> inspect_context(const fs::path& folder, const GitOptions& git) {
  auto identity = inspect_identity(folder, git);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return std::nullopt;
  // HEAD belongs to each worktree, so the commands below run in the checkout's root. The reference
  // stays valid because identity lives until the function returns.
  const fs::path& root = (*identity)->checkout_root;

  auto branch = head_value(root, {"symbolic-ref", "--short", "HEAD"}, git);
  if (!branch) return std::unexpected(std::move(branch.error()));
  // Asked separately from the branch, since either can exist alone: a new repository has a branch
  // but no commit, a detached HEAD a commit but no branch.
  auto commit = head_value(root, {"rev-parse", "--verify", "HEAD"}, git);
  if (!commit) return std::unexpected(std::move(commit.error()));

  auto repository_identity = path_text((*identity)->repository_identity);
  if (!repository_identity) return std::unexpected(std::move(repository_identity.error()));
  auto checkout_root = path_text(root);
  if (!checkout_root) return std::unexpected(std::move(checkout_root.error()));
  return CheckoutContext{.branch = std::move(*branch),
                         .checkout_root = std::move(*checkout_root),
                         .commit = std::move(*commit),
                         .repository_identity = std::move(*repository_identity)};
}

// A path that resolves becomes canonical; one that does not stays as given.
EnvironmentResult<void> normalize_path(std::string& path) {
  // Keeping an unresolvable path lets verify reach its comparison and report a changed checkout
  // when the expected folder has been deleted, instead of stopping at a path error.
  const auto resolved = environment::canonical_path(path);
  if (!resolved) return {};
  auto text = path_text(*resolved);
  if (!text) return std::unexpected(std::move(text.error()));
  path = std::move(*text);
  return {};
}

// Only the two paths are resolved; branch and commit are taken over as given, without asking Git.
EnvironmentResult<CheckoutContext> normalize(const ExpectedCheckout& expected) {
  CheckoutContext normalized{.branch = expected.branch,
                             .checkout_root = expected.checkout_root,
                             .commit = expected.commit,
                             .repository_identity = expected.repository_identity};
  if (auto done = normalize_path(normalized.repository_identity); !done)
    return std::unexpected(std::move(done.error()));
  if (auto done = normalize_path(normalized.checkout_root); !done) return std::unexpected(std::move(done.error()));
  return normalized;
}

EnvironmentResult<void> verify(const fs::path& folder, const ExpectedCheckout& expected, const GitOptions& git) {
  // Checked before any command runs, so an incomplete request costs no Git process.
  if (expected.repository_identity.empty() || expected.checkout_root.empty()) {
    return std::unexpected(invalid("expectedCheckout requires repositoryIdentity and checkoutRoot"));
  }
  auto current = inspect_context(folder, git);
  if (!current) return std::unexpected(std::move(current.error()));
  auto normalized = normalize(expected);
  if (!normalized) return std::unexpected(std::move(normalized.error()));
  // A folder that is no longer in any checkout has no context and falls through to the same
  // changed-checkout error, which then carries an empty current side.
  if (*current && **current == *normalized) return {};
  return std::unexpected(EnvironmentError::checkout_changed(text::to_utf8_lossy(folder.native()),
                                                            std::move(*normalized), std::move(*current)));
}

// Gives each project that is a checkout root the head of its repository's group. Projects that
// cannot be inspected are left out of the result without an error, so one broken folder does not
// spoil the others, and a caller must expect fewer assignments than projects.
std::vector<ProjectAssignment> group_by_root(const std::vector<Project>& projects, const GitOptions& git) {
  struct Member {
    ProjectId id;
    std::string name;
  };
  // fs::path orders component by component.
  std::map<fs::path, std::vector<Member>> groups;
  for (const auto& project : projects) {
    std::error_code failure;
    if (!fs::is_directory(fs::path(project.path), failure) || failure) continue;
    auto identity = inspect_identity(project.path, git);
    if (!identity || !*identity) continue;
    const fs::path folder = fs::canonical(fs::path(project.path), failure);
    // Only a project sitting exactly at the checkout's root takes part: with a checkout at
    // /src/app, the project /src/app counts and /src/app/docs does not.
    if (failure || folder != (*identity)->checkout_root) continue;
    // Keyed by the common directory, so projects in different worktrees of one repository land in
    // one group.
    groups[(*identity)->repository_identity].push_back({project.id, (*identity)->repository_name});
  }
  std::vector<ProjectAssignment> assignments;
  for (auto& [key, members] : groups) {
    std::ranges::stable_sort(members, {}, &Member::id);
    // A group exists only once a member was pushed, so front is valid, and after the sort it is
    // the lowest id. A project alone in its group is its own head.
    const ProjectId head = members.front().id;
    for (auto& member : members) assignments.push_back({member.id, head, std::move(member.name)});
  }
  return assignments;
}

// Runs the whole inspection on one job of the pool; a fault inside it fails
// this inspection only.
template <class Job>
boost::asio::awaitable<std::invoke_result_t<Job&>> on_blocking_task(async::BlockingPool& pool, Job job) {
  using Result = std::invoke_result_t<Job&>;
  try {
    auto result = co_await async::blocking(pool, std::move(job));
    co_return result;
  } catch (const std::exception& fault) {
    // Building the result this way requires the job to return an EnvironmentResult, which is why
    // root_groups, returning a bare vector, does not go through this helper.
    co_return Result(std::unexpect, invalid(concat("Git inspection task failed: ", fault.what())));
  }
}

}  // namespace

std::expected<fs::path, std::error_code> canonical_path(std::string_view text) {
  // The system calls would stop at an embedded NUL and resolve the shorter path before it, a
  // different one from what was given.
  if (text.find('\0') != std::string_view::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  std::error_code failure;
  fs::path resolved = fs::canonical(fs::path(text), failure);
  if (failure) return std::unexpected(failure);
  return resolved;
}

// Gives only the program, "-C" with the folder, and the environment; callers append the subcommand
// and its options, which Git expects after "-C".
process::Command git_command(const fs::path& folder, const GitOptions& git) {
  return process::Command{
      .program = git.program, .arguments = {"-C", folder.string()}, .environment = git_environment(true)};
}

std::expected<bool, std::error_code> unmarked_plain_folder(const fs::path& path) {
  std::error_code failure;
  const fs::path absolute = path.is_absolute() ? path : fs::current_path(failure) / path;
  if (failure) return std::unexpected(failure);
  const fs::path resolved = fs::canonical(path, failure);
  if (failure) return std::unexpected(failure);
  const bool directory = fs::is_directory(resolved, failure);
  if (failure) return std::unexpected(failure);
  // Something that is no directory is not a plain folder, which makes plain_folder_or keep its
  // refusal.
  if (!directory) return false;

  // Any ".git" entry counts, a dangling link too: lstat, never stat.
  for (const fs::path& start : {absolute, resolved}) {
    // Both spellings are walked because a symbolic link has two chains of parents. From /srv/docs
    // the lookups are /srv/docs/.git, /srv/.git and /.git; the root is its own parent, which ends
    // the walk after it was tested.
    for (fs::path folder = start;; folder = folder.parent_path()) {
      struct stat entry {};
      if (::lstat((folder / ".git").c_str(), &entry) == 0) return false;
      // Only ENOENT proves absence. Any other failure, such as a parent that may not be searched,
      // leaves the question open and is returned as an error.
      if (errno != ENOENT) return std::unexpected(std::error_code(errno, std::system_category()));
      if (folder == folder.parent_path() || folder.empty()) break;
    }
  }
  return true;
}

boost::asio::awaitable<EnvironmentResult<std::optional<GitIdentity>>> git_identity(async::BlockingPool& pool,
                                                                                   fs::path folder, GitOptions git) {
  // The job owns its arguments, so the pool's thread never reads through references into this
  // coroutine.
  auto job = [folder = std::move(folder), git = std::move(git)] { return inspect_identity(folder, git); };
  co_return co_await on_blocking_task(pool, std::move(job));
}

boost::asio::awaitable<std::vector<ProjectAssignment>> root_groups(async::BlockingPool& pool,
                                                                   std::vector<Project> projects, GitOptions git) {
  auto job = [projects = std::move(projects), git = std::move(git)] { return group_by_root(projects, git); };
  // Awaited directly, so an exception from the job is not turned into an error value here but
  // reaches the caller.
  auto assignments = co_await async::blocking(pool, std::move(job));
  co_return assignments;
}

boost::asio::awaitable<EnvironmentResult<std::optional<CheckoutContext>>> checkout_context(async::BlockingPool& pool,
                                                                                           fs::path folder,
                                                                                           GitOptions git) {
  auto job = [folder = std::move(folder), git = std::move(git)] { return inspect_context(folder, git); };
  co_return co_await on_blocking_task(pool, std::move(job));
}

boost::asio::awaitable<EnvironmentResult<CheckoutContext>> normalized_expected_checkout(async::BlockingPool& pool,
                                                                                        ExpectedCheckout expected) {
  // No Git command runs here, but resolving paths touches the file system and may block, hence the
  // pool.
  auto job = [expected = std::move(expected)] { return normalize(expected); };
  co_return co_await on_blocking_task(pool, std::move(job));
}

boost::asio::awaitable<EnvironmentResult<void>> verify_checkout(async::BlockingPool& pool, fs::path folder,
                                                                ExpectedCheckout expected, GitOptions git) {
  // Inspection and comparison share one job, so the caller gets a single verdict and the event
  // loop is not entered between them.
  auto job = [folder = std::move(folder), expected = std::move(expected), git = std::move(git)] {
    return verify(folder, expected, git);
  };
  co_return co_await on_blocking_task(pool, std::move(job));
}

}  // namespace vostrek::app_server::environment
