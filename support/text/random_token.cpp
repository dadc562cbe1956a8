/*
 * Makes a version 4 UUID in lowercase hex from 16 random bytes, throwing if OpenSSL cannot supply
 * them.
 */
#include "support/text/random_token.h"

#include <array>
#include <cstddef>
#include <stdexcept>

#include <openssl/rand.h>

namespace vostrek::text {

std::string random_uuid_v4() {
  std::array<unsigned char, 16> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("system random source failed");
  }
  // Overwrites the high four bits with version 4, so the third group starts with "4".
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  // Sets the top two bits to 10, so the fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace vostrek::text
