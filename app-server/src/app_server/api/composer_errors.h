#pragma once
// The answers of the composer's graph checks, beside the one conversion of
// each lower error in error.h:
//
//   auto eligible = co_await product::composer_occurrences(caller->product, caller->runtime, draft);
//   if (!eligible) co_return api::from_composer(eligible.error()).response();
#include "app_server/api/error.h"

namespace vostrek::app_server::product {
class ComposerOccurrencesError;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::api {

// No runtime: 500 "graph runtime is unavailable for input scope
// validation"; else the product error's answer (a graph refusal of 400,
// 404, 409 or 422 passed on with its body).
ApiError from_composer(const product::ComposerOccurrencesError& error);

}  // namespace vostrek::app_server::api
