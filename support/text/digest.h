#pragma once
// SHA digests and their texts: a prefix ("sha256:", "sha256:v1:", ...)
// followed by 64 lowercase hexadecimal digits.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace vostrek::text {

using Sha256Bytes = std::array<std::uint8_t, 32>;
using Sha384Bytes = std::array<std::uint8_t, 48>;

Sha256Bytes sha256(std::string_view bytes);
Sha384Bytes sha384(std::string_view bytes);

std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// 64 lowercase hex digits of the SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);
// `prefix` followed by sha256_hex(bytes).
std::string sha256_digest(std::string_view prefix, std::string_view bytes);
// True when `text` is `prefix` followed by exactly 64 lowercase hex digits.
bool is_digest_text(std::string_view text, std::string_view prefix) noexcept;

// SHA-256 over input given in pieces, for large or streamed bodies.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept = default;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept = default;
  ~Sha256Hasher();

  void update(std::string_view bytes);
  // Ends the hash; the hasher starts over afterwards.
  Sha256Bytes finish();

 private:
  struct ContextDeleter {
    void operator()(evp_md_ctx_st* context) const noexcept;
  };
  std::unique_ptr<evp_md_ctx_st, ContextDeleter> context_;
};

}  // namespace vostrek::text
