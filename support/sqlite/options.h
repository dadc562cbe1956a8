#pragma once
// Settings applied to every connection a pool opens, and the pool's limits.
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace vostrek::sqlite {

enum class Synchronous { off, normal, full, extra };

struct ConnectionOptions {
  std::filesystem::path path;
  bool create_if_missing = true;
  bool foreign_keys = true;
  bool write_ahead_log = true;
  Synchronous synchronous = Synchronous::full;
  // Temporary files (statement journals of savepoints, sorts) in memory
  // instead of on disk.
  bool temp_store_in_memory = false;
  // How long a statement waits for another connection's lock.
  std::chrono::milliseconds busy_timeout{5000};
};

struct PoolOptions {
  std::size_t max_connections = 4;
  // Idle connections are not closed below this count (lifetime still applies).
  std::size_t min_connections = 0;
  std::chrono::milliseconds acquire_timeout{30'000};
  // A connection older than this is closed instead of being handed out again.
  std::chrono::milliseconds max_lifetime{1'800'000};
  // A connection unused for this long is closed.
  std::chrono::milliseconds idle_timeout{600'000};
  // Runs a trivial statement on an idle connection before handing it out.
  bool test_before_acquire = true;
};

}  // namespace vostrek::sqlite
