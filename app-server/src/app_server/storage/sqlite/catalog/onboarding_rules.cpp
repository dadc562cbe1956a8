#include "app_server/storage/sqlite/catalog/onboarding_rules.h"
