/*
 * Converts the accepted graph between its forms: a closure is turned into the publication search
 * indexes, and detail asset revisions are read from and written to JSON. The two revision
 * functions are what the closure's JSON shape uses for its detailAssetRevisions member, so what
 * one writes the other must accept.
 */
#include "graph/model/accepted_graph.h"

#include <charconv>
#include <string>
#include <utility>

#include "support/json/codec.h"
#include "support/json/messages.h"

namespace vostrek::graph {

AcceptedGraphPublication AcceptedGraphPublication::from(AcceptedGraphClosure closure) {
  // The closure is taken by value, so its strings and layers are moved out here rather than
  // copied.
  return AcceptedGraphPublication{.node_id = closure.node_id,
                                  .interaction = std::move(closure.interaction),
                                  .root_action = std::move(closure.root_action),
                                  .root_layer_id = closure.root_layer_id,
                                  .layers = std::move(closure.layers)};
}

namespace accepted_graph {

bool read_revisions(json::Reader& in, DetailAssetRevisions& out) {
  if (in.kind() != json::Kind::object) return in.fail_invalid_type(json::phrase::a_map);
  out.clear();
  const json::Reader::Scope scope = in.enter();
  while (in.more(scope)) {
    const std::string_view name = in.take_key();
    std::int64_t raw = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), raw);
    // The whole key must be a positive decimal number: "12" passes, while "", "12a", "0" and "-3"
    // fail.
    if (error != std::errc{} || end != name.data() + name.size() || raw <= 0) {
      return in.fail("NodeId must be a positive integer");
    }
    std::uint64_t revision = 0;
    if (!in.read_u64(revision)) return in.fail_in_member(name);
    // Keys that differ as text can name the same node, such as "7" and "07"; the later entry then
    // wins.
    out.insert_or_assign(NodeId::unchecked(raw), revision);
  }
  return in.leave(scope);
}

void write_revisions(json::Writer& out, const DetailAssetRevisions& revisions) {
  out.begin_object();
  for (const auto& [node, revision] : revisions) {
    out.key(std::to_string(node.value()));
    out.write_u64(revision);
  }
  out.end_object();
}

}  // namespace accepted_graph

}  // namespace vostrek::graph
