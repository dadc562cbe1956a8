#pragma once
// The redactor's reading of JSON values: whether a package, an artifact or
// any value names a private path or, in share mode, holds a credential, and
// why a node's authored detail package stays out of an export.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace vostrek::app_server::conversation_export_service {

class ProjectPathRedactor;

// The value, its joined texts or its rendered components name a private
// path (in share mode home paths count too).
bool contains_private_path_json(const ProjectPathRedactor& redactor, const nlohmann::json& value);
// That, or in share mode a credential in its joined texts or rendering.
bool contains_sensitive_json(const ProjectPathRedactor& redactor, const nlohmann::json& value);
// Any text value (never a key) holds a private path.
bool json_contains_private_project_path(const nlohmann::json& value, const ProjectPathRedactor& redactor);
// Appends every text value in document order, object members by key.
void collect_json_strings(const nlohmann::json& value, std::string& out);
// The components' html with tags dropped and character references decoded.
std::string authored_detail_rendered_text(const nlohmann::json& value);

// Why a node's authored detail package stays out of the export:
// "private-path", "sensitive-data" (share only), or none when it goes whole.
std::optional<std::string_view> authored_detail_omission(const ProjectPathRedactor& redactor,
                                                         const nlohmann::json& package);

}  // namespace vostrek::app_server::conversation_export_service
