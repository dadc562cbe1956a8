/*
 * Takes a search body from bytes to a prepared query, or to the first error on the way. Reading,
 * the version check, the target check and planning run in that order.
 */
#include <utility>

#include "graph/query/request.h"

namespace vostrek::graph {

std::expected<PreparedQuery, QueryError> preflight_public_request_json(std::string_view body) {
  auto request = parse_public_request_json(body);
  if (!request) return std::unexpected(std::move(request.error()));
  const QueryLimits limits = QueryLimits::defaults().narrowed(request->budget);
  // The whole body has been read by now, so a malformed member is reported ahead of a wrong
  // version.
  if (request->query_contract_version != query_contract_version) {
    return std::unexpected(QueryError::make(QueryCode::unsupported_query_contract_version, "queryContractVersion",
                                            "this store serves query contract version 1"));
  }
  // The scope is the read permit's to judge.
  if (request->target && request->target->id <= 0) {
    return std::unexpected(
        QueryError::make(QueryCode::invalid_request, "target.id", "a target identity is a positive integer"));
  }
  // Planning gets the narrowed limits, so the request's own budget also bounds its parse and its
  // LIMIT parameter.
  auto plan = plan_query_fields_after_version(request->query, request->parameters, limits);
  if (!plan) return std::unexpected(std::move(plan.error()));
  return PreparedQuery{.request = std::move(*request), .plan = std::move(*plan), .limits = limits};
}

}  // namespace vostrek::graph
