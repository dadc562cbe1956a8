#pragma once
// The engine's result values as the query contract's tagged JSON values:
// {"type": ...} with the value's members, objects in ascending byte order of
// their member names. Only the kinds the contract knows pass; nodes and
// relationships show their public identity and visible properties, and a
// relationship's ends are resolved through the endpoint index built over
// the whole result before any value is normalised:
//
//   EndpointIndex endpoints;
//   for (each value of each row) index_endpoint_nodes(value, endpoints);
//   auto tagged = normalize_value(value, endpoints);
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lbug::common {
class LogicalType;
class Value;
}  // namespace lbug::common

namespace vostrek::graph_server::search_index::value {

enum class NormalizeFailureKind { invalid_engine_value, heterogeneous_list, integer_overflow, duplicate_record_field };

// Ends the normalisation of a whole result. The detail names the engine
// value for the log; callers are told only the kind.
struct NormalizeFailure {
  NormalizeFailureKind kind = NormalizeFailureKind::invalid_engine_value;
  std::string detail;

  const std::string& display() const noexcept { return detail; }

  friend bool operator==(const NormalizeFailure&, const NormalizeFailure&) = default;
};

// The engine's internal node id.
struct EngineNodeId {
  std::uint64_t table = 0;
  std::uint64_t offset = 0;

  friend auto operator<=>(const EngineNodeId&, const EngineNodeId&) = default;
};

// Internal node id to the node's public identity ("content:7").
using EndpointIndex = std::map<EngineNodeId, std::string>;

[[nodiscard]] std::expected<nlohmann::json, NormalizeFailure> normalize_value(const lbug::common::Value& value,
                                                                              const EndpointIndex& endpoints);
[[nodiscard]] std::expected<nlohmann::json, NormalizeFailure> normalize_node(const lbug::common::Value& node);
[[nodiscard]] std::expected<nlohmann::json, NormalizeFailure> normalize_relationship(
    const lbug::common::Value& relationship, const EndpointIndex& endpoints);

// {"kind": ...} for a list's element type.
[[nodiscard]] std::expected<nlohmann::json, NormalizeFailure> list_descriptor(
    const lbug::common::LogicalType& element_type);
// The descriptor of a value already tagged; {"kind": "invalid"} without a
// text "type".
nlohmann::json normalized_descriptor(const nlohmann::json& tagged);

// Adds every node the value holds (in lists, records and paths too); a
// later node with the same internal id replaces the earlier one.
[[nodiscard]] std::expected<void, NormalizeFailure> index_endpoint_nodes(const lbug::common::Value& value,
                                                                         EndpointIndex& endpoints);

// A node's or relationship's stored property; null when it has none by
// that name (or the value is neither).
const lbug::common::Value* property(const lbug::common::Value& element, std::string_view name);
// The same, which must be a text.
[[nodiscard]] std::expected<std::string, NormalizeFailure> string_property(const lbug::common::Value& element,
                                                                           std::string_view name);

// How an engine value reads in a detail: its type, then its text.
std::string debug_text(const lbug::common::Value& value);

}  // namespace vostrek::graph_server::search_index::value
