#include "app_server/storage/sqlite/catalog/harness_routes.h"
