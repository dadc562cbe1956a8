#pragma once
// Icons of nodes and actions. A record holds its icon as one text: a symbol
// name exactly as the name table holds it, or the compact JSON text of an
// ImageIcon. A text that reads as ImageIcon JSON is an image icon; any other
// text is a symbol name.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "graph/error.h"
#include "support/json/shape.h"

namespace vostrek::graph {

// A normalised name that stands for a legacy name; consulted before the
// name table.
struct IconAlias {
  std::string_view name;
  std::string_view canonical;
};

// The catalog's icon names in catalog order: legacy names first, then the
// rest in ascending byte order.
std::span<const std::string_view> symbol_name_table() noexcept;
std::span<const IconAlias> icon_alias_table() noexcept;

// Trims Unicode white space, lower-cases with the full Unicode mapping and
// folds every run of white space, "-" and "_" between two other characters
// into one "-". Never fails.
std::string normalize_icon_name(std::string_view name);

// The canonical symbol name for a submitted name: the alias table's target
// or the name table's own entry; none when neither holds it. The view
// refers to the tables' static text.
std::optional<std::string_view> resolve_icon_name(std::string_view name);

// The stored text of a submitted icon: the compact canonical ImageIcon text
// when `icon` reads as one, else the resolved symbol name. Fails with
// Validation "unsupported_icon" or "invalid_image_icon" at path "icon".
[[nodiscard]] GraphResult<std::string> canonical_icon(std::string_view icon);

// The codecs of icon members, for member tables:
//   json::required("icon", &GraphNode::icon, icon::wire)
//   json::optional("icon", &ActionDraft::icon, icon::optional_wire)
namespace icon {

// A string gives its text unchanged (no trimming, no resolution); an object
// gives its compact text with members in byte order of their names,
// unvalidated; anything else fails "icon must be a symbol string or typed
// image reference".
bool read_wire(json::Reader& in, std::string& out);
// The value of an optional member (null is none before this is called):
// as read_wire, but anything else fails "invalid icon".
bool read_optional_wire(json::Reader& in, std::string& out);
// An icon text that reads as ImageIcon JSON is written as that object in
// canonical member order; any other text as a JSON string.
void write_wire(json::Writer& out, const std::string& icon);

inline constexpr json::With<std::string> wire = json::with(&read_wire, &write_wire);
inline constexpr json::With<std::string> optional_wire = json::with(&read_optional_wire, &write_wire);

}  // namespace icon

}  // namespace vostrek::graph
