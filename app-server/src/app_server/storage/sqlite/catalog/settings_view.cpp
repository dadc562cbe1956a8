#include "app_server/storage/sqlite/catalog/settings_view.h"
