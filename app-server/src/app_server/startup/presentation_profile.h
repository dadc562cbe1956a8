#pragma once
// The personal presentation profile at start-up: every version that is not
// retired is created or found on the graph server, published there and its
// identity recorded in the product database once. A recorded identity
// never changes; the same identity again writes nothing.
#include <expected>
#include <functional>
#include <string>

#include "support/async/awaitable_fwd.h"

#include "support/process/startup_error.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}
namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::startup {

// The publication time: decimal Unix milliseconds, taken once per version.
using PublicationClock = std::function<std::string()>;

// Only when the graph server supports personal presentation. Versions run
// one after the other in the order of their profile interactions; the first
// failure ends the step and leaves the earlier versions recorded. A missing
// policy row fails even without versions. Errors carry the runtime client's
// or the product store's display text.
[[nodiscard]] async::Awaitable<std::expected<void, process::StartupError>> ensure_personal_presentation_profile(
    const runtime::RuntimeClient& client, const storage::sqlite::SqliteProductStore& store, PublicationClock clock);

}  // namespace vostrek::app_server::startup
