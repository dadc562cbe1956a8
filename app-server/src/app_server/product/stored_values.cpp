/*
 * Turns clock readings, required text and folder paths into the strings the product layer stores,
 * refusing a value that breaks its rule.
 */
#include "app_server/product/stored_values.h"

#include <stdexcept>

#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::product {

std::string time_text(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // Tested before the cast, which truncates toward zero and would turn half a millisecond before
  // the epoch into "0". After it, 1.9996 seconds becomes "1999".
  if (since_epoch.count() < 0) throw std::runtime_error("system time is before unix epoch");
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string now() { return time_text(std::chrono::system_clock::now()); }

ProductResult<std::string> required(std::string_view value, std::string_view name) {
  const std::string_view trimmed = text::trim_white_space(value);
  if (trimmed.empty()) {
    std::string text(name);
    text += " must be a non-empty string";
    return std::unexpected(ProductError::invalid_input(text));
  }
  return std::string(trimmed);
}

ProductResult<std::string> stored_project_path(const std::filesystem::path& path) {
  // Refused and not repaired, because replacing bytes would make the stored text name a different
  // folder.
  if (!text::is_valid_utf8(path.native())) {
    return std::unexpected(ProductError::invalid_input("project path cannot be represented safely as UTF-8"));
  }
  return path.native();
}

}  // namespace vostrek::app_server::product
