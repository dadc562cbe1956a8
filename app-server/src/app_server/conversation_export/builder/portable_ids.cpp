/*
 * Keeps the two-way tables between local and portable ids. Both ways of binding look up the local
 * id first and write both maps together, so the two stay in step. Adoption has to come before
 * numbering: next_id steps past adopted ids, but bind_id fails when a portable id already belongs
 * to another record.
 */
#include "app_server/conversation_export/builder/portable_ids.h"

#include <utility>

namespace vostrek::app_server::conversation_export_service {

const std::string* PortableIdMap::find(std::int64_t local_id) const {
  const auto found = by_local_.find(local_id);
  return found == by_local_.end() ? nullptr : &found->second;
}

std::string next_id(PortableIdMap& map, std::int64_t local_id, std::string_view kind) {
  if (const auto* bound = map.find(local_id)) return *bound;
  std::string prefix(kind);
  prefix += ':';
  // The size is only a first guess, as adopted ids may hold any number. If "node:2" is the sole
  // binding, n starts at 2, is taken, and the new id is "node:3".
  std::uint64_t n = map.size() + 1;
  std::string candidate = prefix + std::to_string(n);
  while (map.taken(candidate)) candidate = prefix + std::to_string(++n);
  map.by_portable_.emplace(candidate, local_id);
  map.by_local_.emplace(local_id, candidate);
  return candidate;
}

ExportStateResult<void> bind_id(PortableIdMap& map, std::int64_t local_id, std::string portable_id,
                                std::string_view kind) {
  if (const auto* bound = map.find(local_id)) {
    // Adopting the same pair again is harmless and changes nothing.
    if (*bound == portable_id) return {};
    return std::unexpected(InvalidExportState{"imported " + std::string(kind) + " " + std::to_string(local_id) +
                                              " has conflicting portable IDs"});
  }
  // The local id is unbound at this point, so a taken portable id must belong to a different
  // record.
  if (map.taken(portable_id)) {
    return std::unexpected(InvalidExportState{"portable " + std::string(kind) + " ID " + portable_id +
                                              " identifies multiple imported records"});
  }
  map.by_portable_.emplace(portable_id, local_id);
  map.by_local_.emplace(local_id, std::move(portable_id));
  return {};
}

ExportStateResult<std::uint32_t> sequence(std::int64_t n) {
  // Checked before the cast, which would otherwise turn 4,294,967,296 into 0.
  if (n < 0 || n > 4'294'967'295LL) {
    return std::unexpected(InvalidExportState{"invalid interaction sequence " + std::to_string(n)});
  }
  return static_cast<std::uint32_t>(n);
}

}  // namespace vostrek::app_server::conversation_export_service
