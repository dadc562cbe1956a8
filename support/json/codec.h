#pragma once
// `Codec<T>`: how one type is read from and written to JSON.
//
// Records get theirs from a member table (`Shape<T>`, shape.h), enums from a
// name table (`Enum<T>`, enum.h), variant records from `Tagged<V>` or
// `Untagged<V>` (union.h). Every other type that appears in a record (ids,
// texts with rules, one-off forms) specialises `Codec` itself:
//
//   template <> struct json::Codec<NodeId> {
//     static bool read(json::Reader& in, NodeId& out) {
//       std::int64_t raw = 0;
//       if (!in.read_i64(raw)) return false;  // "invalid type: ..., expected i64"
//       if (raw <= 0) return in.fail("NodeId must be a positive integer");
//       out = NodeId{raw};
//       return true;
//     }
//     static void write(json::Writer& out, const NodeId& id) { out.write_i64(id.get()); }
//   };
//
// Rules for `read`:
// - Consume exactly one value on success (through the `read_*` calls,
//   `json::read` of another type, `skip`, or `enter`/`leave`).
// - On a fault, return false through one of the reader's `fail*` calls (or
//   return the false of a nested read unchanged). `fail(message)` places the
//   fault right after the value consumed last and the containers around add
//   the path, so a refusal after reading the value is reported with the
//   value's path and position: "edges[0].id: NodeId must be a positive
//   integer at line 1 column 17".
// - Do not handle absent members: the member table decides what an absent
//   member means, and what null means for an optional one, before the
//   codec is called. A null that reaches a codec is a value of the wrong
//   type unless the type is nullable itself.
// `write` appends exactly one value through the writer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/json/messages.h"
#include "support/json/presence.h"
#include "support/json/reader.h"
#include "support/json/writer.h"

namespace vostrek::json {

template <class T>
struct Codec;

template <class T>
bool read(Reader& in, T& out) {
  return Codec<T>::read(in, out);
}

template <class T>
void write(Writer& out, const T& value) {
  Codec<T>::write(out, value);
}

template <>
struct Codec<bool> {
  static bool read(Reader& in, bool& out) { return in.read_bool(out); }
  static void write(Writer& out, bool value) { out.write_bool(value); }
};

template <>
struct Codec<std::int64_t> {
  static bool read(Reader& in, std::int64_t& out) { return in.read_i64(out); }
  static void write(Writer& out, std::int64_t value) { out.write_i64(value); }
};

template <>
struct Codec<std::uint64_t> {
  static bool read(Reader& in, std::uint64_t& out) { return in.read_u64(out); }
  static void write(Writer& out, std::uint64_t value) { out.write_u64(value); }
};

template <>
struct Codec<std::int32_t> {
  static bool read(Reader& in, std::int32_t& out) { return in.read_i32(out); }
  static void write(Writer& out, std::int32_t value) { out.write_i64(value); }
};

template <>
struct Codec<std::uint32_t> {
  static bool read(Reader& in, std::uint32_t& out) { return in.read_u32(out); }
  static void write(Writer& out, std::uint32_t value) { out.write_u64(value); }
};

template <>
struct Codec<double> {
  static bool read(Reader& in, double& out) { return in.read_f64(out); }
  static void write(Writer& out, double value) { out.write_f64(value); }
};

template <>
struct Codec<std::string> {
  static bool read(Reader& in, std::string& out) { return in.read_string(out); }
  static void write(Writer& out, const std::string& value) { out.write_string(value); }
};

// Any value, kept as it is; written with members sorted.
template <>
struct Codec<nlohmann::json> {
  static bool read(Reader& in, nlohmann::json& out) { return in.read_any(out); }
  static void write(Writer& out, const nlohmann::json& value) { out.write_any(value); }
};

// null is none; anything else is read as T.
template <class T>
struct Codec<std::optional<T>> {
  static bool read(Reader& in, std::optional<T>& out) {
    if (in.kind() == Kind::null) {
      out.reset();
      return in.skip();
    }
    return Codec<T>::read(in, out.emplace());
  }
  static void write(Writer& out, const std::optional<T>& value) {
    if (value) {
      Codec<T>::write(out, *value);
    } else {
      out.write_null();
    }
  }
};

// Outside a member table only null and a value can be told apart.
template <class T>
struct Codec<Presence<T>> {
  static bool read(Reader& in, Presence<T>& out) {
    if (in.kind() == Kind::null) {
      out.set_null();
      return in.skip();
    }
    return Codec<T>::read(in, out.emplace());
  }
  static void write(Writer& out, const Presence<T>& value) {
    if (value.has_value()) {
      Codec<T>::write(out, value.value());
    } else {
      out.write_null();
    }
  }
};

template <class T, class Allocator>
struct Codec<std::vector<T, Allocator>> {
  static bool read(Reader& in, std::vector<T, Allocator>& out) {
    if (in.kind() != Kind::array) return in.fail_invalid_type(phrase::a_sequence);
    out.clear();
    out.reserve(in.peek().as.box.count);
    return in.elements([&](std::size_t) { return Codec<T>::read(in, out.emplace_back()); });
  }
  static void write(Writer& out, const std::vector<T, Allocator>& values) {
    out.begin_array();
    for (const auto& value : values) Codec<T>::write(out, value);
    out.end_array();
  }
};

namespace detail {

// Reads exactly `size` elements with `element(index)`; a shorter array
// fails with `expected`, a longer one as `Reader::fail_extra_elements` says.
template <class F>
bool read_fixed_elements(Reader& in, std::size_t size, F&& element, std::string (*expected)(std::size_t)) {
  if (in.kind() != Kind::array) return in.fail_invalid_type(expected(size));
  const Reader::Scope scope = in.enter();
  for (std::size_t index = 0; index < size; ++index) {
    if (!in.more(scope)) {
      if (!in.leave(scope)) return false;
      return in.fail(invalid_length(index, expected(size)));
    }
    if (!element(index)) return in.fail_in_element(index);
  }
  if (in.more(scope)) return in.fail_extra_elements(scope);
  return in.leave(scope);
}

template <class Tuple, std::size_t... I>
bool read_tuple_element(Reader& in, Tuple& out, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  ((index == I ? (ok = Codec<std::tuple_element_t<I, Tuple>>::read(in, std::get<I>(out)), true) : false) || ...);
  return ok;
}

template <class Tuple>
bool read_tuple(Reader& in, Tuple& out) {
  constexpr std::size_t size = std::tuple_size_v<Tuple>;
  return read_fixed_elements(
      in, size, [&](std::size_t index) { return read_tuple_element(in, out, index, std::make_index_sequence<size>{}); },
      &expected_tuple_of_size);
}

template <class Tuple>
void write_tuple(Writer& out, const Tuple& values) {
  out.begin_array();
  std::apply([&](const auto&... value) { (json::write(out, value), ...); }, values);
  out.end_array();
}

}  // namespace detail

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
  static bool read(Reader& in, std::array<T, N>& out) {
    return detail::read_fixed_elements(
        in, N, [&](std::size_t index) { return Codec<T>::read(in, out[index]); }, &expected_array_of_length);
  }
  static void write(Writer& out, const std::array<T, N>& values) {
    out.begin_array();
    for (const auto& value : values) Codec<T>::write(out, value);
    out.end_array();
  }
};

template <class A, class B>
struct Codec<std::pair<A, B>> {
  static bool read(Reader& in, std::pair<A, B>& out) { return detail::read_tuple(in, out); }
  static void write(Writer& out, const std::pair<A, B>& values) { detail::write_tuple(out, values); }
};

template <class... T>
struct Codec<std::tuple<T...>> {
  static bool read(Reader& in, std::tuple<T...>& out) { return detail::read_tuple(in, out); }
  static void write(Writer& out, const std::tuple<T...>& values) { detail::write_tuple(out, values); }
};

// An object whose names are keys. A key type other than std::string reads
// and writes through its own codec from and to a JSON string (enums with a
// name table, for instance). A name repeated in text keeps its last value.
template <class K, class V, class Compare, class Allocator>
struct Codec<std::map<K, V, Compare, Allocator>> {
  using Map = std::map<K, V, Compare, Allocator>;

  static bool read(Reader& in, Map& out) {
    if (in.kind() != Kind::object) return in.fail_invalid_type(phrase::a_map);
    out.clear();
    const Reader::Scope scope = in.enter();
    while (in.more(scope)) {
      K key{};
      const std::string_view name = in.take_key();
      if constexpr (std::is_same_v<K, std::string>) {
        key.assign(name);
      } else {
        in.unread_key();
        if (!Codec<K>::read(in, key)) return false;
      }
      V value{};
      if (!Codec<V>::read(in, value)) return in.fail_in_member(name);
      out.insert_or_assign(std::move(key), std::move(value));
    }
    return in.leave(scope);
  }

  static void write(Writer& out, const Map& values) {
    out.begin_object();
    for (const auto& [key, value] : values) {
      if constexpr (std::is_same_v<K, std::string>) {
        out.key(key);
      } else {
        out.key_with([&] { Codec<K>::write(out, key); });
      }
      Codec<V>::write(out, value);
    }
    out.end_object();
  }
};

}  // namespace vostrek::json
