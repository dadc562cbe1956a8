/*
 * Turns a permission catalog file into a checked in-memory catalog and answers which profiles may
 * be used. Control runs from load through load_file and parse_text to parse, and an error at one
 * step ends the chain. The catalog's rules are enforced in parse, before a catalog is handed out.
 * Lookups then narrow in steps: defined, enabled, and bound by the harness configuration. The
 * availability listing puts the same tests to the base profiles but reports a reason in place of
 * an error.
 */
#include "app_server/records/permissions/permission_catalog.h"

#include <boost/asio/awaitable.hpp>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/async/blocking_pool.h"
#include "support/json/record.h"
#include "support/text/white_space.h"

namespace vostrek::json {

template <>
struct Shape<app_server::permissions::PermissionProfile> {
  using T = app_server::permissions::PermissionProfile;
  static constexpr std::string_view name = "PermissionProfile";
  static constexpr auto members =
      json::members(json::required("id", &T::id), json::required("label", &T::label),
                    json::required("authority", &T::authority), json::required("reviewer", &T::reviewer));
};

template <>
struct Shape<app_server::permissions::PermissionCatalogFile> {
  using T = app_server::permissions::PermissionCatalogFile;
  static constexpr std::string_view name = "PermissionCatalogFile";
  static constexpr auto members = json::members(
      json::required("schemaVersion", &T::schema_version), json::required("profiles", &T::profiles),
      json::required("enabledProfiles", &T::enabled_profiles), json::required("defaultProfile", &T::default_profile));
};

}  // namespace vostrek::json

namespace vostrek::app_server::permissions {

namespace {

struct BaseProfile {
  std::string_view id;
  std::string_view authority;
  std::string_view reviewer;
};

// This order is the order of the entries availability returns, and the array's size is the profile
// count parse demands.
constexpr std::array<BaseProfile, 3> base_profiles = {{
    {"ask", "bounded", "user"},
    {"auto", "bounded", "automatic"},
    {"full", "unrestricted", "none"},
}};

// Compares against ASCII ranges, so the result does not depend on the locale: "team-1.a" passes,
// "team 1" fails at its space and an empty id fails at once.
bool valid_profile_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::unexpected<PermissionError> refuse(std::string message) {
  return std::unexpected(PermissionError::configuration(std::move(message)));
}

PermissionError selection(std::string_view code, std::string_view id, std::string message) {
  return PermissionError::Selection{std::string(code), std::string(id), std::move(message)};
}

// Bindings that are null or not an object bind nothing. The entry itself must be an object too:
// {"ask":{}} binds ask, {"ask":true} does not.
bool binds(const nlohmann::json& bindings, std::string_view id) {
  if (!bindings.is_object()) return false;
  const auto found = bindings.find(id);
  return found != bindings.end() && found->is_object();
}

}  // namespace

// Takes the record by value so its strings can be moved into the catalog. The rules run in order
// and the first one broken is reported; a refused catalog is dropped half built.
std::expected<PermissionCatalog, PermissionError> PermissionCatalog::parse(PermissionCatalogFile file) {
  if (file.schema_version != 1) {
    return refuse("unsupported permission catalog schema " + std::to_string(file.schema_version));
  }
  PermissionCatalog catalog;
  for (auto& profile : file.profiles) {
    if (!valid_profile_id(profile.id)) return refuse("invalid permission profile ID: " + profile.id);
    if (text::is_blank(profile.label)) return refuse("permission profile " + profile.id + " has an empty label");
    // Checked first because emplace would keep the earlier profile and silently drop this one.
    if (catalog.profiles_.contains(profile.id)) return refuse("duplicate permission profile " + profile.id);
    // A separate copy for the key, as the profile that is moved in keeps its own id.
    auto id = profile.id;
    catalog.profiles_.emplace(std::move(id), std::move(profile));
  }
  // Ids are distinct by now, so three profiles that include each base id leave no room for
  // another. The set ask, auto, custom passes this count and is refused below as missing full.
  if (catalog.profiles_.size() != base_profiles.size()) {
    return refuse("the base permission catalog must define exactly ask, auto, and full");
  }
  for (const auto& base : base_profiles) {
    const auto found = catalog.profiles_.find(base.id);
    if (found == catalog.profiles_.end()) {
      return refuse("the base permission catalog is missing " + std::string(base.id));
    }
    if (found->second.authority != base.authority || found->second.reviewer != base.reviewer) {
      return refuse("permission profile " + std::string(base.id) + " must use authority " +
                    std::string(base.authority) + " and reviewer " + std::string(base.reviewer));
    }
  }
  for (auto& id : file.enabled_profiles) {
    if (!catalog.profiles_.contains(id)) return refuse("enabledProfiles must contain only defined permission profiles");
    catalog.enabled_.insert(std::move(id));
  }
  // An empty list never enters the loop, so it needs its own refusal.
  if (catalog.enabled_.empty()) return refuse("enabledProfiles must contain only defined permission profiles");
  // Enabled ids were all found among the profiles, so this also proves the default is defined.
  if (!catalog.enabled_.contains(file.default_profile))
    return refuse("defaultProfile must be enabled by desktop policy");
  catalog.default_profile_ = std::move(file.default_profile);
  return catalog;
}

std::expected<PermissionCatalog, PermissionError> PermissionCatalog::parse_text(std::string_view text) {
  auto file = json::read_text<PermissionCatalogFile>(text);
  if (!file) return std::unexpected(PermissionError(PermissionError::Json{file.error().message_with_position()}));
  return parse(std::move(*file));
}

std::expected<PermissionCatalog, PermissionError> PermissionCatalog::load_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(PermissionError(PermissionError::Io{std::strerror(errno)}));
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::unexpected(PermissionError(PermissionError::Io{std::strerror(errno)}));
  return parse_text(text.str());
}

boost::asio::awaitable<std::expected<PermissionCatalog, PermissionError>> PermissionCatalog::load(
    async::BlockingPool& pool, std::filesystem::path path) {
  // The job owns its path, and the coroutine resumes with load_file's result, errors included.
  auto job = [path = std::move(path)] { return load_file(path); };
  co_return co_await async::blocking(pool, std::move(job));
}

// The pointer leads into this catalog's own map, so it must not outlive the catalog.
std::expected<const PermissionProfile*, PermissionError> PermissionCatalog::profile(std::string_view id) const {
  const auto found = profiles_.find(id);
  if (found == profiles_.end()) {
    return std::unexpected(
        selection("permission_profile_unknown", id, "Unknown permission profile: " + std::string(id)));
  }
  // Tested after the lookup so that an undefined id is reported as unknown and not as disabled.
  if (!enabled_.contains(id)) {
    return std::unexpected(selection("permission_profile_disabled", id,
                                     "Permission profile " + std::string(id) + " is disabled by desktop policy"));
  }
  return &found->second;
}

std::expected<const PermissionProfile*, PermissionError> PermissionCatalog::resolve(const nlohmann::json& bindings,
                                                                                    std::string_view id) const {
  auto found = profile(id);
  if (!found) return found;
  if (!binds(bindings, id)) {
    return std::unexpected(selection("permission_profile_unsupported", id,
                                     "The selected harness does not support permission profile " + std::string(id)));
  }
  return found;
}

std::vector<PermissionProfileAvailability> PermissionCatalog::availability(const nlohmann::json* bindings) const {
  std::vector<PermissionProfileAvailability> out;
  for (const auto& base : base_profiles) {
    const auto found = profiles_.find(base.id);
    if (found == profiles_.end()) continue;
    const auto& profile = found->second;
    PermissionProfileAvailability entry{profile.id, profile.label, profile.authority, profile.reviewer};
    entry.enabled = enabled_.contains(profile.id);
    const bool bound = bindings != nullptr && binds(*bindings, profile.id);
    entry.available = entry.enabled && bound;
    // Desktop policy is tested first: with null bindings a disabled profile still says
    // disabled_by_desktop_policy, while an enabled one says runtime_unavailable. An enabled and
    // bound profile matches no branch and keeps no reason.
    if (!entry.enabled) {
      entry.unavailable_reason = "disabled_by_desktop_policy";
    } else if (bindings == nullptr) {
      entry.unavailable_reason = "runtime_unavailable";
    } else if (!bound) {
      entry.unavailable_reason = "unsupported_by_harness";
    }
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace vostrek::app_server::permissions
