#include "app_server/state/import_locks.h"

#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "support/async/mutex.h"

namespace vostrek::app_server::state {

struct ConversationImportLocks::Table {
  struct Entry {
    async::AsyncMutex mutex;
    std::size_t users = 0;  // holders and waiters; counted under `guard`
  };
  mutable std::mutex guard;  // held for one lookup, insertion or release only
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries;
};

struct ImportLock::Held {
  std::shared_ptr<ConversationImportLocks::Table> table;
  std::string import_id;
  std::shared_ptr<ConversationImportLocks::Table::Entry> entry;
  std::optional<async::MutexGuard> guard;

  ~Held() {
    guard.reset();  // the next waiter may go before the entry is looked at
    const std::lock_guard lock(table->guard);
    if (--entry->users == 0) table->entries.erase(import_id);
  }
};

ImportLock::ImportLock(std::unique_ptr<Held> held) : held_(std::move(held)) {}
ImportLock::ImportLock(ImportLock&&) noexcept = default;
ImportLock& ImportLock::operator=(ImportLock&&) noexcept = default;
ImportLock::~ImportLock() = default;

ConversationImportLocks::ConversationImportLocks() : table_(std::make_shared<Table>()) {}
ConversationImportLocks::~ConversationImportLocks() = default;

async::Awaitable<ImportLock> ConversationImportLocks::lock(std::string import_id) {
  auto held = std::make_unique<ImportLock::Held>();
  held->table = table_;
  {
    const std::lock_guard lock(table_->guard);
    auto& entry = table_->entries[import_id];
    if (!entry) entry = std::make_shared<Table::Entry>();
    ++entry->users;
    held->entry = entry;
  }
  held->import_id = std::move(import_id);
  // From here on `held` gives the count back however the wait ends.
  auto taking = held->entry->mutex.lock();
  held->guard.emplace(co_await std::move(taking));
  co_return ImportLock(std::move(held));
}

std::size_t ConversationImportLocks::size() const {
  const std::lock_guard lock(table_->guard);
  return table_->entries.size();
}

}  // namespace vostrek::app_server::state
