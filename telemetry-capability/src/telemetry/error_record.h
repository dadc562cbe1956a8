#pragma once
// What a terminal failure report says: the program's failure code and,
// when the fault lies in the program's own sources, where. Never the
// fault's message or any user data.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vostrek::telemetry {

inline constexpr std::size_t module_limit = 256;

struct ErrorFrame {
  std::string module;  // source path from the program's source prefix on
  std::uint32_t line = 0;
  std::uint32_t column = 0;

  friend bool operator==(const ErrorFrame&, const ErrorFrame&) = default;
};

struct PendingErrorRecord {
  std::vector<ErrorFrame> frames;  // none or one
  std::string code;

  friend bool operator==(const PendingErrorRecord&, const PendingErrorRecord&) = default;
};

struct ErrorRecord {
  std::string code;
  std::optional<std::string> exception_class;  // always none, written as null
  std::vector<ErrorFrame> frames;
};

// The frame of a fault at `file` when the path (with "\" read as "/")
// contains `source_prefix`: the module runs from the prefix's first
// occurrence to the end. None outside the prefix or past `module_limit`.
std::vector<ErrorFrame> error_frames(std::string_view file, std::uint32_t line, std::uint32_t column,
                                     std::string_view source_prefix);

// {"code":…,"exceptionClass":null,"frames":[…]}, compact.
std::string write_error_record(const ErrorRecord& record);

}  // namespace vostrek::telemetry
