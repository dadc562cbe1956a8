#pragma once
// Which repository an inspection looks at and under which settings: the
// safe directories the user's protected configuration grants (handed back
// on the command line, where the isolated environment hides those files),
// the canonical root that contains the folder and is the same repository,
// the twelve settings that decide how files compare, and the state token of
// the index, taken of the inspection's copy and of the repository's own
// after the change summary so that a change in between is noticed. Every step checks the inspection's deadline first.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "app_server/environment/git_environment.h"
#include "app_server/environment/snapshot_file.h"
#include "support/text/digest.h"

namespace vostrek::app_server::environment {

using ConfigPairs = std::vector<std::pair<std::string, std::string>>;

[[nodiscard]] GitResult<std::vector<std::string>> protected_safe_directories(const std::string& folder,
                                                                             Clock::time_point deadline);

[[nodiscard]] GitResult<std::filesystem::path> canonical_git_dir(const std::string& folder,
                                                                 const GitSafetyOverrides& overrides,
                                                                 Clock::time_point deadline);

// The canonical root, once it is a directory that contains the folder and
// has the folder's Git directory.
[[nodiscard]] GitResult<std::string> validate_repository_selection(const std::string& folder,
                                                                   const std::string& reported_root,
                                                                   const GitSafetyOverrides& overrides,
                                                                   Clock::time_point deadline);

[[nodiscard]] GitResult<ConfigPairs> effective_repository_config(const std::string& root,
                                                                 const std::vector<std::string>& safe_directories,
                                                                 Clock::time_point deadline);

[[nodiscard]] GitResult<std::string> resolve_git_path(const std::string& root, const GitSafetyOverrides& overrides,
                                                      const std::string& name, Clock::time_point deadline);

// The bytes of an index and, when it is split, of its shared index
// (required), read without Git.
[[nodiscard]] GitResult<text::Sha256Bytes> repository_state_token(const std::string& index,
                                                                  const std::string& shared_index,
                                                                  Clock::time_point deadline);

// The bytes as text (invalid UTF-8 replaced) without surrounding white space.
std::string trimmed(std::string_view bytes);

// Component-wise: repeated separators, inner "." and a trailing separator
// do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);
bool path_contains(const std::filesystem::path& root, const std::filesystem::path& inner);

// Output less one trailing line feed.
std::string_view without_final_newline(std::string_view bytes);

// Runs within what is left before the deadline.
[[nodiscard]] GitResult<GitOutput> run_before(const PreparedCommand& command, Clock::time_point deadline);

// The last NUL-terminated value of a "config --null" answer; none when the
// output is empty or not NUL-terminated.
std::optional<std::string> last_config_value(std::string_view output);

}  // namespace vostrek::app_server::environment
