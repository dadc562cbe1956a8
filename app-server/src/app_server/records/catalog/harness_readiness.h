#pragma once
// What outside publishers report about harness configurations and provider
// connections: the measured readiness of each configuration (the body of
// the harness readiness route is an array of updates) and what happened to
// a provider connection (a member of the catalog publication request).
// These records are only read, never written.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_server/records/catalog/catalog_ids.h"
#include "app_server/records/catalog/provider_catalog.h"
#include "support/json/enum.h"
#include "support/json/read_error.h"
#include "support/json/shape.h"

namespace vostrek::app_server::product {

// One provider connection a readiness measurement was made under.
struct HarnessReadinessProviderConnection {
  ProviderId provider_id;
  // The provider's connection generation then (signed, as in the provider
  // definition), not the evaluation's number.
  std::int64_t generation = 0;
  std::vector<std::string> model_ids;  // the models the measurement covered; may be empty

  friend bool operator==(const HarnessReadinessProviderConnection&,
                         const HarnessReadinessProviderConnection&) = default;
};

// The measured readiness of one harness configuration. The reader checks
// shape only: a zero or stale generation and an availability that disagrees
// with its reason are the route's refusals.
struct HarnessRuntimeAvailabilityUpdate {
  std::string harness_id;
  std::string configuration_digest;  // applied only while it equals the catalog's
  std::uint64_t generation = 0;      // the evaluation's number
  // None (absent or null) and an empty list are distinct.
  std::optional<std::vector<HarnessReadinessProviderConnection>> provider_connections;
  bool available = false;
  std::optional<UnavailableReason> unavailable_reason;

  friend bool operator==(const HarnessRuntimeAvailabilityUpdate&, const HarnessRuntimeAvailabilityUpdate&) = default;
};

// "reconnected" or "signed-out", letter case counting; also read from an
// object with the value as its one member name and null as its value.
enum class ProviderConnectionEvent { reconnected, signed_out };

// The readiness route's body: a JSON array of updates. The first refusal
// ends the read; its error carries the member path.
std::expected<std::vector<HarnessRuntimeAvailabilityUpdate>, json::ReadError> read_harness_readiness_updates(
    std::string_view body);

}  // namespace vostrek::app_server::product

namespace vostrek::json {

template <>
struct Shape<app_server::product::HarnessReadinessProviderConnection> {
  using T = app_server::product::HarnessReadinessProviderConnection;
  static constexpr std::string_view name = "HarnessReadinessProviderConnection";
  static constexpr auto members =
      json::members(json::required("providerId", &T::provider_id), json::required("generation", &T::generation),
                    json::required("modelIds", &T::model_ids));
};

template <>
struct Shape<app_server::product::HarnessRuntimeAvailabilityUpdate> {
  using T = app_server::product::HarnessRuntimeAvailabilityUpdate;
  static constexpr std::string_view name = "HarnessRuntimeAvailabilityUpdate";
  static constexpr auto members = json::members(
      json::required("harnessId", &T::harness_id), json::required("configurationDigest", &T::configuration_digest),
      json::required("generation", &T::generation), json::optional("providerConnections", &T::provider_connections),
      json::required("available", &T::available), json::optional("unavailableReason", &T::unavailable_reason));
};

template <>
struct Enum<app_server::product::ProviderConnectionEvent> {
  using E = app_server::product::ProviderConnectionEvent;
  static constexpr std::pair<std::string_view, E> values[] = {{"reconnected", E::reconnected},
                                                              {"signed-out", E::signed_out}};
};

}  // namespace vostrek::json
