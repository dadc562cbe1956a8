#pragma once
// A candidate of text discovery (catalog symbols and images): scored by the
// search index, passed through unchanged by the graph core.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json/shape.h"

namespace vostrek::graph {

struct TextCandidate {
  std::string id;
  std::string name;
  std::string description;
  std::vector<std::string> aliases;
  std::vector<std::string> categories;
  std::vector<std::string> tags;
  std::vector<std::string> use_cases;
  std::string kind;
  nlohmann::json icon;

  friend bool operator==(const TextCandidate&, const TextCandidate&) = default;
};

}  // namespace vostrek::graph

namespace vostrek::json {

template <>
struct Shape<graph::TextCandidate> {
  using T = graph::TextCandidate;
  static constexpr std::string_view name = "TextCandidate";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("name", &T::name), json::defaulted("description", &T::description),
      json::defaulted("aliases", &T::aliases), json::defaulted("categories", &T::categories),
      json::defaulted("tags", &T::tags), json::defaulted("useCases", &T::use_cases), json::required("kind", &T::kind),
      json::required("icon", &T::icon));
};

}  // namespace vostrek::json
