#pragma once
// Short readable descriptions of read answers, for tables of cases whose
// bodies hold ids and records too long to spell out: each names the
// members in the order they were written and the ids that matter.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vostrek::graph_server::testing {

using Ordered = nlohmann::ordered_json;

// The member names of an object, in written order.
inline std::string member_order(const Ordered& object) {
  std::string out;
  for (const auto& [name, value] : object.items()) out += (out.empty() ? "" : ",") + name;
  return out;
}

// Whether every object, at any depth, has its members in ascending order.
inline bool sorted_everywhere(const Ordered& value) {
  if (value.is_object()) {
    std::string previous;
    bool first = true;
    for (const auto& [name, member] : value.items()) {
      if (!first && name <= previous) return false;
      first = false;
      previous = name;
      if (!sorted_everywhere(member)) return false;
    }
  }
  if (value.is_array()) {
    for (const auto& element : value) {
      if (!sorted_everywhere(element)) return false;
    }
  }
  return true;
}

// "[3,4]" from a list of records with "id", or of plain ids.
inline std::string ids(const Ordered& list) {
  std::string out;
  for (const auto& element : list) {
    const auto& id = element.is_object() ? element["id"] : element;
    out += (out.empty() ? "" : ",") + id.dump();
  }
  return "[" + out + "]";
}

inline std::string identity_view(const std::string& body) { return body; }

inline std::string layer_view(const std::string& body) {
  const auto j = Ordered::parse(body);
  return fmt::format("{{{}}} layer {} {} nodes {} actions {}", member_order(j), j["layer"]["id"].dump(),
                     j["layer"]["state"].get<std::string>(), ids(j["nodes"]), ids(j["actions"]));
}

inline std::string closure_view(const Ordered& j) {
  std::string layers;
  for (const auto& layer : j["layers"]) layers += (layers.empty() ? "" : ",") + layer["layer"]["id"].dump();
  return fmt::format("closure of {} root action {} root layer {} layers [{}] persistent {} reusable {}",
                     j["nodeId"].dump(), j["rootAction"]["id"].dump(), j["rootLayerId"].dump(), layers,
                     j["hasPersistentMutations"].dump(), j["hasReusableInvocations"].dump());
}

inline std::string output_view(const std::string& body) {
  const auto j = Ordered::parse(body);
  return fmt::format("{{{}}} output of {} root action {} root layer {}", member_order(j), j["nodeId"].dump(),
                     j["rootAction"]["id"].dump(), j["rootLayer"]["layer"]["id"].dump());
}

}  // namespace vostrek::graph_server::testing
