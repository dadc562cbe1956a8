#pragma once
// The application state's thread list as views: the threads in display
// order, the selected one marked.
#include <optional>
#include <vector>

#include "app_server/records/models.h"

namespace vostrek::app_server::product {

// One view per thread, in the given order; `active` exactly for the thread
// whose id is `selected` (none marked without one, or when no thread has
// it).
std::vector<ThreadView> thread_views(std::vector<Thread> threads, std::optional<ThreadId> selected);

}  // namespace vostrek::app_server::product
