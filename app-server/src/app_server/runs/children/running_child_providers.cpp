/*
 * Keeps a map from interaction to thread under a mutex and offers it to the product reads as two
 * callbacks. An interaction has at most one entry, so a single remove clears it however often it
 * was inserted.
 */
#include "app_server/runs/children/running_child_providers.h"

#include <map>
#include <mutex>
#include <utility>

#include "app_server/product/threads/read_projections.h"

namespace vostrek::app_server::runs {

struct RunningChildProviders::Entries {
  std::mutex mutex;
  std::map<product::InteractionId, product::ThreadId> threads;
};

RunningChildProviders::RunningChildProviders() : entries_(std::make_shared<Entries>()) {}

void RunningChildProviders::insert(product::InteractionId interaction, product::ThreadId thread) const {
  const std::lock_guard lock(entries_->mutex);
  entries_->threads.insert_or_assign(interaction, thread);
}

void RunningChildProviders::remove(product::InteractionId interaction) const {
  const std::lock_guard lock(entries_->mutex);
  entries_->threads.erase(interaction);
}

bool RunningChildProviders::contains(product::InteractionId interaction) const {
  const std::lock_guard lock(entries_->mutex);
  return entries_->threads.contains(interaction);
}

bool RunningChildProviders::in_thread(product::ThreadId thread) const {
  const std::lock_guard lock(entries_->mutex);
  // The lock covers the whole loop, as a concurrent insert or remove would make the iteration a
  // data race.
  for (const auto& [interaction, owner] : entries_->threads) {
    if (owner == thread) return true;
  }
  return false;
}

product::ChildProviderChecks child_provider_checks(std::shared_ptr<const RunningChildProviders> providers) {
  if (!providers) return {};
  // Both callbacks hold the shared pointer, so the registry lives as long as they do, and they
  // query it when called, so they see later inserts and removals.
  return {.in_thread = [providers](product::ThreadId thread) { return providers->in_thread(thread); },
          .running = [providers](product::InteractionId interaction) { return providers->contains(interaction); }};
}

}  // namespace vostrek::app_server::runs
