#pragma once
// What the builder's own checks refuse with: a product database, graph
// server or stored import that disagree. The build error carries it as its
// InvalidState kind; nothing is skipped or repaired silently.
#include <expected>
#include <string>

namespace vostrek::app_server::conversation_export_service {

struct InvalidExportState {
  std::string message;  // names the record

  // "invalid durable conversation export state: {message}"
  std::string display() const { return "invalid durable conversation export state: " + message; }

  friend bool operator==(const InvalidExportState&, const InvalidExportState&) = default;
};

template <class T>
using ExportStateResult = std::expected<T, InvalidExportState>;

}  // namespace vostrek::app_server::conversation_export_service
