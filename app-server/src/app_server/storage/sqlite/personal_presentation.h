#pragma once
// Personal presentation versions and the pins that tie each product message
// to one published version. A version is published once and immutable from
// then on; a pin is written once per interaction and never changed, so a
// run, its retry and a later reader all see the same version.
//
// Every `_on` function runs on the session its caller passes and never
// begins or commits; the store forms run the same body as one write (or,
// for the profile, one read) of the store. Refusals are
// PersonalPresentationConflict with a fixed text; a failing statement, an
// undecodable column or a missing policy row is Database.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "app_server/records/ids.h"
#include "app_server/records/personal_presentation_pin.h"
#include "app_server/storage/storage_error.h"
#include "support/async/awaitable_fwd.h"
#include "support/json/shared_value.h"

namespace vostrek::sqlite {
class Session;
}  // namespace vostrek::sqlite

namespace vostrek::app_server::storage::sqlite {
class SqliteProductStore;
}

namespace vostrek::app_server::storage::sqlite::personal_presentation {

// The pin (if any) and the legacy mark, read independently: a pinned
// interaction that is also listed as legacy reports both.
struct PersonalPresentationAttachmentState {
  std::optional<product::PersonalPresentationPin> pin;
  bool legacy_unpinned = false;

  friend bool operator==(const PersonalPresentationAttachmentState&,
                         const PersonalPresentationAttachmentState&) = default;
};
using AttachmentState = PersonalPresentationAttachmentState;

// A version row; published when both graph ids are set.
struct PersonalPresentationVersion {
  std::string version_key;
  std::int64_t profile_interaction_id = 0;
  std::optional<std::int64_t> graph_node_id;
  std::optional<std::int64_t> root_layer_id;
  bool retired = false;

  friend bool operator==(const PersonalPresentationVersion&, const PersonalPresentationVersion&) = default;
};

// The policy row and every version, by the sequence of their profile
// interactions.
struct PersonalPresentationProfile {
  std::int64_t profile_thread_id = 0;
  std::string active_version_key;
  std::vector<PersonalPresentationVersion> versions;

  friend bool operator==(const PersonalPresentationProfile&, const PersonalPresentationProfile&) = default;
};

// What start-up publishes after the graph server has published the version.
struct PersonalPresentationPublication {
  std::string version_key;
  std::int64_t graph_node_id = 0;
  std::int64_t root_layer_id = 0;
  std::string published_at;
  // The profile interaction's completion output, stored as its JSON text.
  json::SharedValue completion_output;
  // The digest's hexadecimal text; stored after "sha256:".
  std::string input_digest;
};

struct PublishedPersonalPresentationVersion {
  std::string version_key;
  std::int64_t graph_node_id = 0;
  std::int64_t root_layer_id = 0;

  friend bool operator==(const PublishedPersonalPresentationVersion&,
                         const PublishedPersonalPresentationVersion&) = default;
};

// Only reads; a refusal leaves the caller's transaction for the caller to
// roll back.
//
// PersonalPresentationConflict "personal presentation can only pin a product
// interaction" unless the interaction belongs to a conversation thread that
// was not imported (the profile thread, imported threads and unknown ids
// alike).
[[nodiscard]] std::expected<void, StorageError> validate_personal_presentation_target(
    vostrek::sqlite::Session& session, product::InteractionId interaction_id);
// The pin as stored, without a range check, and the legacy mark.
[[nodiscard]] std::expected<PersonalPresentationAttachmentState, StorageError> personal_presentation_attachment_state(
    vostrek::sqlite::Session& session, product::InteractionId interaction_id);
[[nodiscard]] std::expected<PersonalPresentationProfile, StorageError> personal_presentation_profile_on(
    vostrek::sqlite::Session& session);

// The interaction's pin: the existing one when it matches the request (or
// none was requested), else a new pin to the requested version or, without
// one, to the active version. None only for a legacy unpinned interaction
// without a requested version. `pinned_at` is stored as given.
[[nodiscard]] std::expected<std::optional<product::PersonalPresentationPin>, StorageError>
prepare_personal_presentation_pin_on(vostrek::sqlite::Session& session, product::InteractionId interaction_id,
                                     const std::optional<std::string>& requested_version_key,
                                     const std::string& pinned_at);
// Sets the version's graph ids once and settles its profile interaction as
// accepted; the same publication again is a success that writes nothing.
[[nodiscard]] std::expected<PublishedPersonalPresentationVersion, StorageError>
publish_personal_presentation_version_on(vostrek::sqlite::Session& session,
                                         const PersonalPresentationPublication& publication);

// The store forms.
[[nodiscard]] async::Awaitable<std::expected<std::optional<product::PersonalPresentationPin>, StorageError>>
prepare_personal_presentation_pin(const SqliteProductStore& store, product::InteractionId interaction_id,
                                  std::optional<std::string> requested_version_key, std::string pinned_at);
[[nodiscard]] async::Awaitable<std::expected<PublishedPersonalPresentationVersion, StorageError>>
publish_personal_presentation_version(const SqliteProductStore& store, PersonalPresentationPublication publication);
[[nodiscard]] async::Awaitable<std::expected<PersonalPresentationProfile, StorageError>> personal_presentation_profile(
    const SqliteProductStore& store);

}  // namespace vostrek::app_server::storage::sqlite::personal_presentation
