// Variant records: internally tagged and untagged unions, read and written.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "support/json/record.h"

namespace vostrek::json_union_test {

// Reads and writes std::variant values as JSON in two ways: by a tag member that names the
// alternative, or by trying the alternatives in turn. The record types come first, then the Codec,
// Shape, Tagged and Untagged specializations that describe them, which have to stand before the
// tests that use them. The tests compare whole strings, so an error's path, message and position
// are checked together. Passing Profile::app adds an array form for unions that allow it.
struct LayerId {
  std::int64_t value = 0;
  friend bool operator==(const LayerId&, const LayerId&) = default;
};

struct Advance {
  LayerId layer_id;
  std::optional<std::string> note;
};
struct Fail {
  std::string reason;
};
using Transition = std::variant<Advance, std::monostate, Fail>;

struct Request {
  std::string key;
  Transition transition;
};

struct Point {
  double x = 0;
  double y = 0;
};
using Mixed = std::variant<std::int64_t, std::string, Point>;
// The same alternatives and a point, in a union that the app side also reads from an
// array.
using Opened = std::variant<Advance, std::monostate, Fail, Point>;

struct Holder {
  Mixed mixed;
};

}  // namespace vostrek::json_union_test

namespace vostrek::json {

using namespace vostrek::json_union_test;

template <>
struct Codec<LayerId> {
  static bool read(Reader& in, LayerId& out) {
    if (!in.read_i64(out.value)) return false;
    // The integer type alone would admit 0 and -2; both are refused here. The number is already in
    // out at this point, so out means nothing after a false return.
    if (out.value <= 0) return in.fail("LayerId must be a positive integer");
    return true;
  }
  // Writes the bare number, so a layer id appears as `3` and not as an object with a value member.
  static void write(Writer& out, const LayerId& id) { out.write_i64(id.value); }
};

template <>
struct Shape<Advance> {
  static constexpr std::string_view name = "Advance";
  // The order here is the order of writing and of the positions in the array form. omit leaves an
  // empty note out of the written object, yet it doesn't shorten the array: `["advance",3]` is
  // refused and `["advance",3,null]` is read.
  static constexpr auto members =
      json::members(json::required("layerId", &Advance::layer_id), json::optional("note", &Advance::note, json::omit));
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Shape<Fail> {
  static constexpr std::string_view name = "Fail";
  static constexpr auto members = json::members(json::required("reason", &Fail::reason));
  // Turns an unlisted member into an error. The tag is exempt: it isn't in this table either, but
  // `kind` passes while `extra` is refused.
  static constexpr auto unknown = Unknown::refuse;
};
template <>
struct Tagged<Transition> {
  static constexpr std::string_view name = "CurrentTransition";
  static constexpr std::string_view tag = "kind";
  // Matched to the variant's alternatives by position: 0 is Advance, 1 is std::monostate, 2 is
  // Fail. Reordering one list without the other would make a tag build the wrong alternative.
  // Error messages list the tags in this order too.
  static constexpr std::string_view variants[] = {"advance", "stop", "fail"};
};
template <>
struct Tagged<Opened> {
  static constexpr std::string_view name = "Opened";
  static constexpr std::string_view tag = "kind";
  static constexpr std::string_view variants[] = {"advance", "stop", "fail", "at"};
  // Takes effect under Profile::app. With the default profile, or in a union without this line
  // such as Transition, an array is refused as a wrong type.
  static constexpr bool app_array_form = true;
};
template <>
struct Shape<Request> {
  static constexpr std::string_view name = "Request";
  static constexpr auto members =
      json::members(json::required("key", &Request::key), json::required("transition", &Request::transition));
};

// Qualified: a batch may also hold another test's Point.
template <>
struct Shape<json_union_test::Point> {
  using Point = json_union_test::Point;
  static constexpr std::string_view name = "Point";
  static constexpr auto members = json::members(json::required("x", &Point::x), json::required("y", &Point::y));
  static constexpr auto unknown = Unknown::refuse;
};
// There is no tag here: the alternatives are tried in the order of the std::variant, so if two
// could read the same value, the earlier one would take it. The name serves the error message.
template <>
struct Untagged<Mixed> {
  static constexpr std::string_view name = "Mixed";
};
template <>
struct Shape<Holder> {
  static constexpr std::string_view name = "Holder";
  static constexpr auto members = json::members(json::required("mixed", &Holder::mixed));
};

}  // namespace vostrek::json

namespace vostrek::json_union_test {
namespace json_union_test {

// Gives one string for either outcome, so an unexpected success shows up as "ok" against the
// expected message.
template <class T>
std::string failure(std::string_view text) {
  const auto read = json::read_text<T>(text);
  if (read) return "ok";
  return read.error().with_path();
}

struct Case {
  std::string text;
  std::string expected;
};

TEST(JsonTaggedUnion, TheTagChoosesTheAlternativeWhereverItStands) {
  const auto first = json::read_text<Transition>(R"({"kind":"advance","layerId":3,"note":"n"})");
  ASSERT_TRUE(first) << first.error().with_path();
  ASSERT_TRUE(std::holds_alternative<Advance>(*first));
  EXPECT_EQ(std::get<Advance>(*first).layer_id, LayerId{3});
  EXPECT_EQ(std::get<Advance>(*first).note, "n");

  const auto last = json::read_text<Transition>(R"({"layerId":4,"kind":"advance"})");
  ASSERT_TRUE(last) << last.error().with_path();
  EXPECT_EQ(std::get<Advance>(*last).layer_id, LayerId{4});

  // std::monostate has no member table, so members beside the tag are ignored. The array form is
  // stricter and refuses `["stop",1]`.
  const auto unit = json::read_text<Transition>(R"({"kind":"stop","anything":[1]})");
  ASSERT_TRUE(unit) << unit.error().with_path();
  EXPECT_EQ(unit->index(), 1u);

  const auto fail = json::read_text<Transition>(R"({"reason":"r","kind":"fail"})");
  ASSERT_TRUE(fail) << fail.error().with_path();
  EXPECT_EQ(std::get<Fail>(*fail).reason, "r");
}

TEST(JsonTaggedUnion, RefusesAMissingWrongOrUnknownTag) {
  // A missing or unknown tag is reported at the closing brace, after the whole object has been
  // passed: `{"layerId":3}` is 13 bytes long, hence column 13. An unlisted member is reported
  // where it stands, so `extra` gives column 35, the end of its name. An array is refused before
  // its bracket is consumed, which gives column 0.
  const Case cases[] = {
      {R"({"layerId":3})", "missing field `kind` at line 1 column 13"},
      {R"({})", "missing field `kind` at line 1 column 2"},
      {R"({"kind":"jump","layerId":3})",
       "unknown variant `jump`, expected one of `advance`, `stop`, `fail` at line 1 column 27"},
      {R"({"kind":"Advance"})",
       "unknown variant `Advance`, expected one of `advance`, `stop`, `fail` at line 1 column 18"},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 10"},
      {R"({"kind":"stop","kind":"fail"})", "duplicate field `kind` at line 1 column 29"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum CurrentTransition at line 1 column 1"},
      {R"(["advance",3])",
       "invalid type: sequence, expected internally tagged enum CurrentTransition at line 1 column 0"},
      // The alternative's own rules; the tag is never an unknown member.
      {R"({"kind":"fail","reason":"r","extra":1})", "unknown field `extra`, expected `reason` at line 1 column 35"},
      {R"({"kind":"fail"})", "missing field `reason` at line 1 column 15"},
      {R"({"kind":"advance","layerId":0})", "layerId: LayerId must be a positive integer at line 1 column 29"},
      {R"({"layerId":"3","kind":"advance"})", "layerId: invalid type: string \"3\", expected i64 at line 1 column 14"},
      // Text that breaks off is reported as such, even after the tag.
      {R"({"kind":"advance","layerId":[1,)", "layerId: EOF while parsing a value at line 1 column 31"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Transition>(c.text), c.expected) << c.text;
  // The path is joined with dots, and the column counts from the start of the whole document, not
  // of the inner object.
  EXPECT_EQ(failure<Request>(R"({"key":"k","transition":{"kind":"advance","layerId":-2}})"),
            "transition.layerId: LayerId must be a positive integer at line 1 column 54");
  EXPECT_EQ(failure<Request>(R"({"key":"k","transition":{"kind":"leap"}})"),
            "transition: unknown variant `leap`, expected one of `advance`, `stop`, `fail` at line 1 column 39");
}

TEST(JsonTaggedUnion, ReadsFromAParsedValue) {
  // nlohmann::json keeps object members sorted by name, so `kind` comes before `layerId` here
  // whatever the order in the text.
  const auto read = json::read_value<Transition>(nlohmann::json::parse(R"({"layerId":4,"kind":"advance"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(std::get<Advance>(*read).layer_id, LayerId{4});
  const auto missing = json::read_value<Transition>(nlohmann::json::parse(R"({"layerId":4})"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().with_path(), "missing field `kind`");
}

TEST(JsonTaggedUnion, WritesTheTagFirstThenTheAlternativeInTableOrder) {
  EXPECT_EQ(json::write_text(Transition{Advance{LayerId{3}, std::nullopt}}), R"({"kind":"advance","layerId":3})");
  EXPECT_EQ(json::write_text(Transition{Advance{LayerId{3}, "n"}}), R"({"kind":"advance","layerId":3,"note":"n"})");
  EXPECT_EQ(json::write_text(Transition{std::monostate{}}), R"({"kind":"stop"})");
  EXPECT_EQ(json::write_text(Request{"k", Fail{"r"}}), R"({"key":"k","transition":{"kind":"fail","reason":"r"}})");
  const std::string text = R"({"key":"k","transition":{"kind":"advance","layerId":9,"note":"x"}})";
  // Comparing with the input works because the text has no spaces and already holds the tag first
  // and the members in table order.
  EXPECT_EQ(json::write_text(*json::read_text<Request>(text)), text);
}

// On success the value is written back, so one string shows both that the text was accepted and
// where each element went. The result has the object form even when an array was read.
template <class T>
std::string app_failure(std::string_view text) {
  const auto read = json::read_text<T>(text, json::Profile::app);
  if (read) return "ok: " + json::write_text(*read);
  return read.error().with_path();
}

// The app side's array form: the tag, then the alternative's members in
// table order, each position kept (an optional member too, unless its table
// lets it be left off).
TEST(JsonTaggedUnion, TheAppSideReadsAnArrayWhoseFirstElementIsTheTag) {
  // Lengths leave out the tag, so `["advance",3]` has 1 of the 2 elements expected, while paths
  // count it as [0], which makes the layer id [1]. Surplus elements are counted to the end before
  // the refusal: `["fail","r",1,2]` reports length 3 at the closing bracket. If the text breaks
  // off first, the end of input is reported instead.
  const Case cases[] = {
      {R"(["advance",3,null])", R"(ok: {"kind":"advance","layerId":3})"},
      {R"( [ "advance" , 3 , "n" ] )", R"(ok: {"kind":"advance","layerId":3,"note":"n"})"},
      {R"(["stop"])", R"(ok: {"kind":"stop"})"},
      {R"(["at",0.5,2])", R"(ok: {"kind":"at","x":0.5,"y":2.0})"},
      {R"({"y":1,"kind":"at","x":2})", R"(ok: {"kind":"at","x":2.0,"y":1.0})"},
      {R"([])", "missing field `kind` at line 1 column 2"},
      {R"(["advance",3])",
       "invalid length 1, expected struct variant Opened::Advance with 2 elements at line 1 column 13"},
      {R"(["fail"])", "invalid length 0, expected struct variant Opened::Fail with 1 element at line 1 column 8"},
      {R"(["advance",3,null,4])", "invalid length 3, expected 2 elements in sequence at line 1 column 20"},
      {R"(["stop",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10"},
      {R"(["stop",[1,{}],"x"])", "invalid length 2, expected 0 elements in sequence at line 1 column 19"},
      {R"(["fail","r",1,2])", "invalid length 3, expected 1 element in sequence at line 1 column 16"},
      {R"([5,3])", "[0]: invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {R"([{"kind":"stop"}])", "[0]: invalid type: map, expected variant identifier at line 1 column 1"},
      {R"(["leap",3])",
       "[0]: unknown variant `leap`, expected one of `advance`, `stop`, `fail`, `at` at line 1 column 7"},
      {R"(["advance",0,null])", "[1]: LayerId must be a positive integer at line 1 column 12"},
      {R"(["fail",null])", "[1]: invalid type: null, expected a string at line 1 column 12"},
      // Text that breaks off is reported as such.
      {R"(["advance",3)", "EOF while parsing a list at line 1 column 12"},
      {R"(["stop",1)", "EOF while parsing a list at line 1 column 9"},
      {R"(["stop",[)", "EOF while parsing a list at line 1 column 9"},
      {R"([)", "EOF while parsing a list at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(app_failure<Opened>(c.text), c.expected) << c.text;

  // From a parsed value alike, without a place.
  const auto from_value = json::read_value<Opened>(nlohmann::json::parse(R"(["fail","r",1])"), json::Profile::app);
  ASSERT_FALSE(from_value);
  EXPECT_EQ(from_value.error().with_path(), "invalid length 2, expected 1 element in sequence");
  EXPECT_EQ(
      json::write_text(json::read_value<Opened>(nlohmann::json::parse(R"(["fail","r"])"), json::Profile::app).value()),
      R"({"kind":"fail","reason":"r"})");

  // The graph side refuses every array, and so does a union that does not
  // take the rule.
  EXPECT_EQ(failure<Opened>(R"(["stop"])"),
            "invalid type: sequence, expected internally tagged enum Opened at line 1 column 0");
  EXPECT_EQ(app_failure<Transition>(R"(["stop"])"),
            "invalid type: sequence, expected internally tagged enum CurrentTransition at line 1 column 0");
}

// A string reaches the second alternative after std::int64_t has failed on it, and an object
// reaches Point after both others have.
TEST(JsonUntaggedUnion, TheFirstAlternativeThatReadsWins) {
  const auto number = json::read_text<Mixed>("5");
  ASSERT_TRUE(number);
  EXPECT_EQ(std::get<std::int64_t>(*number), 5);
  const auto text = json::read_text<Mixed>(R"("five")");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<std::string>(*text), "five");
  const auto point = json::read_text<Mixed>(R"({"y":2,"x":1})");
  ASSERT_TRUE(point);
  EXPECT_EQ(std::get<Point>(*point).x, 1.0);

  // Why each alternative failed is dropped: one message stands for them all, placed at the end of
  // the value, so `{"x":1}` gives column 7. Broken text is no mismatch, and its syntax error comes
  // through unchanged. `1.5` fails because std::int64_t takes no fraction and Mixed has no double
  // alternative.
  const Case cases[] = {
      {"true", "data did not match any variant of untagged enum Mixed at line 1 column 4"},
      {R"({"x":1})", "data did not match any variant of untagged enum Mixed at line 1 column 7"},
      {R"({"x":1,"y":2,"z":3})", "data did not match any variant of untagged enum Mixed at line 1 column 19"},
      {"1.5", "data did not match any variant of untagged enum Mixed at line 1 column 3"},
      {R"({"x":[1,)", "EOF while parsing a value at line 1 column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure<Mixed>(c.text), c.expected) << c.text;
  EXPECT_EQ(failure<Holder>(R"({"mixed":[1]})"),
            "mixed: data did not match any variant of untagged enum Mixed at line 1 column 12");
  EXPECT_EQ(json::read_value<Holder>(nlohmann::json::parse(R"({"mixed":null})")).error().with_path(),
            "mixed: data did not match any variant of untagged enum Mixed");
}

TEST(JsonUntaggedUnion, WritesTheAlternativeAlone) {
  EXPECT_EQ(json::write_text(Mixed{std::int64_t{5}}), "5");
  EXPECT_EQ(json::write_text(Mixed{std::string("x")}), R"("x")");
  // x is a double, so the 1 is written as `1.0`. Nothing in the output says which alternative it
  // was; reading it back means trying them again.
  EXPECT_EQ(json::write_text(Holder{Point{1, 2.5}}), R"({"mixed":{"x":1.0,"y":2.5}})");
}

}  // namespace json_union_test
}  // namespace vostrek::json_union_test
