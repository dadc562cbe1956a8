/*
 * Supplies the readiness body reader as one typed read, leaving shape checks and errors to the
 * JSON layer.
 */
#include "app_server/records/catalog/harness_readiness.h"

#include "support/json/record.h"

namespace vostrek::app_server::product {

std::expected<std::vector<HarnessRuntimeAvailabilityUpdate>, json::ReadError> read_harness_readiness_updates(
    std::string_view body) {
  return json::read_text<std::vector<HarnessRuntimeAvailabilityUpdate>>(body);
}

}  // namespace vostrek::app_server::product
