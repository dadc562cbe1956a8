#pragma once
// The child completions whose provider (a live harness execution of a
// recursive child) runs now, each with its thread. Thread reads show them
// and the archive refuses a thread while one runs. Memory only: empty
// after a restart. Copies share one map; every operation takes its lock
// for one map operation and never across a wait.
#include <memory>

#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::product {
struct ChildProviderChecks;
}

namespace vostrek::app_server::runs {

class RunningChildProviders {
 public:
  RunningChildProviders();

  // Records the pair, replacing an earlier thread of the interaction.
  void insert(product::InteractionId interaction, product::ThreadId thread) const;
  // Removing an absent entry is no error.
  void remove(product::InteractionId interaction) const;
  bool contains(product::InteractionId interaction) const;
  // Whether any entry carries the thread: a scan of all entries.
  bool in_thread(product::ThreadId thread) const;

 private:
  struct Entries;
  std::shared_ptr<Entries> entries_;
};

// The reads' checks over `providers`, sharing them; without a registry no
// child provider runs.
product::ChildProviderChecks child_provider_checks(std::shared_ptr<const RunningChildProviders> providers);

}  // namespace vostrek::app_server::runs
