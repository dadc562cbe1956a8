#pragma once
// The handle of the product layer's shared state: the product store, how
// Git is run, whether a thread needs a model selection, and the attempts
// whose execution lease is being reconciled. It holds state only; the
// operations are free functions over it in their family's folder, and a
// new operation is a new function there, never a member here:
//
//   auto projects = co_await product::list_projects(service);      // projects/projects.h
//   auto detail = co_await product::get_thread(service, thread_id);  // threads/thread_detail.h
//
// Each operation takes its own reads and writes of the store while it runs
// and returns product records or a ProductError. Reads run in one snapshot
// each and writes take the store's write road (answered after their
// commit); every file-system and Git step runs on the store's blocking pool
// before the write it feeds, so request tasks never block on the disk and
// no write waits on Git. The caller keeps the handle alive until the
// operation's answer.
//
// Copies are cheap: they share the store's pool and the set of attempts
// whose execution lease is being reconciled.
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "app_server/environment/work_context.h"
#include "app_server/storage/sqlite/store.h"

namespace vostrek::app_server::product {

// The attempts whose execution lease is being reconciled; the mutex is held
// only while an id is added, removed or looked up.
struct LeaseReconciliations {
  std::mutex mutex;
  std::set<std::int64_t> attempts;
};

class ProductService {
 public:
  // `model_selection_required`: set when the runtime client is configured;
  // a thread can then be created only with a model selection.
  ProductService(storage::sqlite::SqliteProductStore store, bool model_selection_required,
                 environment::GitOptions git = {});

  const storage::sqlite::SqliteProductStore& store() const noexcept { return store_; }
  bool model_selection_required() const noexcept { return model_selection_required_; }
  LeaseReconciliations& lease_reconciliations() const noexcept { return *lease_reconciliations_; }
  // What a reconciliation guard keeps alive past the service's copy.
  const std::shared_ptr<LeaseReconciliations>& shared_lease_reconciliations() const noexcept {
    return lease_reconciliations_;
  }
  const environment::GitOptions& git() const noexcept { return git_; }

 private:
  storage::sqlite::SqliteProductStore store_;
  std::shared_ptr<LeaseReconciliations> lease_reconciliations_;
  bool model_selection_required_;
  environment::GitOptions git_;
};

namespace service {
// The clock the product layer stamps its rows with: Unix milliseconds in
// decimal digits.
std::string now();
}  // namespace service

}  // namespace vostrek::app_server::product
