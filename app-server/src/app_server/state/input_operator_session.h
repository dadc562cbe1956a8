#pragma once
// What a registered input operator session grants: the answers of one
// thread's input actions, at a fixed set of occurrences. Sessions live in
// the state's registry only (SessionRegistry<InputOperatorSession>): they
// end with revocation, replacement or the process.
#include <array>
#include <cstdint>
#include <set>

namespace vostrek::app_server::state {

// (presenting interaction node, presenting layer, action), as the ids are
// stored; compared as a whole.
using OccurrenceKey = std::array<std::int64_t, 3>;

struct InputOperatorSession {
  std::int64_t thread_id = 0;
  std::set<OccurrenceKey> occurrences;
};

}  // namespace vostrek::app_server::state
