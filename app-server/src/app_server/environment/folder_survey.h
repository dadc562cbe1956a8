#pragma once
// The inspection of one folder, run on a blocking thread within the
// inspector's deadline: what kind of folder it is, its branch and head, and
// the change summary taken between two readings of the index state and of
// the effective configuration. Every failure is a snapshot.
#include <optional>
#include <string>

#include "app_server/environment/snapshot.h"

namespace vostrek::app_server::environment {

// None when the stored folder is a directory that resolves to itself; else
// "path_unavailable" or "path_retargeted", labelled `label`.
std::optional<EnvironmentSnapshot> validate_stored_path(const std::string& folder, const std::string& label);

EnvironmentSnapshot inspect_folder(const std::string& folder, const std::string& label, Clock::time_point deadline);

}  // namespace vostrek::app_server::environment
