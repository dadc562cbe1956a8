#include "support/process/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

namespace vostrek::process {

namespace {

// Owns the spawn attributes and file actions for the length of one start.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // 0 or the errno of the first step that failed.
  int prepare(const SpawnRequest& request) {
    if (request.input >= 0) {
      if (int failed = posix_spawn_file_actions_adddup2(&actions_, request.input, 0)) return failed;
    } else if (int failed = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0)) {
      return failed;
    }
    if (int failed = posix_spawn_file_actions_adddup2(&actions_, request.output, 1)) return failed;
    if (int failed = posix_spawn_file_actions_adddup2(&actions_, request.error, 2)) return failed;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // Listening sockets and store files opened without O_CLOEXEC stay with us.
    if (int failed = posix_spawn_file_actions_addclosefrom_np(&actions_, 3)) return failed;
#endif
    if (request.working_directory) {
      if (int failed = posix_spawn_file_actions_addchdir_np(&actions_, request.working_directory->c_str())) {
        return failed;
      }
    }
    // Default dispositions and an empty mask, whatever the server has set;
    // a group of its own, so that a time-out kills what the program started.
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int failed = posix_spawnattr_setsigdefault(&attributes_, &all)) return failed;
    if (int failed = posix_spawnattr_setsigmask(&attributes_, &none)) return failed;
    if (int failed = posix_spawnattr_setpgroup(&attributes_, 0)) return failed;
    return posix_spawnattr_setflags(&attributes_,
                                    POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }

  const posix_spawn_file_actions_t* actions() const noexcept { return &actions_; }
  const posix_spawnattr_t* attributes() const noexcept { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

std::expected<pid_t, int> spawn_in_own_group(const SpawnRequest& request) {
  std::vector<char*> argv;
  argv.reserve(request.arguments.size() + 2);
  argv.push_back(const_cast<char*>(request.program.c_str()));
  for (const auto& argument : request.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(request.environment.size() + 1);
  for (const auto& entry : request.environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);

  SpawnSetup setup;
  if (int failed = setup.prepare(request)) return std::unexpected(failed);
  pid_t pid = -1;
  if (int failed = ::posix_spawnp(&pid, request.program.c_str(), setup.actions(), setup.attributes(), argv.data(),
                                  envp.data())) {
    return std::unexpected(failed);
  }
  return pid;
}

}  // namespace vostrek::process
