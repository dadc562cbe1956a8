#pragma once
// Custom model families created, changed, removed and ordered by the user,
// and the enabled flag of system families. The service holds a request to
// the family rules, the other active names and the stored provider models,
// then writes once; the write repeats what a concurrent request could undo.
//
//   auto family = co_await product::create_model_family(service, std::move(command));
#include <optional>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/catalog/model_family.h"

namespace vostrek::app_server::product {

class ProductService;

struct CreateModelFamilyCommand {
  std::string name;
  std::vector<ModelFamilyMember> members;
  bool enabled = true;
};

struct UpdateModelFamilyCommand {
  ModelFamilyId id;
  std::optional<std::string> name;
  std::optional<std::vector<ModelFamilyMember>> members;
  bool enabled = true;
};

async::Awaitable<ProductResult<ModelFamily>> create_model_family(const ProductService& service,
                                                                 CreateModelFamilyCommand command);
async::Awaitable<ProductResult<ModelFamily>> update_model_family(const ProductService& service,
                                                                 UpdateModelFamilyCommand command);
async::Awaitable<ProductResult<void>> delete_model_family(const ProductService& service, ModelFamilyId id);
async::Awaitable<ProductResult<void>> reorder_model_families(const ProductService& service,
                                                             std::vector<ModelFamilyId> ids);

// model_family_name_duplicate when another active family holds the name
// with only the letters A to Z folded.
async::Awaitable<ProductResult<void>> ensure_unique_family_name(const ProductService& service, std::string name,
                                                                std::optional<ModelFamilyId> left_out);
// provider_model_unknown for the first member that no active provider holds.
async::Awaitable<ProductResult<void>> ensure_known_models(const ProductService& service,
                                                          std::vector<ModelFamilyMember> members);

}  // namespace vostrek::app_server::product
