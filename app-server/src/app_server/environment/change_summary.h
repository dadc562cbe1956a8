#pragma once
// The change counts of a repository, taken without letting Git write into
// it. Every Git that reads the index runs against a private shadow Git
// directory (a fresh temporary folder holding copies of the index, of its
// shared index when it is split, and of the repository's own attribute,
// exclude and sparse-checkout files) that borrows the repository's object
// store and work tree: Git refreshes the time of a shared index it reads,
// and expanding a sparse index refreshes the times of the trees it
// recomputes, so neither may happen in the repository. Exact counts are
// impossible when a content filter applies or an initialized submodule is
// tracked; those are asked first.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/environment/repository_identity.h"
#include "app_server/environment/snapshot.h"

namespace vostrek::app_server::environment {

// What an index file says of itself: the name of its shared index when it
// is split, and whether it is sparse (holds whole directories as entries).
struct IndexFacts {
  std::string shared_index_name;  // "sharedindex.<hex>", empty when not split
  bool sparse = false;
};

// Reads the header, steps over the entries of versions 2 to 4 and reads the
// "link" and "sdir" extensions; none when the bytes are no index.
std::optional<IndexFacts> read_index_facts(std::string_view bytes, std::size_t hash_size);

// One inspection's private Git directory, removed with everything in it
// when it goes.
class IndexShadow {
 public:
  // Resolves the repository's storage, lays the copies down and checks with
  // Git that the copied index finds its copied shared index.
  [[nodiscard]] static GitResult<IndexShadow> create(const std::string& root, const GitSafetyOverrides& overrides,
                                                     Clock::time_point deadline);
  IndexShadow(IndexShadow&& other) noexcept;
  IndexShadow& operator=(IndexShadow&&) = delete;
  ~IndexShadow();

  const std::string& root() const noexcept { return root_; }
  const std::string& directory() const noexcept { return directory_; }
  const std::string& object_directory() const noexcept { return objects_; }
  // The inspection's settings, with the attribute file's copy and, for a
  // sparse index, the settings under which Git reads it without expanding.
  const GitSafetyOverrides& overrides() const noexcept { return overrides_; }
  bool sparse() const noexcept { return sparse_; }

  // The state token of the copies, and of the repository's files now.
  [[nodiscard]] GitResult<text::Sha256Bytes> copied_state(Clock::time_point deadline) const;
  [[nodiscard]] GitResult<text::Sha256Bytes> repository_state(Clock::time_point deadline) const;

  // A listing against the copied index.
  PreparedCommand listing(const std::vector<std::string>& arguments) const;
  // The attribute query; a sparse index would be expanded by it, so it
  // reads none then and takes attributes from the work tree and the
  // attribute files alone (in cone mode Git reads no .gitattributes of a
  // directory outside the cone either).
  PreparedCommand attribute_query(const std::vector<std::string>& arguments) const;

 private:
  IndexShadow() = default;
  std::string root_;
  std::string directory_;
  std::string objects_;
  std::string index_;         // the repository's own
  std::string shared_index_;  // the repository's own, empty when not split
  std::string shared_index_name_;
  GitSafetyOverrides overrides_;
  bool sparse_ = false;
};

struct DiffOutputs {
  GitOutput staged;
  GitOutput unstaged;
};

// Both diffs against `base` (a commit, or the empty tree of an unborn
// branch); their exit statuses are for the caller to judge.
[[nodiscard]] GitResult<DiffOutputs> diff_outputs(const IndexShadow& shadow, const std::string& base,
                                                  Clock::time_point deadline);

PreparedCommand shadow_diff_command(const std::string& root, const std::string& shadow_directory,
                                    const std::string& object_directory, const GitSafetyOverrides& overrides,
                                    const std::vector<std::string>& extra);

// A tracked entry of the copied index: its mode in octal and its path.
struct TrackedEntry {
  std::string mode;
  std::string path;
};

// What a failed listing of the tracked entries reads as, in the words of
// the step that asked for it: Git failed, its output was not NUL-ended, an
// entry was not "<mode> <object> <stage>\t<path>".
struct TrackedListingTexts {
  std::string_view failed;
  std::string_view unterminated;
  std::string_view malformed;
};

// The content-filter question reads the entries as tracked paths.
inline constexpr TrackedListingTexts filter_listing_texts{.failed = "Git could not enumerate tracked paths",
                                                          .unterminated = "Git returned malformed tracked paths",
                                                          .malformed = "Git returned malformed tracked paths"};
// The submodule question reads them as tracked entries.
inline constexpr TrackedListingTexts gitlink_listing_texts{.failed = "Git could not inspect tracked submodules",
                                                           .unterminated = "Git could not inspect tracked submodules",
                                                           .malformed = "Git returned malformed tracked entries"};

// Every entry of the copied index in index order, the files of a sparse
// index's directory entries listed from their trees in their place; a
// failure reads as `texts` say.
[[nodiscard]] GitResult<std::vector<TrackedEntry>> tracked_entries(const IndexShadow& shadow,
                                                                   Clock::time_point deadline,
                                                                   const TrackedListingTexts& texts);

// The last "diff.ignoreSubmodules" pair (any letter case), else "none".
std::string effective_ignore_submodules(const ConfigPairs& pairs);
bool ignores_all_submodules(const ConfigPairs& pairs);

std::optional<std::uint64_t> parse_numstat_count(std::string_view bytes);
// Distinct paths over both diffs and the summed columns; untracked 0.
std::optional<EnvironmentChanges> parse_numstat_changes(std::string_view staged, std::string_view unstaged);

[[nodiscard]] GitResult<bool> has_applied_transform_filter(const IndexShadow& shadow, Clock::time_point deadline);

[[nodiscard]] GitResult<std::optional<std::string>> effective_config_last(
    const std::string& root, const std::vector<std::string>& safe_directories, const std::string& key, bool bool_or_str,
    Clock::time_point deadline);

[[nodiscard]] GitResult<bool> has_initialized_gitlink(const IndexShadow& shadow, Clock::time_point deadline);

}  // namespace vostrek::app_server::environment
