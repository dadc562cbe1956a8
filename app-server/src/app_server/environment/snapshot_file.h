#pragma once
// Reading Git's own files while Git may rewrite them: a file is opened
// without following a final link and without blocking on special files,
// checked to be a bounded regular file, opened again for reading, and
// checked once more at the end; a file that changed identity (device,
// inode, size, modification time) on the way is refused rather than read
// half old and half new. Only ever reads the repository.
#include <cstdint>
#include <string>

#include "app_server/environment/git_runner.h"
#include "support/text/digest.h"

namespace vostrek::app_server::environment {

inline constexpr std::uint64_t index_file_bound = 67108864;
inline constexpr std::uint64_t info_file_bound = 262144;

// Feeds the file's bytes into `hasher`; a missing file that is not
// required feeds "missing" instead.
[[nodiscard]] GitResult<void> hash_snapshot_file(const std::string& path, text::Sha256Hasher& hasher, bool required,
                                                 Clock::time_point deadline);

// Copies the file to `destination` (created 0666 before the umask); a
// missing source that is not required copies nothing. Answers whether a
// copy was made.
[[nodiscard]] GitResult<bool> copy_snapshot_file(const std::string& source, const std::string& destination,
                                                 std::uint64_t bound, bool required, Clock::time_point deadline);

}  // namespace vostrek::app_server::environment
