/*
 * Gives result rows one repeatable order and removes duplicates, working on values held as typed
 * JSON objects. compare_values ranks two values by their "type" first and only then by content,
 * recursing through lists, records, properties and paths. Members are read through helpers that
 * turn an absent or malformed member into a missing value or an empty optional, so odd input still
 * gets a place in the order. order_rows applies the plan's orderings and then breaks ties on whole
 * rows, while distinct_rows sorts by value itself. When both are wanted, distinct_rows has to run
 * first, since its sort discards an earlier order.
 */
#include "graph_server/search_index/query/ordering.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace vostrek::graph_server::search_index::query {

namespace {

using nlohmann::json;

// One shared null that lives as long as the program, so helpers can return it by reference. It is
// neither object, string nor array, so further lookups in it are missing too.
const json& missing() {
  static const json none;
  return none;
}

// The result refers into `value` or to the shared null, so `value` must outlive it.
const json& member_or_missing(const json& value, std::string_view name) {
  if (!value.is_object()) return missing();
  const auto found = value.find(name);
  return found == value.end() ? missing() : *found;
}

// The view borrows the string held by `value`; nothing is copied.
std::optional<std::string_view> text_of(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return std::string_view(value.get_ref<const std::string&>());
}

// An optional sign, then digits, within signed 64 bits.
std::optional<std::int64_t> integer_of(const json& value) {
  auto text = text_of(value);
  if (!text) return std::nullopt;
  const bool signed_text = !text->empty() && (text->front() == '+' || text->front() == '-');
  const auto digits = signed_text ? text->substr(1) : *text;
  // Rejects "", "+" and "+-5" here, which also makes the later front() valid and keeps a second
  // sign from reaching from_chars.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  // from_chars takes a minus sign but no plus sign.
  if (text->front() == '+') text->remove_prefix(1);
  std::int64_t number = 0;
  // Overflow is unreadable, not clamped: "9223372036854775807" reads, "9223372036854775808" gives
  // nullopt.
  const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), number);
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return number;
}

// Takes JSON numbers only, unlike integer_of, which takes only text; a float written as a string
// is unreadable.
std::optional<double> float_of(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

std::optional<bool> boolean_of(const json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

// A member that cannot be read sorts before one that can.
template <class T>
std::weak_ordering compare_readable(const std::optional<T>& a, const std::optional<T>& b) {
  // false <=> true is less, which puts the unreadable side first; two unreadable members are
  // equal.
  if (!a || !b) return static_cast<bool>(a) <=> static_cast<bool>(b);
  // Built from < alone because <=> on doubles yields a partial ordering, which does not convert to
  // a weak one.
  if (*a < *b) return std::weak_ordering::less;
  if (*b < *a) return std::weak_ordering::greater;
  return std::weak_ordering::equivalent;
}

// Compares bytes, not by locale: "Z" sorts before "a".
std::weak_ordering compare_texts(const json& a, const json& b) { return compare_readable(text_of(a), text_of(b)); }

std::weak_ordering compare_relationships(const json& a, const json& b) {
  for (const auto* name : {"kind", "id", "start", "end"}) {
    if (const auto order = compare_texts(member_or_missing(a, name), member_or_missing(b, name)); order != 0)
      return order;
  }
  return compare_fields(member_or_missing(a, "properties"), member_or_missing(b, "properties"));
}

// Compact; a missing "elementType" reads as null.
std::string element_type_text(const json& list) {
  return member_or_missing(list, "elementType").dump(-1, ' ', false, json::error_handler_t::replace);
}

// Column by column from the left; when one row is a prefix of the other, the shorter comes first.
std::weak_ordering by_values(const NormalizedRow& a, const NormalizedRow& b) {
  const auto common = std::min(a.values.size(), b.values.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compare_values(a.values[i], b.values[i]); order != 0) return order;
  }
  return a.values.size() <=> b.values.size();
}

std::weak_ordering by_identities(const NormalizedRow& a, const NormalizedRow& b) {
  const auto common = std::min(a.identities.size(), b.identities.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = a.identities[i].compare(b.identities[i]); order != 0) {
      return order < 0 ? std::weak_ordering::less : std::weak_ordering::greater;
    }
  }
  return a.identities.size() <=> b.identities.size();
}

// `column` indexes both the plan's projection columns and a row's values, so the two must run in
// parallel.
struct OrderItem {
  std::size_t column = 0;
  bool descending = false;
  bool nulls_last = true;
};

}  // namespace

// The rank is the position in `ranked`, and compare_values switches on these numbers: "integer" is
// 2 and lands in case 2. Inserting a name shifts the later ranks, so the cases and the 11 for
// unknown or absent types must move with it.
int type_rank(const json& value) noexcept {
  const auto text = text_of(member_or_missing(value, "type"));
  if (!text) return 11;
  static constexpr std::string_view ranked[] = {"null",  "boolean",      "integer", "float", "string", "node",
                                                "layer", "relationship", "path",    "list",  "record"};
  for (std::size_t rank = 0; rank < std::size(ranked); ++rank) {
    if (*text == ranked[rank]) return static_cast<int>(rank);
  }
  return 11;
}

std::weak_ordering compare_values(const json& a, const json& b) {
  const int rank_a = type_rank(a);
  const int rank_b = type_rank(b);
  // Types never mix by magnitude: integer "5" (rank 2) sorts before float 1.0 (rank 3).
  if (rank_a != rank_b) return rank_a <=> rank_b;
  switch (rank_a) {
    case 1:
      return compare_readable(boolean_of(member_or_missing(a, "value")), boolean_of(member_or_missing(b, "value")));
    case 2:
      return compare_readable(integer_of(member_or_missing(a, "value")), integer_of(member_or_missing(b, "value")));
    case 3:
      return compare_readable(float_of(member_or_missing(a, "value")), float_of(member_or_missing(b, "value")));
    case 4:
      return compare_texts(member_or_missing(a, "value"), member_or_missing(b, "value"));
    case 5:
    case 6:
      // The id decides first, but two copies of one id with different properties are still
      // unequal.
      if (const auto order = compare_texts(member_or_missing(a, "id"), member_or_missing(b, "id")); order != 0)
        return order;
      return compare_fields(member_or_missing(a, "properties"), member_or_missing(b, "properties"));
    case 7:
      return compare_relationships(a, b);
    case 8:
      return compare_paths(a, b);
    case 9:
      if (const auto order = compare_value_arrays(member_or_missing(a, "values"), member_or_missing(b, "values"));
          order != 0) {
        return order;
      }
      // Lists with equal elements still differ by element type, so two empty lists of different
      // types stay apart.
      return compare_readable(std::optional(element_type_text(a)), std::optional(element_type_text(b)));
    case 10:
      return compare_fields(member_or_missing(a, "fields"), member_or_missing(b, "fields"));
    default:
      // Null, and every type the order does not know: equal.
      return std::weak_ordering::equivalent;
  }
}

// Anything that is not an array counts as empty. The first differing element decides before length
// does: [1, 9] sorts before [2], and [1] before [1, 9].
std::weak_ordering compare_value_arrays(const json& a, const json& b) {
  const auto size_a = a.is_array() ? a.size() : 0;
  const auto size_b = b.is_array() ? b.size() : 0;
  const auto common = std::min(size_a, size_b);
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compare_values(a[i], b[i]); order != 0) return order;
  }
  return size_a <=> size_b;
}

// Pairs fields by position, not by name, so the same fields in another sequence compare as
// different. At each position the name decides before the value.
std::weak_ordering compare_fields(const json& a, const json& b) {
  const auto size_a = a.is_array() ? a.size() : 0;
  const auto size_b = b.is_array() ? b.size() : 0;
  const auto common = std::min(size_a, size_b);
  for (std::size_t i = 0; i < common; ++i) {
    if (const auto order = compare_texts(member_or_missing(a[i], "name"), member_or_missing(b[i], "name")); order != 0)
      return order;
    if (const auto order = compare_values(member_or_missing(a[i], "value"), member_or_missing(b[i], "value"));
        order != 0)
      return order;
  }
  return size_a <=> size_b;
}

// Walks both paths in step, so a difference in relationship 0 decides before vertex 1 is looked
// at. If a path of two vertices and one relationship begins one of three and two, the shorter
// sorts first: at i = 1 the vertices match, then only the longer has a relationship. Relationships
// beyond the last vertex are not compared.
std::weak_ordering compare_paths(const json& a, const json& b) {
  const auto& vertices_a = member_or_missing(a, "vertices");
  const auto& vertices_b = member_or_missing(b, "vertices");
  const auto& relationships_a = member_or_missing(a, "relationships");
  const auto& relationships_b = member_or_missing(b, "relationships");
  const auto count = [](const json& array) { return array.is_array() ? array.size() : 0; };
  const auto longest = std::max(count(vertices_a), count(vertices_b));
  // Vertex 0, relationship 0, vertex 1, and so on.
  for (std::size_t i = 0; i < longest; ++i) {
    const bool has_a = i < count(vertices_a);
    const bool has_b = i < count(vertices_b);
    if (has_a != has_b) return has_a <=> has_b;
    // Since i < longest, equal flags mean both vertices exist, so both indexes are in range.
    if (const auto order = compare_values(vertices_a[i], vertices_b[i]); order != 0) return order;
    const bool relationship_a = i < count(relationships_a);
    const bool relationship_b = i < count(relationships_b);
    if (relationship_a != relationship_b) return relationship_a <=> relationship_b;
    if (relationship_a) {
      if (const auto order = compare_values(relationships_a[i], relationships_b[i]); order != 0) return order;
    }
  }
  return std::weak_ordering::equivalent;
}

void order_rows(const graph::QueryPlan& plan, std::vector<NormalizedRow>& rows) {
  if (rows.size() < 2) return;
  // Each item names the first output column of its name; others are skipped.
  std::vector<OrderItem> items;
  const auto& columns = plan.projection.columns;
  for (const auto& ordering : plan.orderings) {
    const auto found =
        std::ranges::find_if(columns, [&](const graph::Column& column) { return column.name == ordering.column; });
    if (found == columns.end()) continue;
    items.push_back(OrderItem{.column = static_cast<std::size_t>(found - columns.begin()),
                              .descending = ordering.descending,
                              .nulls_last = ordering.nulls_last});
  }
  const auto before = [&](const NormalizedRow& a, const NormalizedRow& b) {
    for (const auto& item : items) {
      // A row too short for the column yields the missing value, whose rank is 11, not 0. It is
      // therefore not placed as a null but sorts after the known types, or before them under DESC.
      const auto& value_a = item.column < a.values.size() ? a.values[item.column] : missing();
      const auto& value_b = item.column < b.values.size() ? b.values[item.column] : missing();
      const bool null_a = type_rank(value_a) == 0;
      const bool null_b = type_rank(value_b) == 0;
      // Where nulls go does not turn with DESC.
      if (null_a != null_b) return item.nulls_last ? null_b : null_a;
      auto order = compare_values(value_a, value_b);
      if (order != 0) return item.descending ? order > 0 : order < 0;
    }
    // Ties fall to all columns and then to the identities, both ascending even when the items are
    // DESC. Only rows equal in all of these keep their incoming order.
    if (const auto order = by_values(a, b); order != 0) return order < 0;
    return by_identities(a, b) < 0;
  };
  std::ranges::stable_sort(rows, before);
}

// Equality is that of compare_values, so two values of unknown type count as the same. The rows
// are left in ascending value order.
void distinct_rows(std::vector<NormalizedRow>& rows) {
  // unique drops only adjacent equals, so the sort must come first. Being stable, it leaves the
  // earliest incoming row at the head of each run, and that row's identities survive.
  std::ranges::stable_sort(rows, [](const NormalizedRow& a, const NormalizedRow& b) { return by_values(a, b) < 0; });
  // The first row of every run of equal values stays, with its identities.
  const auto kept =
      std::ranges::unique(rows, [](const NormalizedRow& a, const NormalizedRow& b) { return by_values(a, b) == 0; });
  rows.erase(kept.begin(), kept.end());
}

}  // namespace vostrek::graph_server::search_index::query
