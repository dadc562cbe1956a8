#pragma once
// Which build of a program the process tests start: the path its variable
// names when set (a Debug build's sanitized programs, say), else the one
// the test binary was built with (the Release programs beside a Debug
// build). Each test binary reads a program's path here alone.
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vostrek::testing {

inline constexpr const char* app_server_variable = "VOSTREK_TEST_APP_SERVER";
inline constexpr const char* graph_server_variable = "VOSTREK_TEST_GRAPH_SERVER";

// `built` is empty when the build names no such program.
inline std::string program_path(const char* variable, std::string_view built) {
  if (const char* named = std::getenv(variable); named != nullptr && *named != '\0') return named;
  if (built.empty()) throw std::runtime_error(std::string("no program is built for ") + variable + " and it is unset");
  return std::string(built);
}

}  // namespace vostrek::testing
