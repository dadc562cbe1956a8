#include "app_server/storage/sqlite/catalog/families.h"

#include <string>

#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::storage::sqlite::catalog {

namespace {

constexpr std::size_t max_family_name = 80;

std::string_view trim_trailing_white_space(std::string_view text) {
  while (!text.empty()) {
    const auto last = text::decode_back(text);
    if (!last.scalar || !text::is_white_space(*last.scalar)) break;
    text.remove_suffix(last.length);
  }
  return text;
}

}  // namespace

std::string managed_system_key(std::string_view provider_id, std::string_view policy_id, std::uint32_t version) {
  std::string key(provider_id);
  key += ':';
  key += policy_id;
  key += '@';
  key += std::to_string(version);
  return key;
}

std::string family_name_candidate(std::string_view derived, std::uint64_t n) {
  if (n <= 1) return std::string(derived);
  const std::string suffix = " (" + std::to_string(n) + ")";
  const std::size_t room = suffix.size() > max_family_name ? 0 : max_family_name - suffix.size();
  std::string name(trim_trailing_white_space(text::truncate_to_scalars(derived, room)));
  name += suffix;
  return name;
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
