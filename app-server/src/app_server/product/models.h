#pragma once
// The product layer's records: plain values that own their texts.
#include <cstdint>
#include <string>
#include <vector>

namespace vostrek::app_server::product {

using ProjectId = std::int64_t;

// A project listed under a top-level project (same Git checkout).
struct ProjectAlias {
  ProjectId id = 0;
  std::string path;

  friend bool operator==(const ProjectAlias&, const ProjectAlias&) = default;
};

// A folder the user registered; `aliases` is filled only by the listing of
// top-level projects.
struct Project {
  ProjectId id = 0;
  std::string name;
  std::string path;
  std::vector<ProjectAlias> aliases;
  std::string created_at;  // decimal Unix milliseconds
  std::string updated_at;

  friend bool operator==(const Project&, const Project&) = default;
};

// One project's place after grouping by Git repository: the project, the
// project its group is listed under (itself for the group's own project)
// and the repository name it takes.
struct ProjectAssignment {
  ProjectId project_id = 0;
  ProjectId group_project_id = 0;
  std::string name;

  friend bool operator==(const ProjectAssignment&, const ProjectAssignment&) = default;
};

}  // namespace vostrek::app_server::product
