#pragma once
// A model selection bound to the harness configuration that will run it,
// and what a refusal of one keeps of it.
#include <string>

#include "app_server/records/catalog/catalog_ids.h"
#include "support/json/shape.h"

namespace vostrek::app_server::product {

struct ModelSelection {
  std::string harness_id;
  ModelFamilyId family_id;
  ProviderId provider_id;
  std::string model_id;

  friend bool operator==(const ModelSelection&, const ModelSelection&) = default;
};

// The ids are copies of the refused selection's, so the HTTP layer can
// answer them beside the message.
struct ModelSelectionFailure {
  std::string code;
  std::string message;
  std::string harness_id;
  ModelFamilyId family_id;
  ProviderId provider_id;
  std::string model_id;

  friend bool operator==(const ModelSelectionFailure&, const ModelSelectionFailure&) = default;
};

}  // namespace vostrek::app_server::product

namespace vostrek::json {

template <>
struct Shape<app_server::product::ModelSelection> {
  using T = app_server::product::ModelSelection;
  static constexpr std::string_view name = "ModelSelection";
  static constexpr auto members =
      json::members(json::required("harnessId", &T::harness_id), json::required("familyId", &T::family_id),
                    json::required("providerId", &T::provider_id), json::required("modelId", &T::model_id));
};

}  // namespace vostrek::json
