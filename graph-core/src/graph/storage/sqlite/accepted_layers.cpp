#include "graph/storage/sqlite/accepted_layers.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "graph/model/record_state.h"
#include "graph/storage/sqlite/actions.h"
#include "graph/storage/sqlite/edges.h"
#include "graph/storage/sqlite/layers.h"
#include "graph/storage/sqlite/nodes.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::graph::storage {

namespace {

// The scope columns of a row, read under names no row reader uses.
struct RowScope {
  std::optional<std::int64_t> project;
  std::int64_t thread = 0;

  static std::optional<RowScope> read(const sqlite::Row& row) {
    auto project = row.get<std::optional<std::int64_t>>("ahead_project_id");
    auto thread = row.get<std::int64_t>("ahead_thread_id");
    if (!project || !thread) return std::nullopt;
    return RowScope{*project, *thread};
  }

  // scope_condition() on integer columns.
  bool holds(const ReaderScope& reader) const {
    if (reader.project) return project && *project == reader.project->value();
    return !project && thread == reader.thread.value();
  }
};

// One row read ahead, decoded as its own reader decodes it: none when it
// did not decode or when its last counted use took it.
template <class Value>
struct Entry {
  std::int64_t id = 0;
  RowScope scope;
  std::optional<Value> value;
  std::size_t uses = 0;
};

// Sorted by id: rowid scans give them in that order.
template <class Value>
using Entries = std::vector<Entry<Value>>;

template <class Value>
Entry<Value>* find(Entries<Value>& entries, std::int64_t id) {
  auto found = std::ranges::lower_bound(entries, id, {}, &Entry<Value>::id);
  if (found == entries.end() || found->id != id) return nullptr;
  return &*found;
}

template <class Value>
void sort_by_id(Entries<Value>& entries) {
  if (!std::ranges::is_sorted(entries, {}, &Entry<Value>::id)) std::ranges::stable_sort(entries, {}, &Entry<Value>::id);
}

struct LayerAhead {
  std::int64_t id = 0;
  RowScope scope;
  LayerRow row;
  std::vector<std::int64_t> nodes;
  std::vector<std::int64_t> edges;
  std::vector<PlacementRow> placements;
  std::vector<std::int64_t> actions;
  // Resolved once already: a second resolution goes to layers::resolve.
  bool taken = false;
};

// Runs `sql`, handing each row to `each`; false when a statement fails or
// `each` gives up.
template <class Each>
bool each_row(sqlite::Session& session, std::string_view sql, Each&& each) {
  auto statement = session.query(sql);
  if (!statement) return false;
  for (;;) {
    auto row = statement->step();
    if (!row) return false;
    if (!*row) return true;
    if (!each(**row)) return false;
  }
}

}  // namespace

struct AcceptedLayers::Tables {
  std::vector<LayerAhead> layers;
  Entries<GraphNode> nodes;
  Entries<GraphEdge> edges;
  Entries<GraphAction> actions;
  // Scratch of ready(): the entries of the layer being resolved.
  std::vector<Entry<GraphNode>*> node_entries;
  std::vector<Entry<GraphEdge>*> edge_entries;
  std::vector<Entry<GraphAction>*> action_entries;

  bool read(sqlite::Session& session);
  std::optional<ResolvedLayer> ready(const ReaderScope& reader, LayerId layer_id);
};

namespace {

// One row of a member table, for the layer at `layer` of the layers read
// ahead.
template <class T>
struct Member {
  std::size_t layer = 0;
  std::int64_t position = 0;
  T value;
};

// A member table read in its stored order (rows of layers not read ahead
// are passed over), each row's value read by `value(row, out)`, then put in
// layer and position order, as the reads by layer give them, into each
// layer's list `list(layer)`. A position twice sends the layer to
// layers::resolve.
template <class T, class Value, class List>
bool members(sqlite::Session& session, std::vector<LayerAhead>& layers, std::string_view sql, Value&& value,
             List&& list) {
  std::vector<Member<T>> rows;
  std::size_t last = layers.size();
  const bool read = each_row(session, sql, [&](const sqlite::Row& row) {
    auto layer = row.get<std::int64_t>(0);
    auto position = row.get<std::int64_t>(1);
    if (!layer || !position) return false;
    if (last == layers.size() || layers[last].id != *layer) {
      auto found = std::ranges::lower_bound(layers, *layer, {}, &LayerAhead::id);
      if (found == layers.end() || found->id != *layer) return true;
      last = static_cast<std::size_t>(found - layers.begin());
    }
    Member<T> member{.layer = last, .position = *position, .value = {}};
    if (!value(row, member.value)) return false;
    rows.push_back(std::move(member));
    return true;
  });
  if (!read) return false;
  auto key = [](const Member<T>& member) { return std::pair(member.layer, member.position); };
  if (!std::ranges::is_sorted(rows, {}, key)) std::ranges::stable_sort(rows, {}, key);
  for (auto from = rows.begin(); from != rows.end();) {
    auto to = std::find_if(from, rows.end(), [&](const Member<T>& member) { return member.layer != from->layer; });
    LayerAhead& layer = layers[from->layer];
    if (std::adjacent_find(from, to, [](const Member<T>& a, const Member<T>& b) { return a.position == b.position; }) !=
        to) {
      layer.taken = true;
    }
    std::vector<T>& out = list(layer);
    out.reserve(static_cast<std::size_t>(to - from));
    for (auto it = from; it != to; ++it) out.push_back(std::move(it->value));
    from = to;
  }
  return true;
}

bool id_member(const sqlite::Row& row, std::int64_t& out) {
  auto id = row.get<std::int64_t>(2);
  if (!id) return false;
  out = *id;
  return true;
}

// Columns in the order selected, each decoded as a read by name would
// decode it; the first failure fails the row.
class InOrder {
 public:
  explicit InOrder(const sqlite::Row& row) : row_(row) {}

  template <class T>
  T get() {
    if (failed_) return T{};
    auto value = row_.get<T>(next_++);
    if (!value) {
      failed_ = true;
      return T{};
    }
    return std::move(*value);
  }

  bool failed() const { return failed_; }

 private:
  const sqlite::Row& row_;
  int next_ = 0;
  bool failed_ = false;
};

// Every row of `sql` through `read(row, entry)`, which gives the entry its
// value when the row decodes; a row that does not stays without one (its
// layers resolve alone and meet the failure there).
template <class Value, class Read>
bool entries(sqlite::Session& session, std::string_view sql, Entries<Value>& into, Read&& read) {
  const bool all = each_row(session, sql, [&](const sqlite::Row& row) {
    auto id = row.get<std::int64_t>(0);
    if (!id) return true;
    Entry<Value> entry{.id = *id, .scope = {}, .value = std::nullopt, .uses = 0};
    read(row, entry);
    into.push_back(std::move(entry));
    return true;
  });
  sort_by_id(into);
  return all;
}

template <class Value>
void count_uses(Entries<Value>& entries, const std::vector<std::int64_t>& ids) {
  for (std::int64_t id : ids) {
    if (Entry<Value>* entry = find(entries, id)) ++entry->uses;
  }
}

// The entries of `ids` when each is read ahead, decoded and in the reader's
// scope, and `accepted` holds for it.
template <class Value, class Accepted>
bool usable(Entries<Value>& entries, const std::vector<std::int64_t>& ids, const ReaderScope& reader,
            std::vector<Entry<Value>*>& out, Accepted&& accepted) {
  out.clear();
  for (std::int64_t id : ids) {
    Entry<Value>* entry = find(entries, id);
    if (!entry || !entry->value || !entry->scope.holds(reader) || !accepted(*entry->value)) return false;
    out.push_back(entry);
  }
  return true;
}

// The value for one use: its last counted use takes it.
template <class Value>
Value use(Entry<Value>& entry) {
  if (entry.uses <= 1) {
    Value out = std::move(*entry.value);
    entry.value.reset();
    return out;
  }
  --entry.uses;
  return *entry.value;
}

}  // namespace

bool AcceptedLayers::Tables::read(sqlite::Session& session) {
  // The layer row as layers::record selects it, accepted and not an
  // imported provenance layer.
  static const std::string layer_sql =
      "SELECT id,COALESCE((SELECT k.client_key FROM imported_layer_client_keys k WHERE k.layer_id=layers.id),"
      "client_key) AS client_key,state,owner_interaction_id,layout_schema_version,layout_edge_shape,"
      "layout_edge_routes,default_node_id,renderer,project_id AS ahead_project_id,thread_id AS ahead_thread_id "
      "FROM layers WHERE state='accepted' AND NOT EXISTS(SELECT 1 FROM imported_provenance_layers p WHERE "
      "p.layer_id=layers.id)";
  bool read_all = each_row(session, layer_sql, [&](const sqlite::Row& row) {
    auto scope = RowScope::read(row);
    auto layer = LayerRow::from_row(row);
    if (scope && layer) {
      const std::int64_t id = layer->id;
      layers.push_back(LayerAhead{.id = id, .scope = *scope, .row = std::move(*layer)});
    }
    return true;
  });
  if (!read_all) return false;
  if (!std::ranges::is_sorted(layers, {}, &LayerAhead::id)) std::ranges::stable_sort(layers, {}, &LayerAhead::id);
  if (!members<std::int64_t>(
          session, layers, "SELECT layer_id,position,node_id FROM layer_nodes", id_member,
          [](LayerAhead & layer) -> auto& { return layer.nodes; })) {
    return false;
  }
  if (!members<std::int64_t>(
          session, layers, "SELECT layer_id,position,edge_id FROM layer_edges", id_member,
          [](LayerAhead & layer) -> auto& { return layer.edges; })) {
    return false;
  }
  auto placement = [](const sqlite::Row& row, PlacementRow& out) {
    auto read = PlacementRow::from_row(row);
    if (!read) return false;
    out = *read;
    return true;
  };
  if (!members<PlacementRow>(
          session, layers, "SELECT layer_id,position,node_id,x,y FROM layer_placements", placement,
          [](LayerAhead & layer) -> auto& { return layer.placements; })) {
    return false;
  }
  if (!members<std::int64_t>(
          session, layers, "SELECT layer_id,position,action_id FROM layer_actions", id_member,
          [](LayerAhead & layer) -> auto& { return layer.actions; })) {
    return false;
  }

  // Only accepted members: any other one sends its layer to layers::resolve.
  // Columns in the order NodeRow lists them, then the scope.
  static const std::string node_sql =
      fmt::format("SELECT {},project_id,thread_id FROM nodes WHERE state='accepted'", nodes::read_columns);
  auto node = [](const sqlite::Row& row, Entry<GraphNode>& entry) {
    InOrder in(row);
    NodeRow read{
        .id = in.get<std::int64_t>(),
        .client_key = in.get<std::optional<std::string>>(),
        .leased_action_id = in.get<std::optional<std::int64_t>>(),
        .kind = in.get<std::string>(),
        .icon = in.get<std::string>(),
        .title = in.get<std::string>(),
        .detail = in.get<std::string>(),
        .authored_detail = in.get<std::optional<std::string>>(),
        .artifact = in.get<std::optional<std::string>>(),
        .state = in.get<std::string>(),
        .owner_interaction_id = in.get<std::optional<std::int64_t>>(),
    };
    entry.scope = RowScope{.project = in.get<std::optional<std::int64_t>>(), .thread = in.get<std::int64_t>()};
    if (in.failed()) return;
    auto record = NodeRecord::try_from(std::move(read));
    if (record) entry.value = std::move(record->node);
  };
  if (!entries(session, node_sql, nodes, node)) return false;
  static const std::string edge_sql =
      "SELECT id,left_id,right_id,state,owner_interaction_id,project_id,thread_id FROM edges WHERE "
      "state='accepted'";
  auto edge = [](const sqlite::Row& row, Entry<GraphEdge>& entry) {
    InOrder in(row);
    EdgeRow read{
        .id = in.get<std::int64_t>(),
        .left_id = in.get<std::int64_t>(),
        .right_id = in.get<std::int64_t>(),
        .state = in.get<std::string>(),
        .owner_interaction_id = in.get<std::int64_t>(),
    };
    entry.scope = RowScope{.project = in.get<std::optional<std::int64_t>>(), .thread = in.get<std::int64_t>()};
    if (in.failed()) return;
    auto record = EdgeRecord::try_from(std::move(read));
    if (record) entry.value = record->edge;
  };
  if (!entries(session, edge_sql, edges, edge)) return false;
  // The projection actions::record reads, with the scope it checks.
  constexpr std::string_view projection_start = "SELECT id,";
  if (!actions::projection.starts_with(projection_start)) return false;
  static const std::string action_sql = fmt::format(
      "SELECT id,project_id AS ahead_project_id,thread_id AS ahead_thread_id,{} WHERE id IN (SELECT "
      "action_id FROM layer_actions UNION ALL SELECT root_action_id FROM completions)",
      std::string_view(actions::projection).substr(projection_start.size()));
  auto action = [](const sqlite::Row& row, Entry<GraphAction>& entry) {
    auto scope = RowScope::read(row);
    auto read = ActionRow::read(row);
    if (!scope || !read) return;
    entry.scope = *scope;
    auto record = ActionRecord::try_from(std::move(*read));
    if (record) entry.value = std::move(record->action);
  };
  if (!entries(session, action_sql, actions, action)) return false;

  for (const LayerAhead& layer : layers) {
    count_uses(nodes, layer.nodes);
    count_uses(edges, layer.edges);
    count_uses(actions, layer.actions);
  }
  return true;
}

std::optional<ResolvedLayer> AcceptedLayers::Tables::ready(const ReaderScope& reader, LayerId layer_id) {
  auto found = std::ranges::lower_bound(layers, layer_id.value(), {}, &LayerAhead::id);
  if (found == layers.end() || found->id != layer_id.value()) return std::nullopt;
  LayerAhead& ahead = *found;
  if (ahead.taken || !ahead.scope.holds(reader)) return std::nullopt;
  // Every part is checked before any is taken.
  auto is_accepted = [](const auto& value) { return value.state == RecordState::accepted; };
  if (!usable(nodes, ahead.nodes, reader, node_entries, is_accepted)) return std::nullopt;
  if (!usable(edges, ahead.edges, reader, edge_entries, is_accepted)) return std::nullopt;
  if (!usable(actions, ahead.actions, reader, action_entries, [](const GraphAction&) { return true; })) {
    return std::nullopt;
  }
  auto node_ids = layers::valid_node_ids(ahead.nodes);
  if (!node_ids) return std::nullopt;
  auto edge_ids = layers::valid_edge_ids(ahead.edges);
  if (!edge_ids) return std::nullopt;
  for (std::int64_t id : ahead.actions) {
    if (id <= 0) return std::nullopt;
  }
  auto record =
      layers::record_from(layer_id, std::move(ahead.row), std::move(*node_ids), std::move(*edge_ids), ahead.placements);
  // The row is gone either way: the layer resolves alone from now on.
  ahead.taken = true;
  if (!record || record->layer.state != RecordState::accepted) return std::nullopt;

  ResolvedLayer resolved;
  resolved.nodes.reserve(node_entries.size());
  for (Entry<GraphNode>* entry : node_entries) resolved.nodes.push_back(use(*entry));
  resolved.edges.reserve(edge_entries.size());
  for (Entry<GraphEdge>* entry : edge_entries) resolved.edges.push_back(use(*entry));
  resolved.actions.reserve(action_entries.size());
  for (Entry<GraphAction>* entry : action_entries) resolved.actions.push_back(use(*entry));
  resolved.layer = std::move(record->layer);
  return resolved;
}

AcceptedLayers::AcceptedLayers(std::unique_ptr<Tables> tables) : tables_(std::move(tables)) {}
AcceptedLayers::AcceptedLayers(AcceptedLayers&&) noexcept = default;
AcceptedLayers& AcceptedLayers::operator=(AcceptedLayers&&) noexcept = default;
AcceptedLayers::~AcceptedLayers() = default;

AcceptedLayers AcceptedLayers::read(sqlite::Session& session) {
  auto tables = std::make_unique<Tables>();
  if (!tables->read(session)) tables.reset();
  return AcceptedLayers(std::move(tables));
}

GraphResult<ResolvedLayer> AcceptedLayers::resolve(sqlite::Session& session, const ReaderScope& reader,
                                                   LayerId layer_id) {
  if (tables_) {
    if (auto ready = tables_->ready(reader, layer_id)) {
      ++ahead_;
      return std::move(*ready);
    }
  }
  ++alone_;
  return layers::resolve(session, reader, layer_id, true);
}

GraphResult<std::optional<GraphNode>> AcceptedLayers::node(sqlite::Session& session, NodeId node) {
  if (tables_) {
    // A copy: the node may still be a member of a layer not yet resolved.
    Entry<GraphNode>* entry = find(tables_->nodes, node.value());
    if (entry && entry->value) return std::optional<GraphNode>(*entry->value);
  }
  auto record = nodes::record(session, node);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<GraphNode>{};
  return std::optional<GraphNode>(std::move((*record)->node));
}

GraphResult<std::optional<GraphAction>> AcceptedLayers::action(sqlite::Session& session, const ReaderScope& reader,
                                                               ActionId action) {
  if (tables_) {
    // A copy, as for nodes.
    Entry<GraphAction>* entry = find(tables_->actions, action.value());
    if (entry && entry->value && entry->scope.holds(reader)) return std::optional<GraphAction>(*entry->value);
  }
  auto record = actions::record(session, reader, action);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return std::optional<GraphAction>{};
  return std::optional<GraphAction>(std::move((*record)->action));
}

std::size_t AcceptedLayers::resolved_ahead() const noexcept { return ahead_; }
std::size_t AcceptedLayers::resolved_alone() const noexcept { return alone_; }

}  // namespace vostrek::graph::storage
