#pragma once
// The completion broker's callback tokens: one per running execution that
// may start child completions of its own interaction. Tokens live only in
// memory, for as long as the lease that issued them.
//
//   runs::CompletionBrokerRegistry registry("http://127.0.0.1:40125");
//   auto lease = registry.issue({thread, interaction, node});
//   ... hand registry.url() and lease.token() to the harness ...
//   // the lease's drop withdraws the token
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vostrek::app_server::runs {

// What one token stands for; copied out, never shared.
struct CompletionBrokerGrant {
  std::int64_t thread_id = 0;
  std::int64_t interaction_id = 0;
  std::int64_t interaction_node_id = 0;

  friend bool operator==(const CompletionBrokerGrant&, const CompletionBrokerGrant&) = default;
};

class CompletionBrokerLease;

// Copies share one grant table and one base URL.
class CompletionBrokerRegistry {
 public:
  struct Table;

  CompletionBrokerRegistry() : CompletionBrokerRegistry(std::nullopt) {}
  explicit CompletionBrokerRegistry(std::optional<std::string> base_url);

  // The base URL without trailing "/" and "/api/completions"; none without
  // a base URL.
  std::optional<std::string> url() const;
  // A fresh version 4 UUID token recorded for the grant.
  CompletionBrokerLease issue(const CompletionBrokerGrant& grant) const;
  // The grant recorded under exactly these bytes.
  std::optional<CompletionBrokerGrant> resolve(std::string_view token) const;

 private:
  friend class CompletionBrokerLease;
  std::shared_ptr<Table> table_;
  std::shared_ptr<const std::string> base_url_;
};

// The one owner of an issued token; dropping it withdraws the token.
class CompletionBrokerLease {
 public:
  CompletionBrokerLease(CompletionBrokerLease&& other) noexcept;
  CompletionBrokerLease& operator=(CompletionBrokerLease&& other) noexcept;
  CompletionBrokerLease(const CompletionBrokerLease&) = delete;
  CompletionBrokerLease& operator=(const CompletionBrokerLease&) = delete;
  ~CompletionBrokerLease();

  const std::string& token() const;

 private:
  friend class CompletionBrokerRegistry;
  CompletionBrokerLease(std::string token, CompletionBrokerRegistry registry)
      : token_(std::move(token)), registry_(std::move(registry)) {}
  void withdraw() noexcept;

  std::optional<std::string> token_;
  CompletionBrokerRegistry registry_;
};

}  // namespace vostrek::app_server::runs
