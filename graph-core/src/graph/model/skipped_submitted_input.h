#pragma once
// A submitted input of an imported turn that finalising did not take over,
// with the refusal that kept it out. Its own header, without the JSON
// library, so that the app server's import receipt can carry it.
#include <string>
#include <string_view>

#include "support/json/shape.h"

namespace vostrek::graph {

struct SkippedSubmittedInput {
  std::string source_turn_id;
  std::string submitted_input_id;
  std::string code;
  std::string path;
  std::string message;

  friend bool operator==(const SkippedSubmittedInput&, const SkippedSubmittedInput&) = default;
};

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::SkippedSubmittedInput> {
  using T = graph::SkippedSubmittedInput;
  static constexpr std::string_view name = "SkippedSubmittedInput";
  static constexpr auto members = json::members(
      json::required("sourceTurnId", &T::source_turn_id), json::required("submittedInputId", &T::submitted_input_id),
      json::required("code", &T::code), json::required("path", &T::path), json::required("message", &T::message));
};

}  // namespace vostrek::json
