/*
 * Serialises a permission receipt and its invoke action into one JSON text and hashes it, and
 * turns clock readings into millisecond strings. The digest and the current timestamp each rest on
 * a function that depends on its arguments alone, so both can be checked with fixed inputs.
 */
#include "app_server/runs/children/completion_record.h"

#include <chrono>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "support/json/compact.h"
#include "support/text/digest.h"

namespace vostrek::app_server::runs {

std::string completion_permission_origin_input(const json::SharedValue& permission_receipt,
                                               std::int64_t source_completion_id, std::int64_t action_id) {
  // The default nlohmann object keeps its names sorted, so the order written here does not affect
  // the bytes, but a changed name or nesting changes the digest.
  const nlohmann::json input = {
      {"origin", {{"actionId", action_id}, {"kind", "invoke"}, {"sourceCompletionId", source_completion_id}}},
      {"permissionReceipt", permission_receipt.value()},
  };
  return json::write_value(input);
}

std::string completion_permission_origin_digest(const json::SharedValue& permission_receipt,
                                                std::int64_t source_completion_id, std::int64_t action_id) {
  return text::sha256_digest("sha256:",
                             completion_permission_origin_input(permission_receipt, source_completion_id, action_id));
}

std::string completion_timestamp_of(std::int64_t nanoseconds_since_epoch) {
  // Division truncates toward zero, so -1 would otherwise come out as "0"; 1'999'999 gives "1".
  if (nanoseconds_since_epoch < 0) throw std::logic_error("system time is before unix epoch");
  return std::to_string(nanoseconds_since_epoch / 1'000'000);
}

std::string completion_timestamp() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  return completion_timestamp_of(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
}

}  // namespace vostrek::app_server::runs
