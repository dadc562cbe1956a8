/*
 * Builds the definition of a built-in presentation version from fixed text. A version key is
 * looked up in one table, and the function at the same index in a second table makes the
 * definition, so the two tables must stay in step. Small node builders wrap the guidance
 * constants, and star() joins the nodes into a graph whose first node is the hub; V0 is the
 * exception, a single node written out directly. Each lookup makes its definition afresh by value,
 * so a caller may change or move from it.
 */
#include "app_server/runtime/graph/personal_presentation_definitions.h"

#include <algorithm>
#include <array>
#include <string>

#include <nlohmann/json.hpp>

#include "app_server/runtime/runtime_error.h"

namespace vostrek::app_server::runtime {

namespace presentation_definitions {
namespace {

// The guidance each preference node carries as its detail.
constexpr std::string_view neutral_manifest_guidance =
    R"(This control version adds no personal presentation guidance.)";
constexpr std::string_view decision_useful_center_guidance =
    R"(The user prefers central layers that are immediately decision-useful. Foreground the conclusion or current status, the reasoning that materially affects it, and the most important tradeoffs or limitations.)";
constexpr std::string_view adaptive_disclosure_guidance =
    R"(Reveal additional information according to its value to understanding. Keep information central when it is necessary to understand the response without navigating. Use graph actions when supporting evidence, implementation detail, or secondary context would materially improve understanding or help the user proceed. Do not add branches that merely repeat or decorate the central explanation.)";
constexpr std::string_view visible_working_state_guidance =
    R"(For work that will not finish immediately, prefer establishing a useful current early and advancing it often enough for the user to follow and steer the work. Exercise judgment so updates remain useful rather than noisy. Then return an integrated final response. Use separate semantic work scopes when available and useful, but preserve visible progress even when all work remains inside one completion. Do not expose private scratch reasoning or create decorative progress updates.)";
// Only V3 carries this text, which names concrete helpers and calls; V4 and V6 share the more
// general text below, so an edit here leaves them unchanged. In the raw literal, a closing
// parenthesis directly followed by a double quote would end the text early.
constexpr std::string_view authored_details_guidance_v3 =
    R"(Author a compiled visual Node Detail for every node you create; do not leave any authored node on plain Markdown alone. Import the exported html, css, and detailCapability helpers. At minimum, call node.detailAuthoring.setComponent("main", html`<section><h2>Summary</h2><p>Details</p></section>`, css`section { display: grid; gap: 0.75rem; }`), await graph.checkpointNodeDetail(node), and then await graph.submitNode(node). When a node has actions, create each stable action object with its sourceLayer before checkpointing, bind that same object in the page with the matching detailCapability helper, and pass it to graph.addAction after submitting the layer. Keep every authored page self-contained, keyboard operable, and accessible. Mount every action belonging to the node inside its detail page.)";
constexpr std::string_view authored_details_guidance =
    R"(Author a compiled visual Node Detail for every node you create; do not leave any authored node on plain Markdown alone. Use the active harness client to author and checkpoint components before submitting the node. When a node has actions, create each stable action object with its exact source layer before checkpointing, bind that same object in the page, and add it to the graph after submitting the layer. Keep every authored page self-contained, keyboard operable, and accessible. Mount every action belonging to the node inside its detail page.)";
constexpr std::string_view explanatory_presentation_guidance =
    R"(Shape the response around what the user needs to understand or do. When relationships, mechanisms, comparisons, quantities, sequences, or spatial structure carry the explanation, make those relationships visible through an appropriate representation. Let the content determine the form and level of detail. Visual elements should communicate information, not merely decorate prose. Keep the central answer clear, readable, accessible, and proportionate to the task. Use images or controls when they materially improve understanding or help the user act. Concise prose is appropriate when it communicates the task well.)";
constexpr std::string_view meaningful_relationships_guidance =
    R"(Keep the result, material reasons, observed verification and important limits understandable at the root. Give distinct findings, decisions or checks separate nodes when their relationships help understanding; consolidate explanations that repeat. Let edges and placement express those relationships. Keep true sequences linear; group independent causes, paths, outcomes and evidence around the finding they support. Deeper layers should add a mechanism, comparison or inspectable proof, not merely repeat the root. Each authored detail explains its own node's title and purpose. Choose code, diagrams, tables or concise prose for what they communicate. More nodes, branches, layers or actions are not goals by themselves.)";

// Fixes the kind that the nodes share, apart from V0's manifest, and copies the texts, so a node
// owns its strings and doesn't depend on the views passed in.
PersonalPresentationNode preference(std::string_view client_key, std::string_view icon, std::string_view title,
                                    std::string_view detail) {
  // The members are filled by position and all five are strings, so a swapped pair would still
  // compile: client key, kind, icon, title, detail.
  return {std::string(client_key), "presentation-preference", std::string(icon), std::string(title),
          std::string(detail)};
}

// Comes first in the node list of every version after V0, which makes it index 0 and so the hub
// that the edges start from.
PersonalPresentationNode decision_useful_center() {
  return preference("decision-useful-center", "compass", "Decision-useful center", decision_useful_center_guidance);
}
PersonalPresentationNode adaptive_progressive_disclosure() {
  return preference("adaptive-progressive-disclosure", "layers", "Adaptive progressive disclosure",
                    adaptive_disclosure_guidance);
}
PersonalPresentationNode visible_working_state() {
  return preference("visible-working-state", "workflow", "Visible working state", visible_working_state_guidance);
}
// The guidance is a parameter because V3 words it differently from V4 and V6, while key, icon and
// title stay the same in all three.
PersonalPresentationNode authored_visual_node_details(std::string_view guidance) {
  return preference("authored-visual-node-details", "layout-template", "Authored visual Node Details", guidance);
}
PersonalPresentationNode explanatory_presentation(std::string_view title, std::string_view guidance) {
  return preference("explanatory-presentation", "palette", title, guidance);
}

// Every node after the first hangs off the first.
std::vector<std::pair<std::size_t, std::size_t>> star_edges(std::size_t nodes) {
  std::vector<std::pair<std::size_t, std::size_t>> edges;
  // Three nodes give (0, 1) and (0, 2); one node or none gives no edges, since the loop starts at
  // 1.
  for (std::size_t i = 1; i < nodes; ++i) edges.emplace_back(0, i);
  return edges;
}

// Positions pair with nodes by index, so a node added to a version needs a position at the same
// place in the list; the edges follow from the node count by themselves.
PersonalPresentationDefinition star(std::string title, std::vector<PersonalPresentationNode> nodes,
                                    std::vector<PersonalPresentationPosition> positions) {
  // Must come before the return: the braces are evaluated left to right, so a size read there
  // after the nodes were moved out would be 0 and the version would lose its edges.
  auto edges = star_edges(nodes.size());
  return {std::move(title), std::move(nodes), std::move(edges), std::move(positions)};
}

PersonalPresentationDefinition version_v0() {
  return {"Personal presentation V0",
          {{"neutral-manifest", "personal-presentation-manifest", "settings", "Neutral personal presentation",
            std::string(neutral_manifest_guidance)}},
          {},
          {{0.5, 0.5}}};
}

PersonalPresentationDefinition version_v1() {
  return star("Personal presentation V1", {decision_useful_center(), adaptive_progressive_disclosure()},
              {{0.25, 0.5}, {0.75, 0.5}});
}

PersonalPresentationDefinition version_v2() {
  return star("Personal presentation V2",
              {decision_useful_center(), adaptive_progressive_disclosure(), visible_working_state()},
              {{0.5, 0.2}, {0.25, 0.75}, {0.75, 0.75}});
}

// Keeps V2's three nodes and their positions and adds a fourth at (0.9, 0.35), reached by the edge
// (0, 3).
PersonalPresentationDefinition version_v3() {
  return star("Personal presentation V3",
              {decision_useful_center(), adaptive_progressive_disclosure(), visible_working_state(),
               authored_visual_node_details(authored_details_guidance_v3)},
              {{0.5, 0.2}, {0.25, 0.75}, {0.75, 0.75}, {0.9, 0.35}});
}

// Common body of V4 and V6: the two differ only in their title and in the last node, which lands
// at index 4, position (0.7, 0.85), on edge (0, 4).
PersonalPresentationDefinition five_nodes(std::string title, PersonalPresentationNode last) {
  return star(std::move(title),
              {decision_useful_center(), adaptive_progressive_disclosure(), visible_working_state(),
               authored_visual_node_details(authored_details_guidance), std::move(last)},
              {{0.5, 0.15}, {0.2, 0.5}, {0.8, 0.5}, {0.3, 0.85}, {0.7, 0.85}});
}

PersonalPresentationDefinition version_v4() {
  return five_nodes("Personal presentation V4",
                    explanatory_presentation("Explanatory presentation", explanatory_presentation_guidance));
}

PersonalPresentationDefinition version_v6() {
  return five_nodes("Personal presentation V6",
                    explanatory_presentation("Meaningful graph relationships", meaningful_relationships_guidance));
}

// Order matters twice: callers are handed the keys in this order, and each index selects the maker
// in version_makers. V6 sits at index 5 because there is no V5, so the index isn't the version
// number.
constexpr std::array<std::string_view, 6> version_keys = {"personal-presentation-v0", "personal-presentation-v1",
                                                          "personal-presentation-v2", "personal-presentation-v3",
                                                          "personal-presentation-v4", "personal-presentation-v6"};

using DefinitionMaker = PersonalPresentationDefinition (*)();
// Must match version_keys entry by entry. Adding a version means extending both arrays and both
// sizes; a size raised without its entry would leave an empty key or a null function pointer at
// the end.
constexpr std::array<DefinitionMaker, 6> version_makers = {version_v0, version_v1, version_v2,
                                                           version_v3, version_v4, version_v6};

}  // namespace
}  // namespace presentation_definitions

std::span<const std::string_view> personal_presentation_version_keys() {
  return presentation_definitions::version_keys;
}

// Exact, case-sensitive match on the whole key: "personal-presentation-v5" and "v4" both give
// false.
bool is_personal_presentation_version_key(std::string_view key) {
  return std::find(presentation_definitions::version_keys.begin(), presentation_definitions::version_keys.end(), key) !=
         presentation_definitions::version_keys.end();
}

std::expected<PersonalPresentationDefinition, RuntimeError> personal_presentation_definition(std::string_view key) {
  for (std::size_t i = 0; i < presentation_definitions::version_keys.size(); ++i) {
    // "personal-presentation-v6" matches at i = 5 and calls version_v6(); the other makers don't
    // run, so only the requested definition is built.
    if (presentation_definitions::version_keys[i] == key) return presentation_definitions::version_makers[i]();
  }
  return std::unexpected(RuntimeError::configuration("unknown personal presentation version " + std::string(key)));
}

nlohmann::json materialization_capability_request(graph::NodeId node) {
  // The doubled braces make the profile an object; with a single pair the JSON library would read
  // the two strings as an array.
  return nlohmann::json{{"node", node.value()}, {"graphCapabilityProfile", {{"search", "disabled"}}}};
}

}  // namespace vostrek::app_server::runtime
