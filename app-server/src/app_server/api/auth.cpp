/*
 * Decides whether a request may read, write or publish, by comparing what it presents with the
 * tokens in the shared state. The desktop checks all go through one cookie classification, and the
 * write checks then also compare the Origin header. Publishing takes a separate path through the
 * authorization header. Success is an empty result, and a refusal is the ApiError to answer with.
 */
#include "app_server/api/auth.h"

#include "support/text/constant_time.h"

namespace vostrek::app_server::api {

namespace {

bool visible_ascii_or_tab(std::string_view value) {
  // The bytes are read as unsigned so that values above 0x7F compare as large numbers and are
  // refused, whether or not char is signed.
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t";
  const auto first = text.find_first_not_of(blanks);
  // Text made only of blanks has no first character to keep, so it becomes empty and the
  // subtraction below is never reached.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

// What the cookie proved. An unknown token counts as none, the same as no cookie at all.
enum class Presented { none, write, read_only };

Presented presented_cookie(const state::ApiState& state, const http::Request& request) {
  const auto value = cookie(request, control_cookie);
  if (!value) return Presented::none;
  if (text::equal_in_constant_time(*value, state.auth.write_token())) return Presented::write;
  // The read-only token is optional; without one, only the write token can match.
  const auto& read_only = state.auth.read_only_token();
  if (read_only && text::equal_in_constant_time(*value, *read_only)) return Presented::read_only;
  return Presented::none;
}

std::expected<void, ApiError> same_origin(const state::ApiState& state, const http::Request& request) {
  // Browsers send Origin on every cross-site write; a client that sends
  // none (the desktop host, a publisher) is not a page of another site.
  const auto origin = request.header("origin");
  if (origin && *origin != state.origin) return std::unexpected(ApiError::cross_site());
  return {};
}

}  // namespace

std::optional<std::string_view> cookie(const http::Request& request, std::string_view name) {
  const auto header = request.header("cookie");
  if (!header || !visible_ascii_or_tab(*header)) return std::nullopt;
  std::string_view rest = *header;
  while (true) {
    const auto end = rest.find(';');
    // At the last piece end is npos, and substr then takes everything that is left. For "a=1; b=2"
    // the pieces are "a=1" and "b=2".
    const std::string_view piece = trim(rest.substr(0, end));
    const auto equals = piece.find('=');
    // Only the first "=" splits, so a value may contain more of them: "b=x=y" yields "x=y". A
    // piece without "=" is skipped.
    if (equals != std::string_view::npos && piece.substr(0, equals) == name) return piece.substr(equals + 1);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
}

std::expected<void, ApiError> authorize_read(const state::ApiState& state, const http::Request& request) {
  if (presented_cookie(state, request) == Presented::none) return std::unexpected(ApiError::unauthorized());
  return {};
}

std::expected<void, ApiError> authorize_write(const state::ApiState& state, const http::Request& request) {
  switch (presented_cookie(state, request)) {
    // The token is checked before the origin, so a request without a valid session gets 401
    // whatever its Origin says.
    case Presented::write:
      return same_origin(state, request);
    case Presented::read_only:
      return std::unexpected(ApiError::read_only());
    case Presented::none:
      break;
  }
  return std::unexpected(ApiError::unauthorized());
}

std::expected<void, ApiError> authorize_write_token_only(const state::ApiState& state, const http::Request& request) {
  if (presented_cookie(state, request) != Presented::write) return std::unexpected(ApiError::unauthorized());
  return same_origin(state, request);
}

std::expected<void, ApiError> authorize_same_origin(const state::ApiState& state, const http::Request& request) {
  return same_origin(state, request);
}

std::expected<void, ApiError> authorize_provider_publish(const state::ApiState& state, const http::Request& request) {
  const auto value = request.header("authorization");
  // The value is tested for presence first because the later tests dereference it.
  if (!value || value->empty() || !visible_ascii_or_tab(*value)) return std::unexpected(ApiError::unauthorized());
  constexpr std::string_view scheme = "Bearer ";
  if (!value->starts_with(scheme) ||
      !text::equal_in_constant_time(value->substr(scheme.size()), state.auth.write_token())) {
    return std::unexpected(ApiError::unauthorized());
  }
  return {};
}

}  // namespace vostrek::app_server::api
