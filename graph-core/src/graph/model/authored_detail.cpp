/*
 * Checks that an authored detail package is well formed and that its stored digest matches its
 * content. validate_authored_detail settles the outer shape first, then has the schema pass walk
 * components, assets and mounts, and finally measures and hashes the canonical text. Components
 * and assets must be read before mounts, because mounts refer to ids collected from them. The id
 * sets hold views into the package's own strings, so the package must stay alive and unchanged
 * during a check.
 */
#include "graph/model/authored_detail.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "support/json/compact.h"
#include "support/text/digest.h"
#include "support/text/white_space.h"

namespace vostrek::graph {

namespace {

using Json = nlohmann::json;

// Shared by the structural failures, which schema_failure reports at the package path. Integrity
// and size problems carry codes of their own.
constexpr std::string_view invalid_code = "authored_detail_invalid";
constexpr std::string_view package_path = "authoredDetail";
constexpr std::string_view integrity_member = "integritySha256";

std::unexpected<GraphError> schema_failure(std::string_view message) {
  return std::unexpected(GraphError::validation(invalid_code, package_path, message));
}

// An integer written without fraction or exponent, when it is not negative.
std::optional<std::uint64_t> whole_number(const Json& value) {
  // Unsigned comes first because is_number_integer also holds for unsigned values, and a large one
  // read as int64_t would turn negative. A value written as 1.0 is floating point and gives
  // nullopt.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value >= 0) return static_cast<std::uint64_t>(signed_value);
  }
  return std::nullopt;
}

// A member that must be a string; null when absent or of another type.
const std::string* string_member(const Json& object, std::string_view name) {
  // Searching a non-object gives end(), so callers may pass a value whose type they have not
  // tested.
  const auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

bool bounded_identity_member(const Json& object, std::string_view name) {
  const std::string* text = string_member(object, name);
  return text != nullptr && is_bounded_identity(*text);
}

bool is_sha256_hex(const Json& value) {
  // The type test guards get_ref, which throws on anything but a string.
  return value.is_string() && text::is_digest_text(value.get_ref<const std::string&>(), "");
}

// The canonical text of the package minus its integrity member, written
// straight from the members so the package is never copied.
std::string canonical_without_integrity(const Json& package) {
  std::string out;
  out += '{';
  // Tracks whether a member has been written, not whether one has been visited, since the skipped
  // one could come first and leave a stray comma. Members "a", "integritySha256" and "x" come out
  // as {"a":...,"x":...}.
  bool first = true;
  for (const auto& [name, member] : package.get_ref<const Json::object_t&>()) {
    // The digest cannot cover itself, so it is left out both when it is computed and when it is
    // verified.
    if (name == integrity_member) continue;
    if (!first) out += ',';
    first = false;
    json::append_string(out, name);
    out += ':';
    json::append_value(out, member);
  }
  out += '}';
  return out;
}

// A package collection; an absent or mistyped one reads as empty so the
// schema rules can run on their own without touching a missing member.
const Json& collection(const Json& package, std::string_view name) {
  // Static because a reference to it is returned; a local array would be gone by the time the
  // caller read it.
  static const Json empty = Json::array();
  if (!package.is_object()) return empty;
  const auto it = package.find(name);
  return it != package.end() && it->is_array() ? *it : empty;
}

using IdSet = std::unordered_set<std::string_view>;

bool valid_component(const Json& component, std::size_t position, IdSet& ids) {
  // Comes first because operator[] on a const JSON object requires the key to exist; the lookups
  // below rely on it.
  if (!has_exact_keys(component, {"css", "html", "id", "order"})) return false;
  if (!bounded_identity_member(component, "id")) return false;
  const auto order = whole_number(component["order"]);
  // Order must repeat the array index, so the values run 0, 1, 2 without gaps. Components listed
  // as 1, 0 fail at the first one.
  if (!order || *order != position) return false;
  if (!component["html"].is_string() || !component["css"].is_string()) return false;
  // Insertion doubles as the duplicate test: second is false when an earlier component already
  // used the id.
  return ids.insert(component["id"].get_ref<const std::string&>()).second;
}

bool valid_asset(const Json& asset, IdSet& ids) {
  static constexpr std::array<std::string_view, 3> media_types = {"image/png", "image/svg+xml", "image/jpeg"};
  if (!has_exact_keys(asset, {"digestSha256", "id", "mediaType", "representation"})) return false;
  if (!bounded_identity_member(asset, "id")) return false;
  if (!is_sha256_hex(asset["digestSha256"])) return false;
  const std::string* media_type = string_member(asset, "mediaType");
  // Media types are compared exactly, so "image/PNG" or a type with parameters is refused.
  if (media_type == nullptr || std::ranges::find(media_types, *media_type) == media_types.end()) return false;
  const std::string* representation = string_member(asset, "representation");
  if (representation == nullptr || *representation != "image") return false;
  return ids.insert(asset["id"].get_ref<const std::string&>()).second;
}

bool valid_capability_object(const Json& capability) {
  if (!capability.is_object() || capability.empty()) return false;
  const std::string* kind = string_member(capability, "kind");
  if (kind == nullptr) return false;
  // A link carries an href and no action. Its href is tested for being a string and nothing more.
  if (*kind == "link") return has_exact_keys(capability, {"href", "kind"}) && capability["href"].is_string();
  if (*kind == "input" || *kind == "invoke" || *kind == "reference" || *kind == "expand") {
    if (!has_exact_keys(capability, {"action", "kind"})) return false;
    const Json& action = capability["action"];
    // The capability goes along with its action because its kind decides whether the short action
    // form is allowed.
    return action.is_object() && valid_capability(capability, action);
  }
  return false;
}

// Exact keys are tested late because the permitted set depends on the kind; until then members are
// read through lookups that tolerate absence.
bool valid_mount(const Json& mount, const IdSet& component_ids, const IdSet& asset_ids, IdSet& mount_ids) {
  if (!bounded_identity_member(mount, "id")) return false;
  const std::string* component_id = string_member(mount, "componentId");
  if (component_id == nullptr || !component_ids.contains(*component_id)) return false;
  if (!bounded_identity_member(mount, "host")) return false;
  // The id is recorded before the rest is known to be valid. That is harmless, since a failing
  // mount ends the whole validation.
  if (!mount_ids.insert(mount["id"].get_ref<const std::string&>()).second) return false;
  const std::string* kind = string_member(mount, "kind");
  if (kind == nullptr) return false;
  if (*kind == "asset") {
    if (!has_exact_keys(mount, {"assetId", "componentId", "host", "id", "kind"})) return false;
    const std::string* asset_id = string_member(mount, "assetId");
    return asset_id != nullptr && asset_ids.contains(*asset_id);
  }
  if (*kind == "capability") {
    return has_exact_keys(mount, {"capability", "componentId", "host", "id", "kind"}) &&
           valid_capability_object(mount["capability"]);
  }
  return false;
}

}  // namespace

bool is_bounded_identity(std::string_view text) {
  // Comparing the trimmed length with the original refuses white space at either end but allows it
  // inside: "a b" passes and " a" does not. The limit counts bytes.
  return !text.empty() && text.size() <= bounded_identity_max_bytes && text.find('\0') == std::string_view::npos &&
         text::trim_white_space(text).size() == text.size();
}

bool has_exact_keys(const Json& value, std::initializer_list<std::string_view> names) {
  // Equal counts plus the presence of each name leave no room for extras, since object keys are
  // unique. This holds as long as the caller lists no name twice.
  if (!value.is_object() || value.size() != names.size()) return false;
  return std::ranges::all_of(names, [&](std::string_view name) { return value.contains(name); });
}

bool valid_stable_reference(const Json& value) {
  // An id, a clientKey or both may identify the target, so {"id": 3} passes, while {} and {"id":
  // 0} fail.
  if (!value.is_object() || value.empty()) return false;
  for (const auto& [name, member] : value.items()) {
    if (name == "id") {
      const auto id = whole_number(member);
      if (!id || *id < 1) return false;
    } else if (name == "clientKey") {
      if (!member.is_string() || !is_bounded_identity(member.get_ref<const std::string&>())) return false;
    } else {
      return false;
    }
  }
  return true;
}

bool valid_capability(const Json& capability, const Json& action) {
  // The full form names both layer and node. For "reference" and "expand" the layer may be left
  // out. A non-object action fails both key tests, so the lookups further down work on an object.
  if (!has_exact_keys(action, {"clientKey", "sourceLayer", "sourceNode"})) {
    const std::string* kind = capability.is_object() ? string_member(capability, "kind") : nullptr;
    const bool short_form_allowed = kind != nullptr && (*kind == "reference" || *kind == "expand");
    if (!short_form_allowed || !has_exact_keys(action, {"clientKey", "sourceNode"})) return false;
  }
  if (!bounded_identity_member(action, "clientKey")) return false;
  const auto layer = action.find("sourceLayer");
  // Absence is acceptable here because the key tests above let it through for the short form
  // alone.
  if (layer != action.end() && !valid_stable_reference(*layer)) return false;
  const auto node = action.find("sourceNode");
  return node != action.end() && valid_stable_reference(*node);
}

std::string canonical_json(const Json& value) { return json::write_value(value); }

std::string authored_detail_integrity(const Json& package) {
  // A stored digest is ignored, so the result is the same before and after it is filled in. A
  // non-object is hashed whole, and nothing is validated.
  return text::sha256_hex(package.is_object() ? canonical_without_integrity(package) : canonical_json(package));
}

GraphResult<void> validate_authored_detail_schema(const Json& package) {
  // Missing or mistyped collections read as empty, so this function alone accepts a package
  // without them; validate_authored_detail checks their types before calling it.
  const Json& components = collection(package, "components");
  const Json& mounts = collection(package, "mounts");
  const Json& assets = collection(package, "assets");
  // Counts are compared before the walks, so an oversized package is refused without visiting its
  // entries.
  if (components.size() > authored_detail_max_components || mounts.size() > authored_detail_max_mounts ||
      assets.size() > authored_detail_max_assets) {
    return schema_failure("Authored Node Detail package counts exceed V1 limits.");
  }

  IdSet component_ids;
  for (std::size_t position = 0; position < components.size(); ++position) {
    const Json& component = components[position];
    if (!component.is_object()) return schema_failure("Authored Node Detail component is invalid.");
    if (!valid_component(component, position, component_ids)) {
      return schema_failure("Authored Node Detail component identity or order is invalid.");
    }
  }

  IdSet asset_ids;
  for (const Json& asset : assets) {
    if (!asset.is_object()) return schema_failure("Authored Node Detail asset is invalid.");
    if (!valid_asset(asset, asset_ids)) {
      return schema_failure("Authored Node Detail asset schema is invalid or unsupported.");
    }
  }

  // Runs last, when both id sets are complete; a mount may therefore name any component or asset
  // regardless of its position.
  IdSet mount_ids;
  for (const Json& mount : mounts) {
    if (!mount.is_object()) return schema_failure("Authored Node Detail mount is invalid.");
    if (!valid_mount(mount, component_ids, asset_ids, mount_ids)) {
      return schema_failure("Authored Node Detail mount schema or reference is invalid.");
    }
  }
  return {};
}

GraphResult<void> validate_authored_detail(const Json& package) {
  if (!package.is_object()) return schema_failure("Authored Node Detail must be one canonical package object.");
  // Besides refusing extra fields, this guarantees that the operator[] lookups below find their
  // keys.
  if (!has_exact_keys(package, {"assets", "components", "integritySha256", "mounts", "version"})) {
    return schema_failure("Authored Node Detail must use the exact canonical package fields.");
  }
  const auto version = whole_number(package["version"]);
  if (!version || *version != 1 || !package["components"].is_array() || !package["mounts"].is_array() ||
      !package["assets"].is_array()) {
    return schema_failure("Authored Node Detail package collections and version are invalid.");
  }
  // Content rules come before the digest, so a package wrong in both respects reports the schema
  // problem.
  if (auto schema = validate_authored_detail_schema(package); !schema) return schema;

  const Json& integrity = package[integrity_member];
  if (!is_sha256_hex(integrity)) {
    return std::unexpected(
        GraphError::validation("authored_detail_integrity_invalid", "authoredDetail.integritySha256",
                               "Authored Node Detail integrity must be one lowercase SHA-256 digest."));
  }
  // Built once and used for both the size limit and the hash. The limit therefore leaves out the
  // integrity member, and oversized text is refused before it is hashed.
  const std::string canonical = canonical_without_integrity(package);
  if (canonical.size() > authored_detail_max_canonical_bytes) {
    return std::unexpected(GraphError::validation("authored_detail_too_large", package_path,
                                                  "Authored Node Detail exceeds the canonical package byte limit."));
  }
  if (text::sha256_hex(canonical) != integrity.get_ref<const std::string&>()) {
    return std::unexpected(
        GraphError::validation("authored_detail_integrity_mismatch", "authoredDetail.integritySha256",
                               "Authored Node Detail canonical integrity does not match its package content."));
  }
  return {};
}

}  // namespace vostrek::graph
