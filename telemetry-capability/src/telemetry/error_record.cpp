/*
 * Builds the source frame of a failure and writes the failure record as JSON. error_frames reduces
 * a file path to the part that starts at the source prefix, and write_error_record serialises a
 * record through the Shape descriptions, which set the JSON member names.
 */
#include "telemetry/error_record.h"

#include <algorithm>

#include "support/json/record.h"

namespace vostrek::json {

template <>
struct Shape<telemetry::ErrorFrame> {
  static constexpr std::string_view name = "ErrorFrame";
  static constexpr auto members = json::members(json::required("module", &telemetry::ErrorFrame::module),
                                                json::required("line", &telemetry::ErrorFrame::line),
                                                json::required("column", &telemetry::ErrorFrame::column));
};

template <>
struct Shape<telemetry::ErrorRecord> {
  static constexpr std::string_view name = "ErrorRecord";
  static constexpr auto members =
      json::members(json::required("code", &telemetry::ErrorRecord::code),
                    json::optional("exceptionClass", &telemetry::ErrorRecord::exception_class),
                    json::required("frames", &telemetry::ErrorRecord::frames));
};

}  // namespace vostrek::json

namespace vostrek::telemetry {

std::vector<ErrorFrame> error_frames(std::string_view file, std::uint32_t line, std::uint32_t column,
                                     std::string_view source_prefix) {
  std::string path(file);
  // Just the path is rewritten, so source_prefix must itself use "/". With prefix "src/",
  // "C:\b\src\a.cpp" becomes "src/a.cpp".
  std::ranges::replace(path, '\\', '/');
  const auto start = path.find(source_prefix);
  // An overlong module is dropped, not cut; exactly 256 bytes still pass.
  if (start == std::string::npos || path.size() - start > module_limit) return {};
  return {ErrorFrame{path.substr(start), line, column}};
}

std::string write_error_record(const ErrorRecord& record) { return json::write_text(record); }

}  // namespace vostrek::telemetry
