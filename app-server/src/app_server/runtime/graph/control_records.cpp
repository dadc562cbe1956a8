/*
 * Carries one JSON object through a record unchanged: the kind is checked before the value is
 * read, so `[1]` or `"x"` fails and `out` stays untouched.
 */
#include "app_server/runtime/graph/control_records.h"

#include <nlohmann/json.hpp>

#include "support/json/messages.h"
#include "support/json/reader.h"
#include "support/json/writer.h"

namespace vostrek::app_server::runtime::control_records {

bool read_object(json::Reader& in, nlohmann::json& out) {
  if (in.kind() != json::Kind::object) return in.fail_invalid_type(json::phrase::a_map);
  return in.read_any(out);
}

void write_object(json::Writer& out, const nlohmann::json& value) { out.write_any(value); }

}  // namespace vostrek::app_server::runtime::control_records
