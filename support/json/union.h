#pragma once
// Variant records, as std::variant of records.
//
// Internally tagged: one member names the alternative, the alternative's own
// members stand beside it in the same object.
//
//   using CurrentTransition = std::variant<Advance, Return, Stop, Fail>;
//   template <> struct json::Tagged<CurrentTransition> {
//     static constexpr std::string_view name = "CurrentTransition";
//     static constexpr std::string_view tag = "kind";
//     // One name per alternative, in the order of the variant's types.
//     static constexpr std::string_view variants[] = {"advance", "return", "stop", "fail"};
//   };
//
// The tag may stand anywhere in the object. A missing tag fails "missing
// field `kind`", an unknown one "unknown variant `x`, expected ...". The
// alternative (a record with a `Shape`, or std::monostate for one without
// members) reads the object's other members; the tag never counts as an
// unknown member. Written with the tag first, then the alternative's members
// in table order.
//
// Untagged: each alternative is tried in turn on the same value; the first
// that reads wins; none fails "data did not match any variant of untagged
// enum X". Written as the alternative alone.
//
//   template <> struct json::Untagged<IconForm> {
//     static constexpr std::string_view name = "IconForm";
//   };
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>
#include <variant>

#include "support/json/shape.h"

namespace vostrek::json {

template <class V>
struct Tagged;

template <class V>
struct Untagged;

template <class V>
concept TaggedUnion = requires {
  Tagged<V>::name;
  Tagged<V>::tag;
  Tagged<V>::variants;
};

template <class V>
concept UntaggedUnion = requires {
  Untagged<V>::name;
};

namespace detail {

template <class A>
bool read_tagged_alternative(Reader& in, A& out, const std::string_view& tag) {
  if constexpr (std::is_same_v<A, std::monostate>) {
    return in.skip();
  } else {
    static_assert(Record<A>, "an alternative of a tagged union is a record or std::monostate");
    return read_members(in, out, &tag);
  }
}

template <class V, std::size_t... I>
bool read_tagged_index(Reader& in, V& out, std::size_t index, const std::string_view& tag, std::index_sequence<I...>) {
  bool ok = false;
  static_cast<void>(
      ((index == I ? (ok = read_tagged_alternative(in, out.template emplace<I>(), tag), true) : false) || ...));
  return ok;
}

template <class V, std::size_t... I>
bool read_untagged(Reader& in, V& out, std::index_sequence<I...>) {
  const Reader::Mark start = in.mark();
  auto attempt = [&]<std::size_t Index>(std::integral_constant<std::size_t, Index>) {
    if (json::read(in, out.template emplace<Index>())) return true;
    in.restore(start);
    return false;
  };
  return (attempt(std::integral_constant<std::size_t, I>{}) || ...);
}

}  // namespace detail

template <TaggedUnion V>
struct Codec<V> {
  static constexpr std::size_t alternatives = std::variant_size_v<V>;
  static_assert(std::size(Tagged<V>::variants) == alternatives, "one tag name per alternative");

  static bool read(Reader& in, V& out) {
    const Token& found = in.peek();
    if (found.kind != Kind::object) return in.fail_invalid_type(expected_tagged_enum(Tagged<V>::name));
    const std::string_view tag = Tagged<V>::tag;

    // The whole object is looked through for the tag first, so faults of
    // the tag are reported at its end.
    const Reader::Mark start = in.mark();
    const Token* tag_value = nullptr;
    bool repeated = false;
    const Reader::Scope scope = in.enter();
    while (in.more(scope)) {
      const std::string_view key = in.take_key();
      if (key == tag) {
        repeated = tag_value != nullptr;
        tag_value = &in.peek();
      }
      if (!in.skip()) return in.fail_in_member(key);
    }
    if (!in.leave(scope)) return false;
    if (repeated) return in.fail(duplicate_field(tag));
    if (tag_value == nullptr) return in.fail(missing_field(tag));
    if (tag_value->kind != Kind::string) return in.fail(invalid_type(*tag_value, phrase::variant_identifier));
    const std::string_view name = tag_value->string();
    std::size_t index = 0;
    while (index < alternatives && Tagged<V>::variants[index] != name) ++index;
    if (index == alternatives) {
      const std::vector<std::string_view> names(std::begin(Tagged<V>::variants), std::end(Tagged<V>::variants));
      return in.fail(unknown_variant(name, names));
    }

    in.restore(start);
    return detail::read_tagged_index(in, out, index, tag, std::make_index_sequence<alternatives>{});
  }

  static void write(Writer& out, const V& value) {
    out.begin_object();
    out.key(Tagged<V>::tag);
    out.write_string(Tagged<V>::variants[value.index()]);
    std::visit(
        [&](const auto& alternative) {
          if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(alternative)>, std::monostate>) {
            detail::write_members(out, alternative);
          }
        },
        value);
    out.end_object();
  }
};

template <UntaggedUnion V>
struct Codec<V> {
  static bool read(Reader& in, V& out) {
    const Token& found = in.peek();
    // A value that the text breaks off inside fails as text first.
    if (found.kind == Kind::error || (found.is_container() && found.unclosed)) return in.skip();
    if (detail::read_untagged(in, out, std::make_index_sequence<std::variant_size_v<V>>{})) return true;
    in.skip();
    return in.fail(untagged_mismatch(Untagged<V>::name));
  }

  static void write(Writer& out, const V& value) {
    std::visit([&](const auto& alternative) { json::write(out, alternative); }, value);
  }
};

}  // namespace vostrek::json
