#pragma once
// A JSON request to a running server with the control token.
#include <optional>
#include <string>
#include <string_view>

#include "running_server.h"

namespace vostrek::graph_server::testing {

inline std::optional<RawResponse> control_call(const RunningServer& server, std::string_view method,
                                               std::string_view target, std::string_view body) {
  return server.request(method, target,
                        {"Authorization: Bearer " + std::string(test_control_token),
                         "Content-Type: application/json"},
                        body);
}

}  // namespace vostrek::graph_server::testing
