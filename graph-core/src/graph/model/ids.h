#pragma once
// Typed row ids of the graph. Distinct types so a NodeId is never taken for
// a LayerId; each holds a signed 64-bit number that is at least 1.
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "support/json/codec.h"

namespace vostrek::graph {

template <class Tag>
class RowId {
 public:
  static constexpr std::string_view type_name = Tag::type_name;  // "NodeId"
  static constexpr std::string_view kind = Tag::kind;            // "node"

  // Only for records being filled by the JSON reader; never a valid id.
  constexpr RowId() = default;

  // "<Type> must be a positive integer" for 0 or less.
  [[nodiscard]] static std::expected<RowId, std::string> from(std::int64_t value) {
    if (value <= 0) return std::unexpected(positive_message());
    return RowId(value);
  }
  // For values already known to be positive (constants, checked rows).
  static constexpr RowId unchecked(std::int64_t value) { return RowId(value); }

  static std::string positive_message() {
    std::string m(type_name);
    m += " must be a positive integer";
    return m;
  }
  // What a row reader reports for a stored id of 0 or less.
  static std::string invalid_row_message() {
    std::string m("database returned an invalid ");
    m += kind;
    m += " ID";
    return m;
  }

  constexpr std::int64_t value() const { return value_; }
  std::string to_string() const { return std::to_string(value_); }

  friend constexpr bool operator==(RowId, RowId) = default;
  friend constexpr auto operator<=>(RowId, RowId) = default;

 private:
  constexpr explicit RowId(std::int64_t v) : value_(v) {}
  std::int64_t value_ = 0;
};

struct NodeIdTag {
  static constexpr std::string_view type_name = "NodeId", kind = "node";
};
struct LayerIdTag {
  static constexpr std::string_view type_name = "LayerId", kind = "layer";
};
struct ActionIdTag {
  static constexpr std::string_view type_name = "ActionId", kind = "action";
};
struct EdgeIdTag {
  static constexpr std::string_view type_name = "EdgeId", kind = "edge";
};
struct ProjectIdTag {
  static constexpr std::string_view type_name = "ProjectId", kind = "project";
};
struct ThreadIdTag {
  static constexpr std::string_view type_name = "ThreadId", kind = "thread";
};

using NodeId = RowId<NodeIdTag>;
using LayerId = RowId<LayerIdTag>;
using ActionId = RowId<ActionIdTag>;
using EdgeId = RowId<EdgeIdTag>;
using ProjectId = RowId<ProjectIdTag>;
using ThreadId = RowId<ThreadIdTag>;

// One submitted input attached to an interaction; text form
// "interaction-input-child:<n>" with no sign and no leading zeros.
class InteractionInputChildId {
 public:
  static constexpr std::string_view prefix = "interaction-input-child:";

  // Only for records being filled by the JSON reader; never a valid id.
  constexpr InteractionInputChildId() = default;

  [[nodiscard]] static std::expected<InteractionInputChildId, std::string> from(std::int64_t value);
  static constexpr InteractionInputChildId unchecked(std::int64_t value) { return InteractionInputChildId(value); }
  // The text reader's rules: namespace, then a signed decimal, then positivity.
  [[nodiscard]] static std::expected<InteractionInputChildId, std::string> parse(std::string_view text);

  constexpr std::int64_t value() const { return value_; }
  std::string to_string() const;

  friend constexpr bool operator==(InteractionInputChildId, InteractionInputChildId) = default;
  friend constexpr auto operator<=>(InteractionInputChildId, InteractionInputChildId) = default;

 private:
  constexpr explicit InteractionInputChildId(std::int64_t v) : value_(v) {}
  std::int64_t value_ = 0;
};

// A signed 64-bit decimal read the way the integer reader reads it: an
// optional sign, then digits only. Errors carry that reader's own texts.
[[nodiscard]] std::expected<std::int64_t, std::string> parse_decimal_i64(std::string_view text);

}  // namespace vostrek::graph

// A bare JSON integer; 0 or less refused with the id's own text.
template <class Tag>
struct vostrek::json::Codec<vostrek::graph::RowId<Tag>> {
  static bool read(Reader& in, vostrek::graph::RowId<Tag>& out) {
    std::int64_t raw = 0;
    if (!in.read_i64(raw)) return false;
    auto id = vostrek::graph::RowId<Tag>::from(raw);
    if (!id) return in.fail(std::move(id.error()));
    out = *id;
    return true;
  }
  static void write(Writer& out, vostrek::graph::RowId<Tag> id) { out.write_i64(id.value()); }
};

// The text form as a JSON string.
template <>
struct vostrek::json::Codec<vostrek::graph::InteractionInputChildId> {
  static bool read(Reader& in, vostrek::graph::InteractionInputChildId& out) {
    std::string_view text;
    if (!in.read_string_view(text)) return false;
    auto id = vostrek::graph::InteractionInputChildId::parse(text);
    if (!id) return in.fail(std::move(id.error()));
    out = *id;
    return true;
  }
  static void write(Writer& out, vostrek::graph::InteractionInputChildId id) { out.write_string(id.to_string()); }
};

template <class Tag>
struct std::hash<vostrek::graph::RowId<Tag>> {
  std::size_t operator()(vostrek::graph::RowId<Tag> id) const noexcept { return std::hash<std::int64_t>{}(id.value()); }
};
template <>
struct std::hash<vostrek::graph::InteractionInputChildId> {
  std::size_t operator()(vostrek::graph::InteractionInputChildId id) const noexcept {
    return std::hash<std::int64_t>{}(id.value());
  }
};
