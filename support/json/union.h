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
// The app side's rule: a union whose `Tagged` says
//     static constexpr bool app_array_form = true;
// also reads, under `Profile::app`, an array whose first element is the tag
// and whose other elements are the alternative's members in table order.
// An empty array fails "missing field" naming the tag; one that ends before a
// member without a default fails "invalid length I, expected struct variant
// Name::Alternative with N elements" (the alternative's name is its
// `Shape` name, or `Tagged<V>::alternative_names[i]` when given); one with
// more fails "invalid length M, expected N elements in sequence" (M the
// elements after the tag). The graph side refuses every array.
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
#include <vector>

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

template <class V>
constexpr bool app_array_form() {
  if constexpr (requires { Tagged<V>::app_array_form; }) {
    return Tagged<V>::app_array_form;
  } else {
    return false;
  }
}

template <class V, std::size_t I>
constexpr std::string_view alternative_name() {
  if constexpr (requires { Tagged<V>::alternative_names; }) {
    static_assert(std::size(Tagged<V>::alternative_names) == std::variant_size_v<V>, "one name per alternative");
    return Tagged<V>::alternative_names[I];
  } else {
    return Shape<std::variant_alternative_t<I, V>>::name;
  }
}

// The rest of an entered array after the tag, past its closing bracket:
// fails unless it is empty. `members`: how many the alternative took.
inline bool refuse_elements_after(Reader& in, const Reader::Scope& scope, std::size_t members) {
  if (!in.more(scope)) return in.leave(scope);
  while (in.more(scope)) {
    if (!in.skip()) return false;
  }
  if (!in.leave(scope)) return false;
  return in.fail(invalid_length(scope.count - 1, expected_elements_in_sequence(members)));
}

template <class V, std::size_t I>
bool read_tagged_elements(Reader& in, V& out, const Reader::Scope& scope) {
  using A = std::variant_alternative_t<I, V>;
  auto& alternative = out.template emplace<I>();
  if constexpr (std::is_same_v<A, std::monostate>) {
    return refuse_elements_after(in, scope, 0);
  } else {
    static_assert(Record<A>, "an alternative of a tagged union is a record or std::monostate");
    constexpr std::size_t count = member_count<A>;
    const auto too_short = [] {
      return expected_struct_variant_elements(Tagged<V>::name, alternative_name<V, I>(), count);
    };
    if (!read_positions(in, alternative, scope, 1, too_short, std::make_index_sequence<count>{})) return false;
    return refuse_elements_after(in, scope, count);
  }
}

template <class V, std::size_t... I>
bool read_tagged_elements_of(Reader& in, V& out, std::size_t index, const Reader::Scope& scope,
                             std::index_sequence<I...>) {
  bool ok = false;
  static_cast<void>(((index == I ? (ok = read_tagged_elements<V, I>(in, out, scope), true) : false) || ...));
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
    if constexpr (detail::app_array_form<V>()) {
      if (found.kind == Kind::array && in.profile() == Profile::app) return read_array(in, out);
    }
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
    const std::size_t index = index_of(name);
    if (index == alternatives) return fail_unknown(in, name);

    in.restore(start);
    return detail::read_tagged_index(in, out, index, tag, std::make_index_sequence<alternatives>{});
  }

  static std::size_t index_of(std::string_view name) {
    std::size_t index = 0;
    while (index < alternatives && Tagged<V>::variants[index] != name) ++index;
    return index;
  }

  static bool fail_unknown(Reader& in, std::string_view name) {
    const std::vector<std::string_view> names(std::begin(Tagged<V>::variants), std::end(Tagged<V>::variants));
    return in.fail(unknown_variant(name, names));
  }

  // The app side's array form: the tag, then the alternative's members.
  static bool read_array(Reader& in, V& out) {
    const Reader::Scope scope = in.enter();
    if (!in.more(scope)) {
      if (!in.leave(scope)) return false;
      return in.fail(missing_field(Tagged<V>::tag));
    }
    if (in.kind() != Kind::string) {
      in.fail_invalid_type(phrase::variant_identifier);
      return in.fail_in_element(0);
    }
    std::string_view name;
    in.read_string_view(name);
    const std::size_t index = index_of(name);
    if (index == alternatives) {
      fail_unknown(in, name);
      return in.fail_in_element(0);
    }
    return detail::read_tagged_elements_of(in, out, index, scope, std::make_index_sequence<alternatives>{});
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
