/*
 * Reads and writes the plan's version number: null gives 1, the integer 2 is taken as it is, and
 * any other value fails with the fixed message, an explicit 1 included.
 */
#include "app_server/conversation_export/completion_receipt.h"

namespace vostrek::app_server::conversation_export::completion_receipt_detail {

bool read_plan_version(json::Reader& in, std::uint32_t& out) {
  const json::Token& found = in.peek();
  if (found.kind == json::Kind::null) {
    out = 1;
    return in.skip();
  }
  if (!in.skip()) return false;
  if (found.kind != json::Kind::unsigned_integer || found.as.u != 2) return in.fail(std::string(present_plan_version));
  out = 2;
  return true;
}

void write_plan_version(json::Writer& out, const std::uint32_t& version) { out.write_u64(version); }

}  // namespace vostrek::app_server::conversation_export::completion_receipt_detail
