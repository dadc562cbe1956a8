#include "app_server/product/catalog/snapshot_validation.h"

namespace vostrek::app_server::product {}  // namespace vostrek::app_server::product
