#pragma once
// The portable ids of one build attempt: every graph id an export writes
// becomes "{kind}:{n}", numbered in the order the export first meets it, so
// one thread always yields one file. An imported thread's ids are adopted
// first (`bind_id`); new ones (`next_id`) pass over the numbers taken.
//
//   PortableIds ids;
//   std::string id = next_id(ids.nodes, node.id.value(), "node");  // "node:1"
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "graph/model/authored_detail_mapping.h"

namespace vostrek::app_server::conversation_export_service {

// One kind's bindings, both ways: a local id has at most one portable id and
// a portable id at most one local id. It only grows.
class PortableIdMap {
 public:
  const std::string* find(std::int64_t local_id) const;
  bool taken(const std::string& portable_id) const { return by_portable_.contains(portable_id); }
  std::size_t size() const noexcept { return by_local_.size(); }

 private:
  friend std::string next_id(PortableIdMap& map, std::int64_t local_id, std::string_view kind);
  friend ExportStateResult<void> bind_id(PortableIdMap& map, std::int64_t local_id, std::string portable_id,
                                         std::string_view kind);

  std::unordered_map<std::int64_t, std::string> by_local_;
  // The reverse map, so a new id costs no scan of those given out.
  std::unordered_map<std::string, std::int64_t> by_portable_;
};

// The bound id, or "{kind}:{n}" from n = the map's size + 1 upwards, the
// first one free.
std::string next_id(PortableIdMap& map, std::int64_t local_id, std::string_view kind);
// Adopts an imported record's id; "imported {kind} {local} has conflicting
// portable IDs" or "portable {kind} ID {id} identifies multiple imported
// records" changes nothing.
ExportStateResult<void> bind_id(PortableIdMap& map, std::int64_t local_id, std::string portable_id,
                                std::string_view kind);
// A turn's sequence as written: 0 to 4,294,967,295, else "invalid
// interaction sequence {n}".
ExportStateResult<std::uint32_t> sequence(std::int64_t n);

class PortableIds final : public graph::PortableIdTables {
 public:
  PortableIdMap nodes;
  PortableIdMap edges;
  PortableIdMap layers;
  PortableIdMap actions;

  std::string node(graph::NodeId id) override { return next_id(nodes, id.value(), "node"); }
  std::string edge(graph::EdgeId id) { return next_id(edges, id.value(), "edge"); }
  std::string layer(graph::LayerId id) override { return next_id(layers, id.value(), "layer"); }
  std::string action(graph::ActionId id) override { return next_id(actions, id.value(), "action"); }
};

}  // namespace vostrek::app_server::conversation_export_service
