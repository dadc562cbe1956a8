#pragma once
// Records: one member table per record type, used to read and to write it.
//
//   struct EdgeDraft {
//     std::string client_key;
//     std::array<NodeId, 2> endpoints;
//     std::optional<std::string> label;
//     std::vector<std::string> tags;
//   };
//   template <> struct json::Shape<EdgeDraft> {
//     static constexpr std::string_view name = "EdgeDraft";  // "struct EdgeDraft" in messages
//     static constexpr auto members = json::members(
//         json::required("clientKey", &EdgeDraft::client_key),
//         json::required("endpoints", &EdgeDraft::endpoints),
//         json::optional("label", &EdgeDraft::label),
//         json::defaulted("tags", &EdgeDraft::tags, json::omit));
//     static constexpr auto unknown = json::Unknown::refuse;  // default: ignore
//     static constexpr bool positional = false;              // default: true
//   };
//
// A record that keeps the members it does not define names the map that
// holds them (a std::map from name to a value type with a codec):
//     static constexpr auto unknown = json::Unknown::keep;
//     static constexpr auto kept = &Question::unsupported_fields;
// A kept name given twice keeps its later value (a member of the table given
// twice still fails "duplicate field"); the kept members are written after
// the table's, in the map's order.
//
// Member kinds:
// - required(name, field): absent fails "missing field `name`".
// - optional(name, field) on std::optional<T>: absent or null is none;
//   none is written as null, or left out with `json::omit`. On
//   `Presence<T>`: absent, null and a value stay distinct; absent is left
//   out when writing.
// - defaulted(name, field[, value]): absent takes `value` (or the
//   value-initialised T); null is refused like any value of the wrong type.
//   With `json::omit` the member is left out when it equals that value.
// Options, after the field: `json::omit`; `json::may_be_left_off` (an
// optional member that a shorter positional array may leave out at its
// end); `json::with(read, write)` to read and write the value (the inner T
// of an optional) with two functions instead of its codec.
//
// Reading profiles. The graph server reads with `Profile::graph`, the app
// server reads graph-server answers with `Profile::app` (record.h's entry
// points take it). A member whose rule differs on the app side names that
// rule among its options; every other member reads alike in both:
// - `json::app_defaulted` on a required member: absent takes the
//   value-initialised T on the app side (also at the end of a shorter
//   positional array).
// - `json::app_required` on a defaulted member: absent fails "missing
//   field" on the app side.
// - `json::app_may_be_left_off` on an optional member: `may_be_left_off`
//   on the app side only.
// Writing is the same in both profiles.
//
// Reading takes an object, members in source order: unknown names are
// skipped (or refused, "unknown field"), a repeated name fails "duplicate
// field", the first member whose value fails ends the read, then the first
// missing required member in table order fails "missing field". A record may
// also be read from an array holding the member values in table order (the
// positional form), unless `positional` is false. The record type must be
// default-constructible.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/json/codec.h"

namespace vostrek::json {

template <class T>
struct Shape;

enum class Unknown { ignore, refuse, keep };

struct AppDefaulted {};
inline constexpr AppDefaulted app_defaulted{};

struct AppRequired {};
inline constexpr AppRequired app_required{};

struct AppMayBeLeftOff {};
inline constexpr AppMayBeLeftOff app_may_be_left_off{};

struct Omit {};
inline constexpr Omit omit{};

struct MayBeLeftOff {};
inline constexpr MayBeLeftOff may_be_left_off{};

template <class V>
struct With {
  bool (*read)(Reader&, V&) = nullptr;
  void (*write)(Writer&, const V&) = nullptr;
};

template <class V>
constexpr With<V> with(bool (*read)(Reader&, V&), void (*write)(Writer&, const V&)) {
  return {read, write};
}

namespace detail {

enum class Rule { required, optional, defaulted };

struct NoFallback {};
struct NoCustom {};

template <class T>
struct is_option : std::false_type {};
template <>
struct is_option<Omit> : std::true_type {};
template <>
struct is_option<MayBeLeftOff> : std::true_type {};
template <>
struct is_option<AppDefaulted> : std::true_type {};
template <>
struct is_option<AppRequired> : std::true_type {};
template <>
struct is_option<AppMayBeLeftOff> : std::true_type {};
template <class V>
struct is_option<With<V>> : std::true_type {};

template <class... O>
struct custom_of {
  using type = NoCustom;
};
template <class V, class... O>
struct custom_of<With<V>, O...> {
  using type = With<V>;
};
template <class First, class... O>
struct custom_of<First, O...> : custom_of<O...> {};

template <class... O>
struct fallback_of {
  using type = NoFallback;
};
template <class First, class... O>
struct fallback_of<First, O...> {
  using type = std::conditional_t<is_option<First>::value, typename fallback_of<O...>::type, First>;
};

template <class T>
struct optional_traits {
  static constexpr bool is_optional = false;
};
template <class T>
struct optional_traits<std::optional<T>> {
  static constexpr bool is_optional = true;
  static constexpr bool is_presence = false;
  using inner = T;
};
template <class T>
struct optional_traits<Presence<T>> {
  static constexpr bool is_optional = true;
  static constexpr bool is_presence = true;
  using inner = T;
};

template <Rule R, class Record, class V, class Fallback, class Custom, bool Omitted>
struct Member {
  static constexpr Rule rule = R;
  // Known when compiling, so only members that may be left out need ==.
  static constexpr bool omit = Omitted;
  using record_type = Record;
  using value_type = V;
  using fallback_type = Fallback;
  using custom_type = Custom;

  std::string_view name;
  V Record::*field = nullptr;
  bool left_off = false;
  // The app profile's rule and left-off flag (the graph profile's are R and
  // `left_off`).
  Rule app_rule = R;
  bool app_left_off = false;
  [[no_unique_address]] Fallback fallback{};
  [[no_unique_address]] Custom custom{};
};

template <class M>
constexpr void apply_option(M&, Omit) {}
template <class M>
constexpr void apply_option(M& member, MayBeLeftOff) {
  member.left_off = true;
  member.app_left_off = true;
}
template <class M>
constexpr void apply_option(M& member, AppDefaulted) {
  member.app_rule = Rule::defaulted;
}
template <class M>
constexpr void apply_option(M& member, AppRequired) {
  member.app_rule = Rule::required;
}
template <class M>
constexpr void apply_option(M& member, AppMayBeLeftOff) {
  member.app_left_off = true;
}
template <class M, class V>
constexpr void apply_option(M& member, With<V> custom) {
  member.custom = custom;
}
template <class M, class F>
requires(!is_option<F>::value) constexpr void apply_option(M& member, F fallback) { member.fallback = fallback; }

template <class O, class... Options>
constexpr bool has_option = (std::is_same_v<O, Options> || ...);

template <Rule R, class Record, class V, class... O>
constexpr auto make_member(std::string_view name, V Record::*field, O... options) {
  using Custom = typename custom_of<O...>::type;
  using Fallback = typename fallback_of<O...>::type;
  constexpr bool omitted = (std::is_same_v<O, Omit> || ...);
  Member<R, Record, V, Fallback, Custom, omitted> member{name, field};
  (apply_option(member, options), ...);
  return member;
}

}  // namespace detail

template <class Record, class V, class... O>
constexpr auto required(std::string_view name, V Record::*field, O... options) {
  static_assert((detail::is_option<O>::value && ...), "required members take options only");
  static_assert(!detail::has_option<AppRequired, O...> && !detail::has_option<AppMayBeLeftOff, O...>,
                "a required member's app-side rule is app_defaulted");
  return detail::make_member<detail::Rule::required>(name, field, options...);
}

template <class Record, class V, class... O>
constexpr auto optional(std::string_view name, V Record::*field, O... options) {
  static_assert(detail::optional_traits<V>::is_optional, "optional members are std::optional or json::Presence");
  static_assert((detail::is_option<O>::value && ...), "optional members take options only");
  static_assert(!detail::has_option<AppDefaulted, O...> && !detail::has_option<AppRequired, O...>,
                "an optional member's app-side rule is app_may_be_left_off");
  return detail::make_member<detail::Rule::optional>(name, field, options...);
}

template <class Record, class V, class... O>
constexpr auto defaulted(std::string_view name, V Record::*field, O... options) {
  static_assert((!detail::is_option<O>::value + ... + 0) <= 1, "one default value at most");
  static_assert(!detail::has_option<AppDefaulted, O...> && !detail::has_option<AppMayBeLeftOff, O...>,
                "a defaulted member's app-side rule is app_required");
  return detail::make_member<detail::Rule::defaulted>(name, field, options...);
}

template <class... M>
constexpr auto members(M... member) {
  return std::tuple<M...>{member...};
}

template <class T>
concept Record = requires {
  Shape<T>::name;
  Shape<T>::members;
};

namespace detail {

template <class T>
constexpr std::size_t member_count = std::tuple_size_v<std::remove_cvref_t<decltype(Shape<T>::members)>>;

template <class T>
constexpr Unknown unknown_rule() {
  if constexpr (requires { Shape<T>::unknown; }) {
    return Shape<T>::unknown;
  } else {
    return Unknown::ignore;
  }
}

template <class T>
constexpr bool positional_allowed() {
  if constexpr (requires { Shape<T>::positional; }) {
    return Shape<T>::positional;
  } else {
    return true;
  }
}

template <class T>
std::vector<std::string_view> member_names() {
  return std::apply([](const auto&... member) { return std::vector<std::string_view>{member.name...}; },
                    Shape<T>::members);
}

template <class M, class V>
bool read_plain(Reader& in, const M& member, V& value) {
  if constexpr (std::is_same_v<typename M::custom_type, NoCustom>) {
    return Codec<V>::read(in, value);
  } else {
    return member.custom.read(in, value);
  }
}

template <class M, class V>
void write_plain(Writer& out, const M& member, const V& value) {
  if constexpr (std::is_same_v<typename M::custom_type, NoCustom>) {
    Codec<V>::write(out, value);
  } else {
    member.custom.write(out, value);
  }
}

template <class M>
bool read_member_value(Reader& in, const M& member, typename M::value_type& value) {
  if constexpr (M::rule == Rule::optional) {
    if (in.kind() == Kind::null) {
      if constexpr (optional_traits<typename M::value_type>::is_presence) {
        value.set_null();
      } else {
        value.reset();
      }
      return in.skip();
    }
    return read_plain(in, member, value.emplace());
  } else {
    return read_plain(in, member, value);
  }
}

// The rule of a member under the reader's profile.
template <class M>
constexpr Rule rule_in(const M& member, Profile profile) {
  return profile == Profile::app ? member.app_rule : M::rule;
}

// The value an absent member takes; false for a member required under the
// reader's profile.
template <class M>
bool set_absent(const M& member, typename M::value_type& value, Profile profile) {
  using V = typename M::value_type;
  if constexpr (M::rule == Rule::optional) {
    if constexpr (optional_traits<V>::is_presence) {
      value.set_absent();
    } else {
      value.reset();
    }
    return true;
  } else {
    if (rule_in(member, profile) != Rule::defaulted) return false;
    if constexpr (std::is_same_v<typename M::fallback_type, NoFallback>) {
      value = V{};
    } else {
      value = V(member.fallback);
    }
    return true;
  }
}

template <class M>
bool is_absent_value(const M& member, const typename M::value_type& value) {
  using V = typename M::value_type;
  if constexpr (std::is_same_v<typename M::fallback_type, NoFallback>) {
    return value == V{};
  } else {
    return value == V(member.fallback);
  }
}

template <class M, class Record>
void write_member(Writer& out, const M& member, const Record& record) {
  const auto& value = record.*member.field;
  if constexpr (M::rule == Rule::optional) {
    if constexpr (optional_traits<typename M::value_type>::is_presence) {
      if (value.absent()) return;
      out.key(member.name);
      if (value.is_null()) {
        out.write_null();
      } else {
        write_plain(out, member, value.value());
      }
    } else {
      if constexpr (M::omit) {
        if (!value) return;
      }
      out.key(member.name);
      if (value) {
        write_plain(out, member, *value);
      } else {
        out.write_null();
      }
    }
  } else {
    if constexpr (M::rule == Rule::defaulted && M::omit) {
      if (is_absent_value(member, value)) return;
    }
    out.key(member.name);
    write_plain(out, member, value);
  }
}

template <class T>
void write_members(Writer& out, const T& record) {
  std::apply([&](const auto&... member) { (write_member(out, member, record), ...); }, Shape<T>::members);
  if constexpr (unknown_rule<T>() == Unknown::keep) {
    for (const auto& [name, value] : record.*Shape<T>::kept) {
      out.key(name);
      json::write(out, value);
    }
  }
}

// A member that the table does not define, into the record's kept map.
template <class T>
bool read_kept(Reader& in, T& out, std::string_view key) {
  auto& kept = out.*Shape<T>::kept;
  typename std::remove_cvref_t<decltype(kept)>::mapped_type value{};
  if (!json::read(in, value)) return in.fail_in_member(key);
  kept.insert_or_assign(std::string(key), std::move(value));
  return true;
}

// Reads the value of member I named by the key just taken: 1 done, 0 failed.
template <class T, std::size_t I, class Seen>
int read_named(Reader& in, T& out, Seen& seen) {
  const auto& member = std::get<I>(Shape<T>::members);
  if (seen[I]) {
    in.fail(duplicate_field(member.name));
    return 0;
  }
  seen[I] = true;
  if (!read_member_value(in, member, out.*member.field)) {
    in.fail_in_member(member.name);
    return 0;
  }
  return 1;
}

// 1 read, 0 failed, -1 no member of that name.
template <class T, class Seen, std::size_t... I>
int read_if_member(Reader& in, T& out, [[maybe_unused]] std::string_view key, Seen& seen, std::index_sequence<I...>) {
  int outcome = -1;
  static_cast<void>((
      (key == std::get<I>(Shape<T>::members).name ? (outcome = read_named<T, I>(in, out, seen), true) : false) || ...));
  return outcome;
}

template <class T, std::size_t I, class Seen>
bool settle_absent(Reader& in, T& out, const Seen& seen) {
  const auto& member = std::get<I>(Shape<T>::members);
  if (seen[I]) return true;
  if (set_absent(member, out.*member.field, in.profile())) return true;
  return in.fail(missing_field(member.name));
}

template <class T, class Seen, std::size_t... I>
bool settle_absent_members(Reader& in, T& out, const Seen& seen, std::index_sequence<I...>) {
  return (settle_absent<T, I>(in, out, seen) && ...);
}

// The members of the object at the cursor. `excluded`: a name that belongs
// to an enclosing reader (the tag of a tagged union) and is skipped.
template <class T>
bool read_members(Reader& in, T& out, const std::string_view* excluded) {
  constexpr std::size_t count = member_count<T>;
  constexpr auto indices = std::make_index_sequence<count>{};
  std::array<bool, count> seen{};
  const Reader::Scope scope = in.enter();
  while (in.more(scope)) {
    const std::string_view key = in.take_key();
    const int outcome = read_if_member(in, out, key, seen, indices);
    if (outcome == 1) continue;
    if (outcome == 0) return false;
    const bool foreign = excluded == nullptr || key != *excluded;
    if constexpr (unknown_rule<T>() == Unknown::keep) {
      if (foreign) {
        if (!read_kept(in, out, key)) return false;
        continue;
      }
    }
    if (unknown_rule<T>() == Unknown::refuse && foreign) {
      const auto names = member_names<T>();
      return in.fail(unknown_field(key, names));
    }
    if (!in.skip()) return in.fail_in_member(key);
  }
  if (!in.leave(scope)) return false;
  return settle_absent_members(in, out, seen, indices);
}

// Member I of a positional form whose members start at element `first`;
// `too_short()` names what an array that ends before it expected.
template <class T, std::size_t I, class TooShort>
bool read_position(Reader& in, T& out, const Reader::Scope& scope, std::size_t first, const TooShort& too_short) {
  const auto& member = std::get<I>(Shape<T>::members);
  using M = std::remove_cvref_t<decltype(member)>;
  if (in.more(scope)) {
    if (!read_member_value(in, member, out.*member.field)) return in.fail_in_element(first + I);
    return true;
  }
  if (!in.leave(scope)) return false;
  const Profile profile = in.profile();
  if constexpr (M::rule == Rule::optional) {
    if (profile == Profile::app ? member.app_left_off : member.left_off) {
      return set_absent(member, out.*member.field, profile);
    }
  } else {
    if (rule_in(member, profile) == Rule::defaulted) return set_absent(member, out.*member.field, profile);
  }
  return in.fail(invalid_length(I, too_short()));
}

// The members of T from the elements of an entered array, from element
// `first` on; the caller settles what follows them.
template <class T, class TooShort, std::size_t... I>
bool read_positions(Reader& in, T& out, const Reader::Scope& scope, [[maybe_unused]] std::size_t first,
                    [[maybe_unused]] const TooShort& too_short, std::index_sequence<I...>) {
  return (read_position<T, I>(in, out, scope, first, too_short) && ...);
}

template <class T>
bool read_positional(Reader& in, T& out) {
  const Reader::Scope scope = in.enter();
  const auto too_short = [] { return expected_struct_elements(Shape<T>::name, member_count<T>); };
  if (!read_positions(in, out, scope, 0, too_short, std::make_index_sequence<member_count<T>>{})) return false;
  if (in.more(scope)) return in.fail_extra_elements(scope);
  return in.leave(scope);
}

template <class T>
bool read_record(Reader& in, T& out) {
  const Kind kind = in.kind();
  if (kind == Kind::object) return read_members(in, out, nullptr);
  if constexpr (positional_allowed<T>()) {
    if (kind == Kind::array) return read_positional(in, out);
  }
  return in.fail_invalid_type(expected_struct(Shape<T>::name));
}

}  // namespace detail

template <Record T>
struct Codec<T> {
  static bool read(Reader& in, T& out) { return detail::read_record(in, out); }
  static void write(Writer& out, const T& value) {
    out.begin_object();
    detail::write_members(out, value);
    out.end_object();
  }
};

}  // namespace vostrek::json
