// The picture collection's rules over records, the graph server's answers
// given by a table: which pins are read, at which revision, what an answer
// must say, when a node is skipped, how contents are shared and ordered,
// and where a share's estimate stops.
#include "app_server/conversation_export/builder/visual_asset_collection.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/conversation_export/builder/project_path_redactor.h"
#include "app_server/conversation_export/record_stream.h"
#include "graph/model/accepted_graph.h"
#include "testing/detail_package.h"

namespace visual_asset_collection_test {

using namespace vostrek::app_server::conversation_export_service;
using vostrek::app_server::conversation_export::ExportVisualAssetAssociation;
using vostrek::app_server::conversation_export::ExportVisualAssetContent;
namespace graph = vostrek::graph;
using Json = nlohmann::json;

const std::string red = std::string(64, 'b');
const std::string blue = std::string(64, 'a');

std::string icon(std::string_view asset, const std::string& digest, std::string_view media = "image/png") {
  return Json{{"kind", "image"}, {"assetId", asset}, {"digestSha256", digest}, {"mediaType", media}}.dump();
}

Json detail_pin(std::string_view asset, const std::string& digest, std::string_view media = "image/png") {
  return Json{{"id", asset}, {"digestSha256", digest}, {"mediaType", media}, {"representation", "image"}};
}

Json package_with(Json assets) {
  return Json{{"version", 1},
              {"components", Json::array()},
              {"mounts", Json::array()},
              {"assets", std::move(assets)},
              {"integritySha256", std::string(64, '0')}};
}

graph::GraphNode node(std::int64_t id, std::string icon_text = "sparkles") {
  graph::GraphNode n;
  n.id = graph::NodeId::unchecked(id);
  n.kind = "note";
  n.icon = std::move(icon_text);
  n.title = "n";
  n.state = graph::RecordState::accepted;
  return n;
}

graph::AcceptedGraphClosure closure(std::int64_t root, std::vector<graph::GraphNode> nodes,
                                    std::optional<graph::DetailAssetRevisions> revisions = std::nullopt) {
  graph::AcceptedGraphClosure c;
  c.node_id = graph::NodeId::unchecked(root);
  c.interaction = node(root);
  c.root_action.id = graph::ActionId::unchecked(root * 10);
  c.root_action.kind = graph::ActionKind::navigate;
  c.root_action.source_node_id = c.node_id;
  c.root_layer_id = graph::LayerId::unchecked(root * 10);
  graph::ResolvedLayer layer;
  layer.layer.id = c.root_layer_id;
  layer.nodes = std::move(nodes);
  c.layers.push_back(std::move(layer));
  c.detail_asset_revisions = std::move(revisions);
  return c;
}

graph::DetailAssetRevisions revisions(std::map<std::int64_t, std::uint64_t> pins) {
  graph::DetailAssetRevisions out;
  for (const auto& [n, r] : pins) out.emplace(graph::NodeId::unchecked(n), r);
  return out;
}

// The graph server as a table: a missing entry answers 404.
struct Graph {
  std::map<std::string, Json> metadata;  // by asset id
  std::map<std::string, Json> contents;  // by asset id
  std::vector<std::string> reads;        // "meta node/asset@rev", "content node/asset@rev"

  void picture(const std::string& asset, const std::string& digest, std::uint64_t length,
               std::string_view media = "image/png", Json provenance = {{"source", "user"}, {"fileName", "p.png"}}) {
    metadata[asset] = {
        {"digestSha256", digest}, {"mediaType", media}, {"byteLength", length}, {"provenance", std::move(provenance)}};
    contents[asset] = {
        {"digestSha256", digest}, {"mediaType", media}, {"byteLength", length}, {"contentBase64", "bytes-of-" + asset}};
  }
};

struct Outcome {
  std::optional<VisualAssets> assets;
  std::string error;  // the InvalidState text, or "too large {bytes}"
};

std::string read_name(std::string_view what, graph::NodeId node, const AssetPinRead& read) {
  std::string name = std::string(what) + " " + std::to_string(node.value()) + "/" + read.asset_id;
  if (read.expected_revision) name += "@" + std::to_string(*read.expected_revision);
  return name;
}

// The reads in the order the runtime side makes them.
Outcome collect(Graph& graph, const std::vector<graph::AcceptedGraphClosure>& closures,
                const std::vector<graph::GraphNode>& context_nodes, const ProjectPathRedactor& redactor,
                bool pins_required) {
  const auto order = closure_order(closures);
  auto collector = VisualAssetCollector::start(order, context_nodes, redactor, pins_required);
  if (!collector) return {std::nullopt, collector.error().display()};
  for (;;) {
    auto more = collector->next_node();
    if (!more) return {std::nullopt, more.error().display()};
    if (!*more) break;
    for (std::size_t pin = 0; pin < collector->pin_count(); ++pin) {
      auto read = collector->pin_read(pin);
      if (!read) return {std::nullopt, read.error().display()};
      graph.reads.push_back(read_name("meta", collector->node(), *read));
      const auto metadata = graph.metadata.find(read->asset_id);
      if (metadata == graph.metadata.end()) {
        auto skipped = collector->metadata_unavailable();
        if (!skipped) return {std::nullopt, skipped.error().display()};
        break;
      }
      auto association = collector->accept_metadata(pin, vostrek::json::SharedValue(metadata->second));
      if (!association) return {std::nullopt, association.error().display()};
      auto needed = collector->needs_content(*association);
      if (!needed) {
        if (const auto* over = std::get_if<ShareEstimateExceeded>(&needed.error())) {
          return {std::nullopt, "too large " + std::to_string(over->bytes)};
        }
        return {std::nullopt, std::get<InvalidExportState>(needed.error()).display()};
      }
      if (*needed) {
        graph.reads.push_back(read_name("content", collector->node(), *read));
        auto accepted =
            collector->accept_content(*association, vostrek::json::SharedValue(graph.contents.at(read->asset_id)));
        if (!accepted) return {std::nullopt, accepted.error().display()};
      }
      auto added = collector->add(std::move(*association));
      if (!added) return {std::nullopt, added.error().display()};
    }
    collector->finish_node();
  }
  return {std::move(*collector).finish(), ""};
}

std::vector<std::string> digests(const VisualAssets& assets) {
  std::vector<std::string> out;
  for (const auto& content : assets.contents) out.push_back(content.digest_sha256);
  return out;
}

std::vector<std::string> asset_ids(const VisualAssets& assets, std::int64_t n) {
  std::vector<std::string> out;
  const auto found = assets.by_node.find(graph::NodeId::unchecked(n));
  if (found == assets.by_node.end()) return out;
  for (const auto& association : found->second) out.push_back(association.asset_id);
  return out;
}

const std::string invalid = "invalid durable conversation export state: ";

TEST(VisualAssetCollection, OnePictureShownTwiceIsReadOnceAndEachNodeNamesIt) {
  Graph graph;
  graph.picture("logo", red, 3);
  graph.picture("alpha", blue, 4);
  auto shows_logo = node(2, icon("logo", red));
  auto also_logo = node(3, icon("logo", red));
  also_logo.authored_detail = package_with(Json::array({detail_pin("alpha", blue)}));
  const ProjectPathRedactor redactor("/Users/ana/app");
  const auto got = collect(graph, {closure(1, {shows_logo, also_logo})}, {}, redactor, false);
  ASSERT_TRUE(got.assets) << got.error;
  EXPECT_EQ(graph.reads, (std::vector<std::string>{"meta 2/logo", "content 2/logo", "meta 3/alpha", "content 3/alpha",
                                                   "meta 3/logo"}));
  // Contents by digest, associations by asset id, whatever the visiting order.
  EXPECT_EQ(digests(*got.assets), (std::vector<std::string>{blue, red}));
  EXPECT_EQ(asset_ids(*got.assets, 2), std::vector<std::string>{"logo"});
  EXPECT_EQ(asset_ids(*got.assets, 3), (std::vector<std::string>{"alpha", "logo"}));
  EXPECT_FALSE(got.assets->by_node.contains(graph::NodeId::unchecked(1)));
  EXPECT_EQ(got.assets->contents[1], (ExportVisualAssetContent{red, "image/png", 3, "bytes-of-logo"}));
  EXPECT_EQ(got.assets->by_node.at(graph::NodeId::unchecked(2))[0],
            (ExportVisualAssetAssociation{"logo", red, "image/png", 3, {"user", "p.png"}}));
}

TEST(VisualAssetCollection, IconsAreAttributedToTheNodeThatShowsThem) {
  Graph graph;
  graph.picture("root", red, 1);
  graph.picture("chip", blue, 1);
  graph.picture("lost", std::string(64, 'c'), 1);
  auto c = closure(1, {node(2)});
  c.root_action.icon = icon("root", red);
  graph::GraphAction chip;
  chip.kind = graph::ActionKind::input;  // a layerless navigation would require pins
  chip.source_node_id = graph::NodeId::unchecked(2);
  chip.icon = icon("chip", blue);
  graph::GraphAction outside = chip;
  outside.source_node_id = graph::NodeId::unchecked(99);  // in no node list
  outside.icon = icon("lost", std::string(64, 'c'));
  c.layers[0].actions = {chip, outside};
  const ProjectPathRedactor redactor("");
  const auto got = collect(graph, {c}, {}, redactor, false);
  ASSERT_TRUE(got.assets) << got.error;
  EXPECT_EQ(asset_ids(*got.assets, 1), std::vector<std::string>{"root"});
  EXPECT_EQ(asset_ids(*got.assets, 2), std::vector<std::string>{"chip"});
  EXPECT_EQ(graph.reads, (std::vector<std::string>{"meta 1/root", "content 1/root", "meta 2/chip", "content 2/chip"}));
}

TEST(VisualAssetCollection, NodesWithoutPicturesGetNoEntry) {
  Graph graph;
  auto empty_package = node(2);
  empty_package.authored_detail = package_with(Json::array());
  // "Image" is not "image", and an icon without its media type pins nothing.
  auto capital =
      node(3, Json{{"kind", "Image"}, {"assetId", "a"}, {"digestSha256", red}, {"mediaType", "image/png"}}.dump());
  auto no_media = node(4, Json{{"kind", "image"}, {"assetId", "a"}, {"digestSha256", red}}.dump());
  const ProjectPathRedactor redactor("");
  const auto got = collect(graph, {closure(1, {empty_package, capital, no_media})}, {}, redactor, true);
  ASSERT_TRUE(got.assets) << got.error;
  EXPECT_TRUE(got.assets->by_node.empty());
  EXPECT_TRUE(got.assets->contents.empty());
  EXPECT_TRUE(graph.reads.empty());
}

TEST(VisualAssetCollection, RevisionPinsNameTheSnapshotAndContextNodesGoWithout) {
  Graph graph;
  graph.picture("a", red, 1);
  graph.picture("ctx", blue, 1);
  const auto pinned = closure(1, {node(2, icon("a", red))}, revisions({{2, 7}}));
  const auto again = closure(5, {}, revisions({{2, 7}}));  // the same revision twice is one pin
  const auto context = node(9, icon("ctx", blue));
  const ProjectPathRedactor redactor("");
  const auto got = collect(graph, {pinned, again}, {context}, redactor, true);
  ASSERT_TRUE(got.assets) << got.error;
  EXPECT_EQ(graph.reads, (std::vector<std::string>{"meta 2/a@7", "content 2/a@7", "meta 9/ctx", "content 9/ctx"}));

  struct Case {
    const char* name;
    std::vector<graph::AcceptedGraphClosure> closures;
    bool pins_required;
    std::string error;
  };
  auto mutating = closure(1, {node(2, icon("a", red))});
  mutating.has_persistent_mutations = true;  // needs the current snapshot: pins are required
  const std::vector<Case> cases = {
      {"two revisions of one node",
       {pinned, closure(5, {}, revisions({{2, 8}}))},
       false,
       invalid + "conflicting snapshot asset revisions"},
      {"required and missing",
       {closure(1, {node(2, icon("a", red))})},
       true,
       invalid + "runtime lacks coherent asset revision pins"},
      {"required by the closure itself", {mutating}, false, invalid + "runtime lacks coherent asset revision pins"},
  };
  for (const auto& c : cases) {
    Graph fresh;
    fresh.picture("a", red, 1);
    EXPECT_EQ(collect(fresh, c.closures, {}, redactor, c.pins_required).error, c.error) << c.name;
  }
  // Not required: read without a revision.
  Graph loose;
  loose.picture("a", red, 1);
  ASSERT_TRUE(collect(loose, {closure(1, {node(2, icon("a", red))})}, {}, redactor, false).assets);
  EXPECT_EQ(loose.reads.front(), "meta 2/a");
}

TEST(VisualAssetCollection, AMissingPictureSkipsOnlyAPackageOfARegularExport) {
  const ProjectPathRedactor regular("");
  ProjectPathRedactor share("");
  share.set_share_mode();
  // Node 2's package shows "gone" (404) after "kept", whose digest node 3
  // also uses; node 4's package shows "lonely" only before "gone".
  auto two = node(2);
  two.authored_detail = package_with(Json::array({detail_pin("kept", red), detail_pin("zgone", blue)}));
  auto three = node(3, icon("kept", red));
  auto four = node(4);
  four.authored_detail =
      package_with(Json::array({detail_pin("lonely", std::string(64, 'c')), detail_pin("zgone", blue)}));
  auto iconic = node(5, icon("zgone", blue));

  struct Case {
    const char* name;
    std::vector<graph::GraphNode> nodes;
    const ProjectPathRedactor* redactor;
    bool pins_required;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"skipped", {two, three, four}, &regular, false, ""},
      {"pins required", {two}, &regular, true, invalid + "runtime lacks coherent asset revision pins"},
      {"the node shows the picture as its icon",
       {iconic},
       &regular,
       false,
       invalid + "snapshot visual asset metadata is unavailable"},
      {"a share", {two}, &share, false, invalid + "public visual asset metadata is unavailable"},
  };
  for (const auto& c : cases) {
    Graph graph;
    graph.picture("kept", red, 1);
    graph.picture("lonely", std::string(64, 'c'), 1);
    const auto got = collect(graph, {closure(1, c.nodes)}, {}, *c.redactor, c.pins_required);
    EXPECT_EQ(got.error, c.error) << c.name;
    if (!c.error.empty()) continue;
    ASSERT_TRUE(got.assets);
    // Node 2 and 4 are gone; "lonely" was read for 4 only and is dropped,
    // "kept" stays for node 3.
    EXPECT_FALSE(got.assets->by_node.contains(graph::NodeId::unchecked(2)));
    EXPECT_FALSE(got.assets->by_node.contains(graph::NodeId::unchecked(4)));
    EXPECT_EQ(asset_ids(*got.assets, 3), std::vector<std::string>{"kept"});
    EXPECT_EQ(digests(*got.assets), std::vector<std::string>{red});
    EXPECT_EQ(graph.reads, (std::vector<std::string>{"meta 2/kept", "content 2/kept", "meta 2/zgone", "meta 3/kept",
                                                     "meta 4/lonely", "content 4/lonely", "meta 4/zgone"}));
  }
  // Required pins with a revision: the 404 fails rather than skips.
  Graph graph;
  graph.picture("kept", red, 1);
  EXPECT_EQ(collect(graph, {closure(1, {two}, revisions({{2, 1}}))}, {}, regular, true).error,
            invalid + "snapshot visual asset metadata is unavailable");
}

TEST(VisualAssetCollection, PinsOfOneNodeAgreeById) {
  const ProjectPathRedactor redactor("");
  struct Case {
    const char* name;
    Json assets;
    std::string error;
  };
  Json bare = detail_pin("logo", red);
  bare.erase("representation");
  const std::vector<Case> cases = {
      {"an equal detail pin counts once", Json::array({detail_pin("logo", red)}), ""},
      {"a detail pin without representation", Json::array({bare}), invalid + "conflicting icon and detail asset pins"},
      {"another digest", Json::array({detail_pin("logo", blue)}), invalid + "conflicting icon and detail asset pins"},
      {"no assets list", Json::object(), invalid + "authored detail asset pins are invalid"},
      {"an id that is no text", Json::array({Json{{"id", 5}, {"digestSha256", red}, {"mediaType", "image/png"}}}),
       invalid + "authored detail asset id is invalid"},
  };
  for (const auto& c : cases) {
    Graph graph;
    graph.picture("logo", red, 2);
    auto shown = node(2, icon("logo", red));
    shown.authored_detail = c.assets.is_array() ? package_with(c.assets) : Json{{"version", 1}};
    const auto got = collect(graph, {closure(1, {shown})}, {}, redactor, false);
    EXPECT_EQ(got.error, c.error) << c.name;
    if (c.error.empty()) {
      ASSERT_TRUE(got.assets);
      EXPECT_EQ(graph.reads, (std::vector<std::string>{"meta 2/logo", "content 2/logo"})) << c.name;
    }
  }
}

TEST(VisualAssetCollection, APackageLeftOutShowsNoPictures) {
  Graph graph;
  graph.picture("plan", red, 2);
  auto private_node = node(2);
  private_node.authored_detail = package_with(Json::array({detail_pin("plan", red)}));
  private_node.authored_detail->at("components") = Json::array({{{"html", "<p>/Users/ana/app/plan.md</p>"}}});
  const ProjectPathRedactor redactor("/Users/ana/app");
  const auto got = collect(graph, {closure(1, {private_node})}, {}, redactor, true);
  ASSERT_TRUE(got.assets) << got.error;
  EXPECT_TRUE(got.assets->by_node.empty());
  EXPECT_TRUE(graph.reads.empty());
}

TEST(VisualAssetCollection, AnswersAreCheckedInOrder) {
  struct Case {
    const char* name;
    Json metadata_change;  // merged over the metadata answer; null members are removed
    Json content_change;   // likewise for the content answer
    std::string error;
  };
  const std::vector<Case> cases = {
      {"digest not a text",
       {{"digestSha256", 1}, {"mediaType", 2}},
       {},
       invalid + "accepted visual asset digest is invalid"},
      {"media type not a text",
       {{"mediaType", nullptr}, {"byteLength", -1}},
       {},
       invalid + "accepted visual asset media type is invalid"},
      {"negative length", {{"byteLength", -1}}, {}, invalid + "accepted visual asset length is invalid"},
      {"fractional length", {{"byteLength", 1.5}}, {}, invalid + "accepted visual asset length is invalid"},
      {"another digest than the pin",
       {{"digestSha256", blue}},
       {},
       invalid + "accepted visual asset does not match its package pin"},
      {"another media type than the pin",
       {{"mediaType", "image/jpeg"}, {"provenance", 1}},
       {},
       invalid + "accepted visual asset does not match its package pin"},
      {"provenance not an object",
       {{"provenance", "user"}},
       {},
       invalid + "accepted visual asset provenance is invalid"},
      {"content of another length",
       {},
       {{"byteLength", 4}},
       invalid + "accepted visual asset content does not match its metadata"},
      {"content of another digest",
       {},
       {{"digestSha256", blue}},
       invalid + "accepted visual asset content does not match its metadata"},
      {"content without base64",
       {},
       {{"contentBase64", nullptr}},
       invalid + "accepted visual asset content is invalid"},
      {"a large length is a length",
       {{"byteLength", 18446744073709551615ULL}},
       {{"byteLength", 18446744073709551615ULL}},
       ""},
  };
  const ProjectPathRedactor redactor("");
  for (const auto& c : cases) {
    Graph graph;
    graph.picture("logo", red, 3);
    for (const auto& [key, value] : c.metadata_change.items()) {
      if (value.is_null())
        graph.metadata["logo"].erase(key);
      else
        graph.metadata["logo"][key] = value;
    }
    for (const auto& [key, value] : c.content_change.items()) {
      if (value.is_null())
        graph.contents["logo"].erase(key);
      else
        graph.contents["logo"][key] = value;
    }
    EXPECT_EQ(collect(graph, {closure(1, {node(2, icon("logo", red))})}, {}, redactor, false).error, c.error) << c.name;
  }
}

TEST(VisualAssetCollection, OneDigestHasOneMediaTypeAndLength) {
  Graph graph;
  graph.picture("a", red, 3);
  graph.picture("b", red, 4);
  const ProjectPathRedactor redactor("");
  EXPECT_EQ(collect(graph, {closure(1, {node(2, icon("a", red)), node(3, icon("b", red))})}, {}, redactor, false).error,
            invalid + "accepted visual asset digest has conflicting metadata");
}

TEST(VisualAssetCollection, ProvenanceComesOutPortable) {
  struct Case {
    const char* name;
    Json provenance;
    std::string source;
    std::string file_name;
  };
  const std::vector<Case> cases = {
      {"no source is the user's", {{"fileName", "p.png"}}, "user", "p.png"},
      {"a source that is no text", {{"source", 5}, {"fileName", "p.png"}}, "user", "p.png"},
      {"the source as given", {{"source", "system"}, {"fileName", "p.png"}}, "system", "p.png"},
      {"no file name", {{"source", "user"}}, "user", "asset"},
      {"a blank file name", {{"fileName", " \u00a0\t"}}, "user", "asset"},
      {"inside the project", {{"fileName", "/Users/ana/app/pics/p.png"}}, "user", "[project-path]/pics/p.png"},
  };
  const ProjectPathRedactor redactor("/Users/ana/app");
  for (const auto& c : cases) {
    Graph graph;
    graph.picture("logo", red, 3, "image/png", c.provenance);
    const auto got = collect(graph, {closure(1, {node(2, icon("logo", red))})}, {}, redactor, false);
    ASSERT_TRUE(got.assets) << c.name << ": " << got.error;
    const auto& association = got.assets->by_node.at(graph::NodeId::unchecked(2)).at(0);
    EXPECT_EQ(association.provenance.source, c.source) << c.name;
    EXPECT_EQ(association.provenance.file_name, c.file_name) << c.name;
  }

  ProjectPathRedactor share("/Users/ana/app");
  share.set_share_mode();
  EXPECT_EQ(portable_asset_filename("/home/bob/p.png", share), "[home-path]");
  EXPECT_EQ(portable_asset_filename("/home/bob/p.png", redactor), "/home/bob/p.png");
  const std::string longest(4'194'304, 'x');
  EXPECT_EQ(portable_asset_filename(longest, redactor), longest);
  EXPECT_EQ(portable_asset_filename(longest + "x", redactor), "asset");
  EXPECT_EQ(portable_asset_filename("  p.png ", redactor), "  p.png ");  // untrimmed when not blank
}

// The line a content record takes, from its metadata alone.
TEST(ShareSizeEstimate, IsTheContentLineAsWritten) {
  using vostrek::app_server::conversation_export::Boxed;
  for (const std::uint64_t length : {0ULL, 1ULL, 2ULL, 3ULL, 4ULL, 100ULL}) {
    const std::string bytes(length, 'q');
    const std::string base64 = std::string(((length + 2) / 3) * 4, 'A');
    const vostrek::app_server::conversation_export::ConversationExportRecord record =
        Boxed<ExportVisualAssetContent>(ExportVisualAssetContent{red, "image/png", length, base64});
    EXPECT_EQ(content_line_estimate(red, "image/png", length),
              vostrek::app_server::conversation_export::write_export_line(record).size() + 1)
        << length;
  }
  EXPECT_EQ(content_line_estimate(red, "image/png", 18446744073709551615ULL), 18446744073709551615ULL);
}

TEST(ShareSizeEstimate, AShareMayReachTheLimitButNotPassIt) {
  ProjectPathRedactor share("");
  share.set_share_mode();
  // A digest text long enough to bring the estimate to the limit exactly,
  // or one byte over it; the collection does not check the digest's form.
  constexpr std::uint64_t length = 12'000'000;
  const std::uint64_t base = content_line_estimate(red, "image/png", length);
  ASSERT_LT(base, share_estimate_limit);
  for (const std::uint64_t extra : {0ULL, 1ULL}) {
    const std::string digest = red + std::string(share_estimate_limit - base + extra, 'f');
    ASSERT_EQ(content_line_estimate(digest, "image/png", length), share_estimate_limit + extra);
    Graph graph;
    graph.picture("big", digest, length);
    const auto got =
        collect(graph, {closure(1, {node(2, icon("big", digest))}, revisions({{2, 1}}))}, {}, share, false);
    if (extra == 0) {
      ASSERT_TRUE(got.assets) << got.error;
      EXPECT_EQ(graph.reads, (std::vector<std::string>{"meta 2/big@1", "content 2/big@1"}));
    } else {
      EXPECT_EQ(got.error, "too large 16777217");
      // Refused before its bytes were asked for.
      EXPECT_EQ(graph.reads, std::vector<std::string>{"meta 2/big@1"});
    }
  }
  // The regular export keeps no estimate.
  const ProjectPathRedactor regular("");
  const std::string digest = red + std::string(share_estimate_limit, 'f');
  Graph graph;
  graph.picture("big", digest, length);
  EXPECT_TRUE(collect(graph, {closure(1, {node(2, icon("big", digest))})}, {}, regular, false).assets);
}

TEST(ShareSizeEstimate, CountsEachDistinctPictureOnce) {
  ProjectPathRedactor share("");
  share.set_share_mode();
  constexpr std::uint64_t length = 6'000'000;
  const std::uint64_t one = content_line_estimate(red, "image/png", length);
  Graph graph;
  graph.picture("a", red, length);
  graph.picture("b", blue, length);
  // Two nodes show "a": counted once; "b" brings the total to twice one line.
  const auto got = collect(graph,
                           {closure(1, {node(2, icon("a", red)), node(3, icon("a", red)), node(4, icon("b", blue))},
                                    revisions({{2, 1}, {3, 1}, {4, 1}}))},
                           {}, share, false);
  ASSERT_EQ(2 * one <= share_estimate_limit, true);
  ASSERT_TRUE(got.assets) << got.error;
  EXPECT_EQ(got.assets->contents.size(), 2U);
}

TEST(VisualContentMerge, AddsWhatIsNewAndRefusesAnotherDefinition) {
  const ExportVisualAssetContent a{red, "image/png", 3, "AAAA"};
  const ExportVisualAssetContent b{blue, "image/png", 3, "BBBB"};
  const ExportVisualAssetContent c{std::string(64, 'c'), "image/png", 3, "CCCC"};
  std::vector<ExportVisualAssetContent> target = {c, a};
  ASSERT_TRUE(merge_visual_contents(target, {a, b}));
  EXPECT_EQ(target, (std::vector<ExportVisualAssetContent>{b, a, c}));

  struct Case {
    const char* name;
    ExportVisualAssetContent incoming;
  };
  const std::vector<Case> cases = {{"media type", {red, "image/jpeg", 3, "AAAA"}},
                                   {"length", {red, "image/png", 4, "AAAA"}},
                                   {"bytes", {red, "image/png", 3, "AAAB"}}};
  for (const auto& k : cases) {
    std::vector<ExportVisualAssetContent> held = {a};
    EXPECT_EQ(merge_visual_contents(held, {k.incoming}).error().display(),
              invalid + "Portable asset content definitions conflict")
        << k.name;
    std::vector<ExportVisualAssetContent> collected = {a};
    const std::vector<ExportVisualAssetContent> stored = {k.incoming};
    EXPECT_EQ(merge_imported_asset_contents(collected, stored).error().display(),
              invalid + "Imported Invocation asset content conflicts with the accepted snapshot")
        << k.name;
  }
  std::vector<ExportVisualAssetContent> collected = {c};
  const std::vector<ExportVisualAssetContent> stored = {c, b, a};
  ASSERT_TRUE(merge_imported_asset_contents(collected, stored));
  EXPECT_EQ(collected, (std::vector<ExportVisualAssetContent>{b, a, c}));
}

graph::GraphAction bound_input(std::int64_t id, std::int64_t source, std::optional<std::string> icon_text) {
  graph::GraphAction a;
  a.id = graph::ActionId::unchecked(id);
  a.kind = graph::ActionKind::input;
  a.source_node_id = graph::NodeId::unchecked(source);
  a.icon = std::move(icon_text);
  a.state = graph::RecordState::accepted;
  return a;
}

TEST(BoundInputAssets, TheSourceNodeIsALayerNodeOfTheCapturedClosures) {
  auto with_package = node(2, "sparkles");
  with_package.authored_detail = package_with(Json::array({detail_pin("plan", blue)}));
  const auto turn = closure(1, {with_package}, revisions({{2, 4}}));
  const auto invocation = closure(5, {node(6)}, revisions({{6, 9}}));
  const auto order = std::vector<const graph::AcceptedGraphClosure*>{&turn, &invocation};

  EXPECT_FALSE(bound_input_closure(bound_input(1, 2, std::nullopt), order).value().has_value());
  EXPECT_FALSE(bound_input_closure(bound_input(1, 2, "sparkles"), order).value().has_value());
  EXPECT_EQ(bound_input_closure(bound_input(1, 1, icon("a", red)), order).error().display(),
            invalid + "Standalone input source Node is outside the captured graph");

  const auto found = bound_input_closure(bound_input(1, 6, icon("a", red)), order);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->detail_asset_revisions, revisions({{6, 9}}));
  EXPECT_EQ((*found)->interaction.id, graph::NodeId::unchecked(6));

  // Collected alone: the icon only, not the source node's package, at the
  // source node's revision.
  const auto single = bound_input_closure(bound_input(1, 2, icon("a", red)), order);
  ASSERT_TRUE(single && *single);
  EXPECT_FALSE((*single)->interaction.authored_detail);
  Graph graph;
  graph.picture("a", red, 2);
  const ProjectPathRedactor redactor("");
  const auto got = collect(graph, {**single}, {}, redactor, true);
  ASSERT_TRUE(got.assets) << got.error;
  EXPECT_EQ(graph.reads, (std::vector<std::string>{"meta 2/a@4", "content 2/a@4"}));
  const auto association = bound_input_association(bound_input(1, 2, icon("a", red)), *got.assets);
  ASSERT_TRUE(association);
  EXPECT_EQ(association->asset_id, "a");
  EXPECT_EQ(bound_input_association(bound_input(1, 2, icon("b", red)), *got.assets).error().display(),
            invalid + "Standalone input image pin has no captured bytes");
  EXPECT_EQ(bound_input_association(bound_input(1, 3, icon("a", red)), *got.assets).error().display(),
            invalid + "Standalone input image pin has no captured bytes");
}

}  // namespace visual_asset_collection_test
