// A planned query as the engine's Cypher: the exact texts of the main
// statement, the work probe and the expansion probes, the parameter list,
// the generated names, and the column positions; then the lowered
// statements run on a real index store filled through publications.
#include "graph_server/search_index/query/lower.h"

#include <lbug.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fixtures/dodovad_index.h"
#include "fixtures/index_records.h"
#include "fixtures/query_plans.h"
#include "graph/model/accepted_graph.h"
#include "graph/query/parser/parser.h"
#include "graph_server/search_index/query/execute.h"
#include "graph_server/search_index/query/expressions.h"
#include "graph_server/search_index/query/ordering.h"
#include "graph_server/search_index/query/parameters.h"
#include "graph_server/search_index/statements.h"
#include "graph_server/search_index/value.h"

namespace vostrek::graph_server::search_index::query {
namespace search_index_query_lower_test {

using nlohmann::json;
using namespace testing::plans;

// The target the helpers lower for unless a test names another. It reaches the statements as the
// text "thread:7", the value that published_targets is searched for.
const graph::SearchTarget thread7 = graph::SearchTarget::thread(graph::ThreadId::unchecked(7));
const graph::SearchTarget thread8 = graph::SearchTarget::thread(graph::ThreadId::unchecked(8));

// Request parameters and result values share this tagged form, so the same helper builds both the
// inputs and the expected cells.
json tagged_string(const char* s) { return json{{"type", "string"}, {"value", s}}; }

// The defaults explain the limits in the expected texts: 4096 expansions give LIMIT 4097 on the
// expansion probes, and 1024 rows give LIMIT 1025 on the statement and the work probe. A failed
// lowering is recorded as a test failure and an empty query is returned, so the caller goes on and
// must not index into its lists without an ASSERT.
LoweredQuery lowered(const graph::QueryPlan& plan, const graph::QueryParameters& parameters = {},
                     std::uint64_t expansions = 4096, std::uint64_t rows = 1024, graph::SearchTarget target = thread7) {
  auto out = lower(plan, parameters, target, expansions, rows);
  EXPECT_TRUE(out) << (out ? "" : out.error().message);
  return out ? std::move(*out) : LoweredQuery{};
}

// Keeps the order of the list, which the tests check: the target parameter comes first, then the
// query's own.
std::vector<std::string> parameter_names(const LoweredQuery& query) {
  std::vector<std::string> names;
  for (const auto& [name, value] : query.parameters) names.push_back(name);
  return names;
}

// The text between two markers of a statement ("" for the end).
std::string between(const std::string& statement, const std::string& from, const std::string& to) {
  // The search takes the first `from` but the last `to`, so the text between may itself contain
  // the closing marker. A marker that is missing, or an end that lies before the beginning, gives
  // a "<no ...>" text, which shows in the failure message and keeps the subtraction below from
  // wrapping around.
  const auto start = statement.find(from);
  if (start == std::string::npos) return "<no " + from + ">";
  const auto begin = start + from.size();
  const auto end = to.empty() ? statement.size() : statement.rfind(to);
  return end == std::string::npos || end < begin ? "<no " + to + ">" : statement.substr(begin, end - begin);
}
std::string match_of(const std::string& statement) { return between(statement, "MATCH ", " WHERE "); }
// The closing marker is RETURN, so a HINT or a WITH stage that stands before it is part of what
// this returns. Tests that compare conditions alone use plans that get neither.
std::string where_of(const std::string& statement) { return between(statement, " WHERE ", " RETURN "); }
std::string return_of(const std::string& statement) { return between(statement, " RETURN ", " LIMIT "); }

// Parses real query text, so the plans come with the binding names as the user wrote them; the
// vostrek_user_ prefix is added by the lowering. A parse failure is recorded and an empty plan
// returned.
graph::QueryPlan parsed(std::string_view text) {
  auto plan = graph::parse(text, graph::QueryLimits::defaults());
  EXPECT_TRUE(plan) << text << ": " << (plan ? "" : plan.error().message);
  return plan ? std::move(*plan) : graph::QueryPlan{};
}

// Used for the exact texts and again on the real index. Its CONTAINS relationship has no name, so
// it gets a generated one, and its label predicate separates the main statement from the work
// probe, which leaves it out.
graph::QueryPlan membership_and_expansion() {
  return parsed(
      "MATCH (l:Layer)-[:CONTAINS]->(c:Content)-[e:EXPANDS]->(d:Layer) WHERE e.label = $label "
      "RETURN c.title AS title, e.icon AS icon");
}

// One CONNECTED hop between two Content nodes reads the same backwards, and its predicates differ
// at the two ends, so it needs the orientation condition. The column list puts a DISTINCT
// aggregate before a plain one, so the columns have to be reordered.
graph::QueryPlan connected_counts() {
  return parsed(
      "MATCH (a:Content)-[:CONNECTED]-(b:Content) WHERE a.state = $s AND b.title IS NOT NULL "
      "RETURN a.title AS title, count(DISTINCT b) AS n, max(b.title) AS last");
}

TEST(Lower, MembershipAndExpansionExample) {
  const auto query = lowered(membership_and_expansion(), {{"label", tagged_string("Open")}});
  // The unnamed relationship is numbered by part and hop, both from zero: part 0, hop 0 gives
  // vostrek_rel_0_0. Names written in the query get the vostrek_user_ prefix, which keeps the two
  // kinds apart.
  const std::string match =
      "MATCH (vostrek_user_l:Layer)-[vostrek_rel_0_0:CONTAINS]->(vostrek_user_c:Content)-[vostrek_user_e:EXPANDS]->"
      "(vostrek_user_d:Layer)";
  // The order is fixed: scope of the nodes, scope of the relationships, pairwise distinct
  // relationships, then the tie of an action to its layer. The last one is needed because a
  // Content node may belong to several layers: an EXPANDS counts only for the layer it was written
  // in.
  const std::string structural =
      "list_contains(vostrek_user_l.published_targets, $__vostrek_target) AND "
      "list_contains(vostrek_user_c.published_targets, $__vostrek_target) AND "
      "list_contains(vostrek_user_d.published_targets, $__vostrek_target) AND "
      "list_contains(vostrek_rel_0_0.published_targets, $__vostrek_target) AND "
      "list_contains(vostrek_user_e.published_targets, $__vostrek_target) AND "
      "vostrek_rel_0_0.id <> vostrek_user_e.id AND vostrek_user_e.source_layer_id = vostrek_user_l.id";
  const std::string hint =
      " HINT (((vostrek_user_l JOIN vostrek_rel_0_0) JOIN (vostrek_user_c JOIN vostrek_user_e)) JOIN vostrek_user_d)";
  // Two visible columns are followed by five identities, three nodes and two relationships, so the
  // aliases run from 0 to 6. The limit is one above the 1024 rows asked for, so a result of
  // exactly 1024 rows can be told from a larger one.
  EXPECT_EQ(query.statement,
            match + " WHERE " + structural + " AND vostrek_user_e.label = $label" + hint +
                " RETURN vostrek_user_c.title AS vostrek_column_0, "
                "CASE WHEN vostrek_user_e.icon <> '' THEN vostrek_user_e.icon ELSE NULL END AS vostrek_column_1, "
                "vostrek_user_l.id AS vostrek_column_2, vostrek_user_c.id AS vostrek_column_3, "
                "vostrek_user_d.id AS vostrek_column_4, vostrek_rel_0_0.id AS vostrek_column_5, "
                "vostrek_user_e.id AS vostrek_column_6 LIMIT 1025");
  // The work probe has the same pattern, structural conditions and hint but not `label = $label`.
  // It therefore measures the rows the match yields before the query's own predicates cut them
  // down.
  EXPECT_EQ(query.work_probe, match + " WHERE " + structural + hint +
                                  " RETURN vostrek_user_l.id AS vostrek_probe_0, vostrek_user_c.id AS vostrek_probe_1, "
                                  "vostrek_user_d.id AS vostrek_probe_2, vostrek_rel_0_0.id AS vostrek_probe_3, "
                                  "vostrek_user_e.id AS vostrek_probe_4 LIMIT 1025");
  // There is one probe for each hop prefix. The first covers only the CONTAINS hop, so it has a
  // single relationship: no distinctness condition, no source layer and no join hint. The second
  // covers the whole part and equals the work probe except for its aliases and its limit.
  EXPECT_EQ(query.expansion_probes,
            (std::vector<std::string>{
                "MATCH (vostrek_user_l:Layer)-[vostrek_rel_0_0:CONTAINS]->(vostrek_user_c:Content) WHERE "
                "list_contains(vostrek_user_l.published_targets, $__vostrek_target) AND "
                "list_contains(vostrek_user_c.published_targets, $__vostrek_target) AND "
                "list_contains(vostrek_rel_0_0.published_targets, $__vostrek_target) RETURN "
                "vostrek_user_l.id AS vostrek_expansion_0, vostrek_user_c.id AS vostrek_expansion_1, "
                "vostrek_rel_0_0.id AS vostrek_expansion_2 LIMIT 4097",
                match + " WHERE " + structural + hint +
                    " RETURN vostrek_user_l.id AS vostrek_expansion_0, vostrek_user_c.id AS vostrek_expansion_1, "
                    "vostrek_user_d.id AS vostrek_expansion_2, vostrek_rel_0_0.id AS vostrek_expansion_3, "
                    "vostrek_user_e.id AS vostrek_expansion_4 LIMIT 4097",
            }));
  // ASSERT and not EXPECT, because the lines below index into the list.
  ASSERT_EQ(parameter_names(query), (std::vector<std::string>{"__vostrek_target", "label"}));
  EXPECT_EQ(query.parameters[0].second.toString(), "thread:7");
  EXPECT_EQ(query.parameters[1].second.toString(), "Open");
  EXPECT_EQ(query.column_positions, (std::vector<std::size_t>{0, 1}));
}

// The one change from the straightforward RETURN list: the DISTINCT
// aggregate goes last, keeping its alias, and its position says so.
TEST(Lower, ConnectedCountsExampleSendsTheDistinctAggregateLast) {
  // The pattern is found from both ends, so the statement adds `a.id < b.id OR NOT (mirrored
  // predicates)`. The mirror of "a.state = $s AND b.title IS NOT NULL" is "b.state = $s AND
  // a.title IS NOT NULL". If the mirrored row passes too, only the one with the lower id first is
  // kept; if it does not, this row is the sole answer for its edge and must stay.
  const auto query = lowered(connected_counts(), {{"s", tagged_string("accepted")}});
  EXPECT_EQ(query.statement,
            "MATCH (vostrek_user_a:Content)-[vostrek_rel_0_0:CONNECTED]-(vostrek_user_b:Content) WHERE "
            "list_contains(vostrek_user_a.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_user_b.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_rel_0_0.published_targets, $__vostrek_target) AND "
            "vostrek_user_a.state = $s AND vostrek_user_b.title IS NOT NULL AND "
            "(vostrek_user_a.id < vostrek_user_b.id OR NOT (vostrek_user_b.state = $s AND "
            "vostrek_user_a.title IS NOT NULL)) RETURN vostrek_user_a.title AS vostrek_column_0, "
            "collect(vostrek_user_b.title) AS vostrek_column_2, count(DISTINCT vostrek_user_b) AS vostrek_column_1 "
            "LIMIT 1025");
  // An alias carries the written column number, a position tells where the value sits in the row.
  // `n` is written second but is returned third, so its position is 2, and `last` takes position
  // 1.
  EXPECT_EQ(query.column_positions, (std::vector<std::size_t>{0, 2, 1}));
  EXPECT_EQ(parameter_names(query), (std::vector<std::string>{"__vostrek_target", "s"}));
  // The probe has neither the predicates nor the orientation condition, so an edge counts once for
  // each direction in which the engine finds it.
  EXPECT_EQ(query.work_probe,
            "MATCH (vostrek_user_a:Content)-[vostrek_rel_0_0:CONNECTED]-(vostrek_user_b:Content) WHERE "
            "list_contains(vostrek_user_a.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_user_b.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_rel_0_0.published_targets, $__vostrek_target) RETURN "
            "vostrek_user_a.id AS vostrek_probe_0, vostrek_user_b.id AS vostrek_probe_1, "
            "vostrek_rel_0_0.id AS vostrek_probe_2 LIMIT 1025");
}

// Any item that contains a DISTINCT aggregate is moved, even one inside a list, as column `b`
// shows. The moved items keep their order among themselves, and so do those left in front. Column
// `a` thus lands third, which gives positions 2, 3, 0, 1. No identities follow, because they would
// become grouping keys beside the aggregates.
TEST(Lower, DistinctAggregatesGoLastInTheirOwnOrder) {
  const auto query = lowered(plan({chain({layer("l"), content("c")}, {out(RelationshipType::contains, "m")})}, {},
                                  {column("a", aggregate(AggregateFunction::count, binding("c"), true)),
                                   column("b", list({aggregate(AggregateFunction::sum, property("m", "order"), true)})),
                                   column("k", property("c", "kind")),
                                   column("t", aggregate(AggregateFunction::collect, property("c", "title")))}));
  EXPECT_EQ(return_of(query.statement),
            "vostrek_user_c.kind AS vostrek_column_2, collect(vostrek_user_c.title) AS vostrek_column_3, "
            "count(DISTINCT vostrek_user_c) AS vostrek_column_0, "
            "[sum(DISTINCT vostrek_user_m.member_order)] AS vostrek_column_1");
  EXPECT_EQ(query.column_positions, (std::vector<std::size_t>{2, 3, 0, 1}));
}

TEST(Lower, GeneratedNamesNeverMeetTheQuerysOwn) {
  // A binding that looks generated is prefixed like every other.
  const auto query = lowered(plan({chain({content("vostrek_rel_0_0"), content("b")}, {both()})}, {},
                                  {column("a", binding("vostrek_rel_0_0"))}));
  EXPECT_EQ(match_of(query.statement),
            "(vostrek_user_vostrek_rel_0_0:Content)-[vostrek_rel_0_0:CONNECTED]-(vostrek_user_b:Content)");

  // Only a plan that already holds the generated name makes it move on.
  auto taken =
      plan({chain({content("vostrek_rel_0_1"), content("x"), content("vostrek_rel_0_1_")}, {both(), both()})}, {}, {});
  // The generated name gets underscores appended until the plan holds no such binding. Both
  // vostrek_rel_0_1 and vostrek_rel_0_1_ are taken here, so two are needed. Hop 0 meets no clash
  // and keeps its plain name, and a relationship that already has a binding keeps that.
  EXPECT_EQ(relationship_binding(taken, 0, 1, std::nullopt), "vostrek_rel_0_1__");
  EXPECT_EQ(relationship_binding(taken, 0, 0, std::nullopt), "vostrek_rel_0_0");
  EXPECT_EQ(relationship_binding(taken, 0, 1, std::string("vostrek_user_r")), "vostrek_user_r");
}

// A request may supply parameters that the query does not use, and the name of the target must
// differ from those as well. If the two met, a request value could stand where the scope condition
// expects the target.
TEST(Lower, TheTargetParameterStepsAsideForSuppliedNames) {
  const auto base = plan({chain({content("c")})}, {}, {column("c", binding("c"))});
  struct Case {
    std::vector<std::string> supplied;
    const char* target_name;
  };
  // Underscores are added only while the current name is taken. In the last case only the longer
  // name is supplied, so the plain one is free and is used.
  const auto cases = std::vector<Case>{
      {{}, "__vostrek_target"},
      {{"__vostrek_target"}, "__vostrek_target_"},
      {{"__vostrek_target", "__vostrek_target_"}, "__vostrek_target__"},
      {{"__vostrek_target_"}, "__vostrek_target"},
  };
  for (const auto& [supplied, target_name] : cases) {
    graph::QueryParameters parameters;
    for (const auto& name : supplied) parameters[name] = tagged_string("x");
    // A project target is used here, so the test also shows that the kind is part of the bound
    // value: "project:3" and not just the number.
    const auto query =
        lowered(base, parameters, 4096, 1024, graph::SearchTarget::project(graph::ProjectId::unchecked(3)));
    ASSERT_FALSE(query.parameters.empty());
    EXPECT_EQ(query.parameters.front().first, target_name);
    EXPECT_EQ(query.parameters.front().second.toString(), "project:3");
    EXPECT_EQ(where_of(query.statement),
              fmt::format("list_contains(vostrek_user_c.published_targets, ${})", target_name));
  }
}

// The direction of the arrow comes from the plan, the label from the node, and CONNECTED is
// written without an arrow. A node without a label is matched bare. The unnamed relationships are
// numbered by part and hop as elsewhere.
TEST(Lower, PatternsFollowTheirArrowsLabelsAndPaths) {
  struct Case {
    const char* name;
    graph::PatternPart part;
    const char* match;
  };
  const auto cases = std::vector<Case>{
      {"incoming CONTAINS", chain({content("a"), layer("b")}, {in(RelationshipType::contains)}),
       "(vostrek_user_a:Content)<-[vostrek_rel_0_0:CONTAINS]-(vostrek_user_b:Layer)"},
      {"outgoing EXPANDS", chain({content("a"), layer("b")}, {out(RelationshipType::expands)}),
       "(vostrek_user_a:Content)-[vostrek_rel_0_0:EXPANDS]->(vostrek_user_b:Layer)"},
      {"incoming REFERENCES", chain({layer("a"), content("b")}, {in(RelationshipType::references, "r")}),
       "(vostrek_user_a:Layer)<-[vostrek_user_r:REFERENCES]-(vostrek_user_b:Content)"},
      {"no label", chain({node("x")}), "(vostrek_user_x)"},
      {"a path", chain({content("a"), content("b")}, {both("k")}, "p"),
       "vostrek_user_p = (vostrek_user_a:Content)-[vostrek_user_k:CONNECTED]-(vostrek_user_b:Content)"},
  };
  // The first node of the part is returned, so each case has a valid column. The path binding is
  // expected in the work probe as well as in the main statement; the expansion probes below drop
  // it.
  for (const auto& [name, part, match] : cases) {
    const auto query = lowered(plan({part}, {}, {column("v", binding(part.nodes.front().binding))}));
    EXPECT_EQ(match_of(query.statement), match) << name;
    EXPECT_EQ(match_of(query.work_probe), match) << name;
  }

  // The probes of a path's part carry no path binding.
  const auto path_query =
      lowered(plan({chain({content("a"), content("b")}, {both("k")}, "p")}, {}, {column("p", binding("p"))}));
  ASSERT_EQ(path_query.expansion_probes.size(), 1u);
  EXPECT_EQ(match_of(path_query.expansion_probes[0]),
            "(vostrek_user_a:Content)-[vostrek_user_k:CONNECTED]-(vostrek_user_b:Content)");
}

// Within one Cypher pattern the same relationship may not be used twice, and parts that share a
// node count as one connected pattern. Parts with no node in common stay apart, and their
// relationships may coincide, so the first case expects no condition.
TEST(Lower, RelationshipsOfJoinedPartsAreDistinct) {
  struct Case {
    const char* name;
    std::vector<graph::PatternPart> parts;
    const char* distinct;  // the "<>" conditions, joined
  };
  // Conditions appear when a part joins components that were separate before. In the third case t
  // is compared with r and with s, and then r with s, which had no condition between them until t
  // brought their components together. In the fourth, t joins only the component of s, so r stays
  // out of it.
  const auto cases = std::vector<Case>{
      {"two parts apart",
       {chain({layer("a"), content("b")}, {out(RelationshipType::contains, "r")}),
        chain({layer("c"), content("d")}, {out(RelationshipType::contains, "s")})},
       ""},
      {"two parts sharing a node",
       {chain({layer("a"), content("b")}, {out(RelationshipType::contains, "r")}),
        chain({content("x"), content("b")}, {both("s")})},
       "vostrek_user_s.id <> vostrek_user_r.id"},
      {"a third part joining two components",
       {chain({content("a"), content("b")}, {both("r")}), chain({content("c"), content("d")}, {both("s")}),
        chain({content("b"), content("c")}, {both("t")})},
       "vostrek_user_t.id <> vostrek_user_r.id AND vostrek_user_t.id <> vostrek_user_s.id AND "
       "vostrek_user_r.id <> vostrek_user_s.id"},
      {"a component left before the merged one",
       {chain({content("a"), content("b")}, {both("r")}), chain({content("c"), content("d")}, {both("s")}),
        chain({content("d"), content("e")}, {both("t")})},
       "vostrek_user_t.id <> vostrek_user_s.id"},
  };
  // The work probe is read because it holds only structural conditions. The loop looks for each
  // ".id <> ", widens it to the AND on either side, and joins the pieces in the order they stand,
  // so the order of the conditions is checked too.
  for (const auto& [name, parts, distinct] : cases) {
    const auto query = lowered(plan(parts, {}, {column("a", binding("a"))}));
    std::string found;
    std::string where = where_of(query.work_probe);
    for (std::size_t at = where.find(".id <> "); at != std::string::npos; at = where.find(".id <> ", at + 1)) {
      // The added 5 is the length of " AND ". Without an AND to the left the condition starts the
      // text, and without one to the right it runs to the end.
      const auto start = where.rfind(" AND ", at);
      const auto begin = start == std::string::npos ? 0 : start + 5;
      const auto end = where.find(" AND ", at);
      if (!found.empty()) found += " AND ";
      found += where.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }
    EXPECT_EQ(found, distinct) << name;
  }
}

TEST(Lower, ScopeConditionsAndColumnsFollowEveryPart) {
  // A node written in two parts: scoped twice, one identity each time,
  // and, where a relationship is returned, one node column.
  const auto parts = std::vector<graph::PatternPart>{
      chain({layer("l"), content("c")}, {out(RelationshipType::contains)}),
      chain({content("c"), content("d")}, {both()}),
  };
  // vostrek_user_c is written in both parts, and its scope condition is repeated for each of them.
  // The relationship conditions come after the nodes of their own part, and the distinctness of
  // the two relationships follows the scope of the second part.
  const auto plain = lowered(plan(parts, {}, {column("c", binding("c"))}));
  EXPECT_EQ(where_of(plain.work_probe),
            "list_contains(vostrek_user_l.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_user_c.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_rel_0_0.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_user_c.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_user_d.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_rel_1_0.published_targets, $__vostrek_target) AND "
            "vostrek_rel_1_0.id <> vostrek_rel_0_0.id");
  // The identities run part by part, nodes before relationships, so vostrek_user_c.id stands in
  // columns 2 and 4. Code that reads identities by position relies on this repetition: six hidden
  // columns follow the one visible column.
  EXPECT_EQ(return_of(plain.statement),
            "vostrek_user_c AS vostrek_column_0, vostrek_user_l.id AS vostrek_column_1, "
            "vostrek_user_c.id AS vostrek_column_2, vostrek_rel_0_0.id AS vostrek_column_3, "
            "vostrek_user_c.id AS vostrek_column_4, vostrek_user_d.id AS vostrek_column_5, "
            "vostrek_rel_1_0.id AS vostrek_column_6");
  // The member's connections to nodes of lower ids are answers too: no
  // orientation is kept for a node another part names.
  EXPECT_EQ(where_of(plain.statement), where_of(plain.work_probe));

  // Under an aggregate the identities are left out. Beside count(*) each of them would act as a
  // grouping key and split the count into single rows.
  const auto counted = lowered(plan(parts, {}, {column("n", count_star()), column("k", property("d", "kind"))}));
  EXPECT_EQ(return_of(counted.statement), "count(*) AS vostrek_column_0, vostrek_user_d.kind AS vostrek_column_1");
  EXPECT_EQ(counted.column_positions, (std::vector<std::size_t>{0, 1}));

  // A returned relationship needs its ends: every matched node follows.
  auto named = parts;
  // Only the second part's relationship is named, which is what makes returning it possible. The
  // first part's keeps its generated name.
  named[1].relationships[0].binding = "k";
  const auto related = lowered(plan(named, {}, {column("k", binding("k"))}));
  EXPECT_EQ(return_of(related.statement),
            "vostrek_user_k AS vostrek_column_0, vostrek_user_l.id AS vostrek_column_1, "
            "vostrek_user_c.id AS vostrek_column_2, vostrek_rel_0_0.id AS vostrek_column_3, "
            "vostrek_user_c.id AS vostrek_column_4, vostrek_user_d.id AS vostrek_column_5, "
            "vostrek_user_k.id AS vostrek_column_6, vostrek_user_l AS vostrek_column_7, "
            "vostrek_user_c AS vostrek_column_8, vostrek_user_d AS vostrek_column_9");
  // Beside an aggregate the nodes cannot follow as they are, since a bare node would become a
  // grouping key. They are collected instead, which keeps the groups as the query wrote them, and
  // their aliases continue from the visible columns.
  const auto collected = lowered(
      plan(named, {}, {column("n", count_star()), column("ks", aggregate(AggregateFunction::collect, binding("k")))}));
  EXPECT_EQ(return_of(collected.statement),
            "count(*) AS vostrek_column_0, collect(vostrek_user_k) AS vostrek_column_1, "
            "collect(vostrek_user_l) AS vostrek_column_2, collect(vostrek_user_c) AS vostrek_column_3, "
            "collect(vostrek_user_d) AS vostrek_column_4");
}

// The Content node `c` is a member of `l` through CONTAINS in another part, so its REFERENCES must
// name `l` as source layer. No CONTAINS in the plan reaches `x`, so its EXPANDS gets no such
// condition and may come from any layer in scope.
TEST(Lower, ActionsOfAMemberStartFromItsLayer) {
  // Across parts, and REFERENCES as well as EXPANDS.
  const auto query = lowered(plan({chain({layer("l"), content("c")}, {out(RelationshipType::contains, "m")}),
                                   chain({content("c"), layer("t")}, {out(RelationshipType::references, "r")}),
                                   chain({content("x"), layer("u")}, {out(RelationshipType::expands, "e")})},
                                  {}, {column("c", binding("c"))}));
  const auto where = where_of(query.statement);
  EXPECT_NE(where.find("vostrek_user_r.source_layer_id = vostrek_user_l.id"), std::string::npos) << where;
  EXPECT_EQ(where.find("vostrek_user_e.source_layer_id"), std::string::npos) << where;
  // A probe of the second part alone has no membership to tie it to.
  ASSERT_EQ(query.expansion_probes.size(), 3u);
  EXPECT_EQ(query.expansion_probes[1].find("source_layer_id"), std::string::npos);
}

// A part that reads the same backwards is found by the engine once each
// way: one of the two rows is kept, the other only where the query rejects
// the path read the other way. Every other part keeps both.
TEST(Lower, ConnectedOrientationMirrorsThePredicatesOfAPartReadBackwards) {
  // The predicates are chosen so that each case can change some and leave others. The one on `d`
  // names a node outside the mirrored part, and the one on `b` names a middle node, so neither
  // moves when the part is read backwards.
  const std::vector<graph::Predicate> predicates{
      compare("a", "title", ComparisonOperator::less, "t"), is_absent("c", "icon"), is_null("b", "kind"),
      compare("k", "state", ComparisonOperator::equal, "s"), is_absent("d", "layout_version")};
  // The query's own predicates in written order. A Content icon has no presence test, so its
  // absence is the constant false; that makes no difference here, since the text is compared and
  // not run.
  const std::string conditions =
      "vostrek_user_a.title < $t AND false AND vostrek_user_b.kind IS NULL AND vostrek_user_k.state = $s AND "
      "NOT (vostrek_user_d.has_layout)";
  struct Case {
    const char* name;
    std::vector<graph::PatternPart> parts;
    std::string orientation;  // "" for none
  };
  // Two hops over one label: read backwards, `a` and `c` change places, and so do the unnamed
  // relationship and `k`.
  const auto chain_abc = chain({content("a"), content("b"), content("c")}, {both(), both("k")});
  // With two relationships the tie is broken by their ids, with one by the ids of the end nodes,
  // since that relationship is its own mirror. Only predicates on a moved binding are mirrored, so
  // `b` and `d` drop out. A node shared with another part rules the mirror out, because the other
  // part would no longer match the same way. In (a)-(a)-(b), `a` would have to become both `b` and
  // `a`, so no exchange exists.
  const auto cases = std::vector<Case>{
      {"a chain: its ends and relationships change places, its middle stays",
       {chain_abc, chain({layer("d")})},
       "(vostrek_rel_0_0.id < vostrek_user_k.id OR NOT (vostrek_user_c.title < $t AND false AND "
       "vostrek_rel_0_0.state = $s))"},
      {"one hop: the ends change places and the relationship stays",
       {chain({content("a"), content("c")}, {both("k")}), chain({layer("d")})},
       "(vostrek_user_a.id < vostrek_user_c.id OR NOT (vostrek_user_c.title < $t AND false))"},
      {"there and back: its start and middle stay",
       {chain({content("a"), content("b"), content("a")}, {both(), both("k")}), chain({layer("d")})},
       "(vostrek_rel_0_0.id < vostrek_user_k.id OR NOT (vostrek_rel_0_0.state = $s))"},
      {"a chain whose middle node another part names",
       {chain_abc, chain({content("b"), layer("d")}, {in(RelationshipType::contains)})},
       ""},
      {"two parts sharing a node",
       {chain({content("a"), content("b")}, {both()}), chain({content("b"), content("c")}, {both("k")}),
        chain({layer("d")})},
       ""},
      {"a binding that reads backwards as two others",
       {chain({content("a"), content("a"), content("b")}, {both(), both("k")}), chain({layer("d")})},
       ""},
  };
  for (const auto& [name, parts, orientation] : cases) {
    const auto query = lowered(plan(parts, predicates, {column("a", binding("a"))}),
                               {{"t", tagged_string("m")}, {"s", tagged_string("accepted")}});
    // The three pieces are joined in a fixed order: the structure as the work probe has it, the
    // query's predicates, then the orientation. Each of these plans has more than one part, so no
    // join hint falls into the compared text.
    EXPECT_EQ(where_of(query.statement),
              where_of(query.work_probe) + " AND " + conditions + (orientation.empty() ? "" : " AND " + orientation))
        << name;
  }
}

// `t` is used by two predicates and a column and is bound once. The predicates come first in
// written order, t then k; the parameters of the columns follow sorted by name, so `a` stands
// before `z` although `z` is written first.
TEST(Lower, BindsEachParameterOnceInOrderOfFirstUse) {
  const auto query = lowered(
      plan({chain({content("c")})}, {equals("c", "title", "t"), equals("c", "kind", "k"), equals("c", "state", "t")},
           {column("z", parameter("z")), column("t", parameter("t")), column("a", parameter("a"))}),
      {{"a", tagged_string("1")},
       {"k", tagged_string("2")},
       {"t", tagged_string("3")},
       {"z", json{{"type", "integer"}, {"value", "4"}}}});
  EXPECT_EQ(parameter_names(query), (std::vector<std::string>{"__vostrek_target", "t", "k", "a", "z"}));
  // An integer travels as text in the request and must arrive in the engine as a 64-bit number.
  EXPECT_EQ(query.parameters.back().second.getValue<std::int64_t>(), 4);
}

TEST(Lower, ALargeReturnedValueReachesTheEngineAsAnEmptyValueOfItsType) {
  const json long_text = tagged_string(std::string(300, 'x').c_str());
  // Both values are large in different ways, one long string and a list of many short ones, so the
  // size of a list must take its elements into account. The third parameter of the query below is
  // short and has to pass unchanged.
  json long_list{{"type", "list"}, {"elementType", {{"kind", "string"}}}, {"values", json::array()}};
  for (int i = 0; i < 100; ++i) long_list["values"].push_back(tagged_string("four"));

  // Only returned: under its own name.
  auto query = lowered(parsed("MATCH (c:Content) RETURN $s AS s, $l AS l, $short AS short"),
                       {{"s", long_text}, {"l", long_list}, {"short", tagged_string("kept")}});
  ASSERT_EQ(parameter_names(query), (std::vector<std::string>{"__vostrek_target", "l", "s", "short"}));
  EXPECT_EQ(query.parameters[1].second.getDataType().toString(), "STRING[]");
  EXPECT_EQ(lbug::common::NestedVal::getChildrenSize(&query.parameters[1].second), 0u);
  EXPECT_EQ(query.parameters[2].second.getValue<std::string>(), "");
  EXPECT_EQ(query.parameters[3].second.getValue<std::string>(), "kept");
  // Only the visible columns are compared; the cut falls within the third alias, before the
  // identities that follow.
  EXPECT_EQ(return_of(query.statement).substr(0, 59), "$s AS vostrek_column_0, $l AS vostrek_column_1, $short AS v");

  // Compared too: the comparison keeps the value, the column reads the
  // stand-in under a name no request parameter holds.
  query = lowered(parsed("MATCH (c:Content) WHERE c.title <> $s RETURN $s AS s"),
                  {{"s", long_text}, {"__vostrek_carried_s", tagged_string("x")}});
  // The query compares and returns `s`, so two bindings are needed. The plain generated name is
  // supplied by the request, so an underscore is added; that supplied parameter is not used by the
  // query and is not bound itself.
  ASSERT_EQ(parameter_names(query), (std::vector<std::string>{"__vostrek_target", "s", "__vostrek_carried_s_"}));
  EXPECT_EQ(query.parameters[1].second.getValue<std::string>(), std::string(300, 'x'));
  EXPECT_EQ(query.parameters[2].second.getValue<std::string>(), "");
  EXPECT_NE(where_of(query.statement).find("vostrek_user_c.title <> $s"), std::string::npos);
  EXPECT_EQ(return_of(query.statement).substr(0, 45), "$__vostrek_carried_s_ AS vostrek_column_0, vo");
}

// Parameters are checked in the order they are bound: t and k from the predicates, then a and b by
// name. The error names the first that fails, so the order is part of what a client sees.
TEST(Lower, RefusesTheFirstMissingOrUnbindableParameter) {
  const auto used = plan({chain({content("c")})}, {equals("c", "title", "t"), equals("c", "kind", "k")},
                         {column("b", parameter("b")), column("a", parameter("a"))});
  struct Case {
    graph::QueryParameters supplied;
    const char* path;
    const char* message;
  };
  // With t and k supplied and only `b` beside them, the error is about `a`. In the fourth case `k`
  // is missing as well, but the malformed `t` comes first. In the fifth, the unknown type of `a`
  // is reported before the missing `b`. A missing value and one that cannot be bound are thus
  // found in the same pass.
  const auto cases = std::vector<Case>{
      {{}, "parameters.t", "the query uses $t but the request does not supply it"},
      {{{"t", tagged_string("x")}}, "parameters.k", "the query uses $k but the request does not supply it"},
      {{{"t", tagged_string("x")}, {"k", tagged_string("x")}, {"b", tagged_string("x")}},
       "parameters.a",
       "the query uses $a but the request does not supply it"},
      {{{"t", json{{"type", "integer"}, {"value", 1}}}}, "parameters.t", "an integer parameter travels as a string"},
      {{{"t", tagged_string("x")}, {"k", tagged_string("x")}, {"a", json{{"type", "date"}}}},
       "parameters.a",
       "`date` is not an admitted parameter type"},
  };
  for (const auto& [supplied, path, message] : cases) {
    const auto query = lower(used, supplied, thread7, 4096, 1024);
    ASSERT_FALSE(query) << message;
    EXPECT_EQ(query.error(), graph::QueryError::make(graph::QueryCode::invalid_request, path, message));
  }
}

// The three parts have two hops, none and one, which makes three probes: a part with a single node
// has nothing to expand. The bounds 9 and 0 give LIMIT 10 and LIMIT 1, so even a bound of zero
// rows reads one row and can notice that there was something.
TEST(Lower, ProbesCoverEveryHopPrefixWithTheExpansionGuard) {
  const auto query = lowered(plan({chain({layer("l"), content("c"), layer("d")},
                                         {out(RelationshipType::contains), out(RelationshipType::references, "r")}),
                                   chain({content("x")}), chain({content("y"), content("z")}, {both()})},
                                  {}, {column("x", binding("x"))}),
                             {}, 9, 0);
  ASSERT_EQ(query.expansion_probes.size(), 3u);
  EXPECT_EQ(return_of(query.expansion_probes[0]),
            "vostrek_user_l.id AS vostrek_expansion_0, vostrek_user_c.id AS vostrek_expansion_1, "
            "vostrek_rel_0_0.id AS vostrek_expansion_2");
  // The second probe covers both hops of the first part, so it holds the distinctness of the
  // relationships and the source layer. The first probe, with one hop, has no second relationship
  // for either.
  EXPECT_EQ(where_of(query.expansion_probes[1]),
            "list_contains(vostrek_user_l.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_user_c.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_user_d.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_rel_0_0.published_targets, $__vostrek_target) AND "
            "list_contains(vostrek_user_r.published_targets, $__vostrek_target) AND "
            "vostrek_rel_0_0.id <> vostrek_user_r.id AND vostrek_user_r.source_layer_id = vostrek_user_l.id");
  // The generated name uses the index of the part in the plan, 2, and not the index among the
  // parts that have hops.
  EXPECT_EQ(match_of(query.expansion_probes[2]),
            "(vostrek_user_y:Content)-[vostrek_rel_2_0:CONNECTED]-(vostrek_user_z:Content)");
  for (const auto& probe : query.expansion_probes) EXPECT_TRUE(probe.ends_with(" LIMIT 10")) << probe;
  EXPECT_TRUE(query.statement.ends_with(" LIMIT 1"));
  EXPECT_TRUE(query.work_probe.ends_with(" LIMIT 1"));

  // Adding one to the largest 64-bit value would wrap to LIMIT 0 and return nothing, so the limit
  // has to stay at the maximum.
  constexpr auto unbounded = std::numeric_limits<std::uint64_t>::max();
  const auto wide = lowered(plan({chain({content("y"), content("z")}, {both()})}, {}, {column("y", binding("y"))}), {},
                            unbounded, unbounded);
  EXPECT_TRUE(wide.statement.ends_with(" LIMIT 18446744073709551615"));
  EXPECT_TRUE(wide.work_probe.ends_with(" LIMIT 18446744073709551615"));
  EXPECT_TRUE(wide.expansion_probes.at(0).ends_with(" LIMIT 18446744073709551615"));
}

// A chain of two or more relationships is walked from the node an equality
// pins (the first such), else from its first node; from an end, each later
// hop joins its node and relationship first. Anything else is left to the
// engine.
TEST(Lower, AChainIsJoinedFromItsPinnedNode) {
  // Both relationships are named so that the hints can be read off directly: r lies between a and
  // b, s between b and c.
  const auto two_hops = [](std::vector<graph::Predicate> predicates) {
    return plan({chain({content("a"), content("b"), content("c")}, {both("r"), both("s")})}, std::move(predicates),
                {column("c", binding("c"))});
  };
  const graph::QueryParameters text{{"t", tagged_string("x")}};
  struct Case {
    std::string name;
    graph::QueryPlan plan;
    std::string hint;
  };
  // Only an equality on a node pins it. In the second case the `less` on `a` is passed over and
  // the walk starts from `c`; in the third `b` comes first among the equalities, and from the
  // middle the walk takes s and c before r and a. An equality on a relationship pins nothing, so
  // the walk starts at `a`. Single hops, several parts and a node met twice get no hint.
  const auto cases = std::vector<Case>{
      {"pinned first", two_hops({equals("a", "title", "t")}),
       " HINT (((vostrek_user_a JOIN vostrek_user_r) JOIN (vostrek_user_b JOIN vostrek_user_s)) JOIN vostrek_user_c)"},
      {"pinned last", two_hops({compare("a", "title", ComparisonOperator::less, "t"), equals("c", "title", "t")}),
       " HINT (((vostrek_user_c JOIN vostrek_user_s) JOIN (vostrek_user_b JOIN vostrek_user_r)) JOIN vostrek_user_a)"},
      {"pinned in the middle", two_hops({equals("b", "title", "t"), equals("c", "title", "t")}),
       " HINT ((((vostrek_user_b JOIN vostrek_user_s) JOIN vostrek_user_c) JOIN vostrek_user_r) JOIN vostrek_user_a)"},
      {"pinned relationship only", two_hops({equals("s", "state", "t")}),
       " HINT (((vostrek_user_a JOIN vostrek_user_r) JOIN (vostrek_user_b JOIN vostrek_user_s)) JOIN vostrek_user_c)"},
      {"one relationship",
       plan({chain({content("a"), content("b")}, {both("r")})}, {equals("b", "title", "t")},
            {column("a", binding("a"))}),
       ""},
      {"two parts",
       plan({chain({content("a"), content("b"), content("c")}, {both("r"), both("s")}), chain({content("d")})}, {},
            {column("a", binding("a"))}),
       ""},
      {"a cycle",
       plan({chain({content("a"), content("b"), content("a")}, {both("r"), both("s")})}, {},
            {column("a", binding("a"))}),
       ""},
  };
  for (const auto& [name, chained, hint] : cases) {
    const auto query = lowered(chained, text);
    // The hint stands between the conditions and RETURN and is taken with its leading space. The
    // work probe must carry a hint exactly when the statement does, since it is meant to measure
    // the same walk.
    const auto at = query.statement.find(" RETURN ");
    const auto starts = query.statement.find(" HINT ");
    EXPECT_EQ(starts == std::string::npos ? "" : query.statement.substr(starts, at - starts), hint) << name;
    EXPECT_EQ(query.work_probe.find(" HINT ") == std::string::npos, hint.empty()) << name;
  }
}

// Column `x` holds a DISTINCT and a plain count in one list, so moving whole columns cannot put
// the DISTINCT one last. The aggregates are therefore computed in a WITH stage and the list is
// built from them in RETURN.
TEST(Lower, OneColumnHoldingBothKindsOfAggregateGetsAStageOfItsOwn) {
  const auto query = lowered(
      plan({chain({layer("l"), content("c")}, {out(RelationshipType::contains)})}, {},
           {column("k", property("c", "kind")),
            column("x", list({aggregate(AggregateFunction::count, binding("c"), true),
                              aggregate(AggregateFunction::count, binding("c"))})),
            column("t", aggregate(AggregateFunction::collect, property("c", "title"))), column("p", parameter("p"))}),
      {{"p", tagged_string("v")}});
  // What follows the structural conditions is compared to the end of the statement. The aggregates
  // are numbered as written, so the DISTINCT count is vostrek_aggregate_0 though it stands last in
  // WITH. The columns without aggregates, `k` and `p`, pass through as grouping keys under their
  // final aliases.
  EXPECT_EQ(between(query.statement, " WHERE ", "").substr(where_of(query.work_probe).size()),
            " WITH vostrek_user_c.kind AS vostrek_column_0, $p AS vostrek_column_3, "
            "count(vostrek_user_c) AS vostrek_aggregate_1, collect(vostrek_user_c.title) AS vostrek_aggregate_2, "
            "count(DISTINCT vostrek_user_c) AS vostrek_aggregate_0 RETURN vostrek_column_0 AS vostrek_column_0, "
            "[vostrek_aggregate_0,vostrek_aggregate_1] AS vostrek_column_1, vostrek_aggregate_2 AS vostrek_column_2, "
            "vostrek_column_3 AS vostrek_column_3 LIMIT 1025");
  // RETURN restores the written order, since only WITH needed the reordering, and each position is
  // the column's own index.
  EXPECT_EQ(query.column_positions, (std::vector<std::size_t>{0, 1, 2, 3}));
}

// ---- The lowered statements on a real index store.

json integer(std::int64_t n) { return json{{"type", "integer"}, {"value", std::to_string(n)}}; }
// The element type is written out, so an empty list still says what it is a list of. The keys
// match the form that normalized values take.
json typed_list(const char* kind, std::vector<json> values) {
  return json{{"elementType", {{"kind", kind}}}, {"type", "list"}, {"values", std::move(values)}};
}
json tagged_null() { return json{{"type", "null"}}; }

graph::GraphNode member(std::int64_t id, const char* kind, const char* title) {
  auto out = testing::node(id, title);
  out.kind = kind;
  return out;
}

graph::GraphEdge edge(std::int64_t id, std::int64_t a, std::int64_t b) {
  return graph::GraphEdge{.id = graph::EdgeId::unchecked(id),
                          .endpoints = {graph::NodeId::unchecked(a), graph::NodeId::unchecked(b)},
                          .state = graph::RecordState::accepted};
}

// The ids in layer.nodes follow the order of the given nodes, and that order becomes the member
// order in the index, counted from zero. The sums over m.order in the tests below depend on it.
graph::ResolvedLayer resolved(std::int64_t id, std::vector<graph::GraphNode> nodes) {
  graph::ResolvedLayer out;
  out.layer.id = graph::LayerId::unchecked(id);
  for (const auto& each : nodes) out.layer.nodes.push_back(each.id);
  out.layer.state = graph::RecordState::accepted;
  out.nodes = std::move(nodes);
  return out;
}

// Interaction 1 expands into layer 2, which holds task 3 "b", task 4 "a",
// note 5 "c" and note 6 "a" in that order, edges 3-4, 3-5, 3-6 and 4-5,
// and actions from 3 ("Open", with an icon) and 4 ("Close", without) into
// layer 7, which holds note 8 "deep".
graph::AcceptedGraphPublication two_layers() {
  // The root action leads from the interaction into layer 2. The interaction is a Content node as
  // well but a member of neither layer, so queries over CONTAINS see five nodes and queries over
  // Content alone see six.
  graph::AcceptedGraphPublication publication;
  publication.node_id = graph::NodeId::unchecked(1);
  publication.interaction = testing::node(1, "asked");
  publication.root_layer_id = graph::LayerId::unchecked(2);
  auto root =
      resolved(2, {member(3, "task", "b"), member(4, "task", "a"), member(5, "note", "c"), member(6, "note", "a")});
  root.edges = {edge(11, 3, 4), edge(12, 3, 5), edge(13, 3, 6), edge(14, 4, 5)};
  auto open = testing::navigate(20, 3, graph::NavigateRelation::expand, 7);
  // The source layer must be set for the action to be found at all: the lowered query requires it
  // to equal the id of the layer that holds the member.
  open.source_layer_id = graph::LayerId::unchecked(2);
  open.label = "Open";
  open.icon = "arrow";
  auto close = testing::navigate(21, 4, graph::NavigateRelation::expand, 7);
  // No icon is set for this action, so the index stores the placeholder and the query has to give
  // null for it.
  close.source_layer_id = graph::LayerId::unchecked(2);
  close.label = "Close";
  root.actions = {open, close};
  publication.layers = {root, resolved(7, {member(8, "note", "deep")})};
  publication.root_action = testing::navigate(1000, 1, graph::NavigateRelation::expand, 2);
  return publication;
}

// One index for the whole suite: every test only reads it.
class LoweredOnAnIndex : public ::testing::Test {
 protected:
  // The order is begin, apply, commit, each checked before the next. The pointer is set before the
  // first ASSERT, so the teardown has an object to delete even if the setup stops early.
  static void SetUpTestSuite() {
    shared_ = new testing::DodovadIndex();
    ASSERT_TRUE(shared_->index);
    auto write = shared_->run(shared_->index->begin(thread7, 1));
    ASSERT_TRUE(write) << write.error().display();
    ASSERT_TRUE(shared_->run((*write)->apply(two_layers(), {thread7})));
    ASSERT_TRUE(shared_->run((*write)->commit()));
    // Another thread's graph, which no query of thread 7 may see.
    auto other = shared_->run(shared_->index->begin(thread8, 1));
    ASSERT_TRUE(other) << other.error().display();
    ASSERT_TRUE(shared_->run((*other)->apply(testing::small_publication(30, 31, 32), {thread8})));
    ASSERT_TRUE(shared_->run((*other)->commit()));
  }
  // Runs once after the last test of the suite, and the fixtures' references into the index are
  // gone by then.
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }

  // The values are copied into fresh owners on each call because rows_with takes its parameters
  // over, and one query is often run several times. The whole parameter list is passed to the
  // probes too, although a probe may use only the target.
  std::vector<EngineRow> engine_rows(const std::string& statement, const LoweredQuery& query) {
    // The captures are references, which is sound only because the result is awaited below, before
    // this function returns.
    auto work = [&statement, &query](lbug::main::Connection& connection) {
      EngineParameters parameters;
      for (const auto& [name, value] : query.parameters) {
        parameters.emplace(name, std::make_unique<lbug::common::Value>(value));
      }
      return rows_with(connection, statement, std::move(parameters));
    };
    // The deadline bounds a statement that does not finish, so the suite fails with a message and
    // does not hang.
    auto rows =
        at.run(at.store->run_until(std::move(work), std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_TRUE(rows) << statement << ": " << (rows ? "" : rows.error().full());
    return rows ? std::move(*rows) : std::vector<EngineRow>{};
  }

  // The visible values of every row, read where the lowering put them,
  // restored and ordered as execution does.
  std::vector<std::vector<json>> rows(const graph::QueryPlan& plan, const graph::QueryParameters& parameters = {}) {
    // This follows the path that a result takes in execution, so the expected values in the tests
    // are what a client would get.
    const auto query = lowered(plan, parameters);
    const auto engine = engine_rows(query.statement, query);
    // The index is filled from every cell of every row before any value is normalized. A
    // relationship is given with its end nodes, and these may stand in other columns or in other
    // rows than the relationship itself.
    value::EndpointIndex endpoints;
    for (const auto& row : engine) {
      for (const auto& each : row) EXPECT_TRUE(value::index_endpoint_nodes(each, endpoints));
    }
    std::vector<NormalizedRow> normalized;
    for (const auto& row : engine) {
      NormalizedRow out;
      // Only the visible columns are read; the identities and nodes behind them are skipped.
      // column_positions is needed here because DISTINCT aggregates may have been moved to the
      // end.
      for (std::size_t i = 0; i < plan.projection.columns.size(); ++i) {
        auto tagged = value::normalize_value(row.at(query.column_positions.at(i)), endpoints);
        EXPECT_TRUE(tagged) << (tagged ? "" : tagged.error().detail);
        out.values.push_back(restore_parameter_values(plan, plan.projection.columns[i].expression,
                                                      tagged ? *tagged : json(), parameters));
      }
      normalized.push_back(std::move(out));
    }
    // The engine promises no row order, so the tests can compare whole results only after this
    // step.
    order_rows(plan, normalized);
    std::vector<std::vector<json>> out;
    for (auto& row : normalized) out.push_back(std::move(row.values));
    return out;
  }

  static inline testing::DodovadIndex* shared_ = nullptr;
  // Bound when a test object is made, which is after SetUpTestSuite has set the pointer.
  testing::DodovadIndex& at = *shared_;
};

// Layer 7 contains only note 8, which has no action, so the two rows come from layer 2: "Open"
// from task 3 titled "b" and "Close" from task 4 titled "a". The second has no icon and gives
// null, not an empty string.
TEST_F(LoweredOnAnIndex, MembershipAndExpansionExampleFindsTheActionOfTheMember) {
  EXPECT_EQ(rows(membership_and_expansion(), {{"label", tagged_string("Open")}}),
            (std::vector<std::vector<json>>{{tagged_string("b"), tagged_string("arrow")}}));
  EXPECT_EQ(rows(membership_and_expansion(), {{"label", tagged_string("Close")}}),
            (std::vector<std::vector<json>>{{tagged_string("a"), tagged_null()}}));

  // The probes ignore the label, so the work probe and the second expansion probe find both
  // actions. The first expansion probe counts memberships: four in layer 2 and one in layer 7.
  const auto query = lowered(membership_and_expansion(), {{"label", tagged_string("Open")}});
  EXPECT_EQ(engine_rows(query.work_probe, query).size(), 2u);
  ASSERT_EQ(query.expansion_probes.size(), 2u);
  EXPECT_EQ(engine_rows(query.expansion_probes[0], query).size(), 5u);
  EXPECT_EQ(engine_rows(query.expansion_probes[1], query).size(), 2u);
}

// Each of the four edges gives one row with the lower id first. Task 3, titled "b", meets 4, 5 and
// 6, so it counts 3 and its greatest title is "c"; task 4, titled "a", meets only 5. Were both
// directions kept, 5 and 6 would appear as `a` as well.
TEST_F(LoweredOnAnIndex, ConnectedCountsExampleCountsEachEdgeOnce) {
  EXPECT_EQ(rows(connected_counts(), {{"s", tagged_string("accepted")}}),
            (std::vector<std::vector<json>>{{tagged_string("a"), integer(1), tagged_string("c")},
                                            {tagged_string("b"), integer(3), tagged_string("c")}}));
  // With a state that no node has, both readings fail. The grouping column then leaves no rows at
  // all, not a row of zeros.
  EXPECT_EQ(rows(connected_counts(), {{"s", tagged_string("draft")}}), (std::vector<std::vector<json>>{}));
}

// Each of these gives wrong values, or ends the process, when a DISTINCT
// aggregate is followed by any other in the engine's projection.
TEST_F(LoweredOnAnIndex, DistinctAggregatesBesideOthersGiveTheirValues) {
  const std::string membership = "MATCH (l:Layer)-[m:CONTAINS]->(c:Content) RETURN ";
  const std::string connected = "MATCH (a:Content)-[:CONNECTED]-(b:Content) RETURN ";
  const auto titles = [](std::vector<json> values) { return typed_list("string", std::move(values)); };
  // Builds the expected record with its fields under the written names. The engine sees them as
  // vostrek_field_0 and vostrek_field_1, so the names have to be put back on the way out.
  const auto record_of = [](json d, json t) {
    return json{{"fields", json::array({json{{"name", "d"}, {"value", std::move(d)}},
                                        json{{"name", "t"}, {"value", std::move(t)}}})},
                {"type", "record"}};
  };
  struct Case {
    std::string query;
    std::vector<std::vector<json>> expected;
  };
  // The numbers follow from the data. As lower ends the edges have 3 and 4, as upper ends 4, 5 and
  // 6, which gives 2 and 3 over four rows. Member orders in layer 2 are 0 to 3 and note 8 has 0 in
  // layer 7, so the notes sum to 2 + 3 + 0 = 5 and the tasks to 0 + 1 = 1. Collected titles are
  // expected in sorted order.
  const auto cases = std::vector<Case>{
      {membership + "c.kind AS k, count(DISTINCT c) AS n",
       {{tagged_string("note"), integer(3)}, {tagged_string("task"), integer(2)}}},
      {membership + "count(DISTINCT c) AS n, collect(c.title) AS t",
       {{integer(5), titles({tagged_string("a"), tagged_string("a"), tagged_string("b"), tagged_string("c"),
                             tagged_string("deep")})}}},
      {connected + "count(DISTINCT a) AS x, count(DISTINCT b) AS y", {{integer(2), integer(3)}}},
      {connected + "a.kind AS k, count(DISTINCT a) AS x, count(DISTINCT b) AS y, count(*) AS n",
       {{tagged_string("task"), integer(2), integer(3), integer(4)}}},
      {membership + "c.kind AS k, min(DISTINCT c.title) AS lo, max(c.title) AS hi, sum(m.order) AS s",
       {{tagged_string("note"), tagged_string("a"), tagged_string("deep"), integer(5)},
        {tagged_string("task"), tagged_string("a"), tagged_string("b"), integer(1)}}},
      {membership + "c.kind AS k, max(DISTINCT c.title) AS hi, count(c) AS n, sum(DISTINCT m.order) AS s",
       {{tagged_string("note"), tagged_string("deep"), integer(3), integer(5)},
        {tagged_string("task"), tagged_string("b"), integer(2), integer(1)}}},
      {membership +
           "c.kind AS k, [count(DISTINCT c), count(c)] AS x, {d: count(DISTINCT c.title), t: collect(c.title)} AS r",
       {{tagged_string("note"), typed_list("integer", {integer(3), integer(3)}),
         record_of(integer(3), titles({tagged_string("a"), tagged_string("c"), tagged_string("deep")}))},
        {tagged_string("task"), typed_list("integer", {integer(2), integer(2)}),
         record_of(integer(2), titles({tagged_string("a"), tagged_string("b")}))}}},
  };
  for (const auto& [query, expected] : cases) EXPECT_EQ(rows(parsed(query)), expected) << query;
}

// The statement as it read when every matched node followed the columns
// (collected under aggregates, ahead of the DISTINCT aggregates, which
// come last), and where each column's value then sat.
std::pair<std::string, std::vector<std::size_t>> with_every_node(const graph::QueryPlan& plan,
                                                                 const LoweredQuery& query) {
  const auto& columns = plan.projection.columns;
  const bool aggregates =
      std::ranges::any_of(columns, [](const graph::Column& c) { return c.expression.has_aggregate(); });
  // A node written in several parts is listed once, at its first place. The names are prefixed
  // here because the plan is still the one the parser gave.
  std::vector<std::string> nodes;
  for (const auto& part : plan.parts) {
    for (const auto& node : part.nodes) {
      auto name = std::string(user_prefix) + node.binding;
      if (std::ranges::find(nodes, name) == nodes.end()) nodes.push_back(std::move(name));
    }
  }
  // The 8 is the length of " RETURN ", so the list begins at its first item.
  const auto returned = query.statement.find(" RETURN ") + 8;
  const auto limit = query.statement.rfind(" LIMIT ");
  // Lowered items hold no ", " of their own.
  const auto list = query.statement.substr(returned, limit - returned);
  std::vector<std::string> items;
  // When no separator is left, find gives npos and min turns it into the end of the list. The step
  // of 2 then moves past the end and stops the loop after the last item.
  for (std::size_t at = 0; at <= list.size();) {
    const auto next = std::min(list.find(", ", at), list.size());
    items.push_back(list.substr(at, next - at));
    at = next + 2;
  }
  // Without a DISTINCT aggregate this is the number of items, so the nodes are appended at the
  // end, after the identities.
  const auto first_distinct = static_cast<std::size_t>(
      std::ranges::find_if(items, [](const std::string& item) { return item.find("DISTINCT ") != std::string::npos; }) -
      items.begin());
  // Aliases continue after the visible columns and the identities, as the lowering numbers them. A
  // different start would make the comparison of the two statements fail even where the nodes are
  // present.
  std::size_t alias = columns.size() + hidden_identity_count(plan);
  std::vector<std::string> added;
  for (const auto& node : nodes) {
    added.push_back(fmt::format(
        fmt::runtime(aggregates ? "collect({}) AS vostrek_column_{}" : "{} AS vostrek_column_{}"), node, alias++));
  }
  // If the first node is there already, the lowering has added them itself, and the statement is
  // returned unchanged. This equality is what the caller tests for.
  if (std::ranges::find(items, added.front()) != items.end()) return {query.statement, query.column_positions};
  items.insert(items.begin() + static_cast<std::ptrdiff_t>(first_distinct), added.begin(), added.end());
  auto positions = query.column_positions;
  // Items from the insertion point on move back by the number of nodes, so a column that sits
  // there has to be read that much further on. Columns in front keep their place.
  for (auto& position : positions) {
    if (position >= first_distinct) position += nodes.size();
  }
  std::string joined;
  for (const auto& item : items) joined += (joined.empty() ? "" : ", ") + item;
  return {query.statement.substr(0, returned) + joined + query.statement.substr(limit), std::move(positions)};
}

// Every row of a statement as execution reads it: its visible values, from
// where the lowering put them, and its identities; in a fixed order.
std::vector<std::string> normalized_rows(const graph::QueryPlan& plan, const std::vector<EngineRow>& engine,
                                         const std::vector<std::size_t>& positions) {
  value::EndpointIndex endpoints;
  for (const auto& row : engine) {
    for (const auto& each : row) EXPECT_TRUE(value::index_endpoint_nodes(each, endpoints));
  }
  const auto columns = plan.projection.columns.size();
  // Identities are compared too, because execution reads them along with the values. They stand
  // right after the visible columns, at columns + j, and nodes added at the end do not disturb
  // them.
  const auto hidden = hidden_identity_count(plan);
  std::vector<std::string> out;
  for (const auto& row : engine) {
    json values = json::array();
    for (std::size_t i = 0; i < columns; ++i) {
      auto tagged = value::normalize_value(row.at(positions.at(i)), endpoints);
      EXPECT_TRUE(tagged) << (tagged ? "" : tagged.error().detail);
      values.push_back(tagged ? *tagged : json());
    }
    for (std::size_t j = 0; j < hidden; ++j) values.push_back(row.at(columns + j).toString());
    out.push_back(values.dump());
  }
  // Two statements may give their rows in different orders, so each row is turned into text and
  // the texts are sorted. Duplicates stay, which makes this a comparison of counts as well.
  std::ranges::sort(out);
  return out;
}

// The join order is the engine's business only: with and without the hint
// every statement finds the same rows.
TEST_F(LoweredOnAnIndex, AJoinOrderHintChangesNoRows) {
  const std::string chain = "MATCH (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(c:Content) ";
  const graph::QueryParameters parameters{{"t", tagged_string("c")}};
  // Cuts from the hint up to RETURN and leaves the conditions in front and the column list behind
  // as they are. A statement without a hint comes back unchanged.
  const auto without_hint = [](std::string statement) {
    const auto at = statement.find(" HINT ");
    if (at == std::string::npos) return statement;
    return statement.erase(at, statement.find(" RETURN ", at) - at);
  };
  const auto texts = [](std::vector<EngineRow> rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) {
      std::string text;
      for (const auto& value : row) text += value.toString() + "|";
      out.push_back(std::move(text));
    }
    std::ranges::sort(out);
    return out;
  };
  // Each query has a chain of two relationships, since shorter ones get no hint. They cover a pin
  // at the first, last and middle node, no pin at all, a path, and a chain of different
  // relationship types.
  for (const auto& text : std::vector<std::string>{
           chain + "WHERE a.title = $t RETURN c.title AS t, b.title AS m",
           chain + "WHERE c.title = $t RETURN a.title AS t", chain + "RETURN a.title AS x, count(*) AS n",
           "MATCH p = (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(c:Content) WHERE b.title = $t "
           "RETURN p AS p, a.title AS t",
           "MATCH (l:Layer)-[:CONTAINS]->(c:Content)-[e:EXPANDS]->(d:Layer) RETURN e.label AS l"}) {
    const auto query = lowered(parsed(text), parameters);
    ASSERT_NE(query.statement.find(" HINT "), std::string::npos) << text;
    const auto hinted = engine_rows(query.statement, query);
    // Two empty results would agree without showing anything, so the query must find rows.
    EXPECT_FALSE(hinted.empty()) << text;
    EXPECT_EQ(texts(hinted), texts(engine_rows(without_hint(query.statement), query))) << text;
    EXPECT_EQ(texts(engine_rows(query.work_probe, query)), texts(engine_rows(without_hint(query.work_probe), query)))
        << text;
    // The last probe covers the whole chain and carries the hint; the probe of the first hop has
    // one relationship and none.
    const auto& probe = query.expansion_probes.back();
    EXPECT_EQ(texts(engine_rows(probe, query)), texts(engine_rows(without_hint(probe), query))) << text;
  }
}

// Whole nodes follow the columns only to name a returned relationship's
// ends: left out, every other query reads the same rows, values and
// identities as with them.
TEST_F(LoweredOnAnIndex, MatchedNodesFollowOnlyWhereARelationshipIsReturned) {
  const std::string chain = "MATCH (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(c:Content) ";
  const std::string membership = "MATCH (l:Layer)-[m:CONTAINS]->(c:Content) ";
  const graph::QueryParameters parameters{{"t", tagged_string("c")}, {"absent", tagged_string("absent")}};
  struct Case {
    std::string query;
    bool keeps_nodes;
  };
  // The flag is true when a relationship reaches the result in any form: plain, in a path, in a
  // list, in a record or collected. The query on $absent matches nothing but still gives one row,
  // since it has aggregates and no grouping column, so the check for rows below holds for it as
  // well.
  const auto cases = std::vector<Case>{
      {chain + "WHERE a.title = $t RETURN DISTINCT c.title AS t ORDER BY t LIMIT 8", false},
      {chain + "RETURN a AS a, c AS c, b.kind AS k", false},
      {chain + "WHERE b.title = $t RETURN [a, c] AS ends, {t: c.title} AS r", false},
      {"MATCH (a:Content)-[:CONNECTED]-(b:Content) WHERE a.title = $t RETURN b.title AS t", false},
      {"MATCH (c:Content) WHERE c.title = $t RETURN c AS node", false},
      {"MATCH (l:Layer)-[:CONTAINS]->(c:Content)-[e:EXPANDS]->(d:Layer) RETURN c.title AS t, e.label AS l", false},
      {membership + "RETURN c.kind AS k, count(*) AS n, collect(c) AS cs", false},
      {"MATCH (a:Content)-[:CONNECTED]-(b:Content) RETURN a.title AS t, count(DISTINCT b) AS n, max(b.title) AS m",
       false},
      {membership + "WHERE c.title = $absent RETURN count(*) AS n, collect(l) AS ls", false},
      {"MATCH (a:Content)-[k:CONNECTED]-(b:Content) RETURN k AS k, b.title AS t", true},
      {"MATCH p = (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(c:Content) WHERE b.title = $t RETURN p AS p",
       true},
      {"MATCH (l:Layer)-[:CONTAINS]->(c:Content)-[e:EXPANDS]->(d:Layer) RETURN [e] AS es, d AS d", true},
      {membership + "RETURN {m: m, t: c.title} AS r", true},
      {"MATCH (a:Content)-[k:CONNECTED]-(b:Content) RETURN a.kind AS kind, collect(k) AS ks, count(DISTINCT b) AS n",
       true},
  };
  for (const auto& [text, keeps_nodes] : cases) {
    const auto plan = parsed(text);
    const auto query = lowered(plan, parameters);
    const auto [every_node, positions] = with_every_node(plan, query);
    // Equality of the two texts means that the lowering added the nodes by itself. The check works
    // both ways: a query that needs them must have them, and one that does not must be without
    // them.
    EXPECT_EQ(query.statement == every_node, keeps_nodes) << text << "\n" << query.statement;
    const auto found = normalized_rows(plan, engine_rows(query.statement, query), query.column_positions);
    EXPECT_FALSE(found.empty()) << text;
    // Each statement is read with its own positions, because the inserted nodes shift the columns
    // that come after them.
    EXPECT_EQ(found, normalized_rows(plan, engine_rows(every_node, query), positions)) << text << "\n" << every_node;
  }
}

// One statement counts every hop prefix of a part exactly as the part's
// probes, one per prefix, do; so does a first hop's probe for a second hop
// that repeats it.
TEST_F(LoweredOnAnIndex, OneCountingStatementAgreesWithEveryPrefixProbe) {
  const graph::QueryParameters parameters{{"t", tagged_string("c")}};
  struct Case {
    std::string query;
    // One entry for each counting statement that is expected. The part that holds only a Layer has
    // no hops and adds none, so the query with two parts has a single entry.
    std::vector<bool> from_first_hop;
  };
  // The first hop's probe can answer for the second when both hops read the same kind of
  // relationship between the same labels. A return to `a`, or a second hop of another type, needs
  // a statement of its own. Over this data two CONNECTED hops reach 8 rows after the first, four
  // edges in both directions, and 10 after the second, where the two edges must differ.
  for (const auto& [text, from_first_hop] : std::vector<Case>{
           {"MATCH (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(c:Content) WHERE a.title = $t "
            "RETURN c.title AS t",
            {true}},
           {"MATCH (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(a:Content) RETURN a.title AS t", {false}},
           {"MATCH (a)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(c) RETURN c.title AS t", {true}},
           {"MATCH (a:Content)-[:CONNECTED]-(b:Content)-[:CONNECTED]-(c:Content), "
            "(d:Layer) RETURN a.title AS t, d.state AS u",
            {true}},
           {"MATCH p = (a:Content)-[:CONNECTED]-(b:Content)-[k:CONNECTED]-(c:Content) RETURN p AS p", {true}},
           {"MATCH (l:Layer)-[:CONTAINS]->(c:Content)-[e:EXPANDS]->(d:Layer) RETURN e.label AS l", {false}},
           {"MATCH (d:Layer)<-[e:EXPANDS]-(c:Content)<-[:CONTAINS]-(l:Layer) RETURN e.label AS l", {false}}}) {
    const auto query = lowered(parsed(text), parameters);
    ASSERT_EQ(query.expansion_counts.size(), from_first_hop.size()) << text;
    std::uint64_t reached = 0;
    for (std::size_t c = 0; c < from_first_hop.size(); ++c) {
      const auto& count = query.expansion_counts[c];
      EXPECT_EQ(count.from_first_hop, from_first_hop[c]) << text;
      // A count taken from the first hop reuses the probe's text as it stands, so no further
      // statement has to be run for it.
      if (count.from_first_hop) {
        EXPECT_EQ(count.statement, query.expansion_probes.at(count.first_probe)) << text;
      }
      // The counts hold one number per hop, and hop h is compared with the probe at first_probe +
      // h. The probes of one part therefore have to stand next to each other, shortest prefix
      // first.
      const auto counts = expansion_prefix_counts(count, engine_rows(count.statement, query));
      ASSERT_EQ(counts.size(), count.hops) << text;
      for (std::size_t hop = 0; hop < count.hops; ++hop) {
        EXPECT_EQ(counts[hop], engine_rows(query.expansion_probes.at(count.first_probe + hop), query).size())
            << text << " hop " << hop + 1 << "\n"
            << count.statement;
        reached += counts[hop];
      }
    }
    // Guards against a case in which every count is zero. A single zero is allowed: in the chain
    // that returns to `a`, no two different edges join the same pair of nodes, so its second hop
    // finds nothing.
    EXPECT_GT(reached, 0u) << text;
  }
}

// Without a grouping column an aggregate query gives one row even when nothing matches: null for
// min, an empty list that still names its element type, and zero for the count. With a grouping
// column there are no groups and so no rows. The null for min has to be made from an empty
// collected list.
TEST_F(LoweredOnAnIndex, AggregatesOverNoRows) {
  const std::string none = "MATCH (l:Layer)-[:CONTAINS]->(c:Content) WHERE c.title = $t RETURN ";
  const graph::QueryParameters parameters{{"t", tagged_string("none")}};
  EXPECT_EQ(rows(parsed(none + "min(c.title) AS lo, collect(DISTINCT c.title) AS t, count(*) AS n"), parameters),
            (std::vector<std::vector<json>>{{tagged_null(), typed_list("string", {}), integer(0)}}));
  EXPECT_EQ(rows(parsed(none + "c.kind AS k, count(*) AS n"), parameters), (std::vector<std::vector<json>>{}));
}

// Thread 7 has six Content nodes: the interaction, four members of layer 2 and one of layer 7. The
// query itself says nothing about threads, so the separation rests on the target condition that
// the lowering adds.
TEST_F(LoweredOnAnIndex, ScopeKeepsOtherTargetsOut) {
  const auto titles = parsed("MATCH (c:Content) RETURN c.title AS t");
  EXPECT_EQ(rows(titles).size(), 6u);
  // Lowered directly for the other thread from the same plan. The raw engine values are read here,
  // so the visible title is taken from column 0 and the identity behind it is ignored.
  const auto elsewhere = lower(titles, {}, thread8, 4096, 1024);
  ASSERT_TRUE(elsewhere);
  const auto found = engine_rows(elsewhere->statement, *elsewhere);
  std::vector<std::string> texts;
  for (const auto& row : found) texts.push_back(row.at(0).toString());
  std::ranges::sort(texts);
  EXPECT_EQ(texts, (std::vector<std::string>{"answer", "asked"}));
  // The work probe is scoped like the statement, so the work measured for one thread does not
  // depend on how much another has published.
  EXPECT_EQ(engine_rows(elsewhere->work_probe, *elsewhere).size(), 2u);

  // A target for which nothing was published is no error: the statement runs and finds no rows.
  const auto nowhere = lower(titles, {}, graph::SearchTarget::thread(graph::ThreadId::unchecked(9)), 4096, 1024);
  ASSERT_TRUE(nowhere);
  EXPECT_TRUE(engine_rows(nowhere->statement, *nowhere).empty());
}

}  // namespace search_index_query_lower_test
}  // namespace vostrek::graph_server::search_index::query
