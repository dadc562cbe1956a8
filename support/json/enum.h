#pragma once
// Enums of unit variants, by a table of their JSON names:
//
//   template <> struct json::Enum<RecordState> {
//     static constexpr std::pair<std::string_view, RecordState> values[] = {
//         {"draft", RecordState::draft},
//         {"accepted", RecordState::accepted},
//         {"stopped", RecordState::stopped}};
//   };
//
// Read from a name ("draft") or from an object whose one member is named
// after a variant and holds null ({"draft": null}); written as the name.
// Names are matched byte for byte; any other name fails "unknown variant
// `Draft`, expected one of `draft`, `accepted`, `stopped`".
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "support/json/codec.h"

namespace vostrek::json {

template <class E>
struct Enum;

template <class E>
concept NamedEnum = requires {
  Enum<E>::values;
};

template <NamedEnum E>
std::optional<E> enum_from_name(std::string_view name) {
  for (const auto& [text, value] : Enum<E>::values) {
    if (text == name) return value;
  }
  return std::nullopt;
}

// The JSON name of `value`; a value outside the table is a programming fault.
template <NamedEnum E>
std::string_view enum_name(E value) {
  for (const auto& [text, candidate] : Enum<E>::values) {
    if (candidate == value) return text;
  }
  throw std::logic_error("enum value without a JSON name");
}

template <NamedEnum E>
std::vector<std::string_view> enum_names() {
  std::vector<std::string_view> names;
  for (const auto& entry : Enum<E>::values) names.push_back(entry.first);
  return names;
}

template <NamedEnum E>
struct Codec<E> {
  static bool read(Reader& in, E& out) {
    const Token& found = in.peek();
    if (found.kind == Kind::string) {
      std::string_view name;
      in.read_string_view(name);
      return select(in, name, out);
    }
    if (found.kind != Kind::object) return in.fail_invalid_type(phrase::string_or_map);
    if (!found.unclosed && found.as.box.count != 1) {
      if (!in.skip()) return false;
      return in.fail_invalid_value(found, phrase::map_with_a_single_key);
    }
    const Reader::Scope scope = in.enter();
    if (!in.more(scope)) return in.leave(scope);
    const std::string_view name = in.take_key();
    if (!select(in, name, out)) return false;
    if (!in.read_null()) return in.fail_in_member(name);
    return in.leave(scope);
  }

  static void write(Writer& out, E value) { out.write_string(enum_name(value)); }

 private:
  static bool select(Reader& in, std::string_view name, E& out) {
    if (const auto value = enum_from_name<E>(name)) {
      out = *value;
      return true;
    }
    const auto names = enum_names<E>();
    return in.fail(unknown_variant(name, names));
  }
};

}  // namespace vostrek::json
