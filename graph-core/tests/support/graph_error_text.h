#pragma once
// One line per error, so tables of cases can compare kind, code, path and
// message at once.
#include <string>

#include "error.h"

namespace vostrek::graph::testing {

inline std::string describe(const GraphError& error) {
  if (const auto* v = error.get_if<GraphError::Validation>()) return v->code + " @" + v->path + ": " + v->message;
  if (const auto* v = error.get_if<GraphError::ValidationIssues>()) {
    std::string out = "issues:";
    for (const auto& issue : v->issues) out += " " + issue.code + " @" + issue.path + ";";
    return out;
  }
  if (const auto* v = error.get_if<GraphError::NotFound>()) return "not found: " + v->what;
  if (const auto* v = error.get_if<GraphError::Forbidden>()) return "forbidden: " + v->what;
  return error.display();
}

template <class T>
std::string outcome(const GraphResult<T>& result) {
  return result ? std::string("ok") : describe(result.error());
}

}  // namespace vostrek::graph::testing
