/*
 * Establishes which Git repository a folder belongs to and reads the settings and index state that
 * describe it. Commands take one shared deadline, and a failure at any step is handed up as a
 * GitRunError that ends the function. The safe directories read from the system and global scopes
 * are of the form that the effective configuration read takes as its argument. Paths are
 * canonicalised before they are compared, because the comparison itself works on components only
 * and resolves neither symbolic links nor "..".
 */
#include "app_server/environment/repository_identity.h"

#include <array>
#include <system_error>

#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::environment {

namespace {

namespace fs = std::filesystem;

// An empty extra means the key is read with no additional option, so its value arrives as written
// in the configuration.
struct ConfigKey {
  std::string_view key;
  std::string_view extra;
};

// The order here is the order of the resulting pairs. The array size must match the list: with
// fewer entries the rest would be empty keys that are still asked for.
constexpr std::array<ConfigKey, 12> effective_keys{{
    {"core.autocrlf", "--type=bool-or-str"},
    {"core.eol", ""},
    {"core.excludesFile", "--path"},
    {"core.attributesFile", "--path"},
    {"core.fileMode", "--type=bool-or-str"},
    {"core.symlinks", "--type=bool-or-str"},
    {"core.ignoreCase", "--type=bool-or-str"},
    {"core.precomposeUnicode", "--type=bool-or-str"},
    {"core.sparseCheckout", "--type=bool-or-str"},
    {"core.sparseCheckoutCone", "--type=bool-or-str"},
    {"index.sparse", "--type=bool-or-str"},
    {"diff.ignoreSubmodules", ""},
}};

// git config exits with 1 and prints nothing when a key has no value, which is an answer and not a
// failure. A command ended by a signal has no exit code and so never counts as unset.
bool unset_answer(const GitOutput& output) { return output.exit_code == 1 && output.stdout_bytes.empty(); }

// Splits a path into the parts that matter for comparison: "/a//b/./c/" gives "/", "a", "b", "c".
// A leading "." is kept, so "./a" and "a" differ, and ".." stays as it is.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& part : path) {
    const std::string text = part.string();
    // Iterating a path with a trailing separator yields an empty last element, which must not
    // count as a component.
    if (text.empty() || (text == "." && !first)) continue;
    out.push_back(text);
    first = false;
  }
  return out;
}

// Resolution needs the path to exist; the error_code overload turns a missing or unreadable one
// into a read_failed result instead of an exception.
GitResult<fs::path> canonical_git_path(const fs::path& path) {
  std::error_code error;
  auto resolved = fs::canonical(path, error);
  if (error) return std::unexpected(GitRunError::read_failed(error.message()));
  return resolved;
}

// A path that cannot be examined counts as no directory.
bool directory_exists(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

}  // namespace

// Removes one line feed at most, because a path may itself end in one: "a\n\n" becomes "a\n".
std::string_view without_final_newline(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  return bytes;
}

std::string trimmed(std::string_view bytes) {
  const std::string text = text::to_utf8_lossy(bytes);
  // The trimmed view points into the local text, so it is copied before that text goes away.
  return std::string(text::trim_white_space(text));
}

bool same_path(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

// Whole components are compared, so "/srv/app" contains "/srv/app/x" and itself but not
// "/srv/application". The size check comes first because std::equal would otherwise read past the
// shorter list.
bool path_contains(const fs::path& root, const fs::path& inner) {
  const auto outer = components(root);
  const auto parts = components(inner);
  return outer.size() <= parts.size() && std::equal(outer.begin(), outer.end(), parts.begin());
}

// The remainder is worked out anew for each command, so commands share one budget: with 2 s in
// total, a second command after 1.5 s gets 0.5 s. Once nothing is left, no process is started.
GitResult<GitOutput> run_before(const PreparedCommand& command, Clock::time_point deadline) {
  auto left = remaining_until(deadline);
  if (!left) return std::unexpected(std::move(left.error()));
  return run_prepared_command(command, *left);
}

// Drops the final NUL and takes what follows the previous one: "a\0b\0" gives "b". A lone NUL is a
// set but empty value and gives an empty string, not none.
std::optional<std::string> last_config_value(std::string_view output) {
  if (output.empty() || output.back() != '\0') return std::nullopt;
  output.remove_suffix(1);
  const auto previous = output.rfind('\0');
  return std::string(previous == std::string_view::npos ? output : output.substr(previous + 1));
}

GitResult<std::vector<std::string>> protected_safe_directories(const std::string& folder, Clock::time_point deadline) {
  std::vector<std::string> values;
  std::size_t total = 0;
  // System comes before global, and the values keep that order, as Git reads them; an empty
  // safe.directory value resets the ones before it, so order and empty entries both carry meaning.
  for (const char* scope : {"--system", "--global"}) {
    auto read = run_before(protected_configuration_read_command(
                               folder, {"config", scope, "--includes", "--null", "--get-all", "safe.directory"}),
                           deadline);
    if (!read) return std::unexpected(std::move(read.error()));
    if (read->success) {
      std::string_view output = read->stdout_bytes;
      if (!output.empty()) {
        if (output.back() != '\0') {
          return std::unexpected(
              GitRunError::read_failed("Git returned malformed protected safe.directory configuration"));
        }
        // With the final NUL gone, the separators lie only between values: "a\0\0" becomes "a\0"
        // and yields "a" and an empty value.
        output.remove_suffix(1);
        for (;;) {
          const auto end = output.find('\0');
          values.emplace_back(output.substr(0, end));
          if (end == std::string_view::npos) break;
          output.remove_prefix(end + 1);
        }
      }
    } else if (!unset_answer(*read)) {
      return std::unexpected(GitRunError::read_failed("Git could not read protected safe.directory configuration"));
    }
    // The list grows over both scopes, so the sum is taken afresh over all of it. Answers of
    // 200000 and 100000 bytes are refused together, though each alone is below the 262144 limit.
    total = 0;
    for (const auto& value : values) total += value.size();
    if (total > standard_output_cap) return std::unexpected(GitRunError::output_too_large());
  }
  return values;
}

GitResult<fs::path> canonical_git_dir(const std::string& folder, const GitSafetyOverrides& overrides,
                                      Clock::time_point deadline) {
  auto read = run_git(folder, {"rev-parse", "--path-format=absolute", "--absolute-git-dir"}, overrides, deadline);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->success) return std::unexpected(GitRunError::read_failed("Git could not resolve the repository identity"));
  const auto printed = without_final_newline(read->stdout_bytes);
  if (printed.empty()) return std::unexpected(GitRunError::read_failed("Git returned an invalid repository identity"));
  auto resolved = canonical_git_path(fs::path(std::string(printed)));
  if (!resolved) return resolved;
  if (!directory_exists(*resolved)) {
    return std::unexpected(GitRunError::read_failed("Git repository identity is not a directory"));
  }
  return resolved;
}

// Asks for the Git directory twice, from the folder and from the reported root, and accepts the
// root only when both answers agree. A folder inside a nested repository with its own Git
// directory therefore fails against the outer root.
GitResult<std::string> validate_repository_selection(const std::string& folder, const std::string& reported_root,
                                                     const GitSafetyOverrides& overrides, Clock::time_point deadline) {
  auto folder_git_dir = canonical_git_dir(folder, overrides, deadline);
  if (!folder_git_dir) return std::unexpected(std::move(folder_git_dir.error()));
  auto root = canonical_git_path(reported_root);
  if (!root) return std::unexpected(std::move(root.error()));
  if (!directory_exists(*root)) {
    return std::unexpected(GitRunError::read_failed("Git reported a repository root that is not a directory"));
  }
  // Both sides have to be canonical before the containment check, or a folder reached through a
  // symbolic link would seem to lie outside its root.
  auto canonical_folder = canonical_git_path(folder);
  if (!canonical_folder) return std::unexpected(std::move(canonical_folder.error()));
  if (!path_contains(*root, *canonical_folder)) {
    return std::unexpected(GitRunError::read_failed("Git repository root does not contain the selected project path"));
  }
  auto root_git_dir = canonical_git_dir(root->string(), overrides, deadline);
  if (!root_git_dir) return std::unexpected(std::move(root_git_dir.error()));
  if (!same_path(*folder_git_dir, *root_git_dir)) {
    return std::unexpected(GitRunError::read_failed("Git repository identity changed while resolving its root"));
  }
  return root->string();
}

// Returns pairs only for keys that are set; an unset key is left out, which keeps it distinct from
// one set to an empty value.
GitResult<ConfigPairs> effective_repository_config(const std::string& root,
                                                   const std::vector<std::string>& safe_directories,
                                                   Clock::time_point deadline) {
  ConfigPairs pairs;
  for (const auto& [key, extra] : effective_keys) {
    std::vector<std::string> arguments{"config", "--includes"};
    if (!extra.empty()) arguments.emplace_back(extra);
    arguments.insert(arguments.end(), {"--null", "--get-all", std::string(key)});
    auto read = run_before(configuration_read_command(root, safe_directories, arguments), deadline);
    if (!read) return std::unexpected(std::move(read.error()));
    if (!read->success) {
      if (unset_answer(*read)) continue;
      return std::unexpected(
          GitRunError::read_failed("Git could not read effective " + std::string(key) + " configuration"));
    }
    // With --get-all the values come in order of precedence, lowest first, so the last one is the
    // one in effect.
    auto value = last_config_value(read->stdout_bytes);
    if (!value) {
      return std::unexpected(
          GitRunError::read_failed("Git returned malformed effective " + std::string(key) + " configuration"));
    }
    // A relative path is anchored at the root: "ignore" under "/w" becomes "/w/ignore". An empty
    // value stays empty, since joining it would turn it into the root directory.
    if (extra == "--path" && !value->empty() && !fs::path(*value).is_absolute()) {
      *value = (fs::path(root) / *value).string();
    }
    pairs.emplace_back(std::string(key), std::move(*value));
  }
  return pairs;
}

// The result is neither canonicalised nor checked for existence, so a caller may ask for a file
// that the repository does not have.
GitResult<std::string> resolve_git_path(const std::string& root, const GitSafetyOverrides& overrides,
                                        const std::string& name, Clock::time_point deadline) {
  auto read = run_git(root, {"rev-parse", "--path-format=absolute", "--git-path", name}, overrides, deadline);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->success) return std::unexpected(GitRunError::read_failed("Git could not resolve repository storage"));
  const auto printed = without_final_newline(read->stdout_bytes);
  if (printed.empty()) return std::unexpected(GitRunError::read_failed("Git returned invalid repository storage"));
  return std::string(printed);
}

// Both files feed one hasher, index first, so two tokens are comparable only when taken in the
// same way. An empty shared_index means the index is not split and adds nothing to the hash.
GitResult<text::Sha256Bytes> repository_state_token(const std::string& index, const std::string& shared_index,
                                                    Clock::time_point deadline) {
  text::Sha256Hasher hasher;
  if (auto fed = hash_snapshot_file(index, hasher, false, deadline); !fed)
    return std::unexpected(std::move(fed.error()));
  if (!shared_index.empty()) {
    if (auto fed = hash_snapshot_file(shared_index, hasher, true, deadline); !fed) {
      return std::unexpected(std::move(fed.error()));
    }
  }
  return hasher.finish();
}

}  // namespace vostrek::app_server::environment
