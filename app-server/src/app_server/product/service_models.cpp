#include "app_server/product/service.h"
