#pragma once
// MERGE SEAM. The model catalog's error, `product::CatalogError`, is built in
// app_server/product/catalog_error.h alongside the product store. Until the
// two meet, this stand-in carries what the store needs of it: the code and
// the display text. At the merge, delete this file, include
// "app_server/product/catalog_error.h" in storage_error.h instead, and let
// `catalog_error_text` return the real error's display text.
#include <string>

namespace vostrek::app_server::product {

struct CatalogError {
  std::string code;
  std::string message;
};

}  // namespace vostrek::app_server::product

namespace vostrek::app_server::storage {

inline std::string catalog_error_text(const product::CatalogError& error) { return error.message; }

}  // namespace vostrek::app_server::storage
