#pragma once
// The credentials a share must not carry: PEM blocks, bearer credentials,
// JSON Web Tokens and provider keys. A credential in plain view is replaced
// where it stands; one found only after rendering or decoding replaces the
// whole text. Redaction never fails and never refuses a share.
#include <string>
#include <string_view>

namespace vostrek::app_server::conversation_export_service {

inline constexpr std::string_view redacted_secret_placeholder = "[redacted-secret]";

std::string redact_share_secrets(std::string_view text);
// A strict pattern matches somewhere in the text.
bool contains_raw_share_secret(std::string_view text);
// A credential shows in one of the seven Markdown candidate texts.
bool contains_markdown_share_secret(std::string_view markdown);

}  // namespace vostrek::app_server::conversation_export_service
