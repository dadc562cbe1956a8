#pragma once
// The two values every child completion's durable record carries: the
// digest that binds it to the permission receipt it was prepared under and
// to the invoke action that made it, and the millisecond timestamps that
// the child's launch, cleanups, settlement and resumption write.
#include <cstdint>
#include <string>

#include "support/json/shared_value.h"

namespace vostrek::app_server::runs {

// "sha256:" and the hex SHA-256 of the compact, name-sorted JSON of
// {"origin": {"actionId", "kind": "invoke", "sourceCompletionId"},
//  "permissionReceipt": receipt}.
std::string completion_permission_origin_digest(const json::SharedValue& permission_receipt,
                                                std::int64_t source_completion_id, std::int64_t action_id);

// The bytes that digest hashes.
std::string completion_permission_origin_input(const json::SharedValue& permission_receipt,
                                               std::int64_t source_completion_id, std::int64_t action_id);

// Whole milliseconds since the Unix epoch, in decimal digits.
std::string completion_timestamp();
// The same of a given count of nanoseconds since the epoch.
std::string completion_timestamp_of(std::int64_t nanoseconds_since_epoch);

}  // namespace vostrek::app_server::runs
