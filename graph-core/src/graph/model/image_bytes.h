#pragma once
// A declared image media type is believed only when the bytes begin as that
// format does: whoever shows the bytes trusts the type, and a mislabelled
// file is where content sniffing starts.
#include <string_view>

namespace vostrek::graph {

// PNG, JPEG, GIF and WebP bytes must start with their format's signature;
// other media types are not judged here (true).
bool image_bytes_match(std::string_view media_type, std::string_view bytes) noexcept;

}  // namespace vostrek::graph
