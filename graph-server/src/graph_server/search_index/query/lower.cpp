#include "graph_server/search_index/query/lower.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string_view>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <lbug.hpp>
#include <nlohmann/json.hpp>

#include "graph_server/search_index/query/expressions.h"
#include "graph_server/search_index/query/parameters.h"

namespace vostrek::graph_server::search_index::query {

namespace {

using graph::Expression;
using graph::QueryPlan;
using graph::RelationshipType;

void prefix(std::string& binding) { binding.insert(0, user_prefix); }

// No name the query wrote reaches the engine as written, so generated
// names can never meet one.
QueryPlan prefixed_plan(const QueryPlan& plan) {
  QueryPlan out = plan;
  for (auto& part : out.parts) {
    if (part.path) prefix(*part.path);
    for (auto& node : part.nodes) prefix(node.binding);
    for (auto& relationship : part.relationships) {
      if (relationship.binding) prefix(*relationship.binding);
      prefix(relationship.from);
      prefix(relationship.to);
    }
  }
  for (auto& predicate : out.predicates) prefix(graph::predicate_property(predicate).binding);
  for (auto& column : out.projection.columns) rename_expression_bindings(column.expression);
  return out;
}

bool is_bound(const QueryPlan& plan, std::string_view name) {
  return std::ranges::any_of(plan.parts, [&](const graph::PatternPart& part) {
    return (part.path && *part.path == name) ||
           std::ranges::any_of(part.nodes, [&](const graph::NodePlan& node) { return node.binding == name; }) ||
           std::ranges::any_of(part.relationships, [&](const graph::RelationshipPlan& relationship) {
             return relationship.binding && *relationship.binding == name;
           });
  });
}

// The engine sees one row more than the budget, so that execution can tell
// a result at the budget from one over it.
std::uint64_t guard_limit(std::uint64_t limit) {
  return limit == std::numeric_limits<std::uint64_t>::max() ? limit : limit + 1;
}

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += separator;
    out += texts[i];
  }
  return out;
}

// The name of every relationship, part by part.
using RelationshipNames = std::vector<std::vector<std::string>>;

RelationshipNames relationship_names(const QueryPlan& plan) {
  RelationshipNames names;
  for (std::size_t p = 0; p < plan.parts.size(); ++p) {
    auto& part_names = names.emplace_back();
    const auto& relationships = plan.parts[p].relationships;
    for (std::size_t r = 0; r < relationships.size(); ++r) {
      part_names.push_back(relationship_binding(plan, p, r, relationships[r].binding));
    }
  }
  return names;
}

std::string scope_condition(std::string_view element, std::string_view target) {
  return fmt::format("list_contains({}.published_targets, ${})", element, target);
}

void add_distinct_pairs(const std::vector<std::string>& names, std::vector<std::string>& conditions) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    for (std::size_t j = i + 1; j < names.size(); ++j)
      conditions.push_back(fmt::format("{}.id <> {}.id", names[i], names[j]));
  }
}

// An action of a layer's member starts from that layer: for every CONTAINS
// ending where an EXPANDS or REFERENCES begins.
void add_source_layers(const std::vector<const graph::RelationshipPlan*>& relationships,
                       const std::vector<std::string>& names, std::vector<std::string>& conditions) {
  for (std::size_t c = 0; c < relationships.size(); ++c) {
    if (relationships[c]->relationship_type != RelationshipType::contains) continue;
    for (std::size_t e = 0; e < relationships.size(); ++e) {
      if (!is_navigation(relationships[e]->relationship_type) || relationships[e]->from != relationships[c]->to) {
        continue;
      }
      conditions.push_back(fmt::format("{}.source_layer_id = {}.id", names[e], relationships[c]->from));
    }
  }
}

// Parts that share a node binding must not match one relationship twice.
std::vector<std::vector<std::string>> joined_relationship_components(const QueryPlan& plan,
                                                                     const RelationshipNames& names) {
  struct Component {
    std::set<std::string> nodes;
    std::vector<std::string> relationships;
  };
  std::vector<Component> components;
  for (std::size_t p = 0; p < plan.parts.size(); ++p) {
    Component merged;
    for (const auto& node : plan.parts[p].nodes) merged.nodes.insert(node.binding);
    merged.relationships = names[p];
    std::vector<Component> kept;
    for (auto& component : components) {
      const bool meets =
          std::ranges::any_of(component.nodes, [&](const std::string& node) { return merged.nodes.contains(node); });
      if (!meets) {
        kept.push_back(std::move(component));
        continue;
      }
      merged.nodes.merge(component.nodes);
      merged.relationships.insert(merged.relationships.end(), component.relationships.begin(),
                                  component.relationships.end());
    }
    kept.push_back(std::move(merged));
    components = std::move(kept);
  }
  std::vector<std::vector<std::string>> out;
  for (auto& component : components) out.push_back(std::move(component.relationships));
  return out;
}

// The lone relationship of a one-hop part: the preferred orientation has
// the lower id first.
std::string one_hop_orientation(const QueryPlan& plan, const graph::RelationshipPlan& relationship) {
  std::vector<std::string> mirrored;
  const BindingMapping exchange{{relationship.from, relationship.to}, {relationship.to, relationship.from}};
  for (const auto& predicate : plan.predicates) {
    const auto& binding = graph::predicate_property(predicate).binding;
    if (binding == relationship.from || binding == relationship.to) {
      mirrored.push_back(predicate_condition(plan, predicate, exchange));
    }
  }
  const auto preferred = fmt::format("{}.id < {}.id", relationship.from, relationship.to);
  // The other orientation survives only when the query would reject the
  // same pair in the preferred one.
  if (mirrored.empty()) return preferred;
  return fmt::format("({} OR NOT ({}))", preferred, join(mirrored, " AND "));
}

// Where reading part `p` backwards matches the same pattern, what each of
// its bindings becomes: the engine then finds every path of the part twice,
// once each way. Only a part of CONNECTED relationships whose nodes no
// other part names, with its labels the same read backwards, can be read so.
std::optional<BindingMapping> part_reversal(const QueryPlan& plan, std::size_t p, const RelationshipNames& names) {
  const auto& part = plan.parts[p];
  const auto& nodes = part.nodes;
  const auto& relationships = part.relationships;
  if (relationships.empty() || nodes.size() != relationships.size() + 1) return std::nullopt;
  const auto connected = [](const graph::RelationshipPlan& relationship) {
    return relationship.relationship_type == RelationshipType::connected;
  };
  if (!std::ranges::all_of(relationships, connected)) return std::nullopt;
  for (std::size_t other = 0; other < plan.parts.size(); ++other) {
    if (other == p) continue;
    for (const auto& node : plan.parts[other].nodes) {
      if (std::ranges::any_of(nodes, [&](const graph::NodePlan& own) { return own.binding == node.binding; })) {
        return std::nullopt;
      }
    }
  }
  // Every node here ends a CONNECTED relationship, so it is Content either way.
  const auto label = [](const graph::NodePlan& node) { return node.label.value_or(graph::NodeLabel::content); };
  BindingMapping reversal;
  const auto map = [&](const std::string& from, const std::string& to) {
    return reversal.try_emplace(from, to).first->second == to;
  };
  const std::size_t last = nodes.size() - 1;
  for (std::size_t i = 0; i <= last; ++i) {
    if (label(nodes[i]) != label(nodes[last - i]) || !map(nodes[i].binding, nodes[last - i].binding)) {
      return std::nullopt;
    }
  }
  const auto& own = names[p];
  for (std::size_t i = 0; i < own.size(); ++i) {
    if (!map(own[i], own[own.size() - 1 - i])) return std::nullopt;
  }
  return reversal;
}

// Keeps one of the two rows in which the engine finds each path of a part
// that reads the same backwards. A part that cannot be read so gets none:
// there each orientation is an answer of its own.
std::optional<std::string> connected_orientation(const QueryPlan& plan, std::size_t p, const RelationshipNames& names) {
  const auto reversal = part_reversal(plan, p, names);
  if (!reversal) return std::nullopt;
  const auto& relationships = plan.parts[p].relationships;
  if (relationships.size() == 1) return one_hop_orientation(plan, relationships.front());
  // The first and last relationships always differ and change places, even
  // where the path ends where it began.
  const auto preferred = fmt::format("{}.id < {}.id", names[p].front(), names[p].back());
  std::vector<std::string> mirrored;
  for (const auto& predicate : plan.predicates) {
    const auto moved = reversal->find(graph::predicate_property(predicate).binding);
    // One on a binding that stays in place reads the same both ways.
    if (moved != reversal->end() && moved->first != moved->second) {
      mirrored.push_back(predicate_condition(plan, predicate, *reversal));
    }
  }
  if (mirrored.empty()) return preferred;
  return fmt::format("({} OR NOT ({}))", preferred, join(mirrored, " AND "));
}

// Ids of every node, then every relationship, part by part.
std::vector<std::string> identity_references(const QueryPlan& plan, const RelationshipNames& names) {
  std::vector<std::string> out;
  for (std::size_t p = 0; p < plan.parts.size(); ++p) {
    for (const auto& node : plan.parts[p].nodes) out.push_back(fmt::format("{}.id", node.binding));
    for (const auto& name : names[p]) out.push_back(fmt::format("{}.id", name));
  }
  return out;
}

// The engine joins a chain of two or more relationships from its middle
// and reads the second relationship's properties once per tuple, hundreds
// of times slower than walking the chain from one end. A join-order hint
// walks it from `start` (a node the query pins with an equality when there
// is one), first towards the chain's end, then back to its beginning.
// Only a single chain whose nodes are all distinct gets a hint.
std::string chain_hint(const QueryPlan& plan, const std::vector<std::string>& relationship_names,
                       const graph::PatternPart& part) {
  if (plan.parts.size() != 1 || part.relationships.size() < 2) return {};
  std::set<std::string_view> nodes;
  for (const auto& node : part.nodes) nodes.insert(node.binding);
  if (nodes.size() != part.nodes.size() || part.nodes.size() != part.relationships.size() + 1) return {};

  std::size_t start = 0;
  for (std::size_t i = 0; i < part.nodes.size(); ++i) {
    const bool pinned = std::ranges::any_of(plan.predicates, [&](const graph::Predicate& predicate) {
      const auto* comparison = std::get_if<graph::Comparison>(&predicate);
      return comparison != nullptr && comparison->op == graph::ComparisonOperator::equal &&
             comparison->property.binding == part.nodes[i].binding;
    });
    if (pinned) {
      start = i;
      break;
    }
  }
  const std::size_t last = part.nodes.size() - 1;
  if (start == 0 || start == last) {
    // From one end: each later hop joins its node with its relationship
    // first, so the engine extends from the nodes reached instead of
    // scanning the whole relationship table for the join.
    const bool forward = start == 0;
    const auto node = [&](std::size_t step) { return part.nodes[forward ? step : last - step].binding; };
    const auto relationship = [&](std::size_t step) { return relationship_names[forward ? step : last - 1 - step]; };
    std::string hint = fmt::format("({} JOIN {})", node(0), relationship(0));
    for (std::size_t step = 1; step < last; ++step)
      hint = fmt::format("({} JOIN ({} JOIN {}))", hint, node(step), relationship(step));
    return fmt::format(" HINT ({} JOIN {})", hint, node(last));
  }
  std::string hint = part.nodes[start].binding;
  for (std::size_t i = start; i + 1 < part.nodes.size(); ++i)
    hint = fmt::format("(({} JOIN {}) JOIN {})", hint, relationship_names[i], part.nodes[i + 1].binding);
  for (std::size_t i = start; i > 0; --i)
    hint = fmt::format("(({} JOIN {}) JOIN {})", hint, relationship_names[i - 1], part.nodes[i - 1].binding);
  return fmt::format(" HINT {}", hint);
}

std::string work_probe_projection(const QueryPlan& plan, const RelationshipNames& names) {
  auto items = identity_references(plan, names);
  for (std::size_t i = 0; i < items.size(); ++i) items[i] += fmt::format(" AS vostrek_probe_{}", i);
  return join(items, ", ");
}

std::vector<std::string> expansion_probes(const QueryPlan& plan, const RelationshipNames& names,
                                          std::string_view target, std::uint64_t examined_expansions) {
  std::vector<std::string> probes;
  for (std::size_t p = 0; p < plan.parts.size(); ++p) {
    const auto& part = plan.parts[p];
    for (std::size_t hops = 1; hops <= part.relationships.size() && hops < part.nodes.size(); ++hops) {
      graph::PatternPart prefix_part;
      prefix_part.nodes.assign(part.nodes.begin(), part.nodes.begin() + static_cast<std::ptrdiff_t>(hops + 1));
      prefix_part.relationships.assign(part.relationships.begin(),
                                       part.relationships.begin() + static_cast<std::ptrdiff_t>(hops));
      const std::vector<std::string> prefix_names(names[p].begin(),
                                                  names[p].begin() + static_cast<std::ptrdiff_t>(hops));

      std::vector<std::string> conditions;
      std::vector<std::string> returned;
      for (const auto& node : prefix_part.nodes) {
        conditions.push_back(scope_condition(node.binding, target));
        returned.push_back(fmt::format("{}.id", node.binding));
      }
      for (const auto& name : prefix_names) {
        conditions.push_back(scope_condition(name, target));
        returned.push_back(fmt::format("{}.id", name));
      }
      add_distinct_pairs(prefix_names, conditions);
      std::vector<const graph::RelationshipPlan*> relationships;
      for (const auto& relationship : prefix_part.relationships) relationships.push_back(&relationship);
      add_source_layers(relationships, prefix_names, conditions);
      for (std::size_t i = 0; i < returned.size(); ++i) returned[i] += fmt::format(" AS vostrek_expansion_{}", i);

      probes.push_back(fmt::format("MATCH {} WHERE {}{} RETURN {} LIMIT {}", lower_pattern(plan, p, prefix_part),
                                   join(conditions, " AND "), chain_hint(plan, prefix_names, prefix_part),
                                   join(returned, ", "), guard_limit(examined_expansions)));
    }
  }
  return probes;
}

// The hop after the first, as an OPTIONAL MATCH from the node already
// bound: a bound node is written without its label unless the label differs
// from the one it was bound with (the engine plans a relabelled bound node
// as a new scan).
std::string optional_hop(const QueryPlan& plan, std::size_t part_index, std::size_t hop,
                         const std::vector<std::string>& relationship_names, std::string_view target) {
  const auto& part = plan.parts[part_index];
  const auto written = [&](const graph::NodePlan& node) {
    for (std::size_t i = 0; i <= hop; ++i) {
      if (part.nodes[i].binding == node.binding && part.nodes[i].label == node.label) return node.binding;
    }
    return fmt::format("{}{}{}", node.binding, node.label ? ":" : "",
                       node.label ? graph::label_text(*node.label) : std::string_view());
  };
  const auto& from = part.nodes[hop];
  const auto& to = part.nodes[hop + 1];
  const auto& relationship = part.relationships[hop];
  const auto& name = relationship_names[hop];
  const auto type = graph::canonical_text(relationship.relationship_type);
  std::string arrow;
  if (relationship.relationship_type == RelationshipType::connected) {
    arrow = fmt::format("-[{}:{}]-", name, type);
  } else if (relationship.to == to.binding) {
    arrow = fmt::format("-[{}:{}]->", name, type);
  } else {
    arrow = fmt::format("<-[{}:{}]-", name, type);
  }

  std::vector<std::string> conditions{scope_condition(to.binding, target), scope_condition(name, target)};
  for (std::size_t j = 0; j < hop; ++j)
    conditions.push_back(fmt::format("{}.id <> {}.id", relationship_names[j], name));
  // Only the action-source conditions this hop's relationship completes.
  std::vector<const graph::RelationshipPlan*> relationships;
  for (std::size_t i = 0; i <= hop; ++i) relationships.push_back(&part.relationships[i]);
  const std::vector<std::string> names(relationship_names.begin(),
                                       relationship_names.begin() + static_cast<std::ptrdiff_t>(hop + 1));
  std::vector<std::string> sources;
  add_source_layers(relationships, names, sources);
  std::vector<std::string> before;
  relationships.pop_back();
  add_source_layers(relationships, std::vector<std::string>(names.begin(), names.end() - 1), before);
  for (auto& source : sources) {
    if (std::ranges::find(before, source) == before.end()) conditions.push_back(std::move(source));
  }
  return fmt::format(" OPTIONAL MATCH ({}){}({}) WHERE {}", written(from), arrow, written(to),
                     join(conditions, " AND "));
}

// Two CONNECTED hops over three distinct Content bindings: the second hop
// matches what the first does, from the node the first reached.
bool repeats_its_first_hop(const graph::PatternPart& part) {
  if (part.nodes.size() != 3 || part.relationships.size() != 2) return false;
  const auto content = [](const graph::NodePlan& node) { return node.label == graph::NodeLabel::content; };
  const auto connected = [](const graph::RelationshipPlan& relationship) {
    return relationship.relationship_type == RelationshipType::connected;
  };
  return std::ranges::all_of(part.nodes, content) && std::ranges::all_of(part.relationships, connected) &&
         part.nodes[0].binding != part.nodes[1].binding && part.nodes[1].binding != part.nodes[2].binding &&
         part.nodes[0].binding != part.nodes[2].binding;
}

std::vector<ExpansionCount> expansion_counts(const QueryPlan& plan, const RelationshipNames& names,
                                             const std::vector<std::string>& probes, std::string_view target,
                                             std::uint64_t examined_expansions) {
  std::vector<ExpansionCount> counts;
  std::size_t first_probe = 0;
  for (std::size_t p = 0; p < plan.parts.size(); ++p) {
    const auto& part = plan.parts[p];
    const std::size_t hops = part.nodes.empty() ? 0 : std::min(part.relationships.size(), part.nodes.size() - 1);
    if (hops == 2 && repeats_its_first_hop(part)) {
      counts.push_back({probes.at(first_probe), first_probe, hops, true});
    } else if (hops >= 2) {
      graph::PatternPart first;
      first.nodes.assign(part.nodes.begin(), part.nodes.begin() + 2);
      first.relationships.assign(part.relationships.begin(), part.relationships.begin() + 1);
      std::vector<std::string> conditions{scope_condition(part.nodes[0].binding, target),
                                          scope_condition(part.nodes[1].binding, target),
                                          scope_condition(names[p][0], target)};
      std::string statement =
          fmt::format("MATCH {} WHERE {}", lower_pattern(plan, p, first), join(conditions, " AND "));
      std::vector<std::string> returned{fmt::format("{}.id", part.nodes[0].binding)};
      for (std::size_t hop = 0; hop < hops; ++hop) {
        if (hop > 0) statement += optional_hop(plan, p, hop, names[p], target);
        returned.push_back(fmt::format("{}.id", names[p][hop]));
        returned.push_back(fmt::format("{}.id", part.nodes[hop + 1].binding));
      }
      for (std::size_t i = 0; i < returned.size(); ++i) returned[i] += fmt::format(" AS vostrek_expansion_{}", i);
      statement += fmt::format(" RETURN {} LIMIT {}", join(returned, ", "), guard_limit(examined_expansions));
      counts.push_back({std::move(statement), first_probe, hops});
    }
    first_probe += hops;
  }
  return counts;
}

struct AggregateKinds {
  bool distinct = false;
  bool plain = false;
};

// The aggregates of an expression (never inside another's argument).
AggregateKinds aggregate_kinds(const Expression& expression) {
  return std::visit(
      [](const auto& variant) -> AggregateKinds {
        using V = std::decay_t<decltype(variant)>;
        AggregateKinds kinds;
        const auto add = [&](const Expression& inner) {
          const auto found = aggregate_kinds(inner);
          kinds.distinct = kinds.distinct || found.distinct;
          kinds.plain = kinds.plain || found.plain;
        };
        if constexpr (std::is_same_v<V, Expression::Aggregate>) {
          (variant.distinct ? kinds.distinct : kinds.plain) = true;
        } else if constexpr (std::is_same_v<V, Expression::List>) {
          for (const auto& item : variant.items) add(item);
        } else if constexpr (std::is_same_v<V, Expression::Record>) {
          for (const auto& field : variant.fields) add(field.value);
        }
        return kinds;
      },
      expression.value);
}

// The aggregate stage's items, each aggregate replaced in the column by
// the name it is computed under.
struct HoistedAggregates {
  std::vector<std::string> plain;
  std::vector<std::string> distinct;
  std::size_t next = 0;
};

void hoist_aggregates(const QueryPlan& plan, Expression& expression, HoistedAggregates& hoisted) {
  if (auto* aggregate = std::get_if<Expression::Aggregate>(&expression.value)) {
    auto name = fmt::format("vostrek_aggregate_{}", hoisted.next++);
    (aggregate->distinct ? hoisted.distinct : hoisted.plain)
        .push_back(fmt::format("{} AS {}", lower_expression(plan, expression), name));
    expression = Expression{Expression::Binding{std::move(name)}};
  } else if (auto* list = std::get_if<Expression::List>(&expression.value)) {
    for (auto& item : list->items) hoist_aggregates(plan, item, hoisted);
  } else if (auto* record = std::get_if<Expression::Record>(&expression.value)) {
    for (auto& field : record->fields) hoist_aggregates(plan, field.value, hoisted);
  }
}

// Every distinct node binding, in order of first appearance.
std::vector<std::string> node_bindings(const QueryPlan& plan) {
  std::vector<std::string> out;
  for (const auto& part : plan.parts) {
    for (const auto& node : part.nodes) {
      if (std::ranges::find(out, node.binding) == out.end()) out.push_back(node.binding);
    }
  }
  return out;
}

// Whether the expression names anything but a node: a relationship or a
// path, alone or inside a list, a record or an aggregate's argument.
bool names_other_than_nodes(const Expression& expression, const std::vector<std::string>& nodes) {
  return std::visit(
      [&](const auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, Expression::Binding>) {
          return std::ranges::find(nodes, variant.name) == nodes.end();
        } else if constexpr (std::is_same_v<V, Expression::List>) {
          return std::ranges::any_of(variant.items,
                                     [&](const Expression& item) { return names_other_than_nodes(item, nodes); });
        } else if constexpr (std::is_same_v<V, Expression::Record>) {
          return std::ranges::any_of(variant.fields, [&](const graph::RecordField& field) {
            return names_other_than_nodes(field.value, nodes);
          });
        } else if constexpr (std::is_same_v<V, Expression::Aggregate>) {
          return variant.argument && names_other_than_nodes(*variant.argument, nodes);
        } else {
          return false;
        }
      },
      expression.value);
}

// The whole matched nodes that follow the columns only name the ends of a
// returned relationship (alone or in a path); copying every node into every
// row costs about a third of a chain's statement, so they are sent only
// when some column may hold one.
std::vector<std::string> endpoint_nodes(const QueryPlan& plan) {
  auto nodes = node_bindings(plan);
  const bool needed = std::ranges::any_of(plan.projection.columns, [&](const graph::Column& column) {
    return names_other_than_nodes(column.expression, nodes);
  });
  if (!needed) nodes.clear();
  return nodes;
}

// Every aggregate computed in a WITH stage, plain ones first, and the
// columns built from what it computed.
std::string aggregate_stage(const QueryPlan& plan, std::vector<std::size_t>& positions) {
  const auto& columns = plan.projection.columns;
  std::vector<std::string> stage;
  std::vector<std::string> returned;
  HoistedAggregates hoisted;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    positions[i] = i;
    if (!columns[i].expression.has_aggregate()) {
      stage.push_back(fmt::format("{} AS vostrek_column_{}", lower_expression(plan, columns[i].expression), i));
      returned.push_back(fmt::format("vostrek_column_{0} AS vostrek_column_{0}", i));
      continue;
    }
    auto expression = columns[i].expression;
    hoist_aggregates(plan, expression, hoisted);
    returned.push_back(fmt::format("{} AS vostrek_column_{}", lower_expression(plan, expression), i));
  }
  stage.insert(stage.end(), hoisted.plain.begin(), hoisted.plain.end());
  std::size_t alias = columns.size();
  for (const auto& binding : endpoint_nodes(plan)) {
    stage.push_back(fmt::format("collect({}) AS vostrek_column_{}", binding, alias));
    returned.push_back(fmt::format("vostrek_column_{0} AS vostrek_column_{0}", alias++));
  }
  stage.insert(stage.end(), hoisted.distinct.begin(), hoisted.distinct.end());
  return fmt::format("WITH {} RETURN {}", join(stage, ", "), join(returned, ", "));
}

// The visible columns, then (without aggregates) the identities, then, when
// a column may hold a relationship, every matched node for the endpoint
// lookup. In a grouped aggregation the engine answers wrong values (or
// crashes) when any aggregate follows a DISTINCT one, so DISTINCT
// aggregates are computed last: their columns go to the end keeping their
// aliases, or, when one column holds both kinds, every aggregate is
// computed in a stage of its own first.
std::string project(const QueryPlan& plan, const RelationshipNames& names, std::vector<std::size_t>& positions) {
  const auto& columns = plan.projection.columns;
  positions.assign(columns.size(), 0);
  const bool mixed = std::ranges::any_of(columns, [](const graph::Column& c) {
    const auto kinds = aggregate_kinds(c.expression);
    return kinds.distinct && kinds.plain;
  });
  if (mixed) return aggregate_stage(plan, positions);

  const bool aggregates =
      std::ranges::any_of(columns, [](const graph::Column& c) { return c.expression.has_aggregate(); });
  std::vector<std::string> items;
  std::vector<std::size_t> deferred;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (aggregate_kinds(columns[i].expression).distinct) {
      deferred.push_back(i);
      continue;
    }
    positions[i] = items.size();
    items.push_back(fmt::format("{} AS vostrek_column_{}", lower_expression(plan, columns[i].expression), i));
  }
  std::size_t alias = columns.size();
  if (!aggregates) {
    for (const auto& reference : identity_references(plan, names)) {
      items.push_back(fmt::format("{} AS vostrek_column_{}", reference, alias++));
    }
  }
  // Collected under aggregates, so that they do not change the grouping.
  for (const auto& binding : endpoint_nodes(plan)) {
    items.push_back(aggregates ? fmt::format("collect({}) AS vostrek_column_{}", binding, alias++)
                               : fmt::format("{} AS vostrek_column_{}", binding, alias++));
  }
  for (const auto i : deferred) {
    positions[i] = items.size();
    items.push_back(fmt::format("{} AS vostrek_column_{}", lower_expression(plan, columns[i].expression), i));
  }
  return "RETURN " + join(items, ", ");
}

// Text up to this size costs little to copy into every row.
constexpr std::size_t carried_in_full = 256;

void rename_parameter(Expression& expression, std::string_view from, const std::string& to) {
  std::visit(
      [&](auto& variant) {
        using V = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<V, Expression::Parameter>) {
          if (variant.name == from) variant.name = to;
        } else if constexpr (std::is_same_v<V, Expression::List>) {
          for (auto& item : variant.items) rename_parameter(item, from, to);
        } else if constexpr (std::is_same_v<V, Expression::Record>) {
          for (auto& field : variant.fields) rename_parameter(field.value, from, to);
        } else if constexpr (std::is_same_v<V, Expression::Aggregate>) {
          if (variant.argument) rename_parameter(*variant.argument, from, to);
        }
      },
      expression.value);
}

// Binds request parameters once each, in the order first used.
class ParameterBinder {
 public:
  explicit ParameterBinder(const graph::QueryParameters& supplied) : supplied_(supplied) {}

  std::expected<void, graph::QueryError> bind(const std::string& name) {
    if (bound_.contains(name)) return {};
    const auto found = supplied_.find(name);
    if (found == supplied_.end()) {
      return std::unexpected(
          graph::QueryError::make(graph::QueryCode::invalid_request, fmt::format("parameters.{}", name),
                                  fmt::format("the query uses ${} but the request does not supply it", name)));
    }
    auto value = engine_value(name, found->second);
    if (!value) return std::unexpected(std::move(value.error()));
    bound_.insert(name);
    values_.emplace_back(name, std::move(*value));
    return {};
  }

  // A RETURN parameter: the engine copies it into every row, and the
  // program replaces it there by the request's own value, so a large value
  // travels as its stand-in. One that a comparison bound already keeps its
  // value for the comparison; the columns then read the stand-in under a
  // name of its own, which is returned.
  std::expected<std::optional<std::string>, graph::QueryError> bind_carried(const std::string& name) {
    const auto bound = std::ranges::find(values_, name, &std::pair<std::string, lbug::common::Value>::first);
    if (bound == values_.end()) {
      if (auto made = bind(name); !made) return std::unexpected(std::move(made.error()));
      auto& value = values_.back().second;
      if (carried_bytes(value) > carried_in_full) value = carried_stand_in(value);
      return std::nullopt;
    }
    if (carried_bytes(bound->second) <= carried_in_full) return std::nullopt;
    auto carrier = "__vostrek_carried_" + name;
    while (supplied_.contains(carrier) || bound_.contains(carrier)) carrier += '_';
    auto stand_in = carried_stand_in(bound->second);
    bound_.insert(carrier);
    values_.emplace_back(carrier, std::move(stand_in));
    return carrier;
  }

  std::vector<std::pair<std::string, lbug::common::Value>>& values() { return values_; }

 private:
  const graph::QueryParameters& supplied_;
  std::set<std::string> bound_;
  std::vector<std::pair<std::string, lbug::common::Value>> values_;
};

}  // namespace

std::string relationship_binding(const QueryPlan& plan, std::size_t part, std::size_t index,
                                 const std::optional<std::string>& binding) {
  if (binding) return *binding;
  auto name = fmt::format("vostrek_rel_{}_{}", part, index);
  while (is_bound(plan, name)) name += '_';
  return name;
}

std::string lower_pattern(const QueryPlan& plan, std::size_t part_index, const graph::PatternPart& part) {
  std::string out = part.path ? fmt::format("{} = ", *part.path) : std::string();
  for (std::size_t i = 0; i < part.nodes.size(); ++i) {
    const auto& node = part.nodes[i];
    if (i > 0 && i - 1 < part.relationships.size()) {
      const auto& relationship = part.relationships[i - 1];
      const auto name = relationship_binding(plan, part_index, i - 1, relationship.binding);
      const auto type = graph::canonical_text(relationship.relationship_type);
      if (relationship.relationship_type == RelationshipType::connected) {
        out += fmt::format("-[{}:{}]-", name, type);
      } else if (relationship.to == node.binding) {
        out += fmt::format("-[{}:{}]->", name, type);
      } else {
        out += fmt::format("<-[{}:{}]-", name, type);
      }
    }
    out += fmt::format("({}{}{})", node.binding, node.label ? ":" : "",
                       node.label ? graph::label_text(*node.label) : std::string_view());
  }
  return out;
}

std::expected<LoweredQuery, graph::QueryError> lower(const QueryPlan& original,
                                                     const graph::QueryParameters& parameters,
                                                     graph::SearchTarget target, std::uint64_t examined_expansions,
                                                     std::uint64_t intermediate_rows) {
  QueryPlan plan = prefixed_plan(original);

  std::string target_name = "__vostrek_target";
  while (parameters.contains(target_name)) target_name += '_';
  ParameterBinder binder(parameters);
  binder.values().emplace_back(target_name, lbug::common::Value(target.to_string()));

  const auto names = relationship_names(plan);
  std::vector<std::string> patterns;
  for (std::size_t p = 0; p < plan.parts.size(); ++p) patterns.push_back(lower_pattern(plan, p, plan.parts[p]));
  const auto match = "MATCH " + join(patterns, ", ");

  // Structural conditions: scope, distinct relationships, action sources.
  std::vector<std::string> conditions;
  for (std::size_t p = 0; p < plan.parts.size(); ++p) {
    for (const auto& node : plan.parts[p].nodes) conditions.push_back(scope_condition(node.binding, target_name));
    for (const auto& name : names[p]) conditions.push_back(scope_condition(name, target_name));
  }
  for (const auto& component : joined_relationship_components(plan, names)) add_distinct_pairs(component, conditions);
  if (plan.membership_feeds_action) {
    std::vector<const graph::RelationshipPlan*> relationships;
    std::vector<std::string> all_names;
    for (std::size_t p = 0; p < plan.parts.size(); ++p) {
      for (const auto& relationship : plan.parts[p].relationships) relationships.push_back(&relationship);
      all_names.insert(all_names.end(), names[p].begin(), names[p].end());
    }
    add_source_layers(relationships, all_names, conditions);
  }
  const auto structural = join(conditions, " AND ");

  for (const auto& predicate : plan.predicates) {
    if (const auto* comparison = std::get_if<graph::Comparison>(&predicate)) {
      if (auto bound = binder.bind(comparison->parameter); !bound) return std::unexpected(std::move(bound.error()));
    }
    conditions.push_back(predicate_condition(plan, predicate));
  }
  for (std::size_t p = 0; p < plan.parts.size(); ++p) {
    if (auto orientation = connected_orientation(plan, p, names)) conditions.push_back(std::move(*orientation));
  }

  std::set<std::string> returned_parameters;
  for (const auto& column : plan.projection.columns)
    collect_expression_parameters(column.expression, returned_parameters);
  for (const auto& name : returned_parameters) {
    auto carried = binder.bind_carried(name);
    if (!carried) return std::unexpected(std::move(carried.error()));
    if (!*carried) continue;
    for (auto& column : plan.projection.columns) rename_parameter(column.expression, name, **carried);
  }

  LoweredQuery lowered;
  const auto projection = project(plan, names, lowered.column_positions);
  const auto row_guard = guard_limit(intermediate_rows);
  const auto hint = plan.parts.empty() ? std::string() : chain_hint(plan, names.front(), plan.parts.front());
  lowered.statement =
      fmt::format("{} WHERE {}{} {} LIMIT {}", match, join(conditions, " AND "), hint, projection, row_guard);
  // The probe holds no predicate, so it walks from where the statement does.
  lowered.work_probe = fmt::format("{} WHERE {}{} RETURN {} LIMIT {}", match, structural, hint,
                                   work_probe_projection(plan, names), row_guard);
  lowered.expansion_probes = expansion_probes(plan, names, target_name, examined_expansions);
  lowered.expansion_counts = expansion_counts(plan, names, lowered.expansion_probes, target_name, examined_expansions);
  lowered.parameters = std::move(binder.values());
  return lowered;
}

}  // namespace vostrek::graph_server::search_index::query
