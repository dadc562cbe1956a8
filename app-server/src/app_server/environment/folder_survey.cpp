/*
 * Turns one folder into an EnvironmentSnapshot by running a chain of Git commands that share one
 * deadline and stop at the first refusal. The stored path is checked first; then the repository
 * root is found and its effective configuration is put into the overrides that later commands
 * carry, so the order of the steps matters. Index reads go through a private copy of the index.
 * The diffs sit between two readings of the index state and of the configuration, and a difference
 * between them gives "git_snapshot_changed" instead of counts.
 */
#include "app_server/environment/folder_survey.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "app_server/environment/change_summary.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::environment {

namespace {

EnvironmentSnapshot path_unavailable(const std::string& label) {
  return EnvironmentSnapshot::unavailable(label, "path_unavailable",
                                          "The project folder is missing or is not a directory.");
}

EnvironmentSnapshot path_retargeted(const std::string& label) {
  return EnvironmentSnapshot::unavailable(label, "path_retargeted",
                                          "The project folder no longer resolves to its stored location.");
}

EnvironmentSnapshot git_failed(const std::string& label, const GitOutput& output) {
  return EnvironmentSnapshot::unavailable(label, "git_failed", git_failure_message(output.exit_code));
}

}  // namespace

std::optional<EnvironmentSnapshot> validate_stored_path(const std::string& folder, const std::string& label) {
  struct stat info {};
  // lstat does not follow a link in the last component, so a folder replaced by a link is reported
  // as retargeted and not mistaken for the directory it points to.
  if (::lstat(folder.c_str(), &info) != 0) return path_unavailable(label);
  if (S_ISLNK(info.st_mode)) return path_retargeted(label);
  if (!S_ISDIR(info.st_mode)) return path_unavailable(label);
  std::error_code error;
  // Catches links in the parent components, which lstat does follow: a stored /srv/a/p whose
  // /srv/a now links to /srv/b resolves to /srv/b/p and is refused.
  const auto resolved = std::filesystem::canonical(folder, error);
  if (error) return path_unavailable(label);
  if (!same_path(resolved, folder)) return path_retargeted(label);
  return std::nullopt;
}

// Results are labelled by what is known so far: `label` for a refused path, the folder's name
// until the root is confirmed, the root's name after that.
EnvironmentSnapshot inspect_folder(const std::string& folder, const std::string& label, Clock::time_point deadline) {
  if (auto refused = validate_stored_path(folder, label)) return std::move(*refused);
  const std::string folder_name = folder_label(folder, label);

  // Read first because the later commands hide the user's global configuration; without these
  // entries handed back as "-c" arguments, Git could refuse a repository the user has allowed.
  auto safe_directories = protected_safe_directories(folder, deadline);
  if (!safe_directories) return EnvironmentSnapshot::unavailable_from_error(folder_name, safe_directories.error());
  GitSafetyOverrides overrides{.safe_directories = std::move(*safe_directories)};

  auto top = run_git(folder, {"rev-parse", "--path-format=absolute", "--show-toplevel"}, overrides, deadline);
  if (!top) return EnvironmentSnapshot::unavailable_from_error(folder_name, top.error());
  if (!top->success) {
    // A folder outside any repository is a valid result, not a failure. The text can be matched
    // because the child runs in the C locale, where Git's messages are not translated.
    if (text::to_utf8_lossy(top->stderr_bytes).find("not a git repository") != std::string::npos) {
      return EnvironmentSnapshot::folder(folder_name);
    }
    return git_failed(folder_name, *top);
  }
  const std::string printed_root(without_final_newline(top->stdout_bytes));
  if (printed_root.empty()) {
    return EnvironmentSnapshot::unavailable(folder_name, "git_output_invalid",
                                            "Git returned an invalid repository root.");
  }

  // The commands below run in the root returned here, not in the text Git printed.
  auto selected = validate_repository_selection(folder, printed_root, overrides, deadline);
  if (!selected) return EnvironmentSnapshot::unavailable_from_error(folder_name, selected.error());
  const std::string root = std::move(*selected);
  const std::string root_name = folder_label(root, label);
  auto refuse = [&](const GitRunError& error) { return EnvironmentSnapshot::unavailable_from_error(root_name, error); };

  // This reading serves twice: as overrides for the commands that follow and as the baseline for
  // the comparison after the diffs.
  auto config_before = effective_repository_config(root, overrides.safe_directories, deadline);
  if (!config_before) return refuse(config_before.error());
  overrides.config_overrides = *config_before;

  // Every read of the index from here on is of this copy.
  auto shadow = IndexShadow::create(root, overrides, deadline);
  if (!shadow) return refuse(shadow.error());
  // The baseline is the state that was copied, while the later token is read from the repository,
  // so an index change at any time since the copy shows up as a difference.
  auto token_before = shadow->copied_state(deadline);
  if (!token_before) return refuse(token_before.error());

  auto filtered = has_applied_transform_filter(*shadow, deadline);
  if (!filtered) return refuse(filtered.error());
  if (*filtered) return refuse(GitRunError::unsupported_filter());
  // Submodules matter to the counts only when the configuration does not ignore them all, so the
  // gitlink search is skipped otherwise.
  if (!ignores_all_submodules(*config_before)) {
    auto gitlink = has_initialized_gitlink(*shadow, deadline);
    if (!gitlink) return refuse(gitlink.error());
    if (*gitlink) return refuse(GitRunError::unsupported_submodule());
  }

  std::optional<std::string> branch;
  bool detached = false;
  // With --quiet, Git exits with 1 when HEAD is not a symbolic ref, which is a detached head;
  // other failures have other statuses. An unborn branch succeeds here and still gets its name.
  auto head = run_git(root, {"symbolic-ref", "--quiet", "--short", "HEAD"}, overrides, deadline);
  if (!head) return refuse(head.error());
  if (head->success) {
    branch = trimmed(head->stdout_bytes);
  } else if (head->exit_code == 1) {
    detached = true;
  } else {
    return git_failed(root_name, *head);
  }

  std::string base;
  auto commit = run_git(root, {"rev-parse", "--verify", "HEAD"}, overrides, deadline);
  if (!commit) return refuse(commit.error());
  // In a fresh repository the branch name is known but HEAD names no commit, so this fails and the
  // base becomes the empty tree; every staged file then counts as added.
  if (commit->success) {
    base = trimmed(commit->stdout_bytes);
  } else {
    // An unborn branch: compare against the empty tree of this object format.
    auto empty_tree = run_git(root, {"hash-object", "-t", "tree", "--stdin"}, overrides, deadline);
    // The command has no input of its own and reads /dev/null, so it hashes zero bytes; without -w
    // it only computes the id and stores no object.
    if (!empty_tree) return refuse(empty_tree.error());
    if (!empty_tree->success) return git_failed(root_name, *empty_tree);
    base = trimmed(empty_tree->stdout_bytes);
  }

  auto diffs = diff_outputs(*shadow, base, deadline);
  if (!diffs) return refuse(diffs.error());
  if (!diffs->staged.success) return git_failed(root_name, diffs->staged);
  if (!diffs->unstaged.success) return git_failed(root_name, diffs->unstaged);
  // Must come after both diffs: a reading taken earlier would miss a change made while they ran.
  auto token_after = shadow->repository_state(deadline);
  if (!token_after) return refuse(token_after.error());
  if (*token_after != *token_before) {
    return EnvironmentSnapshot::unavailable(root_name, "git_snapshot_changed",
                                            "Git index changed during environment inspection.");
  }
  auto config_after = effective_repository_config(root, overrides.safe_directories, deadline);
  if (!config_after) return refuse(config_after.error());
  if (*config_after != *config_before) {
    return EnvironmentSnapshot::unavailable(root_name, "git_snapshot_changed",
                                            "Git configuration changed during environment inspection.");
  }
  // Attribute files can change during the diffs without touching the index or the configuration,
  // so the filter check is repeated before the counts are used.
  auto filtered_after = has_applied_transform_filter(*shadow, deadline);
  if (!filtered_after) return refuse(filtered_after.error());
  if (*filtered_after) return refuse(GitRunError::unsupported_filter());

  auto changes = parse_numstat_changes(diffs->staged.stdout_bytes, diffs->unstaged.stdout_bytes);
  if (!changes) {
    return EnvironmentSnapshot::unavailable(root_name, "git_output_invalid",
                                            "Git returned an unrecognized change summary.");
  }
  auto untracked = run_before(shadow->listing({"ls-files", "--others", "--exclude-standard", "-z"}), deadline);
  if (!untracked) return refuse(untracked.error());
  if (!untracked->success) return git_failed(root_name, *untracked);
  // With -z each path ends in a NUL byte, so counting them counts files even when a name holds a
  // newline: "a\0b\nc\0" gives 2.
  changes->untracked_files =
      static_cast<std::uint64_t>(std::count(untracked->stdout_bytes.begin(), untracked->stdout_bytes.end(), '\0'));
  return EnvironmentSnapshot::git(root_name, std::move(branch), detached, *changes);
}

}  // namespace vostrek::app_server::environment
