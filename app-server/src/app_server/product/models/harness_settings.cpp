/*
 * Changes the catalog's harness rows on behalf of the product layer: each request is checked in
 * memory first, then handed to the store as one closure on a session. Refused input comes back as
 * a catalog error before the store is touched, and a store failure is converted with
 * ProductError::from. The readiness update also shares a map of published generations with other
 * callers, and reads and changes it only under that map's lock.
 */
#include "app_server/product/models/harness_settings.h"

#include <map>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/storage/sqlite/catalog/harness_edits.h"
#include "app_server/storage/sqlite/readiness_publications.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::product {

boost::asio::awaitable<ProductResult<void>> update_harness_model_rules(const ProductService& service,
                                                                       UpdateHarnessModelRulesCommand command) {
  if (auto valid = validate_stable_id(command.harness_id, "harnessId"); !valid) {
    co_return std::unexpected(ProductError::catalog(std::move(valid.error())));
  }
  if (auto valid = validate_harness_model_rules(command.rules); !valid) {
    co_return std::unexpected(ProductError::catalog(std::move(valid.error())));
  }
  // Capturing by reference works because `command` lives in this coroutine's frame, which stays
  // suspended until the write is done.
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::update_harness_model_rules_on(session, command.harness_id,
                                                                   command.expected_revision, command.rules);
  };
  auto done = co_await service.store().write<void>(work);
  if (!done) co_return std::unexpected(ProductError::from(std::move(done.error())));
  co_return ProductResult<void>{};
}

boost::asio::awaitable<ProductResult<std::vector<std::string>>> harness_readiness_updates_due(
    const ProductService& service) {
  auto work = [](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::harness_readiness_updates_due_on(session);
  };
  auto due = co_await service.store().read<std::vector<std::string>>(work);
  if (!due) co_return std::unexpected(ProductError::from(std::move(due.error())));
  co_return std::move(*due);
}

boost::asio::awaitable<ProductResult<void>> update_harness_runtime_availability(
    const ProductService& service, std::vector<HarnessRuntimeAvailabilityUpdate> updates) {
  // The whole batch is checked before the lock is taken, so one bad id refuses every update and
  // makes no other batch wait.
  for (const HarnessRuntimeAvailabilityUpdate& update : updates) {
    if (auto valid = validate_stable_id(update.harness_id, "harnessId"); !valid) {
      co_return std::unexpected(ProductError::catalog(std::move(valid.error())));
    }
  }
  storage::sqlite::ReadinessPublications& publications = service.store().readiness_publications();
  auto held = co_await publications.lock.lock();
  // Copied after the lock is held, since a batch that was ahead in the queue may have changed the
  // values while this one waited.
  const std::map<std::string, std::uint64_t> published = publications.values;
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::update_harness_runtime_availability_on(session, updates, published);
  };
  auto done = co_await service.store().write<void>(work);
  if (!done) co_return std::unexpected(ProductError::from(std::move(done.error())));
  // A failed write has returned by now, leaving the old generations in place. If a harness appears
  // twice in the batch, the later entry wins: generations 5 and then 4 leave 4. `held` is still in
  // scope, so the map changes under the lock.
  for (const HarnessRuntimeAvailabilityUpdate& update : updates) {
    publications.values[update.harness_id] = update.generation;
  }
  co_return ProductResult<void>{};
}

}  // namespace vostrek::app_server::product
