/*
 * Checks how interaction permissions are queried, compared, written and read in their two
 * versions. The builders make single entries, and kMixed, a list with both kinds and a repeated
 * node, serves the query and reading tests. Two questions are asked of a description: permits,
 * whether one entry is allowed, and required_response_sources, which nodes need a response. The
 * JSON tests cover the fixed order in writing, free order in reading, and strict refusal of
 * unknown, missing and repeated members.
 */
#include "graph/model/permission.h"

#include <gtest/gtest.h>

#include "support/json/record.h"

namespace vostrek::graph {
namespace model_permission_test {

// unchecked skips the positive-number rule, so the tests must pass sensible numbers themselves;
// the rule is exercised by the refused JSON forms.
InteractionPermission add(std::int64_t node) { return NavigateAdd{NodeId::unchecked(node)}; }
InteractionPermission resolve(std::int64_t action) { return InvokeResolve{ActionId::unchecked(action)}; }

// Keeps the order given and neither sorts nor removes repeats, so expected lists must be written
// just as the result should come out.
std::vector<NodeId> nodes(std::initializer_list<std::int64_t> ids) {
  std::vector<NodeId> out;
  for (const auto id : ids) out.push_back(NodeId::unchecked(id));
  return out;
}

// Entries in the order node 7, action 3, node 2, node 7 again.
const std::vector<InteractionPermission> kMixed = {add(7), resolve(3), add(2), add(7)};

TEST(InteractionPermissions, QuestionsPerVersionAndSwitch) {
  struct Case {
    const char* label;
    InteractionPermissions description;
    // The exact result expected, order included.
    std::vector<NodeId> sources;
    std::vector<InteractionPermission> permitted;
    // Samples that must be denied. Along with unlisted numbers, they include listed numbers under
    // the other kind.
    std::vector<InteractionPermission> refused;
  };
  // For kMixed the navigate entries are 7, 2 and 7, which must give 2, 7: repeats dropped,
  // ascending, and action 3 ignored. Version 1 permits the same entries but asks for no sources. A
  // disabled description denies even what it lists. Nodes 30, 4, 100, 4 must give 4, 30, 100,
  // where sorting as text would put 100 first.
  const Case cases[] = {
      {"v2 enabled",
       InteractionPermissionsV2{true, kMixed},
       nodes({2, 7}),
       {add(7), resolve(3), add(2)},
       {resolve(7), add(3), resolve(2)}},
      {"v1 enabled asks for no responses",
       InteractionPermissionsV1{true, kMixed},
       {},
       {add(7), resolve(3), add(2)},
       {resolve(7), add(3)}},
      {"v2 disabled lists nothing", InteractionPermissionsV2{false, kMixed}, {}, {}, {add(7), resolve(3), add(2)}},
      {"v1 disabled lists nothing", InteractionPermissionsV1{false, kMixed}, {}, {}, {add(7), resolve(3)}},
      {"v2 invoke entries only",
       InteractionPermissionsV2{true, {resolve(4), resolve(9)}},
       {},
       {resolve(9)},
       {add(4), add(9)}},
      {"v2 empty list", InteractionPermissionsV2{true, {}}, {}, {}, {add(1), resolve(1)}},
      {"v2 sorts by number",
       InteractionPermissionsV2{true, {add(30), add(4), add(100), add(4)}},
       nodes({4, 30, 100}),
       {add(100)},
       {add(5)}},
  };
  for (const auto& c : cases) {
    // Adds the label to failures inside this iteration, because the checks below don't say which
    // case they belong to.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(required_response_sources(c.description), c.sources);
    for (const auto& p : c.permitted) EXPECT_TRUE(permits(c.description, p));
    for (const auto& p : c.refused) EXPECT_FALSE(permits(c.description, p));
  }
}

TEST(InteractionPermissions, EntriesOfDifferentKindsNeverEqual) {
  // Both carry the number 5, so only the kind tells them apart.
  EXPECT_NE(add(5), resolve(5));
  EXPECT_EQ(add(5), add(5));
  EXPECT_NE(resolve(5), resolve(6));
}

TEST(InteractionPermissions, WrittenFormKeepsMemberOrder) {
  struct Case {
    InteractionPermissions description;
    std::string_view text;
  };
  // The version is written as a string, and an empty list still appears as [] and is not left out.
  const Case cases[] = {
      {InteractionPermissionsV2{true, {add(12), resolve(5)}},
       R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":12},)"
       R"({"kind":"invoke.resolve","actionId":5}]})"},
      {InteractionPermissionsV1{false, {}}, R"({"version":"1","enabled":false,"permissions":[]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::write_text(c.description), c.text);
  EXPECT_EQ(json::write_text(add(12)), R"({"kind":"navigate.add","nodeId":12})");
  EXPECT_EQ(json::write_text(resolve(5)), R"({"kind":"invoke.resolve","actionId":5})");
}

TEST(InteractionPermissions, ReadsMembersInAnyOrder) {
  struct Case {
    std::string_view text;
    InteractionPermissions expected;
  };
  // The tag may come last, both "version" in the description and "kind" in an entry, so a reader
  // can't rely on having seen it before the other members. Entries of a disabled description are
  // still kept, as is the repeated node 7.
  const Case cases[] = {
      {R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":7},)"
       R"({"kind":"invoke.resolve","actionId":3},{"nodeId":2,"kind":"navigate.add"},)"
       R"({"kind":"navigate.add","nodeId":7}]})",
       InteractionPermissionsV2{true, kMixed}},
      {R"({"permissions":[{"actionId":3,"kind":"invoke.resolve"}],"version":"2","enabled":false})",
       InteractionPermissionsV2{false, {resolve(3)}}},
      {R"({"enabled":true,"permissions":[],"version":"1"})", InteractionPermissionsV1{true, {}}},
  };
  for (const auto& c : cases) {
    // Here json is the project's own namespace, found through the enclosing vostrek.
    auto read = json::read_text<InteractionPermissions>(c.text);
    ASSERT_TRUE(read) << c.text << ": " << read.error().with_path();
    EXPECT_EQ(*read, c.expected) << c.text;
  }
  // Read out of order, written back with "version" first.
  auto reordered = json::read_text<InteractionPermissions>(
      R"({"permissions":[{"nodeId":4,"kind":"navigate.add"}],"version":"2","enabled":true})");
  ASSERT_TRUE(reordered);
  EXPECT_EQ(json::write_text(*reordered),
            R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":4}]})");
}

TEST(InteractionPermissions, RefusedForms) {
  struct Case {
    std::string_view text;
    std::string_view message;
    // Empty when the fault belongs to the top-level object.
    std::string_view path;
  };
  // Missing, unknown and repeated members are reported at the object that holds them, bad values
  // mostly at the member itself. Indexes start at 0, so a zero id in the second entry gives
  // permissions[1].nodeId. An unknown kind is the exception and is reported at its entry. When
  // navigate.add carries actionId in place of nodeId, the unknown member is reported, not the
  // missing one.
  const Case cases[] = {
      {R"({"version":"3","enabled":true,"permissions":[]})", "unknown variant `3`, expected `2` or `1`", ""},
      {R"({"version":2,"enabled":true,"permissions":[]})", "invalid type: integer `2`, expected variant identifier",
       ""},
      {R"({"enabled":true,"permissions":[]})", "missing field `version`", ""},
      {R"({"version":"2","permissions":[]})", "missing field `enabled`", ""},
      {R"({"version":"2","enabled":true})", "missing field `permissions`", ""},
      {R"({"version":"2","enabled":true,"permissions":[],"note":"x"})",
       "unknown field `note`, expected `enabled` or `permissions`", ""},
      {R"({"version":"2","version":"2","enabled":true,"permissions":[]})", "duplicate field `version`", ""},
      {R"({"version":"1","enabled":true,"enabled":true,"permissions":[]})", "duplicate field `enabled`", ""},
      {R"({"version":"2","enabled":1,"permissions":[]})", "invalid type: integer `1`, expected a boolean", "enabled"},
      {R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.remove","nodeId":1}]})",
       "unknown variant `navigate.remove`, expected `invoke.resolve` or `navigate.add`", "permissions[0]"},
      {R"({"version":"2","enabled":true,"permissions":[{"nodeId":1}]})", "missing field `kind`", "permissions[0]"},
      {R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add","actionId":1}]})",
       "unknown field `actionId`, expected `nodeId`", "permissions[0]"},
      {R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":1,"actionId":1}]})",
       "unknown field `actionId`, expected `nodeId`", "permissions[0]"},
      {R"({"version":"2","enabled":true,"permissions":[{"kind":"invoke.resolve","nodeId":1}]})",
       "unknown field `nodeId`, expected `actionId`", "permissions[0]"},
      {R"({"version":"2","enabled":true,"permissions":[{"kind":"invoke.resolve"}]})", "missing field `actionId`",
       "permissions[0]"},
      {R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":1,"nodeId":2}]})",
       "duplicate field `nodeId`", "permissions[0]"},
      {R"({"version":"2","enabled":true,"permissions":[{"kind":"navigate.add","nodeId":2},)"
       R"({"kind":"navigate.add","nodeId":0}]})",
       "NodeId must be a positive integer", "permissions[1].nodeId"},
      {R"({"version":"1","enabled":true,"permissions":[{"kind":"invoke.resolve","actionId":-4}]})",
       "ActionId must be a positive integer", "permissions[0].actionId"},
  };
  for (const auto& c : cases) {
    auto read = json::read_text<InteractionPermissions>(c.text);
    ASSERT_FALSE(read) << c.text;
    // Message and path are compared separately, so these cases don't fix the line and column.
    EXPECT_EQ(read.error().message, c.message) << c.text;
    EXPECT_EQ(read.error().path, c.path) << c.text;
  }
}

}  // namespace model_permission_test
}  // namespace vostrek::graph
