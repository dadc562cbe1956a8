#pragma once
// The permission profiles the desktop host allows, read once at start-up
// from the file named by --permission-catalog and only read after that.
// The three base profiles and their authority and reviewer are fixed here;
// the file decides their labels, which are enabled and the default.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app_server/records/permissions/permission_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::async {
class BlockingPool;
}

namespace vostrek::app_server::permissions {

struct PermissionProfile {
  std::string id;
  std::string label;  // as the file holds it, white space kept
  std::string authority;
  std::string reviewer;
  friend bool operator==(const PermissionProfile&, const PermissionProfile&) = default;
};

// The file's record; members in this order, also readable as a
// positional array.
struct PermissionCatalogFile {
  std::uint32_t schema_version = 0;
  std::vector<PermissionProfile> profiles;
  std::vector<std::string> enabled_profiles;
  std::string default_profile;
};

struct PermissionProfileAvailability {
  std::string id;
  std::string label;
  std::string authority;
  std::string reviewer;
  bool enabled = false;
  bool available = false;
  // "disabled_by_desktop_policy", "runtime_unavailable",
  // "unsupported_by_harness"; none when available.
  std::optional<std::string> unavailable_reason;
  friend bool operator==(const PermissionProfileAvailability&, const PermissionProfileAvailability&) = default;
};

class PermissionCatalog {
 public:
  // Reads the whole file on the blocking pool, decodes and parses it.
  static async::Awaitable<std::expected<PermissionCatalog, PermissionError>> load(async::BlockingPool& pool,
                                                                                  std::filesystem::path path);
  // The same, on the calling thread.
  static std::expected<PermissionCatalog, PermissionError> load_file(const std::filesystem::path& path);
  // Decodes the file's JSON text, then parses the record.
  static std::expected<PermissionCatalog, PermissionError> parse_text(std::string_view text);
  static std::expected<PermissionCatalog, PermissionError> parse(PermissionCatalogFile file);

  // The enabled profile of that id, or a Selection error
  // ("permission_profile_unknown", "permission_profile_disabled").
  std::expected<const PermissionProfile*, PermissionError> profile(std::string_view id) const;
  // As profile(), then the harness configuration's "permissionBindings"
  // must hold an object under the id ("permission_profile_unsupported").
  std::expected<const PermissionProfile*, PermissionError> resolve(const nlohmann::json& bindings,
                                                                   std::string_view id) const;
  // One entry per base profile, in the order ask, auto, full; `bindings`
  // is none when the server runs without the runtime.
  std::vector<PermissionProfileAvailability> availability(const nlohmann::json* bindings) const;

  const std::string& default_profile() const noexcept { return default_profile_; }

 private:
  std::map<std::string, PermissionProfile, std::less<>> profiles_;
  std::set<std::string, std::less<>> enabled_;
  std::string default_profile_;
};

}  // namespace vostrek::app_server::permissions
