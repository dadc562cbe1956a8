/*
 * Compares the first bytes of an image with the signature of its declared media type, which must
 * match exactly, including case.
 */
#include "graph/model/image_bytes.h"

#include <cstddef>

namespace vostrek::graph {

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view signature, std::size_t at = 0) noexcept {
  // The size check comes first because substr throws when at is past the end, and a throw inside
  // noexcept ends the process.
  return bytes.size() >= at + signature.size() && bytes.substr(at, signature.size()) == signature;
}

}  // namespace

bool image_bytes_match(std::string_view media_type, std::string_view bytes) noexcept {
  using namespace std::string_view_literals;
  if (media_type == "image/png") return starts_with_bytes(bytes, "\x89PNG\r\n\x1a\n"sv);
  if (media_type == "image/jpeg") return starts_with_bytes(bytes, "\xff\xd8\xff"sv);
  if (media_type == "image/gif") {
    return starts_with_bytes(bytes, "GIF87a"sv) || starts_with_bytes(bytes, "GIF89a"sv);
  }
  // Bytes 4 to 7 hold the RIFF chunk size, which varies, so they are skipped.
  if (media_type == "image/webp") return starts_with_bytes(bytes, "RIFF"sv) && starts_with_bytes(bytes, "WEBP"sv, 8);
  return true;
}

}  // namespace vostrek::graph
