#include "graph/model/conversation_snapshot.h"

#include "support/json/compact.h"
#include "support/json/value.h"

namespace vostrek::graph::conversation_snapshot {

std::string write_sorted(const ConversationGraphSnapshot& snapshot) {
  return json::write_value(json::to_value(snapshot));
}

}  // namespace vostrek::graph::conversation_snapshot
