/*
 * Feeds one byte string to the query front twice: first as a JSON request body through preflight,
 * then as bare query text through the parser under the default limits. Each answer is either a
 * plan or an error, and each kind has its own set of checks. A refusal is a normal outcome. The
 * first broken rule is printed to stderr and aborts the process, so the caller sees a crash, not a
 * return value.
 */
#include "query/fuzz/front_input.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <unordered_set>

#include "graph/query/parser/parser.h"
#include "graph/query/request.h"

namespace vostrek::graph::fuzz {

namespace {

[[noreturn]] void broken(const char* what) {
  std::fprintf(stderr, "query front invariant broken: %s\n", what);
  std::abort();
}

void check_error(const QueryError& error) {
  // This code belongs to plan, but the parser also raises it in parse for `$l` labels and `n[$k]`
  // lookups.
  const bool dynamic_in_parse = error.code == QueryCode::dynamic_schema_forbidden && error.phase == QueryPhase::parse;
  if (error.phase != phase_of(error.code) && !dynamic_in_parse) broken("phase does not follow from the code");
  if (error.message.empty() || error.message.back() == '.') broken("message is not one sentence");
  if (error.path.empty()) broken("error without a path");
}

void check_plan(const QueryPlan& plan, const QueryLimits& limits) {
  if (plan.parts.empty()) broken("plan without a pattern part");
  if (plan.parts.size() > limits.pattern_parts) broken("more parts than the limit");
  if (plan.max_joined_hops > limits.traversal_hops) broken("more hops than the limit");
  for (const auto& part : plan.parts) {
    // Nodes and relationships alternate along a part, so two hops need three nodes.
    if (part.nodes.size() != part.relationships.size() + 1) broken("a part's nodes and relationships disagree");
    for (const auto& node : part.nodes) {
      if (!node.label) broken("a node of a plan without a label");
    }
  }
  if (plan.projection.columns.empty()) broken("plan without a column");
  std::unordered_set<std::string_view> names;
  for (const auto& column : plan.projection.columns) {
    if (!names.insert(column.name).second) broken("two columns with one name");
  }
  // Only a literal LIMIT has a number to check; for a LIMIT parameter get_if gives null.
  if (const auto* rows = plan.limit ? std::get_if<LimitRows>(&*plan.limit) : nullptr;
      rows && rows->rows > limits.max_result_rows) {
    broken("a LIMIT above the largest");
  }
}

}  // namespace

void run_front_input(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // The whole road a search body takes before the engine.
  if (auto prepared = preflight_public_request_json(bytes)) {
    check_plan(prepared->plan, prepared->limits);
    if (prepared->request.query_contract_version != query_contract_version) broken("another contract version");
  } else {
    check_error(prepared.error());
  }

  // The parser alone on text that JSON could never carry.
  const auto limits = QueryLimits::defaults();
  if (auto plan = parse(bytes, limits)) {
    check_plan(*plan, limits);
    if (!plan->parameters.empty()) broken("the parser filled parameter descriptors");
  } else {
    check_error(plan.error());
  }
}

}  // namespace vostrek::graph::fuzz
