/*
 * Builds the SQL condition that matches rows by project when one is bound, and otherwise by thread
 * among the rows without a project.
 */
#include "graph/storage/sqlite/values.h"

#include <fmt/format.h>

namespace vostrek::graph::storage {

std::string scope_condition(int project_param, std::string_view alias) {
  std::string prefix = alias.empty() ? std::string() : fmt::format("{}.", alias);
  return fmt::format(
      "((?{0} IS NOT NULL AND {1}project_id=?{0}) OR (?{0} IS NULL AND {1}project_id IS NULL AND {1}thread_id=?{2}))",
      project_param, prefix, project_param + 1);
}

}  // namespace vostrek::graph::storage
