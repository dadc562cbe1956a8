/*
 * Builds chains of errors by wrapping one in another, and flattens a chain to text.
 */
#include "graph_server/search_index/chained_error.h"

namespace vostrek::graph_server::search_index {

ChainedError ChainedError::context(std::string message) const {
  ChainedError outer(std::move(message));
  // Copies this error, so the chain outlives it; deeper causes are shared.
  outer.cause_ = std::make_shared<const ChainedError>(*this);
  return outer;
}

std::string ChainedError::full() const {
  std::string out = message_;
  // "disk full" wrapped in "write" gives "write: disk full".
  for (const ChainedError* cause = cause_.get(); cause != nullptr; cause = cause->cause_.get()) {
    out += ": ";
    out += cause->message_;
  }
  return out;
}

graph::GraphError internal(const ChainedError& error) {
  return graph::GraphError::internal("search index failed: " + error.full());
}

}  // namespace vostrek::graph_server::search_index
