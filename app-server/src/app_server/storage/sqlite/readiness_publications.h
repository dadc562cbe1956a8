#pragma once
// Shared by every copy of the product store: the harness readiness
// publications of the model settings routes, text to number, under an
// asynchronous lock. Empty when the store opens.
#include <cstdint>
#include <map>
#include <string>

#include "support/async/mutex.h"

namespace vostrek::app_server::storage::sqlite {

struct ReadinessPublications {
  async::AsyncMutex lock;  // held while `values` is read or changed
  std::map<std::string, std::uint64_t> values;
};

}  // namespace vostrek::app_server::storage::sqlite
