#pragma once
// What one index write does on the worker's connection: apply an accepted
// publication under its targets, remove one, record the target's revision
// and commit, or roll back; and the reads of that revision bookkeeping.
// Each routine runs inside a job, in the engine transaction that the write
// began; apply and remove leave the transaction open for the caller to
// commit or roll back.
//
// Every statement here is fixed text, run through the connection's
// PreparedStatements so that each is prepared once per connection.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/model/accepted_graph.h"
#include "graph/search_index.h"
#include "graph/search_rebuild.h"
#include "graph_server/search_index/chained_error.h"

namespace lbug::common {
class Value;
}

namespace vostrek::graph_server::search_index {

class PreparedStatements;

namespace schema {
enum class Table;
}

namespace write_statements {

// Every property but published_targets is overwritten, so the last
// publication applied wins; the target list only ever grows.
inline constexpr std::string_view content =
    "MERGE (n:Content {id: $id}) SET n.kind = $kind, n.icon = $icon, n.title = $title, n.detail = $detail, "
    "n.state = $state, n.published_targets = CASE WHEN n.published_targets IS NULL THEN $targets ELSE "
    "list_distinct(list_concat(n.published_targets, $targets)) END";
inline constexpr std::string_view layer =
    "MERGE (l:Layer {id: $id}) SET l.state = $state, l.layout_version = $layout_version, "
    "l.has_layout = $has_layout, l.published_targets = CASE WHEN l.published_targets IS NULL THEN $targets ELSE "
    "list_distinct(list_concat(l.published_targets, $targets)) END";
// Relationship tables have no key: a MERGE finds a relationship only when
// its endpoints and its id both match, and writes nothing when an endpoint
// is missing.
inline constexpr std::string_view contains =
    "MATCH (l:Layer), (n:Content) WHERE l.id = $layer AND n.id = $content MERGE (l)-[m:CONTAINS {id: $id}]->(n) "
    "SET m.member_order = $member_order, m.x = $x, m.y = $y, m.has_xy = $has_xy, m.published_targets = CASE WHEN "
    "m.published_targets IS NULL THEN $targets ELSE list_distinct(list_concat(m.published_targets, $targets)) END";
inline constexpr std::string_view connected =
    "MATCH (a:Content), (b:Content) WHERE a.id = $from AND b.id = $to MERGE (a)-[r:CONNECTED {id: $id}]->(b) "
    "SET r.state = $state, r.published_targets = CASE WHEN r.published_targets IS NULL THEN $targets ELSE "
    "list_distinct(list_concat(r.published_targets, $targets)) END";
inline constexpr std::string_view expands =
    "MATCH (n:Content), (l:Layer) WHERE n.id = $source AND l.id = $target MERGE (n)-[a:EXPANDS {id: $id}]->(l) "
    "SET a.source_layer_id = $source_layer_id, a.label = $label, a.variant = $variant, a.icon = $icon, "
    "a.description = $description, a.relation = $relation, a.state = $state, a.published_targets = CASE WHEN "
    "a.published_targets IS NULL THEN $targets ELSE list_distinct(list_concat(a.published_targets, $targets)) END";
inline constexpr std::string_view references =
    "MATCH (n:Content), (l:Layer) WHERE n.id = $source AND l.id = $target MERGE (n)-[a:REFERENCES {id: $id}]->(l) "
    "SET a.source_layer_id = $source_layer_id, a.label = $label, a.variant = $variant, a.icon = $icon, "
    "a.description = $description, a.relation = $relation, a.state = $state, a.published_targets = CASE WHEN "
    "a.published_targets IS NULL THEN $targets ELSE list_distinct(list_concat(a.published_targets, $targets)) END";

inline constexpr std::string_view content_count = "MATCH (n:Content) RETURN count(*)";

// A node written as above that also answers whether the statement created
// it: a node no statement has written yet has neither its first property
// nor a target list, and no relationship can reach it.
inline constexpr std::string_view fresh_content =
    "MERGE (n:Content {id: $id}) WITH n, n.kind IS NULL AND n.published_targets IS NULL AS fresh "
    "SET n.kind = $kind, n.icon = $icon, n.title = $title, n.detail = $detail, "
    "n.state = $state, n.published_targets = CASE WHEN n.published_targets IS NULL THEN $targets ELSE "
    "list_distinct(list_concat(n.published_targets, $targets)) END RETURN fresh";
inline constexpr std::string_view fresh_layer =
    "MERGE (l:Layer {id: $id}) WITH l, l.state IS NULL AND l.published_targets IS NULL AS fresh "
    "SET l.state = $state, l.layout_version = $layout_version, "
    "l.has_layout = $has_layout, l.published_targets = CASE WHEN l.published_targets IS NULL THEN $targets ELSE "
    "list_distinct(list_concat(l.published_targets, $targets)) END RETURN fresh";

inline constexpr std::string_view delete_connected = "MATCH ()-[r:CONNECTED]->() WHERE r.id = $id DELETE r";
inline constexpr std::string_view delete_contains = "MATCH ()-[r:CONTAINS]->() WHERE r.id = $id DELETE r";
inline constexpr std::string_view delete_expands = "MATCH ()-[r:EXPANDS]->() WHERE r.id = $id DELETE r";
inline constexpr std::string_view delete_references = "MATCH ()-[r:REFERENCES]->() WHERE r.id = $id DELETE r";
inline constexpr std::string_view delete_layer = "MATCH (n:Layer) WHERE n.id = $id DETACH DELETE n";
inline constexpr std::string_view delete_content = "MATCH (n:Content) WHERE n.id = $id DETACH DELETE n";

// The relationship statement that creates instead of merging, for a table
// of relationships: the merge's match of both ends by key, then the
// relationship with every property the merge would set.
std::string_view create_statement(schema::Table table);
// The relationship statement that sets one found from its ends, each
// looked up by key, answering its id; nothing when it is not there.
std::string_view update_statement(schema::Table table);

inline constexpr std::string_view write_revision =
    "MERGE (r:IndexRevision {target: $target}) SET r.revision = $revision";
// The same for a target that has a revision already (answering a row), at
// a fraction of the merge's cost.
inline constexpr std::string_view update_revision =
    "MATCH (r:IndexRevision {target: $target}) SET r.revision = $revision RETURN r.target";
inline constexpr std::string_view read_revision = "MATCH (r:IndexRevision) WHERE r.target = $target RETURN r.revision";
inline constexpr std::string_view revision_count = "MATCH (r:IndexRevision) RETURN count(r)";
inline constexpr std::string_view revision_targets = "MATCH (r:IndexRevision) RETURN r.target";

}  // namespace write_statements

// Elements of one table from which a publication writes them as one batch
// rather than each with its own statement.
inline constexpr std::size_t batch_rows = 16;
// Content nodes from which no table is written as a batch any more. The
// engine finds a batch's endpoints by pairing whole scans of the node
// tables, so a batch grows with the square of the index: at about this
// size it costs what a statement per element costs (which stays the same
// however large the index is), and at a few times more a single batch
// fills the buffer pool and fails.
inline constexpr std::uint64_t batch_content_limit = 20'000;

// Writes every element of the publication under the targets, in the order
// of schema::publication_elements; the first failing statement ends it.
// Applying the same publication again changes nothing. Batches are written
// only while the index holds fewer than `batch_up_to` Content nodes.
//
// A relationship with an end that this apply has just created cannot exist
// yet, so it is created outright; every other one is merged. The engine
// merges a relationship by scanning its table from one end, which costs
// several times the write itself whatever the index holds; creating one
// only looks its two ends up by their keys.
[[nodiscard]] std::expected<void, ChainedError> apply_closure(PreparedStatements& statements,
                                                              std::span<const graph::SearchTarget> targets,
                                                              const graph::AcceptedGraphPublication& publication,
                                                              std::uint64_t batch_up_to = batch_content_limit);

// Fills a store that holds nothing yet with what applying the snapshot's
// closures target by target would leave (each element once, with the
// values of its last application and the targets of every closure that
// holds it; a relationship only when both its ends are there), then records
// every target's revision. Each table is one bulk copy of the engine, which
// costs the same per element however many there are: a whole generation
// is built in seconds where applying closure by closure takes minutes.
[[nodiscard]] std::expected<void, ChainedError> load_snapshot(PreparedStatements& statements,
                                                              const graph::SearchIndexRebuildSnapshot& snapshot);

// Deletes every element of the publication outright, whatever other
// publications or targets hold it, with every relationship still attached
// to a deleted node: relationships first, then layers, then contents, each
// group in ascending order of table name and identity. Elements not present
// delete nothing.
[[nodiscard]] std::expected<void, ChainedError> remove_closure(PreparedStatements& statements,
                                                               const graph::AcceptedGraphPublication& publication);

// One Content node; `targets` is an engine list of STRING
// (schema::published_targets).
[[nodiscard]] std::expected<void, ChainedError> write_node(PreparedStatements& statements,
                                                           const lbug::common::Value& targets,
                                                           const graph::GraphNode& node);
// One EXPANDS or REFERENCES relationship; writes nothing for an action the
// index does not hold.
[[nodiscard]] std::expected<void, ChainedError> write_action(PreparedStatements& statements,
                                                             const lbug::common::Value& targets,
                                                             const graph::GraphAction& action);

[[nodiscard]] std::expected<void, ChainedError> write_revision(PreparedStatements& statements,
                                                               graph::SearchTarget target,
                                                               graph::SearchIndexRevision revision);

// The end of a write that commits: records the target's revision, then
// "COMMIT". When either fails it runs "ROLLBACK" (whose own failure is
// ignored) and answers with the first failure, so the transaction is never
// left open.
[[nodiscard]] std::expected<void, ChainedError> commit_revision(PreparedStatements& statements,
                                                                graph::SearchTarget target,
                                                                graph::SearchIndexRevision revision);
// The end of a write that does not: "ROLLBACK".
[[nodiscard]] std::expected<void, ChainedError> rollback_write(PreparedStatements& statements);

// The target's committed revision; none without one, or when the stored
// one is 0 or less.
[[nodiscard]] std::expected<std::optional<graph::SearchIndexRevision>, ChainedError> read_revision(
    PreparedStatements& statements, graph::SearchTarget target);
[[nodiscard]] std::expected<std::uint64_t, ChainedError> revision_count(PreparedStatements& statements);
// The text forms of the targets with a revision, in the engine's row order.
[[nodiscard]] std::expected<std::vector<std::string>, ChainedError> revision_targets(PreparedStatements& statements);

}  // namespace vostrek::graph_server::search_index
