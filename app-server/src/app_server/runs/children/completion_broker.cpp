/*
 * Issues, looks up and withdraws tokens in one mutex-guarded map that registry copies and leases
 * share. A lease carries its own registry copy, so the map lives until the last of them is gone,
 * and a lease can withdraw its token after the registry that issued it is destroyed. Lookups copy
 * the grant out while the lock is held.
 */
#include "app_server/runs/children/completion_broker.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include "support/text/random_token.h"

namespace vostrek::app_server::runs {

struct CompletionBrokerRegistry::Table {
  std::mutex mutex;
  // The transparent comparator lets a string_view be looked up without building a string.
  std::map<std::string, CompletionBrokerGrant, std::less<>> grants;
};

CompletionBrokerRegistry::CompletionBrokerRegistry(std::optional<std::string> base_url)
    : table_(std::make_shared<Table>()),
      base_url_(base_url ? std::make_shared<const std::string>(std::move(*base_url)) : nullptr) {}

std::optional<std::string> CompletionBrokerRegistry::url() const {
  if (!base_url_) return std::nullopt;
  std::string_view base = *base_url_;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base) + "/api/completions";
}

CompletionBrokerLease CompletionBrokerRegistry::issue(const CompletionBrokerGrant& grant) const {
  std::string token = text::random_uuid_v4();
  {
    std::lock_guard lock(table_->mutex);
    table_->grants.insert_or_assign(token, grant);
  }
  return CompletionBrokerLease(std::move(token), *this);
}

std::optional<CompletionBrokerGrant> CompletionBrokerRegistry::resolve(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::lock_guard lock(table_->mutex);
  const auto found = table_->grants.find(token);
  if (found == table_->grants.end()) return std::nullopt;
  return found->second;
}

// The source is left without a token, so its destructor withdraws nothing and the grant stays in
// the map.
CompletionBrokerLease::CompletionBrokerLease(CompletionBrokerLease&& other) noexcept
    : token_(std::exchange(other.token_, std::nullopt)), registry_(other.registry_) {}

CompletionBrokerLease& CompletionBrokerLease::operator=(CompletionBrokerLease&& other) noexcept {
  // Without this test a self-move would withdraw the lease's own token.
  if (this != &other) {
    withdraw();
    token_ = std::exchange(other.token_, std::nullopt);
    registry_ = other.registry_;
  }
  return *this;
}

CompletionBrokerLease::~CompletionBrokerLease() { withdraw(); }

// A moved-from lease has no token, and asking it for one ends the process.
const std::string& CompletionBrokerLease::token() const {
  if (!token_) {
    std::fputs("active completion broker lease\n", stderr);
    std::abort();
  }
  return *token_;
}

void CompletionBrokerLease::withdraw() noexcept {
  auto token = std::exchange(token_, std::nullopt);
  if (!token) return;
  std::lock_guard lock(registry_.table_->mutex);
  registry_.table_->grants.erase(*token);
}

}  // namespace vostrek::app_server::runs
