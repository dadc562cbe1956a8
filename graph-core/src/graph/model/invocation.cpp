/*
 * Turns an invocation into a generic value through the JSON support code.
 */
#include "graph/model/invocation.h"

#include "support/json/value.h"

namespace vostrek::graph {

nlohmann::json to_value(const GraphInvocation& invocation) { return json::to_value(invocation); }

}  // namespace vostrek::graph
