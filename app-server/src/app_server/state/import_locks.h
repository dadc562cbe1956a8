#pragma once
// One lock per conversation import id, held across a publication or a
// removal of that import: without it a publication's undoing could remove
// the graph import another request had just finalized. An id's entry lives
// while someone holds or awaits its lock and goes with the last of them.
//
//   auto locking = locks.lock(import_id);
//   ImportLock held = co_await std::move(locking);
//   ... publish or remove; the lock goes with `held` ...
#include <memory>
#include <string>

#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::state {

class ConversationImportLocks;

class [[nodiscard]] ImportLock {
 public:
  struct Held;
  explicit ImportLock(std::unique_ptr<Held> held);
  ImportLock(ImportLock&&) noexcept;
  ImportLock& operator=(ImportLock&&) noexcept;
  ~ImportLock();

 private:
  std::unique_ptr<Held> held_;
};

class ConversationImportLocks {
 public:
  ConversationImportLocks();
  ~ConversationImportLocks();
  ConversationImportLocks(const ConversationImportLocks&) = delete;
  ConversationImportLocks& operator=(const ConversationImportLocks&) = delete;

  // First come, first served among the requests for one id.
  async::Awaitable<ImportLock> lock(std::string import_id);
  // Ids with a holder or a waiter; for tests.
  std::size_t size() const;

  struct Table;

 private:
  std::shared_ptr<Table> table_;
};

}  // namespace vostrek::app_server::state
