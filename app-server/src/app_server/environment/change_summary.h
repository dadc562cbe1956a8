#pragma once
// The change counts of a repository, taken without letting Git write into
// it: the two numstat diffs run against a private shadow Git directory (a
// fresh temporary folder holding copies of the index and of the
// repository's own attribute and sparse-checkout files) that borrows the
// repository's object store and work tree. Exact counts are impossible when
// a content filter applies or an initialized submodule is tracked; those
// are asked first.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app_server/environment/repository_identity.h"
#include "app_server/environment/snapshot.h"

namespace vostrek::app_server::environment {

struct DiffOutputs {
  GitOutput staged;
  GitOutput unstaged;
};

// Both diffs against `base` (a commit, or the empty tree of an unborn
// branch); their exit statuses are for the caller to judge.
[[nodiscard]] GitResult<DiffOutputs> diff_outputs(const std::string& root, const std::string& base,
                                                  const GitSafetyOverrides& overrides, Clock::time_point deadline);

PreparedCommand shadow_diff_command(const std::string& root, const std::string& shadow_directory,
                                    const std::string& object_directory, const GitSafetyOverrides& overrides,
                                    const std::vector<std::string>& extra);

// The last "diff.ignoreSubmodules" pair (any letter case), else "none".
std::string effective_ignore_submodules(const ConfigPairs& pairs);
bool ignores_all_submodules(const ConfigPairs& pairs);

std::optional<std::uint64_t> parse_numstat_count(std::string_view bytes);
// Distinct paths over both diffs and the summed columns; untracked 0.
std::optional<EnvironmentChanges> parse_numstat_changes(std::string_view staged, std::string_view unstaged);

[[nodiscard]] GitResult<bool> has_applied_transform_filter(const std::string& root, const GitSafetyOverrides& overrides,
                                                           Clock::time_point deadline);

[[nodiscard]] GitResult<std::optional<std::string>> effective_config_last(
    const std::string& root, const std::vector<std::string>& safe_directories, const std::string& key, bool bool_or_str,
    Clock::time_point deadline);

[[nodiscard]] GitResult<bool> has_initialized_gitlink(const std::string& root, const GitSafetyOverrides& overrides,
                                                      Clock::time_point deadline);

}  // namespace vostrek::app_server::environment
