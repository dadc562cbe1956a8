#pragma once
// Keeps the project's folder out of an export: every text an export writes
// passes through `text`, and an authored detail package is either exported
// whole or left out whole (`authored_detail_omission`). In share mode home
// folder paths of any user and credentials go too. The detection sees
// through invisible code points, character references, percent and CSS
// escapes and Markdown or HTML markup; the over-redaction this brings is
// intended. Packages and other JSON values are read by json_redaction.h.
//
//   ProjectPathRedactor redactor(project.path);
//   redactor.set_share_mode();  // the share driver, before the first text
//   turn.text = redactor.text(interaction.text);
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrek::app_server::conversation_export_service {

inline constexpr std::string_view project_path_placeholder = "[project-path]";
inline constexpr std::string_view home_path_placeholder = "[home-path]";

class ProjectPathRedactor {
 public:
  // The path is kept as given; an empty one redacts nothing in regular mode.
  explicit ProjectPathRedactor(std::string_view project_path);

  void set_share_mode() noexcept { share_mode_ = true; }
  bool share_mode() const noexcept { return share_mode_; }
  // The project path and its /private alias, longest first.
  const std::vector<std::string>& private_paths() const noexcept { return private_paths_; }

  std::string text(std::string_view text) const;
  // Also true for a text still unfolding after 16 decoding cycles.
  bool contains_private_path(std::string_view text) const;
  bool contains_markdown_private_path(std::string_view markdown) const;

 private:
  bool plainly_private(std::string_view text) const;

  std::vector<std::string> private_paths_;
  std::vector<std::string> path_skeletons_;  // the non-empty skeletons of the paths
  bool share_mode_ = false;
};

}  // namespace vostrek::app_server::conversation_export_service
