#pragma once
// The validated form of one graph query and the contract's vocabulary: node
// labels, relationship types, aggregates and the properties a query may read.
// Plain owned values: every type deep-copies and none points into the text.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vostrek::graph {

// An owning pointer that copies what it points at, for the one recursive
// member of an expression (an aggregate's argument).
template <class T>
class Box {
 public:
  Box() = default;
  explicit Box(T value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;

  explicit operator bool() const noexcept { return ptr_ != nullptr; }
  T& operator*() const noexcept { return *ptr_; }
  T* operator->() const noexcept { return ptr_.get(); }
  T* get() const noexcept { return ptr_.get(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (!a.ptr_ || !b.ptr_) return !a.ptr_ && !b.ptr_;
    return *a.ptr_ == *b.ptr_;
  }

 private:
  std::unique_ptr<T> ptr_;
};

enum class NodeLabel { content, layer };
enum class RelationshipType { connected, contains, expands, references };
enum class AggregateFunction { count, min, max, sum, avg, collect };
enum class Direction { outgoing, incoming, undirected };
enum class ComparisonOperator { equal, not_equal, less, less_or_equal, greater, greater_or_equal };

// Compared after ASCII lower-casing: "content", "layer"; otherwise none.
std::optional<NodeLabel> parse_node_label(std::string_view text);
// "connected", "contains", "expands", "references".
std::optional<RelationshipType> parse_relationship_type(std::string_view text);
// "count", "min", "max", "sum", "avg", "collect".
std::optional<AggregateFunction> parse_aggregate_function(std::string_view text);

// "Content", "Layer".
std::string_view label_text(NodeLabel label) noexcept;
// "CONNECTED", "CONTAINS", "EXPANDS", "REFERENCES".
std::string_view canonical_text(RelationshipType type) noexcept;
// "count", "min", ...
std::string_view function_text(AggregateFunction function) noexcept;
// "=", "<>", "<", "<=", ">", ">=".
std::string_view operator_text(ComparisonOperator op) noexcept;
// The label a relationship's source and target must carry.
NodeLabel source_label(RelationshipType type) noexcept;
NodeLabel target_label(RelationshipType type) noexcept;

// The contract type of a visible property ("string", "integer", "float"),
// or none when a query may not read it.
std::optional<std::string_view> visible_property_type(NodeLabel label, std::string_view property) noexcept;
std::optional<std::string_view> visible_property_type(RelationshipType type, std::string_view property) noexcept;

struct NodePlan {
  std::string binding;
  // Position within its pattern part, from 0.
  std::uint64_t ordinal = 0;
  // Every node of a returned plan has one.
  std::optional<NodeLabel> label;

  friend bool operator==(const NodePlan&, const NodePlan&) = default;
};

struct RelationshipPlan {
  std::optional<std::string> binding;
  RelationshipType relationship_type = RelationshipType::connected;
  Direction direction = Direction::outgoing;
  // Already oriented: `from` is the source node's binding whatever the
  // written direction.
  std::string from;
  std::string to;

  friend bool operator==(const RelationshipPlan&, const RelationshipPlan&) = default;
};

struct PatternPart {
  std::optional<std::string> path;
  std::vector<NodePlan> nodes;
  // Relationship i joins nodes i and i+1.
  std::vector<RelationshipPlan> relationships;

  friend bool operator==(const PatternPart&, const PatternPart&) = default;
};

struct PropertyRef {
  std::string binding;
  std::string property;

  friend bool operator==(const PropertyRef&, const PropertyRef&) = default;
};

struct Comparison {
  PropertyRef property;
  ComparisonOperator op = ComparisonOperator::equal;
  // Without the "$".
  std::string parameter;

  friend bool operator==(const Comparison&, const Comparison&) = default;
};

struct IsNull {
  PropertyRef property;
  bool negated = false;  // IS NOT NULL

  friend bool operator==(const IsNull&, const IsNull&) = default;
};

struct IsAbsent {
  PropertyRef property;
  bool negated = false;  // IS NOT ABSENT

  friend bool operator==(const IsAbsent&, const IsAbsent&) = default;
};

using Predicate = std::variant<Comparison, IsNull, IsAbsent>;

// The binding of any predicate's property.
const PropertyRef& predicate_property(const Predicate& predicate) noexcept;
PropertyRef& predicate_property(Predicate& predicate) noexcept;

struct RecordField;

struct Expression {
  struct Binding {
    std::string name;
    friend bool operator==(const Binding&, const Binding&) = default;
  };
  struct Property {
    PropertyRef ref;
    friend bool operator==(const Property&, const Property&) = default;
  };
  struct Parameter {
    std::string name;  // without the "$"
    friend bool operator==(const Parameter&, const Parameter&) = default;
  };
  struct List {
    std::vector<Expression> items;
    friend bool operator==(const List&, const List&);
  };
  struct Record {
    std::vector<RecordField> fields;
    friend bool operator==(const Record&, const Record&);
  };
  struct Aggregate {
    AggregateFunction function = AggregateFunction::count;
    bool distinct = false;
    // None only for count(*).
    Box<Expression> argument;
    friend bool operator==(const Aggregate&, const Aggregate&) = default;
  };

  // In the contract's order.
  std::variant<Binding, Property, Parameter, List, Record, Aggregate> value;

  // An aggregate itself, or one inside a list element or record field; does
  // not look into an aggregate's argument.
  bool has_aggregate() const noexcept;

  friend bool operator==(const Expression&, const Expression&) = default;
};

struct RecordField {
  std::string name;
  Expression value;

  friend bool operator==(const RecordField&, const RecordField&) = default;
};

inline bool operator==(const Expression::List& a, const Expression::List& b) { return a.items == b.items; }
inline bool operator==(const Expression::Record& a, const Expression::Record& b) { return a.fields == b.fields; }

struct Column {
  std::string name;
  Expression expression;

  friend bool operator==(const Column&, const Column&) = default;
};

struct Projection {
  std::vector<Column> columns;
  bool distinct = false;

  friend bool operator==(const Projection&, const Projection&) = default;
};

struct Ordering {
  std::string column;
  bool descending = false;
  // False only when NULLS FIRST was written.
  bool nulls_last = true;

  friend bool operator==(const Ordering&, const Ordering&) = default;
};

struct LimitRows {
  std::uint64_t rows = 0;
  friend bool operator==(const LimitRows&, const LimitRows&) = default;
};
struct LimitParameter {
  std::string name;  // without the "$"
  friend bool operator==(const LimitParameter&, const LimitParameter&) = default;
};
using LimitValue = std::variant<LimitRows, LimitParameter>;

struct QueryPlan {
  std::string kind = "structural";
  std::vector<PatternPart> parts;
  // Joined by AND, in query order.
  std::vector<Predicate> predicates;
  Projection projection;
  std::vector<Ordering> orderings;
  std::optional<LimitValue> limit;
  std::uint64_t max_joined_hops = 0;
  // The descriptor of every parameter the request supplied, by name; empty
  // straight from the parser.
  std::map<std::string, nlohmann::json> parameters;
  std::uint32_t contract_version = 1;
  // Some CONTAINS ends at the node an EXPANDS or REFERENCES starts from.
  bool membership_feeds_action = false;

  friend bool operator==(const QueryPlan&, const QueryPlan&) = default;
};

// Parts that share a node binding join; the largest hop sum of a joined
// group, 0 for no parts.
std::uint64_t joined_traversal_hops(const std::vector<PatternPart>& parts);

}  // namespace vostrek::graph
