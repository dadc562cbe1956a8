#pragma once
// The control token line that the desktop host writes first on standard
// input. The token is a secret: nothing here ever writes it anywhere.
#include <cstdio>
#include <expected>
#include <string>

namespace vostrek::graph_server {

// Reads one line from `in` (up to and including "\n", no length limit),
// strips every trailing "\r" and "\n", and demands at least 32 bytes and
// at most http::bearer_token_limit (what an Authorization header can carry
// to the edge). Reads nothing past the line's "\n".
[[nodiscard]] std::expected<std::string, std::string> read_control_token(std::FILE* in);

}  // namespace vostrek::graph_server
