#pragma once
// A node's authored detail package (version 1): HTML/CSS components, image
// assets and the mounts that place assets or actions into components,
// sealed by a SHA-256 over the package's canonical JSON text.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "graph/error.h"

namespace vostrek::graph {

inline constexpr std::size_t authored_detail_max_components = 64;
inline constexpr std::size_t authored_detail_max_mounts = 128;
inline constexpr std::size_t authored_detail_max_assets = 32;
// Canonical text of the package without its integrity member, in bytes.
inline constexpr std::size_t authored_detail_max_canonical_bytes = 524'288;
inline constexpr std::size_t bounded_identity_max_bytes = 128;

// The whole check every package passes before it is stored, staged or
// imported; the first failed rule is the one reported. Never changes `package`.
[[nodiscard]] GraphResult<void> validate_authored_detail(const nlohmann::json& package);

// Counts, components, assets and mounts of a package whose envelope
// (members, version, collection types) is already right.
[[nodiscard]] GraphResult<void> validate_authored_detail_schema(const nlohmann::json& package);

// No white space; object members in ascending byte order of their names;
// integers in plain decimal; strings escaped as compact JSON text.
std::string canonical_json(const nlohmann::json& value);

// The value `integritySha256` must hold: lowercase hex SHA-256 of the
// canonical text of `package` without that member. For writers that
// rewrite a package (share exports) and must seal it again.
std::string authored_detail_integrity(const nlohmann::json& package);

// Non-empty, no surrounding Unicode white space, no NUL, at most 128 bytes.
bool is_bounded_identity(std::string_view text);

// True when `value` is an object with exactly as many members as `names`
// and every one of the (distinct) names among them.
bool has_exact_keys(const nlohmann::json& value, std::initializer_list<std::string_view> names);

// An object of one or both of `id` (JSON integer >= 1) and `clientKey`
// (bounded identity), and nothing else.
bool valid_stable_reference(const nlohmann::json& value);

// Whether `action` is an action reference that fits the `kind` of
// `capability`: the three-member form {clientKey, sourceLayer, sourceNode}
// for any kind, the two-member form {clientKey, sourceNode} only under
// "reference" and "expand".
bool valid_capability(const nlohmann::json& capability, const nlohmann::json& action);

}  // namespace vostrek::graph
