#pragma once
// The statements a connection runs on itself: its settings at open, the
// liveness probe of the pool, and the rollback of a transaction a caller
// left open. The SQLite layer's own SQL, kept with the other storage texts.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "support/sqlite/options.h"

namespace vostrek::sqlite::storage {

inline constexpr std::string_view write_ahead_log = "PRAGMA journal_mode = WAL";
inline constexpr std::string_view foreign_keys_on = "PRAGMA foreign_keys = ON";
inline constexpr std::string_view foreign_keys_off = "PRAGMA foreign_keys = OFF";
inline constexpr std::string_view temp_store_in_memory = "PRAGMA temp_store = MEMORY";
inline constexpr std::string_view liveness_probe = "SELECT 1";
inline constexpr std::string_view roll_back = "ROLLBACK";

inline std::string synchronous_setting(Synchronous synchronous) {
  std::string_view name = "FULL";
  switch (synchronous) {
    case Synchronous::off:
      name = "OFF";
      break;
    case Synchronous::normal:
      name = "NORMAL";
      break;
    case Synchronous::full:
      name = "FULL";
      break;
    case Synchronous::extra:
      name = "EXTRA";
      break;
  }
  return fmt::format("PRAGMA synchronous = {}", name);
}

}  // namespace vostrek::sqlite::storage
