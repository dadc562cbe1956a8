#pragma once
// What a Git child of the inspection sees. Every child starts from the
// server's own environment less the variables through which Git would take
// its repository, index, object store, configuration, trace output or
// output redirection from it (the scrub); commands that look at the
// repository itself also hide the system and global configuration, take no
// optional locks and run in the C locale. The settings that matter are read
// beforehand from the user's configuration and handed back as "-c"
// arguments (`GitSafetyOverrides`).
//
// The environment is built as an array for the child, never with setenv():
// the server is threaded.
#include <string>
#include <utility>
#include <vector>

#include "app_server/environment/git_runner.h"

namespace vostrek::app_server::environment {

struct GitSafetyOverrides {
  std::vector<std::string> safe_directories;
  std::vector<std::pair<std::string, std::string>> config_overrides;
  std::vector<std::string> neutralized_filters;
};

// The child's environment as "NAME=value" entries, in order.
class ChildEnvironment {
 public:
  explicit ChildEnvironment(std::vector<std::string> entries) : entries_(std::move(entries)) {}
  void remove(std::string_view name);
  void set(std::string_view name, std::string_view value);
  const std::vector<std::string>& entries() const noexcept { return entries_; }
  std::vector<std::string> take() && { return std::move(entries_); }

 private:
  std::vector<std::string> entries_;
};

// The server's environment at the time of the call.
ChildEnvironment server_environment();

// Removes the four prefixes (any letter case) and the 37 fixed names, then
// sets GIT_ATTR_NOSYSTEM and GIT_NO_LAZY_FETCH.
void sanitize_git_environment(ChildEnvironment& environment);
// The scrub, then no system or global configuration, no optional locks, C locale.
ChildEnvironment isolated_environment();
// The scrub, then no optional locks and the C locale.
ChildEnvironment configuration_reading_environment();

// "-c safe.directory=…" per safe directory, then "-c key=value" per pair.
void append_safety_arguments(std::vector<std::string>& arguments, const GitSafetyOverrides& overrides);

// The five command forms; every one reads /dev/null as its input.
PreparedCommand standard_command(const std::string& folder, const GitSafetyOverrides& overrides,
                                 const std::vector<std::string>& arguments);
PreparedCommand attribute_query_command(const std::string& root, const GitSafetyOverrides& overrides,
                                        const std::vector<std::string>& arguments);
PreparedCommand shadow_diff_form(const std::string& root, const std::string& shadow_directory,
                                 const std::string& object_directory, const GitSafetyOverrides& overrides,
                                 const std::vector<std::string>& arguments);
// A read of the index through the inspection's private Git directory (a
// Git that reads an index may refresh the times of the files behind it):
// the shadow form with the standard form's settings, `index_file` as its
// index and the listing bound on its output.
PreparedCommand shadow_listing_form(const std::string& root, const std::string& shadow_directory,
                                    const std::string& index_file, const std::string& object_directory,
                                    const GitSafetyOverrides& overrides, const std::vector<std::string>& arguments);
PreparedCommand configuration_read_command(const std::string& root, const std::vector<std::string>& safe_directories,
                                           const std::vector<std::string>& arguments);
PreparedCommand protected_configuration_read_command(const std::string& folder,
                                                     const std::vector<std::string>& arguments);

// Runs the standard form with `arguments` within `timeout`.
[[nodiscard]] GitResult<GitOutput> run_standard(const std::string& folder, const std::vector<std::string>& arguments,
                                                const GitSafetyOverrides& overrides, Clock::duration timeout);

// Runs the standard form within what is left before the inspection's
// deadline; TimedOut(2 s) and nothing started when nothing is left.
[[nodiscard]] GitResult<GitOutput> run_git(const std::string& folder, const std::vector<std::string>& arguments,
                                           const GitSafetyOverrides& overrides, Clock::time_point deadline);

}  // namespace vostrek::app_server::environment
