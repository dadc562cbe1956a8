#pragma once
// A fresh folder, removed with everything in it when the test ends. Tests
// use real files, never mocks.
//
// By default the folder lives in memory: under $VOSTREK_TEST_TMPDIR when it
// is set, otherwise on /dev/shm when that is a memory file system with room
// to spare, otherwise in the system's temporary directory. Most tests spend
// their time in the syncs of SQLite and lbug, which only a power cut could
// observe. A test whose meaning depends on a real disk asks for
// `TempDir::Medium::disk`: the system's temporary directory.
#include <linux/magic.h>
#include <stdlib.h>
#include <sys/vfs.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace vostrek::testing {

class TempDir {
 public:
  enum class Medium { memory, disk };

  explicit TempDir(std::string_view prefix = "vostrek", Medium medium = Medium::memory) {
    std::string pattern = (root(medium) / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(std::string_view name) const { return path / name; }

  // The folder new temporary folders of `medium` go into.
  static std::filesystem::path root(Medium medium) {
    if (medium == Medium::disk) return std::filesystem::temp_directory_path();
    if (const char* chosen = std::getenv("VOSTREK_TEST_TMPDIR"); chosen != nullptr && *chosen != '\0') return chosen;
    // A container's /dev/shm can be as small as 64 MiB: too small for many
    // tests' stores at once.
    struct statfs shm {};
    if (::statfs("/dev/shm", &shm) == 0 && shm.f_type == TMPFS_MAGIC &&
        static_cast<unsigned long long>(shm.f_bavail) * shm.f_bsize >= min_memory_bytes) {
      return "/dev/shm";
    }
    return std::filesystem::temp_directory_path();
  }

  std::filesystem::path path;

 private:
  static constexpr unsigned long long min_memory_bytes = 2ULL << 30;
};

}  // namespace vostrek::testing
