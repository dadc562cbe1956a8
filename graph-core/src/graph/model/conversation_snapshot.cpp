/*
 * Each writer here first turns the snapshot into a generic value, whose members come out sorted,
 * instead of writing the record directly in table order; reading goes straight through the
 * record's ordinary codec.
 */
#include "graph/model/conversation_snapshot.h"

#include "support/json/compact.h"
#include "support/json/record.h"
#include "support/json/value.h"

namespace vostrek::graph::conversation_snapshot {

std::string write_sorted(const ConversationGraphSnapshot& snapshot) {
  return json::write_value(json::to_value(snapshot));
}

std::string write_passed_on(const InvocationGraphSnapshot& snapshot) {
  return json::write_value(json::to_value(snapshot));
}

bool read_passed_on(json::Reader& in, InvocationGraphSnapshot& out) {
  return json::Codec<InvocationGraphSnapshot>::read(in, out);
}

void write_passed_on(json::Writer& out, const InvocationGraphSnapshot& snapshot) {
  out.write_any(json::to_value(snapshot));
}

}  // namespace vostrek::graph::conversation_snapshot
