/*
 * Compares sizes first, because CRYPTO_memcmp takes one length for both buffers.
 */
#include "support/text/constant_time.h"

#include <openssl/crypto.h>

namespace vostrek::text {

bool equal_in_constant_time(std::string_view a, std::string_view b) noexcept {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace vostrek::text
