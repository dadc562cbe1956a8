// The built-in personal presentation versions: which nodes each holds, how
// they are joined and placed, and the guidance they carry.
#include "app_server/runtime/graph/personal_presentation_definitions.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_error.h"

namespace vostrek::app_server::runtime {
namespace personal_presentation_definitions_test {

using Edges = std::vector<std::pair<std::size_t, std::size_t>>;

// Keeps the definition's order, so comparing the result with a list checks the sequence of the
// nodes as well as their presence.
std::vector<std::string> client_keys(const PersonalPresentationDefinition& definition) {
  std::vector<std::string> out;
  for (const auto& node : definition.nodes) out.push_back(node.client_key);
  return out;
}

// Turns the positions into plain pairs, which compare with == against the literals in the table.
// Their order is that of the definition.
std::vector<std::pair<double, double>> placements(const PersonalPresentationDefinition& definition) {
  std::vector<std::pair<double, double>> out;
  for (const auto& p : definition.positions) out.emplace_back(p.x, p.y);
  return out;
}

// Returns a pointer into the given definition, or null when no node has the key. The definition
// must outlive the pointer, which is why the tests below keep each version in a local variable.
const PersonalPresentationNode* node_named(const PersonalPresentationDefinition& definition, std::string_view key) {
  for (const auto& node : definition.nodes) {
    if (node.client_key == key) return &node;
  }
  return nullptr;
}

TEST(PersonalPresentationDefinitions, EachVersionHoldsItsNodesEdgesAndPlaces) {
  struct Case {
    std::string key;
    std::string title;
    std::vector<std::string> nodes;
    // An edge names its ends by their index in nodes: {0, 2} joins the first node to the third.
    Edges edges;
    std::vector<std::pair<double, double>> positions;
  };
  const std::vector<std::string> three = {"decision-useful-center", "adaptive-progressive-disclosure",
                                          "visible-working-state"};
  // Both lists are taken by value, so extending one leaves the shared list of three keys unchanged
  // for the next case.
  auto with = [](std::vector<std::string> keys, std::vector<std::string> more) {
    keys.insert(keys.end(), more.begin(), more.end());
    return keys;
  };
  const std::vector<std::pair<double, double>> five_places = {
      {0.5, 0.15}, {0.2, 0.5}, {0.8, 0.5}, {0.3, 0.85}, {0.7, 0.85}};
  // With five nodes this makes the first one the centre, joined to each of the other four, which
  // are not joined to one another.
  const Edges star4 = {{0, 1}, {0, 2}, {0, 3}, {0, 4}};
  // The cases stand in the order in which the version keys are published, since the final check
  // compares the two sequences. There is no version 5.
  const std::vector<Case> cases = {
      {"personal-presentation-v0", "Personal presentation V0", {"neutral-manifest"}, {}, {{0.5, 0.5}}},
      {"personal-presentation-v1",
       "Personal presentation V1",
       {"decision-useful-center", "adaptive-progressive-disclosure"},
       {{0, 1}},
       {{0.25, 0.5}, {0.75, 0.5}}},
      {"personal-presentation-v2",
       "Personal presentation V2",
       three,
       {{0, 1}, {0, 2}},
       {{0.5, 0.2}, {0.25, 0.75}, {0.75, 0.75}}},
      {"personal-presentation-v3",
       "Personal presentation V3",
       with(three, {"authored-visual-node-details"}),
       {{0, 1}, {0, 2}, {0, 3}},
       {{0.5, 0.2}, {0.25, 0.75}, {0.75, 0.75}, {0.9, 0.35}}},
      {"personal-presentation-v4", "Personal presentation V4",
       with(three, {"authored-visual-node-details", "explanatory-presentation"}), star4, five_places},
      {"personal-presentation-v6", "Personal presentation V6",
       with(three, {"authored-visual-node-details", "explanatory-presentation"}), star4, five_places},
  };
  // Collects the keys of the table, so that the check after the loop also fails when a version is
  // added without a case here.
  std::vector<std::string> keys;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    keys.push_back(c.key);
    EXPECT_TRUE(is_personal_presentation_version_key(c.key));
    auto definition = personal_presentation_definition(c.key);
    ASSERT_TRUE(definition) << definition.error().to_string();
    EXPECT_EQ(definition->title, c.title);
    EXPECT_EQ(client_keys(*definition), c.nodes);
    EXPECT_EQ(definition->edges, c.edges);
    EXPECT_EQ(placements(*definition), c.positions);
    for (const auto& node : definition->nodes) {
      // The bounds catch a guidance text that was emptied or has grown. The upper one is reached
      // exactly by version 3's authored-details node, whose size the next test pins at 801.
      EXPECT_GE(node.detail.size(), 60u) << node.client_key;
      EXPECT_LE(node.detail.size(), 801u) << node.client_key;
      // The neutral manifest of version 0 is the one node of a different kind; the nodes of the
      // other versions are all preferences.
      EXPECT_EQ(node.kind,
                node.client_key == "neutral-manifest" ? "personal-presentation-manifest" : "presentation-preference");
    }
  }
  // The vectors must match in order and length, so a missing, extra or moved key fails here even
  // if every case above passed.
  EXPECT_EQ(std::vector<std::string>(personal_presentation_version_keys().begin(),
                                     personal_presentation_version_keys().end()),
            keys);
}

TEST(PersonalPresentationDefinitions, ANodeKeepsItsGuidanceAcrossVersionsUnlessItsFormChanges) {
  const auto v0 = *personal_presentation_definition("personal-presentation-v0");
  EXPECT_EQ(v0.nodes.at(0).detail, "This control version adds no personal presentation guidance.");
  EXPECT_EQ(v0.nodes.at(0).title, "Neutral personal presentation");
  EXPECT_EQ(v0.nodes.at(0).icon, "settings");

  const auto v1 = *personal_presentation_definition("personal-presentation-v1");
  const auto v3 = *personal_presentation_definition("personal-presentation-v3");
  const auto v4 = *personal_presentation_definition("personal-presentation-v4");
  const auto v6 = *personal_presentation_definition("personal-presentation-v6");
  // The pointers are dereferenced because the nodes live in different definitions: equality is
  // wanted for the whole node, not for its address.
  for (const auto* key : {"decision-useful-center", "adaptive-progressive-disclosure"}) {
    EXPECT_EQ(*node_named(v1, key), *node_named(v6, key)) << key;
  }
  // Version 4 shortened the authored-details guidance; version 6 kept it.
  const auto* details3 = node_named(v3, "authored-visual-node-details");
  const auto* details4 = node_named(v4, "authored-visual-node-details");
  EXPECT_LT(details4->detail.size(), details3->detail.size());
  EXPECT_EQ(details3->detail.size(), 801u);
  // Compares the complete nodes, so a change of title, icon or guidance between versions 4 and 6
  // would show here.
  EXPECT_EQ(*details4, *node_named(v6, "authored-visual-node-details"));
  EXPECT_EQ(details4->icon, "layout-template");
  // Version 6 gives the explanatory node another title and guidance.
  const auto* explanatory4 = node_named(v4, "explanatory-presentation");
  const auto* explanatory6 = node_named(v6, "explanatory-presentation");
  EXPECT_EQ(explanatory4->title, "Explanatory presentation");
  EXPECT_EQ(explanatory6->title, "Meaningful graph relationships");
  EXPECT_NE(explanatory4->detail, explanatory6->detail);
  EXPECT_EQ(explanatory6->icon, "palette");

  // A set drops repeated texts, so guidance carried over unchanged from one version to another
  // counts once.
  std::set<std::string> texts;
  for (const auto& definition : {v0, v1, v3, v4, v6}) {
    for (const auto& node : definition.nodes) texts.insert(node.detail);
  }
  // Version 0 brings one text and version 1 two. Version 3 adds the working-state text and the
  // long authored-details text, version 4 the shortened one and the explanatory text, and version
  // 6 a new explanatory text: 1 + 2 + 2 + 2 + 1 = 8.
  EXPECT_EQ(texts.size(), 8u);  // one per guidance text
}

TEST(PersonalPresentationDefinitions, RefusesKeysOfNoVersion) {
  // Keys must match exactly. The list tries the gap at version 5, the number after the last
  // version, a capital V, a trailing blank, and the prefixed form that is sent as a creation's
  // inputIdentity.
  for (const auto* key : {"personal-presentation-v5", "personal-presentation-v7", "", "personal-presentation-V1",
                          "personal-presentation-v1 ", "vostrek.personal-presentation:personal-presentation-v1"}) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(is_personal_presentation_version_key(key));
    auto definition = personal_presentation_definition(key);
    ASSERT_FALSE(definition);
    // The message repeats the key unaltered, so for the key with a trailing blank the text ends in
    // that blank as well.
    EXPECT_EQ(definition.error().to_string(),
              "runtime configuration error: unknown personal presentation version " + std::string(key));
  }
}

TEST(PersonalPresentationDefinitions, TheMaterializationTokenMayNeitherSearchNorPreview) {
  // The id is built without a server, as only the shape of the request matters. Comparing the
  // whole text shows that the profile holds the search entry and nothing else, so no member about
  // previews is sent.
  EXPECT_EQ(materialization_capability_request(graph::NodeId::unchecked(12)).dump(),
            R"({"graphCapabilityProfile":{"search":"disabled"},"node":12})");
}

}  // namespace personal_presentation_definitions_test
}  // namespace vostrek::app_server::runtime
