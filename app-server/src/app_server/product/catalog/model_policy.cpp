#include "app_server/product/catalog/model_policy.h"

namespace vostrek::app_server::product {}  // namespace vostrek::app_server::product
