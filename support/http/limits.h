#pragma once
// Sizes the edge holds to that others must agree with: a credential is only
// worth binding if the header that carries it back fits in them.
#include <cstddef>
#include <string_view>

namespace vostrek::http {

// The longest header name or value the server reads (longer ones are
// refused with 431), and the longest the client can send: Beast's field
// storage, which the client writes through, holds no more.
inline constexpr std::size_t header_value_limit = 65533;

// A bearer token travels as the value "Bearer <token>".
inline constexpr std::string_view bearer_scheme = "Bearer ";
inline constexpr std::size_t bearer_token_limit = header_value_limit - bearer_scheme.size();

}  // namespace vostrek::http
