/*
 * Keeps a real SQLite graph store in a temporary folder, writes a staged import into its tables
 * with SQL and runs the finalisation phases over it. The builders nest: nodes go into `shown`,
 * layers into `view`, a view into `turn`, and `stage` saves the finished turns as JSON rows.
 * `finalize` loads those rows back by the shared import id and hands one `FinalizeState` from
 * phase to phase. Tests then check the returned state against the committed tables, read through
 * `rows`, `count` and `id_of`. Staging comes before finalising, and `reset` before the next case
 * of a table.
 */
#pragma once
// A graph store on disk with one staged import written as the staging
// routes leave it (stage row, turn rows holding turn JSON, staged asset
// bytes), the finalisation phases run in one write transaction, and small
// builders of turns.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/graph_error_text.h"
#include "graph/import/finalize_state.h"
#include "graph/model/authored_detail.h"
#include "graph/model/imported.h"
#include "graph/storage/sqlite/store.h"
#include "support/json/record.h"
#include "support/sqlite/transaction.h"
#include "support/text/digest.h"
#include "testing/temp_dir.h"

namespace vostrek::graph::import::testing {

using Json = nlohmann::json;

inline constexpr std::string_view import_id = "imp-1";
// Written to the stage row with `thread`; edges made by a finalisation are expected to carry both
// back, as `7|3`.
inline constexpr std::int64_t project = 7;
inline constexpr std::int64_t thread = 3;

inline ImportedNode content(std::string id) {
  ImportedNode node;
  node.kind = "concept";
  node.icon = "box";
  node.title = "Title " + id;
  node.detail = "Detail " + id;
  // The id is moved last because the title and detail are built from it: `content("n1")` gives
  // "Title n1" and "Detail n1".
  node.id = std::move(id);
  return node;
}

inline ImportedAction action(std::string id, std::string source_node) {
  ImportedAction out;
  out.id = std::move(id);
  out.source_node_id = std::move(source_node);
  out.kind = "navigate";
  out.label = "Open";
  out.variant = "primary";
  return out;
}

// A layer showing `nodes` in order, each placed, with `edges`.
inline ImportedResolvedLayer shown(std::string id, std::vector<ImportedNode> nodes,
                                   std::vector<ImportedEdge> edges = {}) {
  ImportedResolvedLayer resolved;
  resolved.layer.id = std::move(id);
  ImportedLayerLayout layout;
  layout.version = 1;
  // Placements step right by 0.25 and stop at the edge: five nodes get 0, 0.25, 0.5, 0.75 and 1,
  // and a sixth gets 1 again. y stays at 0.5.
  double x = 0;
  for (const ImportedNode& node : nodes) {
    resolved.layer.nodes.push_back(node.id);
    layout.placements.push_back({node.id, x, 0.5});
    x = x + 0.25 > 1 ? 1 : x + 0.25;
  }
  for (const ImportedEdge& edge : edges) resolved.layer.edges.push_back(edge.id);
  resolved.layer.layout = std::move(layout);
  // Moved only now, since the loops above copy the ids out of `nodes` and `edges`.
  resolved.nodes = std::move(nodes);
  resolved.edges = std::move(edges);
  return resolved;
}

// The answer of `interaction`, its root layer the first of `layers`.
inline ImportedAcceptedView view(std::string interaction, std::vector<ImportedResolvedLayer> layers) {
  ImportedAcceptedView out;
  out.root_action = action("root:" + interaction, interaction);
  // Read before `layers` is moved below. With no layers the root id is empty, and the root
  // action's target with it.
  out.root_layer_id = layers.empty() ? std::string() : layers.front().layer.id;
  out.root_action.target_layer_id = out.root_layer_id;
  out.interaction_node_id = std::move(interaction);
  out.layers = std::move(layers);
  return out;
}

inline ImportedTurn turn(std::string source, std::optional<std::string> key,
                         std::optional<ImportedAcceptedView> accepted = std::nullopt,
                         std::vector<ImportedNode> attached = {}) {
  ImportedTurn out;
  out.source_turn_id = std::move(source);
  // Built from the stored field because `source` has already been moved from.
  out.text = "Ask " + out.source_turn_id;
  out.interaction_node_id = std::move(key);
  out.accepted_view = std::move(accepted);
  for (ImportedNode& target : attached) {
    ImportedInteractionContext context;
    context.id = "ctx:" + target.id;
    // A fixed word for both origins, so a context names a source node and layer that its own turn
    // need not show.
    context.source_interaction_node_id = "elsewhere";
    context.source_layer_id = "elsewhere";
    context.target = std::move(target);
    out.contexts.push_back(std::move(context));
  }
  return out;
}

// A sealed authored detail package: one component, the given assets (as
// `ImportedDetailAsset` pins) and mounts.
inline Json package(const std::vector<ImportedDetailAsset>& assets, Json mounts = Json::array()) {
  Json listed = Json::array();
  for (const ImportedDetailAsset& asset : assets) {
    listed.push_back(Json{{"id", asset.asset_id},
                          {"digestSha256", asset.digest_sha256},
                          {"mediaType", asset.media_type},
                          {"representation", "image"}});
  }
  Json out{{"version", 1},
           {"assets", listed},
           {"components", Json::array({Json{{"id", "c"}, {"order", 0}, {"html", "<b></b>"}, {"css", ""}}})},
           {"mounts", std::move(mounts)}};
  // Must stay the last change, as the digest covers the assets, components and mounts already in
  // `out`. The right side of an assignment is evaluated first, so the digest is taken before its
  // own key exists.
  out["integritySha256"] = authored_detail_integrity(out);
  return out;
}

// Pins a staged asset by id, digest and media type, and returns JSON text; the pin's byte length
// and file name are left out.
inline std::string image_icon_json(const ImportedDetailAsset& asset) {
  return Json{{"kind", "image"},
              {"assetId", asset.asset_id},
              {"digestSha256", asset.digest_sha256},
              {"mediaType", asset.media_type}}
      .dump();
}

class FinalizeFixture : public ::testing::Test {
 protected:
  // A fatal failure in `open` during set-up makes gtest skip the test body, so tests may use
  // `store` without checking it.
  void SetUp() override { open(); }

  // A fresh store, for tables of cases that each stage an import.
  void reset() {
    // The store goes before its files. The `-wal` and `-shm` side files go too, so that a new
    // database never meets the old one's log; `remove` accepts a file that does not exist.
    store.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::filesystem::remove(folder.path / (std::string("graph.sqlite3") + suffix));
    }
    open();
  }

  void open() {
    auto opened = storage::SqliteGraphStore::open(folder.path / "graph.sqlite3");
    ASSERT_TRUE(opened) << opened.error().display();
    store.emplace(std::move(*opened));
  }

  void sql(std::string_view text) {
    auto connection = store->acquire_sync();
    ASSERT_TRUE(connection) << connection.error().display();
    auto ran = connection->execute_script(text);
    ASSERT_TRUE(ran) << text << ": " << ran.error().text();
  }

  // The stage row (kept when bytes were staged first) and one turn row per
  // turn, positions from 0.
  void stage(const std::vector<ImportedTurn>& turns, std::optional<std::int64_t> project_id = project,
             std::string_view standalone_inputs = "[]") {
    auto connection = store->acquire_sync();
    ASSERT_TRUE(connection) << connection.error().display();
    // If `staged_asset` made the row first, only the project and standalone inputs change; digest,
    // thread and creation time stay. A `project_id` of nullopt thus also replaces the project
    // written there.
    auto staged = connection->execute(
        "INSERT INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at,standalone_inputs_json) "
        "VALUES (?1,?2,?3,?4,'2026-01-02T03:04:05Z',?5) ON CONFLICT(import_id) DO UPDATE SET "
        "project_id=excluded.project_id,standalone_inputs_json=excluded.standalone_inputs_json",
        import_id, std::string(64, '0'), project_id, thread, standalone_inputs);
    ASSERT_TRUE(staged) << staged.error().text();
    for (std::size_t i = 0; i < turns.size(); ++i) {
      auto added = connection->execute(
          "INSERT INTO graph_import_turns(import_id,position,source_turn_id,turn_json) VALUES (?1,?2,?3,?4)", import_id,
          static_cast<std::int64_t>(i), turns[i].source_turn_id, json::write_text(turns[i]));
      ASSERT_TRUE(added) << added.error().text();
    }
  }

  // Stages `bytes` for the import and returns the pin that names them.
  // Public: tables of cases stage bytes through the fixture.
 public:
  ImportedDetailAsset staged_asset(std::string asset_id, std::string_view bytes, std::string media_type = "image/png") {
    // The digest comes from the bytes themselves, so two asset ids with equal bytes share one
    // digest. The content table below stores no asset id.
    ImportedDetailAsset asset{std::move(asset_id), text::sha256_hex(bytes), std::move(media_type), bytes.size(), "user",
                              "picture.png"};
    auto connection = store->acquire_sync();
    // EXPECT is used because gtest's ASSERT macros return without a value, which a function
    // returning a pin does not allow.
    EXPECT_TRUE(connection);
    // Bytes may be staged before the turns; the stage row comes first.
    auto begun = connection->execute(
        "INSERT OR IGNORE INTO graph_imports(import_id,source_sha256,project_id,thread_id,created_at) VALUES "
        "(?1,?2,?3,?4,'2026-01-02T03:04:05Z')",
        import_id, std::string(64, '0'), project, thread);
    EXPECT_TRUE(begun) << begun.error().text();
    auto added = connection->execute(
        "INSERT OR IGNORE INTO graph_import_asset_contents(import_id,digest_sha256,media_type,byte_length,content) "
        "VALUES (?1,?2,?3,?4,?5)",
        import_id, asset.digest_sha256, asset.media_type, static_cast<std::int64_t>(bytes.size()),
        std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    EXPECT_TRUE(added) << added.error().text();
    return asset;
  }

 protected:
  // Loads the stage and runs phases 1 to `through` in one transaction,
  // committed only when every phase succeeds.
  GraphResult<FinalizeState> finalize(int through = 6) {
    auto transaction = store->begin_write_sync();
    if (!transaction) return std::unexpected(std::move(transaction.error()));
    auto state = load_finalize_state(*transaction, import_id);
    if (!state) return state;
    using Phase = GraphResult<void> (*)(sqlite::Session&, FinalizeState&);
    // The order matters: edges and layers store row ids of nodes, and membership rows store row
    // ids of layers and edges, so each kind of row must exist before another refers to it.
    const Phase phases[] = {finalize_interaction_nodes, finalize_content_nodes, finalize_layers,
                            finalize_provenance_layers, finalize_layer_members, finalize_context_occurrence_layers};
    for (int i = 0; i < through; ++i) {
      if (auto done = phases[i](*transaction, *state); !done) return std::unexpected(std::move(done.error()));
    }
    if (auto committed = transaction->commit(); !committed) {
      return std::unexpected(GraphError::storage(committed.error().text()));
    }
    return state;
  }

  // Each row of a query selecting one text column.
  std::vector<std::string> rows(std::string_view query) {
    std::vector<std::string> out;
    auto connection = store->acquire_sync();
    EXPECT_TRUE(connection);
    auto statement = connection->prepare(query);
    EXPECT_TRUE(statement) << query << ": " << statement.error().text();
    // Without a statement there is nothing to step; the failed expectation above has already
    // marked the test.
    if (!statement) return out;
    while (true) {
      auto row = statement->step();
      EXPECT_TRUE(row) << query;
      // A step can fail or report the end. Both stop the loop and return what was read so far, but
      // only a failure fails the test.
      if (!row || !*row) return out;
      auto value = (*row)->get<std::optional<std::string>>(0);
      EXPECT_TRUE(value) << query << ": " << value.error().text();
      out.push_back(value && *value ? **value : "NULL");
    }
  }
  std::int64_t count(std::string_view table) {
    // Cast to text because `rows` reads text columns. COUNT yields a row even for an empty table,
    // so -1 means the query itself failed.
    auto found = rows(fmt::format("SELECT CAST(COUNT(*) AS TEXT) FROM {}", table));
    return found.empty() ? -1 : std::stoll(found.front());
  }
  // The row id of a node or layer by its stored client key.
  std::string id_of(std::string_view table, std::string_view key) {
    auto found = rows(fmt::format("SELECT CAST(id AS TEXT) FROM {} WHERE client_key='{}'", table, key));
    // No match and several matches both give "missing" plus the key, which can equal no numeric
    // id, so the comparison fails and names the key. The key is pasted into quoted SQL and must
    // hold no single quote.
    return found.size() == 1 ? found.front() : "missing " + std::string(key);
  }

  // Declared before `store` so that it is destroyed after it: members go in reverse order, and the
  // database closes before its folder is removed.
  vostrek::testing::TempDir folder;
  std::optional<storage::SqliteGraphStore> store;
};

}  // namespace vostrek::graph::import::testing
