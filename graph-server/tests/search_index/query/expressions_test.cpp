// Single expressions and predicates as Cypher fragments over the index
// schema: physical names, presence of placeholder-stored properties,
// records by position, aggregates, and the binding exchange.
#include "graph_server/search_index/query/expressions.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fixtures/query_plans.h"

namespace vostrek::graph_server::search_index::query {
namespace search_index_query_expressions_test {

using namespace testing::plans;

// m a CONTAINS relationship, e an EXPANDS, r a REFERENCES, k a CONNECTED;
// l a Layer, c and d Content nodes; x names nothing. Bindings already
// prefixed as the statement lowering leaves them.
graph::QueryPlan schema_plan() {
  // The plan carries no predicates and no columns, because the functions under test take the
  // expression or predicate as a separate argument. The plan serves only to tell what a binding
  // stands for: vostrek_user_m resolves to CONTAINS here, which is what turns its `order` into
  // member_order. Changing a relationship type or a label in these chains changes the expected
  // text of the cases below.
  return plan(
      {chain({layer("vostrek_user_l"), content("vostrek_user_c"), layer("vostrek_user_t")},
             {out(RelationshipType::contains, "vostrek_user_m"), out(RelationshipType::expands, "vostrek_user_e")}),
       chain({content("vostrek_user_c"), layer("vostrek_user_u")},
             {out(RelationshipType::references, "vostrek_user_r")}),
       chain({content("vostrek_user_c"), content("vostrek_user_d")}, {both("vostrek_user_k")})},
      {}, {});
}

// The fragment is compared as whole text, so spacing counts: lists and records are joined with a
// bare comma. The name is printed when a case fails.
struct ExpressionCase {
  const char* name;
  Expression expression;
  const char* fragment;
};

// The same property name lowers differently by what its binding is. `order` of vostrek_user_m
// becomes member_order, while `order` of vostrek_user_x stays as written, since the plan holds no
// such binding. In the same way `icon` gets a CASE on EXPANDS but is read directly on Content.
TEST(LowerExpression, WritesEachFormOverThePhysicalSchema) {
  // Properties stored with a placeholder turn into NULL through a CASE, so an aggregate over them
  // gets NULL and not the placeholder: avg of `x` wraps the whole CASE. Record fields are numbered
  // by written position, so {b, a} gives vostrek_field_0 for b and vostrek_field_1 for a, and the
  // written names do not reach the engine. min and max only collect their values; the single value
  // is picked after the engine has answered.
  const auto cases = std::vector<ExpressionCase>{
      {"order of CONTAINS", property("vostrek_user_m", "order"), "vostrek_user_m.member_order"},
      {"order of something else", property("vostrek_user_x", "order"), "vostrek_user_x.order"},
      {"x of CONTAINS", property("vostrek_user_m", "x"),
       "CASE WHEN vostrek_user_m.has_xy = true THEN vostrek_user_m.x ELSE NULL END"},
      {"y of CONTAINS", property("vostrek_user_m", "y"),
       "CASE WHEN vostrek_user_m.has_xy = true THEN vostrek_user_m.y ELSE NULL END"},
      {"layout version reads directly", property("vostrek_user_l", "layout_version"), "vostrek_user_l.layout_version"},
      {"icon of EXPANDS", property("vostrek_user_e", "icon"),
       "CASE WHEN vostrek_user_e.icon <> '' THEN vostrek_user_e.icon ELSE NULL END"},
      {"source layer of REFERENCES", property("vostrek_user_r", "source_layer_id"),
       "CASE WHEN vostrek_user_r.source_layer_id <> '' THEN vostrek_user_r.source_layer_id ELSE NULL END"},
      {"label of EXPANDS", property("vostrek_user_e", "label"), "vostrek_user_e.label"},
      {"icon of Content", property("vostrek_user_c", "icon"), "vostrek_user_c.icon"},
      {"state of CONNECTED", property("vostrek_user_k", "state"), "vostrek_user_k.state"},
      {"binding", binding("vostrek_user_c"), "vostrek_user_c"},
      {"parameter", parameter("extra"), "$extra"},
      {"record with a list",
       record({{"x", property("vostrek_user_m", "x")},
               {"tags", list({property("vostrek_user_c", "kind"), parameter("extra")})}}),
       "{vostrek_field_0:CASE WHEN vostrek_user_m.has_xy = true THEN vostrek_user_m.x ELSE NULL END,"
       "vostrek_field_1:[vostrek_user_c.kind,$extra]}"},
      {"record fields by written position", record({{"b", parameter("p")}, {"a", parameter("q")}}),
       "{vostrek_field_0:$p,vostrek_field_1:$q}"},
      {"nested lists and records", list({list({parameter("a")}), list({}), record({{"z", list({parameter("b")})}})}),
       "[[$a],[],{vostrek_field_0:[$b]}]"},
      {"count distinct", aggregate(AggregateFunction::count, binding("vostrek_user_c"), true),
       "count(DISTINCT vostrek_user_c)"},
      {"count star", count_star(), "count(*)"},
      {"min is collected", aggregate(AggregateFunction::min, property("vostrek_user_c", "title")),
       "collect(vostrek_user_c.title)"},
      {"max distinct is collected", aggregate(AggregateFunction::max, property("vostrek_user_c", "title"), true),
       "collect(DISTINCT vostrek_user_c.title)"},
      {"avg of a placeholder property", aggregate(AggregateFunction::avg, property("vostrek_user_m", "x")),
       "avg(CASE WHEN vostrek_user_m.has_xy = true THEN vostrek_user_m.x ELSE NULL END)"},
      {"sum", aggregate(AggregateFunction::sum, property("vostrek_user_m", "order")),
       "sum(vostrek_user_m.member_order)"},
      {"collect", aggregate(AggregateFunction::collect, binding("vostrek_user_d")), "collect(vostrek_user_d)"},
  };
  const auto schema = schema_plan();
  for (const auto& [name, expression, fragment] : cases) {
    EXPECT_EQ(lower_expression(schema, expression), fragment) << name;
  }
}

// The condition is compared whole, outer parentheses included. Those parentheses matter because
// the text is later joined to others with AND and may be put under NOT.
struct PredicateCase {
  const char* name;
  graph::Predicate predicate;
  const char* condition;
};

// A predicate on a placeholder property is joined to its presence test, so a missing value
// satisfies neither the comparison nor IS NULL: an EXPANDS with icon '' fails `icon <> ''` first.
// Absence is a separate question. Where the property has a presence test, IS ABSENT is that test
// negated, as with has_layout; where it has none, as with a Content icon, the answer is the
// constant false, or true for IS NOT ABSENT.
TEST(PredicateCondition, ConsultsPresenceAndPhysicalNames) {
  const auto cases = std::vector<PredicateCase>{
      {"comparison of a placeholder property", compare("vostrek_user_m", "x", ComparisonOperator::greater, "min"),
       "(vostrek_user_m.has_xy AND vostrek_user_m.x > $min)"},
      {"IS NULL of a placeholder property", is_null("vostrek_user_e", "icon"),
       "(vostrek_user_e.icon <> '' AND vostrek_user_e.icon IS NULL)"},
      {"IS NOT NULL of a plain property", is_null("vostrek_user_c", "title", true), "vostrek_user_c.title IS NOT NULL"},
      {"IS ABSENT of a layout", is_absent("vostrek_user_l", "layout_version"), "NOT (vostrek_user_l.has_layout)"},
      {"IS NOT ABSENT of a description", is_absent("vostrek_user_e", "description", true),
       "vostrek_user_e.description <> ''"},
      {"IS ABSENT of a Content icon", is_absent("vostrek_user_c", "icon"), "false"},
      {"IS NOT ABSENT of a CONNECTED state", is_absent("vostrek_user_k", "state", true), "true"},
      {"equality", equals("vostrek_user_c", "title", "t"), "vostrek_user_c.title = $t"},
      {"order compared", compare("vostrek_user_m", "order", ComparisonOperator::less_or_equal, "o"),
       "vostrek_user_m.member_order <= $o"},
      {"order tested for null", is_null("vostrek_user_m", "order"), "vostrek_user_m.member_order IS NULL"},
      {"CONNECTED comparison unwrapped", compare("vostrek_user_k", "state", ComparisonOperator::not_equal, "s"),
       "vostrek_user_k.state <> $s"},
      {"greater or equal", compare("vostrek_user_c", "kind", ComparisonOperator::greater_or_equal, "k"),
       "vostrek_user_c.kind >= $k"},
      {"less", compare("vostrek_user_c", "kind", ComparisonOperator::less, "k"), "vostrek_user_c.kind < $k"},
  };
  const auto schema = schema_plan();
  for (const auto& [name, predicate, condition] : cases) {
    EXPECT_EQ(predicate_condition(schema, predicate), condition) << name;
  }
}

// The mapping is applied once to the binding in the predicate, not entry after entry. With c to d
// and d to c both present, a second application would bring vostrek_user_c back to itself and the
// exchange would have no effect.
TEST(PredicateCondition, AMappingMovesOnlyTheBindingsItNames) {
  const auto schema = schema_plan();
  const BindingMapping exchange{{"vostrek_user_c", "vostrek_user_d"}, {"vostrek_user_d", "vostrek_user_c"}};
  EXPECT_EQ(predicate_condition(schema, equals("vostrek_user_c", "title", "p"), exchange), "vostrek_user_d.title = $p");
  EXPECT_EQ(predicate_condition(schema, is_null("vostrek_user_d", "title"), exchange), "vostrek_user_c.title IS NULL");
  // vostrek_user_e is not a key of the mapping, so it keeps its name, in the presence test as well
  // as in the comparison. Its type is still looked up in the plan, which is where the test on the
  // empty icon comes from.
  EXPECT_EQ(predicate_condition(schema, is_null("vostrek_user_e", "icon"), exchange),
            "(vostrek_user_e.icon <> '' AND vostrek_user_e.icon IS NULL)");
}

// Both walkers must descend into lists, records and aggregate arguments. The input uses `c` as a
// binding and as a parameter: the first becomes vostrek_user_c, the second stays `c`, because only
// bindings are prefixed. Record field names `a` and `b` stay too.
TEST(ExpressionWalkers, PrefixBindingsAndGatherParametersEverywhere) {
  auto expression = list({record({{"a", binding("c")}, {"b", property("m", "x")}}),
                          aggregate(AggregateFunction::collect, property("d", "title")), parameter("c")});
  rename_expression_bindings(expression);
  EXPECT_EQ(expression,
            list({record({{"a", binding("vostrek_user_c")}, {"b", property("vostrek_user_m", "x")}}),
                  aggregate(AggregateFunction::collect, property("vostrek_user_d", "title")), parameter("c")}));

  // One set is passed to three calls, so the collector must add to it and not clear it. `b` occurs
  // twice and is held once, and count(*) has no argument to walk and adds nothing, which leaves a,
  // b and z.
  std::set<std::string> names;
  collect_expression_parameters(list({parameter("b"), record({{"f", parameter("a")}}), parameter("b")}), names);
  collect_expression_parameters(aggregate(AggregateFunction::max, parameter("z")), names);
  collect_expression_parameters(count_star(), names);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "z"}));
}

}  // namespace search_index_query_expressions_test
}  // namespace vostrek::graph_server::search_index::query
