#pragma once
// The product layer's rules for the texts it stores: times, required
// names and folder paths.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "app_server/product/product_error.h"

namespace vostrek::app_server::product {

// The wall clock as the product store keeps most times: decimal Unix
// milliseconds, rounded down, without padding. A clock before the epoch is
// a fault (std::runtime_error "system time is before unix epoch").
std::string now();
std::string time_text(std::chrono::system_clock::time_point time);

// The value without surrounding Unicode white space; nothing left is
// InvalidInput "<name> must be a non-empty string".
ProductResult<std::string> required(std::string_view value, std::string_view name);

// The one rule by which a folder path becomes stored text: its bytes as
// they are, when they are valid UTF-8.
ProductResult<std::string> stored_project_path(const std::filesystem::path& path);

}  // namespace vostrek::app_server::product
