#pragma once
// Whether a thread may continue on the execution route it has run on (a
// provider with its adapter and access contract, under one harness
// configuration). A conversation whose route cannot be established from
// its rows may not continue at all. The record goes out with the thread as
// "conversationCompatibility"; `validate_on` guards every path that starts
// new work on a thread. Both only read, on the session their caller passes,
// and never begin or commit.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_server/records/catalog/model_selection.h"
#include "app_server/records/ids.h"
#include "app_server/records/product_records.h"
#include "app_server/storage/storage_error.h"
#include "support/json/enum.h"
#include "support/json/shape.h"

namespace vostrek::sqlite {
class Session;
}

namespace vostrek::app_server::storage::sqlite::conversation_compatibility {

enum class CompatibilityStatus { unrestricted, compatible, blocked };

inline constexpr std::string_view compatible_message =
    "This legacy conversation can continue only with its original provider and harness. Compatible model changes "
    "are available; history is preserved.";
inline constexpr std::string_view blocked_message =
    "This conversation's original execution route cannot be verified. Its history is preserved, but continuing it "
    "is unavailable.";
inline constexpr std::string_view refusal_code = "conversation_route_incompatible";
inline constexpr std::string_view default_refusal_message = "This route cannot safely continue the conversation.";

struct ConversationCompatibility {
  product::ThreadId thread_id = 0;
  CompatibilityStatus status = CompatibilityStatus::unrestricted;
  std::string harness_id;                  // the thread's harness configuration name
  std::optional<std::string> provider_id;  // only with "compatible"
  std::optional<std::string> message;      // none with "unrestricted"

  friend bool operator==(const ConversationCompatibility&, const ConversationCompatibility&) = default;
};

// {"threadId","status","harnessId","providerId","message"}, compact, with
// null for a member without a value (never left out).
std::string write_json(const ConversationCompatibility& compatibility);

// The record for `thread_id`, leaving out `excluded` (a retried or admitted
// interaction, whose own past must not count). A thread id that names no
// thread is Database. The rule is a verdict over what every message says
// of the route, which neither their order nor repeats change; so it reads
// the few distinct route keys the writes keep on the messages through an
// index, as cheap at 3,000 messages as at 10.
[[nodiscard]] std::expected<ConversationCompatibility, StorageError> compatibility_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, std::optional<product::InteractionId> excluded);
// The same verdict from every message of the thread read one by one in
// sequence order: what the keyed reading must always agree with.
[[nodiscard]] std::expected<ConversationCompatibility, StorageError> compatibility_of_every_message_on(
    vostrek::sqlite::Session& session, product::ThreadId thread_id, std::optional<product::InteractionId> excluded);

// Nothing when `selection` may continue the conversation; otherwise
// Catalog holding the selection failure "conversation_route_incompatible"
// with the record's message. A "compatible" record allows exactly its
// provider under exactly its harness configuration name.
[[nodiscard]] std::expected<void, StorageError> validate_on(vostrek::sqlite::Session& session,
                                                            product::ThreadId thread_id,
                                                            std::optional<product::InteractionId> excluded,
                                                            const product::ModelSelection& selection);

}  // namespace vostrek::app_server::storage::sqlite::conversation_compatibility

namespace vostrek::json {

template <>
struct Enum<app_server::storage::sqlite::conversation_compatibility::CompatibilityStatus> {
  using E = app_server::storage::sqlite::conversation_compatibility::CompatibilityStatus;
  static constexpr std::pair<std::string_view, E> values[] = {
      {"unrestricted", E::unrestricted}, {"compatible", E::compatible}, {"blocked", E::blocked}};
};

template <>
struct Shape<app_server::storage::sqlite::conversation_compatibility::ConversationCompatibility> {
  using T = app_server::storage::sqlite::conversation_compatibility::ConversationCompatibility;
  static constexpr std::string_view name = "ConversationCompatibility";
  static constexpr auto members =
      json::members(json::required("threadId", &T::thread_id), json::required("status", &T::status),
                    json::required("harnessId", &T::harness_id), json::optional("providerId", &T::provider_id),
                    json::optional("message", &T::message));
};

}  // namespace vostrek::json
