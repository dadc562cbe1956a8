#pragma once
// The Git state of a folder as the interface shows it, and every way of
// failing to see it: an inspection always ends in one of these, and the
// route answers it with 200. Snapshots are built only through the
// constructors below, which stamp "observedAt".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_server/environment/git_runner.h"

namespace vostrek::app_server::environment {

struct EnvironmentChanges {
  std::uint64_t tracked_files = 0;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::uint64_t untracked_files = 0;

  friend bool operator==(const EnvironmentChanges&, const EnvironmentChanges&) = default;
};

struct UnavailableReason {
  std::string code;
  std::string message;

  friend bool operator==(const UnavailableReason&, const UnavailableReason&) = default;
};

enum class SnapshotKind { git, folder, unavailable };

struct EnvironmentSnapshot {
  SnapshotKind kind = SnapshotKind::unavailable;
  std::string worktree_label;
  std::optional<std::string> branch;
  bool detached = false;
  EnvironmentChanges changes;
  std::string observed_at;
  std::optional<UnavailableReason> unavailable_reason;

  static EnvironmentSnapshot unavailable(std::string_view label, std::string_view code, std::string_view message);
  static EnvironmentSnapshot unavailable_from_error(std::string_view label, const GitRunError& error);
  static EnvironmentSnapshot inspection_timeout(std::string_view label);
  static EnvironmentSnapshot inspection_capacity(std::string_view label);
  static EnvironmentSnapshot folder(std::string_view label);
  static EnvironmentSnapshot git(std::string_view label, std::optional<std::string> branch, bool detached,
                                 EnvironmentChanges changes);
};

// The JSON answer: members in their fixed order, "unavailableReason" only
// when there is one.
std::string write_snapshot_json(const EnvironmentSnapshot& snapshot);

// Now in UTC, RFC 3339 with a fraction only when there is one.
std::string observed_at();
std::string format_observed_at(std::int64_t seconds_since_epoch, std::uint32_t nanoseconds);

// The path's last component (invalid UTF-8 replaced), or `fallback` for a
// root or a path ending in "..".
std::string folder_label(std::string_view path, std::string_view fallback);

}  // namespace vostrek::app_server::environment
