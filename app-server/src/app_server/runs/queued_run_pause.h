#pragma once
// Runs that waited for capacity when the previous process stopped are not
// continued by this one, whose capacity starts with no slots held and no
// waiters: start-up parks them "paused" with a sentence that tells the user
// to resume them, and empties the durable queue. It runs whether or not the
// runtime options were given.
#include <expected>
#include <string_view>

#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::runs {

inline constexpr std::string_view restarted_before_start_text =
    "Vostrek restarted before this run started. Resume starts it.";

// One write: the queued runs (but agents' invocation results and imported
// threads' runs) become "paused" and every wait row goes. After its commit,
// when it paused any, one line "paused <n> queued run(s) until the user
// resumes them". A failure leaves the file as it was and writes nothing.
[[nodiscard]] async::Awaitable<std::expected<void, storage::StorageError>> pause_queued_runs(
    const storage::sqlite::SqliteProductStore& store);

}  // namespace vostrek::app_server::runs
