#pragma once
// One harness configuration of the runtime as catalog initialisation takes
// it at start-up. The runtime client fills it from the harness
// configuration catalog; nothing reads or writes it as JSON.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/catalog/harness_model_rules.h"

namespace vostrek::app_server::product {

struct RuntimeProductHarness {
  // The built-in model-family policy the configuration asks for.
  struct FamilyPolicy {
    std::string id;
    std::uint32_t version = 1;
    friend bool operator==(const FamilyPolicy&, const FamilyPolicy&) = default;
  };
  // Why the runtime cannot run the configuration now.
  struct Reason {
    std::string code;
    std::string message;
    friend bool operator==(const Reason&, const Reason&) = default;
  };

  std::string configuration_name;
  std::string runtime_configuration_digest;
  std::uint32_t runtime_configuration_revision = 1;
  std::vector<HarnessModelCompatibility> model_compatibility;
  std::vector<std::string> execution_access_contracts;
  std::optional<HarnessModelRules> model_rules;
  std::optional<FamilyPolicy> family_policy;
  // The `runtimeRecipe` of the entry's app-server readiness.
  std::optional<std::string> runtime_recipe;
  std::optional<Reason> unavailable_reason;
  // The entry carries app-server readiness: the app server, not the
  // runtime, decides whether the route is ready.
  bool coordinated = false;
  // Coordinated only: the readiness reports the route's runtime as updated.
  bool runtime_updated = false;
  // Coordinated: the runtime files are valid; otherwise the runtime reports
  // the configuration available.
  bool runtime_available = false;
};

}  // namespace vostrek::app_server::product
