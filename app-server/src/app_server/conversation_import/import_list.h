#pragma once
// The published imports, newest first, as the list route answers them:
// {"imports":[{"header","importId","sourceSha256","threadId","turns"}]},
// members in name order at every depth, the header's included. A listed
// header never carries picture bytes; staging imports are never listed.
#include <string>

#include "app_server/product/product_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::product {
class ProductService;
}  // namespace vostrek::app_server::product

namespace vostrek::app_server::conversation_import {

// The answer's compact JSON text; a stored header that does not read is the
// store's serialization error.
[[nodiscard]] async::Awaitable<product::ProductResult<std::string>> list_published_conversation_imports(
    const product::ProductService& product);

}  // namespace vostrek::app_server::conversation_import
