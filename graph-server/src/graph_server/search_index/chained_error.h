#pragma once
// The search index's errors: a message and, optionally, the error that
// caused it. Shown briefly it is the outermost message; in full, every
// message from the outermost to the innermost joined by ": ".
#include <memory>
#include <string>
#include <string_view>

#include "graph/error.h"

namespace vostrek::graph_server::search_index {

class [[nodiscard]] ChainedError {
 public:
  explicit ChainedError(std::string message) : message_(std::move(message)) {}

  // This error as the cause of a new one.
  [[nodiscard]] ChainedError context(std::string message) const;

  const std::string& brief() const noexcept { return message_; }
  std::string full() const;

 private:
  std::string message_;
  std::shared_ptr<const ChainedError> cause_;
};

// Internal "search index failed: " followed by the error in full.
graph::GraphError internal(const ChainedError& error);

}  // namespace vostrek::graph_server::search_index
