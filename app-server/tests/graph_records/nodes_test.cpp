// Node records and the two icon member forms as the app server reads them
// from graph-server answers and writes them back.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph/model/icon.h"
#include "graph/model/image_icon.h"
#include "graph/model/node.h"
#include "graph_records/conformance.h"
#include "support/json/tape.h"

namespace vostrek::app_server {
namespace {

using conformance::Case;
using conformance::Via;

// The refusal of a required icon. The optional form has its own text, "invalid icon", so the two
// must not be merged.
constexpr std::string_view node_icon_refusal = "icon must be a symbol string or typed image reference";
// The shortest written node. leasedActionId is present as null, while clientKey, authoredDetail
// and artifact are left out when null or absent. Several rows share this text, which shows that
// null and absent read alike for the optional members.
constexpr std::string_view node_written = R"({"id":1,"leasedActionId":null,"kind":"concept","icon":"star",)"
                                          R"("title":"T","detail":"D","state":"draft"})";

// A wrong value wins over a missing member: with state absent and title 2, the message is about
// title. Among missing members the first in table order is named, so kind comes before state. [1]
// reports length 3 because clientKey and leasedActionId at indexes 1 and 2 are optional and kind
// at index 3 is not. An id of 1.0 is refused though it is whole. An empty authoredDetail object
// stays, unlike null, and artifact takes a list as it is.
constexpr Case node_members[] = {
    {.name = "required members only",
     .input = R"({"id":1,"kind":"concept","icon":"star","title":"T","detail":"D","state":"draft"})",
     .writes = node_written},
    {.name = "optional members null",
     .input =
         R"({"id":1,"clientKey":null,"leasedActionId":null,"kind":"concept","icon":"star","title":"T","detail":"D","authoredDetail":null,"artifact":null,"state":"draft"})",
     .writes = node_written},
    {.name = "every member",
     .input =
         R"({"id":1,"clientKey":"k","leasedActionId":4,"kind":"concept","icon":"star","title":"T","detail":"D","authoredDetail":{"version":1},"artifact":[1,"a"],"state":"accepted"})",
     .writes =
         R"({"id":1,"clientKey":"k","leasedActionId":4,"kind":"concept","icon":"star","title":"T","detail":"D","authoredDetail":{"version":1},"artifact":[1,"a"],"state":"accepted"})"},
    {.name = "an empty authored detail stays",
     .input = R"({"id":1,"kind":"concept","icon":"star","title":"T","detail":"D","authoredDetail":{},"state":"draft"})",
     .writes =
         R"({"id":1,"leasedActionId":null,"kind":"concept","icon":"star","title":"T","detail":"D","authoredDetail":{},"state":"draft"})"},
    {.name = "any kind is taken",
     .input = R"({"id":1,"kind":"no such kind","icon":"star","title":"T","detail":"D","state":"draft"})",
     .writes =
         R"({"id":1,"leasedActionId":null,"kind":"no such kind","icon":"star","title":"T","detail":"D","state":"draft"})"},
    {.name = "unknown members",
     .input =
         R"({"id":1,"kind":"concept","icon":"star","title":"T","detail":"D","state":"draft","layerId":7,"x":null})",
     .writes = node_written},
    {.name = "leased action zero",
     .input = R"({"id":1,"leasedActionId":0,"kind":"concept","icon":"star","title":"T","detail":"D","state":"draft"})",
     .fails = "ActionId must be a positive integer"},
    {.name = "client key a number",
     .input = R"({"id":1,"clientKey":7,"kind":"concept","icon":"star","title":"T","detail":"D","state":"draft"})",
     .fails = "invalid type: integer `7`, expected a string"},
    {.name = "title null",
     .input = R"({"id":1,"kind":"concept","icon":"star","title":null,"detail":"D","state":"draft"})",
     .fails = "invalid type: null, expected a string"},
    {.name = "id zero",
     .input = R"({"id":0,"kind":"concept","icon":"star","title":"T","detail":"D","state":"draft"})",
     .fails = "NodeId must be a positive integer"},
    {.name = "id one point zero",
     .input = R"({"id":1.0,"kind":"concept","icon":"star","title":"T","detail":"D","state":"draft"})",
     .fails = "invalid type: floating point `1.0`, expected i64"},
    {.name = "no icon",
     .input = R"({"id":1,"kind":"concept","title":"T","detail":"D","state":"draft"})",
     .fails = "missing field `icon`"},
    {.name = "kind and state missing",
     .input = R"({"id":1,"icon":"star","title":"T","detail":"D"})",
     .fails = "missing field `kind`"},
    {.name = "id and title of the wrong kind",
     .input = R"({"id":"1","kind":"concept","icon":"star","title":2,"detail":"D","state":"draft"})",
     .fails = R"(invalid type: string "1", expected i64)"},
    {.name = "state missing and title of the wrong kind",
     .input = R"({"id":1,"kind":"concept","icon":"star","title":2,"detail":"D"})",
     .fails = "invalid type: integer `2`, expected a string"},
    {.name = "positional, optional members null",
     .input = R"([1,null,null,"concept","star","T","D",null,null,"draft"])",
     .writes = node_written},
    {.name = "positional of one element",
     .input = "[1]",
     .fails = "invalid length 3, expected struct GraphNode with 10 elements"},
    {.name = "positional without state",
     .input = R"([1,null,null,"concept","star","T","D",null,null])",
     .fails = "invalid length 9, expected struct GraphNode with 10 elements"},
    {.name = "positional of eleven elements",
     .input = R"([1,null,null,"concept","star","T","D",null,null,"draft",null])",
     .fails = "invalid length 11, expected fewer elements in array"},
};

// kind is free text on this side, so a value such as "no such kind" has to survive the round trip
// unchanged.
TEST(GraphNodeRecords, Members) { conformance::expect_table<graph::GraphNode>(node_members); }

// One image reference in two spellings. This one has the order in which an icon is written; the
// next has its names in byte order, which is how a node holds the icon in memory. Both need the
// same members and values, or the tests that turn one into the other fail.
constexpr std::string_view node_image_ordered =
    R"({"kind":"asset","assetId":"a1","fit":"cover","framing":"center","digestSha256":"abc","mediaType":"image/png"})";
constexpr std::string_view node_image_sorted =
    R"({"assetId":"a1","digestSha256":"abc","fit":"cover","framing":"center","kind":"asset","mediaType":"image/png"})";

// The icon is put in as raw JSON, so a symbol name must bring its own quotes: "star" with quotes
// is a string, while 5 or null stand for themselves.
std::string node_with_icon(std::string_view icon) {
  return std::string(R"({"id":1,"kind":"concept","icon":)") + std::string(icon) +
         R"(,"title":"T","detail":"D","state":"draft"})";
}

// The counterpart for expected output; it differs from the input by "leasedActionId":null. The
// icon is again raw JSON, quotes included.
std::string node_written_with_icon(std::string_view icon) {
  return std::string(R"({"id":1,"leasedActionId":null,"kind":"concept","icon":)") + std::string(icon) +
         R"(,"title":"T","detail":"D","state":"draft"})";
}

// An icon that arrives as an object is written as an object only if it is a valid image reference.
// Otherwise its compact text is written as a string, so {} becomes "{}". A string whose content is
// a valid reference goes the other way and is written as the object.
TEST(GraphNodeRecords, RequiredIconForms) {
  // The compact text of the seven-member object, with names in byte order: extra falls between
  // digestSha256 and fit. The input row gives the same members with extra last.
  const std::string seventh =
      R"({"assetId":"a1","digestSha256":"abc","extra":1,"fit":"cover","framing":"center","kind":"asset","mediaType":"image/png"})";
  // Making a JSON string of the text and dumping it adds the outer quotes and escapes the inner
  // ones, which is the form it has inside a written node.
  const std::string seventh_as_string = nlohmann::json(seventh).dump();
  // Here the reference itself is the content of a JSON string, used as input and not as expected
  // text.
  const std::string image_in_string = nlohmann::json(std::string(node_image_ordered)).dump();
  // The three arrays go by index: inputs[6] belongs to written[6] and to the seventh row. A new
  // form has to be put at the same place in each. The arrays also keep the strings alive, as a
  // Case does not own its text.
  const std::string inputs[] = {
      node_with_icon("5"),
      node_with_icon("true"),
      node_with_icon("[]"),
      node_with_icon("null"),
      node_with_icon(R"("star")"),
      node_with_icon(node_image_ordered),
      node_with_icon(
          R"({"kind":"asset","assetId":"a1","fit":"cover","framing":"center","digestSha256":"abc","mediaType":"image/png","extra":1})"),
      node_with_icon(image_in_string),
      node_with_icon(R"({"kind":"asset","assetId":"a1"})"),
      node_with_icon(R"({})")};
  // The first four are empty because those rows expect a refusal and do not use them; they only
  // keep the indexes equal.
  const std::string written[] = {"",
                                 "",
                                 "",
                                 "",
                                 node_written_with_icon(R"("star")"),
                                 node_written_with_icon(node_image_ordered),
                                 node_written_with_icon(seventh_as_string),
                                 node_written_with_icon(node_image_ordered),
                                 node_written_with_icon(R"({"kind":"asset","assetId":"a1"})"),
                                 node_written_with_icon(R"("{}")")};
  const Case cases[] = {
      {.name = "a number", .input = inputs[0], .fails = node_icon_refusal},
      {.name = "a boolean", .input = inputs[1], .fails = node_icon_refusal},
      {.name = "a list", .input = inputs[2], .fails = node_icon_refusal},
      {.name = "null", .input = inputs[3], .fails = node_icon_refusal},
      {.name = "a symbol name stays that string", .input = inputs[4], .writes = written[4]},
      {.name = "an image reference is written back as the object", .input = inputs[5], .writes = written[5]},
      {.name = "a seventh member makes it a string", .input = inputs[6], .writes = written[6]},
      {.name = "a string holding an image reference is written as the object",
       .input = inputs[7],
       .writes = written[7]},
      {.name = "a reference of the two required members", .input = inputs[8], .writes = written[8]},
      {.name = "an object that is no reference stays its text", .input = inputs[9], .writes = written[9]},
  };
  conformance::expect_table<graph::GraphNode>(cases);
}

// The other tests see the icon after writing; this one looks at the string held in the node, which
// has the byte order and not the written order.
TEST(GraphNodeRecords, AnIconObjectIsHeldAsItsCompactTextInByteOrder) {
  const auto node = json::read_value<graph::GraphNode>(
      nlohmann::json::parse(node_with_icon(
          R"({"kind":"asset","assetId":"a1","fit":"cover","framing":"center","digestSha256":"abc","mediaType":"image/png"})")),
      json::Profile::app);
  ASSERT_TRUE(node.has_value()) << node.error().message;
  // The input had kind first; the held text begins with assetId. Code that compares held icons can
  // therefore rely on one spelling for an object, whatever order it came in.
  EXPECT_EQ(node->icon, node_image_sorted);
  // Sorting applies at each depth: y before z, a before b and c before d. The list keeps its
  // order, 2 first.
  const auto nested = json::read_value<graph::GraphNode>(
      nlohmann::json::parse(node_with_icon(R"({"z":{"b":1,"a":[2,{"d":"\u00e9","c":"\""}]},"y":1.5})")),
      json::Profile::app);
  ASSERT_TRUE(nested.has_value()) << nested.error().message;
  EXPECT_EQ(nested->icon, "{\"y\":1.5,\"z\":{\"a\":[2,{\"c\":\"\\\"\",\"d\":\"\xc3\xa9\"}],\"b\":1}}");
}

// The optional form of actions and export records: null is no icon.
conformance::Outcome node_optional_icon(Via via, std::string_view input, json::Profile profile) {
  // With exceptions turned off, text that is not JSON gives a discarded value here and does not
  // throw. For Via::text this value is not used: the tape is made from the input itself, which is
  // what gives errors their line and column.
  const nlohmann::json value = nlohmann::json::parse(input, nullptr, false);
  const json::ScratchTape tape = via == Via::value ? json::ScratchTape(value) : json::ScratchTape(input);
  json::Reader reader(tape.tape(), profile);
  std::optional<std::string> icon;
  // Null is handled here and not passed to read_optional_wire. It still has to be skipped, so that
  // the reader has moved past it before finish. In the other branch icon is filled in place by
  // emplace, and a failed read returns before the half-read string can be used.
  if (reader.kind() == json::Kind::null) {
    if (!reader.skip()) return std::unexpected(conformance::shown(via, reader.error()));
  } else if (!graph::icon::read_optional_wire(reader, icon.emplace())) {
    return std::unexpected(conformance::shown(via, reader.error()));
  }
  // Called after both branches, so a fault found only at the end of the input is also reported as
  // a refusal.
  if (!reader.finish()) return std::unexpected(conformance::shown(via, reader.error()));
  std::string out;
  json::Writer writer(out);
  // An empty optional is written as null, which closes the round trip for the null row.
  if (icon) {
    graph::icon::write_wire(writer, *icon);
  } else {
    writer.write_null();
  }
  return out;
}

// The image row leaves out fit, framing and digestSha256; the output has the three given members
// in the fixed order and adds nothing for the others. The number 5 appears twice, once as a value
// and once as text, and only the text row has a position.
constexpr Case node_optional_icons[] = {
    {.name = "null is none", .input = "null", .writes = "null"},
    {.name = "a symbol name", .input = R"("bolt")", .writes = R"("bolt")"},
    {.name = "an image reference",
     .input = R"({"mediaType":"image/png","assetId":"a1","kind":"asset"})",
     .writes = R"({"kind":"asset","assetId":"a1","mediaType":"image/png"})"},
    {.name = "a number", .input = "5", .fails = "invalid icon"},
    {.name = "a boolean", .input = "true", .fails = "invalid icon"},
    {.name = "a list", .input = "[]", .fails = "invalid icon"},
    {.name = "a number in text", .via = Via::text, .input = "5", .fails = "invalid icon at line 1 column 1"},
};

// expect_cases takes a function in place of a record type, since an optional icon is no record of
// its own here.
TEST(GraphNodeRecords, OptionalIconForms) { conformance::expect_cases(node_optional_icons, node_optional_icon); }

// Unknown members are refused and kind alone is not enough, the same two limits that decide in
// RequiredIconForms whether an object stays a string. The positional form, which the records
// accept, is refused here. Its column is 0, ahead of the first character. The unknown member is
// placed at the end of its name, column 37.
constexpr Case node_image_icons[] = {
    {.name = "the six members in any order",
     .via = Via::text,
     .input = node_image_sorted,
     .writes = node_image_ordered},
    {.name = "an unknown member",
     .via = Via::text,
     .input = R"({"kind":"asset","assetId":"a1","size":3})",
     .fails = "unknown field `size`, expected one of `kind`, `assetId`, `fit`, `framing`, `digestSha256`, "
              "`mediaType` at line 1 column 37"},
    {.name = "no asset id",
     .via = Via::text,
     .input = R"({"kind":"asset"})",
     .fails = "missing field `assetId` at line 1 column 16"},
    {.name = "an array is no reference",
     .via = Via::text,
     .input = R"(["asset","a1"])",
     .fails = "invalid type: sequence, expected struct ImageIcon at line 1 column 0"},
};

TEST(GraphNodeRecords, ImageIconsReadStrictly) {
  // The lambda ignores via and profile: image_icon reads the text directly, so its errors carry a
  // position whatever the row says.
  conformance::expect_cases(node_image_icons, [](Via, std::string_view input, json::Profile) -> conformance::Outcome {
    const auto icon = graph::image_icon(input);
    if (!icon) return std::unexpected(icon.error().message_with_position());
    // Writing the icon back gives the fixed order, so the sorted input of the first row has to
    // come out as node_image_ordered.
    return graph::image_icon_text(*icon);
  });
}

// A node owns its JSON members by value as far as a caller can see: changing one node must not
// show in another made from it.
TEST(GraphNodeRecords, ACopySharesNothing) {
  auto node = json::read_value<graph::GraphNode>(
      nlohmann::json::parse(
          R"({"id":1,"kind":"concept","icon":"star","title":"T","detail":"D","authoredDetail":{"a":[1]},"state":"draft"})"),
      json::Profile::app);
  ASSERT_TRUE(node.has_value());
  // The copy has to be taken before the two changes below. The original then has [1,2] and "T!",
  // and the copy must still write [1] and "T". A member shared between the two would show the 2.
  graph::GraphNode copy = *node;
  (*node->authored_detail)["a"].push_back(2);
  node->title += "!";
  EXPECT_EQ(
      json::write_text(copy),
      R"({"id":1,"leasedActionId":null,"kind":"concept","icon":"star","title":"T","detail":"D","authoredDetail":{"a":[1]},"state":"draft"})");
}

}  // namespace
}  // namespace vostrek::app_server
