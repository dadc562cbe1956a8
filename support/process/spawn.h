#pragma once
// Starts a program as the leader of a new process group, the one start-up
// both the bounded runners use:
//
//   process::SpawnRequest request{.program = "git", .arguments = arguments, .environment = environment,
//                                 .output = out_pipe_write, .error = err_pipe_write};
//   auto pid = process::spawn_in_own_group(request);
//
// Arguments and environment entries are bytes: each argument reaches the
// program as one argv entry, never through a shell. The child gets default
// signal dispositions and an empty mask whatever the caller has set, and no
// descriptor beyond the three standard ones where the C library can close
// them (glibc 2.34 and later); standard input is /dev/null unless a
// descriptor is given. The program is looked up in this process's PATH.
#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace vostrek::process {

struct SpawnRequest {
  const std::string& program;
  const std::vector<std::string>& arguments;    // argv[1] onwards
  const std::vector<std::string>& environment;  // the whole environment, "NAME=value"
  const std::optional<std::string>& working_directory;
  int input = -1;  // -1: /dev/null
  int output = -1;
  int error = -1;
};

// The leader's pid (also the group's id), or the errno of the failed start.
[[nodiscard]] std::expected<pid_t, int> spawn_in_own_group(const SpawnRequest& request);

}  // namespace vostrek::process
