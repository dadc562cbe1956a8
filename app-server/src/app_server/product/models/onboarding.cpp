/*
 * Runs each onboarding operation as a single store read or write, whose callback hands the session
 * to the matching SQLite function, and turns a store error into a ProductError. Completing with
 * the default choice combines two of these: it reads the projection, picks a harness from it, then
 * writes through the same path as an explicit choice. That read and that write are separate store
 * calls, so the revision seen by the read travels with the command.
 */
#include "app_server/product/models/onboarding.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/storage/sqlite/catalog/onboarding_completion.h"
#include "app_server/storage/sqlite/catalog/onboarding_projection.h"
#include "support/sqlite/session.h"

namespace vostrek::app_server::product {

boost::asio::awaitable<ProductResult<ProviderOnboardingProjection>> provider_onboarding_projection(
    const ProductService& service, std::string provider_id, PermittedHarnesses permitted, std::string default_harness) {
  // The callback captures the parameters by reference. They were taken by value, so they live in
  // the coroutine frame until the awaited read has finished; reference parameters could dangle
  // once the coroutine suspends.
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::provider_onboarding_projection_on(session, provider_id, default_harness,
                                                                       permitted);
  };
  auto projection = co_await service.store().read<ProviderOnboardingProjection>(work);
  if (!projection) co_return std::unexpected(ProductError::from(std::move(projection.error())));
  co_return std::move(*projection);
}

boost::asio::awaitable<ProductResult<ProviderOnboardingStatus>> provider_onboarding_status(
    const ProductService& service, PermittedHarnesses permitted) {
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::provider_onboarding_status_on(session, permitted);
  };
  auto status = co_await service.store().read<ProviderOnboardingStatus>(work);
  if (!status) co_return std::unexpected(ProductError::from(std::move(status.error())));
  co_return std::move(*status);
}

boost::asio::awaitable<ProductResult<ProviderOnboardingCompletion>> complete_provider_onboarding(
    const ProductService& service, CompleteProviderOnboardingCommand command, PermittedHarnesses permitted,
    std::string default_harness) {
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::catalog::complete_provider_onboarding_on(session, command, default_harness, permitted);
  };
  auto completion = co_await service.store().write<ProviderOnboardingCompletion>(work);
  if (!completion) co_return std::unexpected(ProductError::from(std::move(completion.error())));
  co_return std::move(*completion);
}

boost::asio::awaitable<ProductResult<std::optional<ProviderOnboardingCompletion>>> complete_default_provider_onboarding(
    const ProductService& service, std::string provider_id, PermittedHarnesses permitted, std::string default_harness) {
  // Passes copies, because the id, the permitted set and the default harness are needed again for
  // the completion below.
  auto projection = co_await provider_onboarding_projection(service, provider_id, permitted, default_harness);
  if (!projection) co_return std::unexpected(std::move(projection.error()));
  // These pointers refer into `projection->harnesses`, so the projection must stay in place and
  // unchanged until the command has been built.
  std::vector<const ProviderOnboardingHarness*> candidates;
  for (const ProviderOnboardingHarness& harness : projection->harnesses) {
    if (harness.selectable && harness.managed_family_candidate) candidates.push_back(&harness);
  }
  if (candidates.empty()) co_return std::nullopt;
  const ProviderOnboardingManagedFamily& first = *candidates.front()->managed_family_candidate;
  // Both id and version must agree across all candidates: with one harness on version 1 and
  // another on version 2 of the same policy, nothing is written and the answer is none.
  for (const ProviderOnboardingHarness* harness : candidates) {
    const auto& candidate = *harness->managed_family_candidate;
    if (candidate.policy_id != first.policy_id || candidate.policy_version != first.policy_version) {
      co_return std::nullopt;
    }
  }
  // Sorting by id makes the fallback independent of the projection's order. Candidates "b" and "a"
  // give "a" when the application default is "c", but "b" when the default is "b".
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const auto* left, const auto* right) { return left->id < right->id; });
  auto chosen = std::find_if(candidates.begin(), candidates.end(), [&](const ProviderOnboardingHarness* harness) {
    return harness->id == projection->app_default_harness_id;
  });
  // The application default wins only if it passed the candidate filter above; otherwise the
  // smallest id is taken.
  const ProviderOnboardingHarness& harness = chosen != candidates.end() ? **chosen : *candidates.front();
  CompleteProviderOnboardingCommand command{
      .provider_id = std::move(provider_id),
      .harness_id = harness.id,
      .expected_projection_revision = projection->projection_revision,
      .family = ManagedOnboardingFamily{.policy_id = harness.managed_family_candidate->policy_id,
                                        .policy_version = harness.managed_family_candidate->policy_version}};
  auto completion = co_await complete_provider_onboarding(service, std::move(command), std::move(permitted),
                                                          std::move(default_harness));
  if (!completion) co_return std::unexpected(std::move(completion.error()));
  co_return std::move(*completion);
}

}  // namespace vostrek::app_server::product
