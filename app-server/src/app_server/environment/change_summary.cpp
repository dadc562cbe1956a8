#include "app_server/environment/change_summary.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <system_error>

namespace vostrek::app_server::environment {

namespace {

namespace fs = std::filesystem;

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool unset_config_answer(const GitOutput& output) { return output.exit_code == 1 && output.stdout_bytes.empty(); }

// Splits NUL-terminated output (final NUL dropped) at every NUL.
std::vector<std::string_view> split_nul(std::string_view bytes) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto end = bytes.find('\0');
    parts.push_back(bytes.substr(0, end));
    if (end == std::string_view::npos) return parts;
    bytes.remove_prefix(end + 1);
  }
}

// A fresh folder under TMPDIR (else /tmp), removed with its contents on
// every way out.
class ShadowDirectory {
 public:
  static GitResult<ShadowDirectory> create() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && *base != '\0') ? base : "/tmp";
    pattern += "/vostrek-git-shadow-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(GitRunError::read_failed_errno(errno));
    ShadowDirectory made;
    made.path_ = std::move(pattern);
    return made;
  }
  ShadowDirectory(ShadowDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ShadowDirectory& operator=(ShadowDirectory&&) = delete;
  ~ShadowDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const noexcept { return path_; }

 private:
  ShadowDirectory() = default;
  std::string path_;
};

GitResult<void> write_whole(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::unexpected(GitRunError::read_failed("could not write " + path));
  return {};
}

GitResult<void> make_directory(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0) return std::unexpected(GitRunError::read_failed_errno(errno));
  return {};
}

constexpr std::string_view sha1_config = "[core]\n\trepositoryformatversion = 0\n\tbare = false\n";
constexpr std::string_view sha256_config =
    "[core]\n\trepositoryformatversion = 1\n\tbare = false\n[extensions]\n\tobjectFormat = sha256\n";

}  // namespace

PreparedCommand shadow_diff_command(const std::string& root, const std::string& shadow_directory,
                                    const std::string& object_directory, const GitSafetyOverrides& overrides,
                                    const std::vector<std::string>& extra) {
  std::vector<std::string> arguments{"diff",
                                     "--numstat",
                                     "-z",
                                     "--no-ext-diff",
                                     "--no-textconv",
                                     "--ignore-submodules=" + effective_ignore_submodules(overrides.config_overrides)};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  arguments.emplace_back("--");
  return shadow_diff_form(root, shadow_directory, object_directory, overrides, arguments);
}

GitResult<DiffOutputs> diff_outputs(const std::string& root, const std::string& base,
                                    const GitSafetyOverrides& overrides, Clock::time_point deadline) {
  auto index = resolve_git_path(root, overrides, "index", deadline);
  if (!index) return std::unexpected(std::move(index.error()));
  auto objects = resolve_git_path(root, overrides, "objects", deadline);
  if (!objects) return std::unexpected(std::move(objects.error()));
  auto attributes = resolve_git_path(root, overrides, "info/attributes", deadline);
  if (!attributes) return std::unexpected(std::move(attributes.error()));
  auto sparse = resolve_git_path(root, overrides, "info/sparse-checkout", deadline);
  if (!sparse) return std::unexpected(std::move(sparse.error()));

  auto split = run_git(root, {"rev-parse", "--path-format=absolute", "--shared-index-path"}, overrides, deadline);
  if (!split) return std::unexpected(std::move(split.error()));
  if (!split->success) return std::unexpected(GitRunError::read_failed("Git could not resolve split-index storage"));
  const std::string shared_index(without_final_newline(split->stdout_bytes));

  auto format = run_git(root, {"rev-parse", "--show-object-format"}, overrides, deadline);
  if (!format) return std::unexpected(std::move(format.error()));
  if (!format->success) {
    return std::unexpected(GitRunError::read_failed("Git could not resolve the repository object format"));
  }
  const std::string object_format = trimmed(format->stdout_bytes);
  if (object_format != "sha1" && object_format != "sha256") {
    return std::unexpected(GitRunError::read_failed("Git returned an unsupported repository object format"));
  }

  auto shadow = ShadowDirectory::create();
  if (!shadow) return std::unexpected(std::move(shadow.error()));
  const std::string& dir = shadow->path();
  for (const char* sub : {"/objects", "/refs", "/info"}) {
    if (auto made = make_directory(dir + sub); !made) return std::unexpected(std::move(made.error()));
  }
  if (auto wrote = write_whole(dir + "/HEAD", "ref: refs/heads/vostrek-shadow\n"); !wrote) {
    return std::unexpected(std::move(wrote.error()));
  }
  if (auto wrote = write_whole(dir + "/config", object_format == "sha1" ? sha1_config : sha256_config); !wrote) {
    return std::unexpected(std::move(wrote.error()));
  }
  if (auto copied = copy_snapshot_file(*index, dir + "/index", index_file_bound, false, deadline); !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  if (!shared_index.empty()) {
    const auto name = fs::path(shared_index).filename();
    if (name.empty()) return std::unexpected(GitRunError::read_failed("Git returned invalid split-index storage"));
    if (auto copied = copy_snapshot_file(shared_index, dir + "/" + name.string(), index_file_bound, true, deadline);
        !copied) {
      return std::unexpected(std::move(copied.error()));
    }
  }
  if (auto copied = copy_snapshot_file(*attributes, dir + "/info/attributes", info_file_bound, false, deadline);
      !copied) {
    return std::unexpected(std::move(copied.error()));
  }
  if (auto copied = copy_snapshot_file(*sparse, dir + "/info/sparse-checkout", info_file_bound, false, deadline);
      !copied) {
    return std::unexpected(std::move(copied.error()));
  }

  GitSafetyOverrides shadowed = overrides;
  for (auto& [key, value] : shadowed.config_overrides) {
    if (!equals_ignoring_case(key, "core.attributesFile")) continue;
    if (!value.empty()) {
      const std::string copy = dir + "/info/global-attributes";
      auto copied = copy_snapshot_file(value, copy, info_file_bound, false, deadline);
      if (!copied) return std::unexpected(std::move(copied.error()));
      if (*copied) value = copy;
    }
    break;
  }

  DiffOutputs outputs;
  auto staged = run_before(shadow_diff_command(root, dir, *objects, shadowed, {"--cached", base}), deadline);
  if (!staged) return std::unexpected(std::move(staged.error()));
  outputs.staged = std::move(*staged);
  auto unstaged = run_before(shadow_diff_command(root, dir, *objects, shadowed, {}), deadline);
  if (!unstaged) return std::unexpected(std::move(unstaged.error()));
  outputs.unstaged = std::move(*unstaged);
  return outputs;
}

std::string effective_ignore_submodules(const ConfigPairs& pairs) {
  std::string mode = "none";
  for (const auto& [key, value] : pairs) {
    if (equals_ignoring_case(key, "diff.ignoreSubmodules")) mode = value;
  }
  return mode;
}

bool ignores_all_submodules(const ConfigPairs& pairs) {
  return equals_ignoring_case(effective_ignore_submodules(pairs), "all");
}

std::optional<std::uint64_t> parse_numstat_count(std::string_view bytes) {
  if (bytes == "-") return 0;
  if (bytes.starts_with('+')) bytes.remove_prefix(1);
  if (bytes.empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(bytes.data(), bytes.data() + bytes.size(), value);
  if (error != std::errc() || end != bytes.data() + bytes.size()) return std::nullopt;
  return value;
}

std::optional<EnvironmentChanges> parse_numstat_changes(std::string_view staged, std::string_view unstaged) {
  std::set<std::string, std::less<>> paths;
  EnvironmentChanges changes;
  for (std::string_view output : {staged, unstaged}) {
    if (output.empty()) continue;
    if (output.back() != '\0') return std::nullopt;
    output.remove_suffix(1);
    const auto fields = split_nul(output);
    for (std::size_t at = 0; at < fields.size(); ++at) {
      const std::string_view record = fields[at];
      const auto first_tab = record.find('\t');
      if (first_tab == std::string_view::npos) return std::nullopt;
      const auto second_tab = record.find('\t', first_tab + 1);
      if (second_tab == std::string_view::npos) return std::nullopt;
      const auto added = parse_numstat_count(record.substr(0, first_tab));
      const auto deleted = parse_numstat_count(record.substr(first_tab + 1, second_tab - first_tab - 1));
      if (!added || !deleted) return std::nullopt;
      std::string_view path = record.substr(second_tab + 1);
      if (path.empty()) {
        // A rename or copy: source, then destination, each its own field.
        if (at + 2 >= fields.size() || fields[at + 1].empty() || fields[at + 2].empty()) return std::nullopt;
        path = fields[at + 2];
        at += 2;
      }
      if (changes.additions + *added < changes.additions || changes.deletions + *deleted < changes.deletions) {
        return std::nullopt;
      }
      changes.additions += *added;
      changes.deletions += *deleted;
      paths.emplace(path);
    }
  }
  changes.tracked_files = paths.size();
  return changes;
}

GitResult<std::optional<std::string>> effective_config_last(const std::string& root,
                                                            const std::vector<std::string>& safe_directories,
                                                            const std::string& key, bool bool_or_str,
                                                            Clock::time_point deadline) {
  std::vector<std::string> arguments{"config", "--includes"};
  if (bool_or_str) arguments.emplace_back("--type=bool-or-str");
  arguments.insert(arguments.end(), {"--null", "--get-all", key});
  auto read = run_before(configuration_read_command(root, safe_directories, arguments), deadline);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->success) {
    if (unset_config_answer(*read)) return std::optional<std::string>();
    return std::unexpected(GitRunError::read_failed("Git could not inspect content-filter configuration"));
  }
  auto value = last_config_value(read->stdout_bytes);
  if (!value) return std::unexpected(GitRunError::read_failed("Git returned malformed content-filter configuration"));
  return value;
}

GitResult<bool> has_applied_transform_filter(const std::string& root, const GitSafetyOverrides& overrides,
                                             Clock::time_point deadline) {
  auto listed = run_git(root, {"ls-files", "-z"}, overrides, deadline);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!listed->success) return std::unexpected(GitRunError::read_failed("Git could not enumerate tracked paths"));
  std::string_view output = listed->stdout_bytes;
  if (output.empty()) return false;
  if (output.back() != '\0') return std::unexpected(GitRunError::read_failed("Git returned malformed tracked paths"));
  if (root.size() * 2 > 27648) return std::unexpected(GitRunError::output_too_large());

  // One query with the paths on its input instead of batches of arguments:
  // the same answers, without a call per 128 paths.
  PreparedCommand query = attribute_query_command(root, overrides, {"check-attr", "--stdin", "-z", "filter"});
  query.input = std::string(output);
  // It echoes every path, so it prints as much as the listing and more.
  query.output_cap = listing_output_cap;
  auto answered = run_before(query, deadline);
  if (!answered) return std::unexpected(std::move(answered.error()));
  std::string_view attributes = answered->stdout_bytes;
  if (!answered->success || attributes.empty() || attributes.back() != '\0') {
    return std::unexpected(GitRunError::read_failed("Git could not inspect content-filter attributes"));
  }
  attributes.remove_suffix(1);
  const auto fields = split_nul(attributes);
  if (fields.size() % 3 != 0) {
    return std::unexpected(GitRunError::read_failed("Git returned malformed content-filter attributes"));
  }
  std::set<std::string, std::less<>> drivers;
  for (std::size_t at = 0; at < fields.size(); at += 3) {
    const auto value = fields[at + 2];
    if (value != "set" && value != "unset" && value != "unspecified") drivers.emplace(value);
  }
  for (const auto& driver : drivers) {
    const std::string section = "filter." + driver;
    for (const char* member : {".clean", ".process"}) {
      auto found = effective_config_last(root, overrides.safe_directories, section + member, false, deadline);
      if (!found) return std::unexpected(std::move(found.error()));
      if (*found) return true;
    }
    auto required = effective_config_last(root, overrides.safe_directories, section + ".required", true, deadline);
    if (!required) return std::unexpected(std::move(required.error()));
    if (*required && !equals_ignoring_case(**required, "false")) return true;
  }
  return false;
}

GitResult<bool> has_initialized_gitlink(const std::string& root, const GitSafetyOverrides& overrides,
                                        Clock::time_point deadline) {
  auto listed = run_git(root, {"ls-files", "--stage", "-z"}, overrides, deadline);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::string_view output = listed->stdout_bytes;
  if (!listed->success || (!output.empty() && output.back() != '\0')) {
    return std::unexpected(GitRunError::read_failed("Git could not inspect tracked submodules"));
  }
  if (output.empty()) return false;
  output.remove_suffix(1);
  for (const auto entry : split_nul(output)) {
    if (entry.empty()) continue;
    const auto tab = entry.find('\t');
    if (tab == std::string_view::npos) {
      return std::unexpected(GitRunError::read_failed("Git returned malformed tracked entries"));
    }
    const auto head = entry.substr(0, tab);
    if (head.size() > 6 && head.starts_with("160000 ")) {
      const fs::path folder = fs::path(root) / std::string(entry.substr(tab + 1));
      std::error_code error;
      if (fs::is_directory(folder, error) && fs::exists(folder / ".git", error)) return true;
    }
  }
  return false;
}

}  // namespace vostrek::app_server::environment
