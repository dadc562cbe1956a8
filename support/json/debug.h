#pragma once
// A diagnostic text of a record, for logs and test failures; belongs to no
// file format:
//
//   ExportEdge { id: "edge:1", endpoints: ["node:1","node:2"], state: "accepted" }
//
// Every member of the table is listed under its JSON name, with its value as
// compact JSON or `None` when an optional member is absent; kept members
// follow under `unsupported_fields`. A tagged union shows its alternative's
// name around the alternative's text.
#include <string>
#include <type_traits>
#include <variant>

#include "support/json/shape.h"
#include "support/json/union.h"

namespace vostrek::json {

template <class T>
std::string debug_text(const T& value);

namespace detail {

template <class M, class Record>
void append_debug_member(std::string& out, const M& member, const Record& record, bool& first) {
  if (!first) out += ", ";
  first = false;
  out += member.name;
  out += ": ";
  const auto& value = record.*member.field;
  std::string text;
  Writer writer(text);
  if constexpr (M::rule == Rule::optional) {
    if (!value.has_value()) {
      out += "None";
      return;
    }
    write_plain(writer, member, value.value());
  } else {
    write_plain(writer, member, value);
  }
  out += text;
}

}  // namespace detail

template <class T>
std::string debug_text(const T& value) {
  if constexpr (TaggedUnion<T>) {
    return std::visit(
        [](const auto& alternative) -> std::string {
          using A = std::remove_cvref_t<decltype(alternative)>;
          if constexpr (std::is_same_v<A, std::monostate>) {
            return std::string(Tagged<T>::name);
          } else {
            return debug_text(alternative);
          }
        },
        value);
  } else if constexpr (Record<T>) {
    std::string out(Shape<T>::name);
    out += " { ";
    bool first = true;
    std::apply([&](const auto&... member) { (detail::append_debug_member(out, member, value, first), ...); },
               Shape<T>::members);
    if constexpr (detail::unknown_rule<T>() == Unknown::keep) {
      if (!first) out += ", ";
      first = false;
      out += "unsupported_fields: ";
      Writer writer(out);
      json::write(writer, value.*Shape<T>::kept);
    }
    out += first ? "}" : " }";
    return out;
  } else {
    std::string out;
    Writer writer(out);
    Codec<T>::write(writer, value);
    return out;
  }
}

}  // namespace vostrek::json
