/*
 * Builds the snapshots that describe a project folder and writes them as JSON. Each factory starts
 * from a common stamped snapshot that carries kind, label and time, then fills in what its kind
 * needs; the failure variants all end in the general unavailable one. The time text comes from
 * splitting the system clock into whole seconds and a non-negative nanosecond rest. A separate
 * helper derives a display label from a path.
 */
#include "app_server/environment/snapshot.h"

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "support/json/compact.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::environment {

namespace {

std::string_view kind_text(SnapshotKind kind) {
  switch (kind) {
    case SnapshotKind::git:
      return "git";
    case SnapshotKind::folder:
      return "folder";
    case SnapshotKind::unavailable:
      return "unavailable";
  }
  // Reached only by a value outside the enumeration, which is then reported as unavailable.
  return "unavailable";
}

// The time is taken when the snapshot is built, so it marks the end of the work that led to it,
// not the start.
EnvironmentSnapshot stamped(SnapshotKind kind, std::string_view label) {
  EnvironmentSnapshot snapshot;
  snapshot.kind = kind;
  snapshot.worktree_label = std::string(label);
  snapshot.observed_at = observed_at();
  return snapshot;
}

}  // namespace

EnvironmentSnapshot EnvironmentSnapshot::unavailable(std::string_view label, std::string_view code,
                                                     std::string_view message) {
  auto snapshot = stamped(SnapshotKind::unavailable, label);
  snapshot.unavailable_reason = UnavailableReason{std::string(code), std::string(message)};
  return snapshot;
}

// Code and message are copied out of the error, so the snapshot does not depend on its lifetime.
EnvironmentSnapshot EnvironmentSnapshot::unavailable_from_error(std::string_view label, const GitRunError& error) {
  return unavailable(label, error.code(), error.display());
}

EnvironmentSnapshot EnvironmentSnapshot::inspection_timeout(std::string_view label) {
  return unavailable(label, "git_timeout", "Project context inspection exceeded its time limit.");
}

EnvironmentSnapshot EnvironmentSnapshot::inspection_capacity(std::string_view label) {
  return unavailable(label, "inspection_capacity", "Project context inspection is busy. Try again shortly.");
}

EnvironmentSnapshot EnvironmentSnapshot::folder(std::string_view label) { return stamped(SnapshotKind::folder, label); }

// Branch and detached are stored as passed and not checked against each other; the caller has to
// keep them consistent.
EnvironmentSnapshot EnvironmentSnapshot::git(std::string_view label, std::optional<std::string> branch, bool detached,
                                             EnvironmentChanges changes) {
  auto snapshot = stamped(SnapshotKind::git, label);
  snapshot.branch = std::move(branch);
  snapshot.detached = detached;
  snapshot.changes = changes;
  return snapshot;
}

std::string write_snapshot_json(const EnvironmentSnapshot& snapshot) {
  std::string out = R"({"kind":)";
  json::append_string(out, kind_text(snapshot.kind));
  out += R"(,"worktreeLabel":)";
  json::append_string(out, snapshot.worktree_label);
  out += R"(,"branch":)";
  // A missing branch is written as null, so the key is present in every snapshot.
  if (snapshot.branch) {
    json::append_string(out, *snapshot.branch);
  } else {
    out += "null";
  }
  out += R"(,"detached":)";
  out += snapshot.detached ? "true" : "false";
  // The counts are written for all kinds, also for a folder or an unavailable snapshot.
  const auto& changes = snapshot.changes;
  out += R"(,"changes":{"trackedFiles":)" + std::to_string(changes.tracked_files) + R"(,"additions":)" +
         std::to_string(changes.additions) + R"(,"deletions":)" + std::to_string(changes.deletions) +
         R"(,"untrackedFiles":)" + std::to_string(changes.untracked_files) + "}";
  out += R"(,"observedAt":)";
  json::append_string(out, snapshot.observed_at);
  // Unlike branch, this key is left out altogether when there is no reason.
  if (snapshot.unavailable_reason) {
    out += R"(,"unavailableReason":{"code":)";
    json::append_string(out, snapshot.unavailable_reason->code);
    out += R"(,"message":)";
    json::append_string(out, snapshot.unavailable_reason->message);
    out += "}";
  }
  out += "}";
  return out;
}

// Writes UTC time with as many fraction digits as needed. Nanoseconds must be below 1000000000, or
// the fraction would have ten digits and be wrong.
std::string format_observed_at(std::int64_t seconds_since_epoch, std::uint32_t nanoseconds) {
  using namespace std::chrono;
  const sys_seconds at{seconds(seconds_since_epoch)};
  // floor rounds towards the past, so the time of day is never negative: -1 second falls on
  // 1969-12-31 at 23:59:59.
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  const int y = static_cast<int>(date.year());
  // The format has room for four year digits; a year outside that range yields the epoch as a
  // fixed substitute.
  if (y < 0 || y > 9999) return "1970-01-01T00:00:00Z";
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lld", y, static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<long>(time.hours().count()),
                static_cast<long>(time.minutes().count()), static_cast<long long>(time.seconds().count()));
  std::string out = text;
  if (nanoseconds != 0) {
    char fraction[16];
    // Padding to nine digits keeps the place value: 5000000 becomes "005000000" and, without
    // trailing zeros, ".005". The trimming loop ends because a non-zero number has a non-zero
    // digit.
    std::snprintf(fraction, sizeof fraction, "%09u", nanoseconds);
    std::string digits = fraction;
    while (digits.back() == '0') digits.pop_back();
    out += '.' + digits;
  }
  return out + "Z";
}

std::string observed_at() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  auto seconds = nanoseconds / 1'000'000'000;
  auto rest = nanoseconds % 1'000'000'000;
  // Division truncates towards zero, so a time before the epoch leaves a negative rest. For
  // -250000000 ns, 0 and -250000000 become -1 and 750000000.
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return format_observed_at(seconds, static_cast<std::uint32_t>(rest));
}

// For "/home/work/./" the trailing separator goes, then the ".", then the next separator, which
// leaves "work". "/", "." and "a/.." end at the fallback.
std::string folder_label(std::string_view path, std::string_view fallback) {
  // The last component as a path library sees it: trailing separators and
  // inner "." do not count; a root or ".." has no name.
  std::string_view rest = path;
  while (!rest.empty()) {
    while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
    if (rest == "/") break;
    const auto slash = rest.rfind('/');
    std::string_view last = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (last == ".") {
      if (slash == std::string_view::npos) break;
      // Cutting before the slash can expose further separators or another ".", so the loop starts
      // over with the shorter path.
      rest = rest.substr(0, slash);
      continue;
    }
    if (last.empty() || last == "..") break;
    return text::to_utf8_lossy(last);
  }
  return std::string(fallback);
}

}  // namespace vostrek::app_server::environment
