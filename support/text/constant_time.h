#pragma once
// Comparing a presented secret with the stored one without a timing leak.
#include <string_view>

namespace vostrek::text {

// Equal length and bytes; the time taken depends on the length only (the
// length of a token is not secret, its bytes are).
bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept;

}  // namespace vostrek::text
