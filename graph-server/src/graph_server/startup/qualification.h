#pragma once
// Storage qualification: proves that the embedded graph database can create
// a database at a path, keep a marker in it and read it back in a later
// process. Reports on standard output; serves nothing.
#include <cstdio>
#include <expected>
#include <filesystem>

#include "support/process/startup_error.h"

namespace vostrek::graph_server {

using process::StartupError;

// With `hold`, waits for `in_fd` to reach end of input before closing the
// database and reports a second time with "shutdown":"clean".
[[nodiscard]] std::expected<void, StartupError> run_dodovad_qualification(const std::filesystem::path& database,
                                                                          bool hold, int in_fd = 0,
                                                                          std::FILE* out = stdout);

}  // namespace vostrek::graph_server
