#pragma once
// What outside publishers tell the app server about a provider: its
// definition (the connection), its catalog snapshot (what it offers now),
// and the reason record the whole catalog uses to say why something cannot
// be used.
//
// Every record here is read by the common rules: exact member names, unknown
// members skipped, a repeated member refused, null meaning none only in
// optional members, and the positional array form in declaration order.
// Texts are taken unchanged; the rules about them live in the validators.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/records/catalog/catalog_ids.h"
#include "support/json/read_error.h"
#include "support/json/shape.h"

namespace vostrek::app_server::product {

// Why a provider, a model, a harness or a harness configuration cannot be
// used: always both a snake_case code and a sentence for the user.
struct UnavailableReason {
  std::string code;
  std::string message;

  friend bool operator==(const UnavailableReason&, const UnavailableReason&) = default;
};

// One provider connection. The lifecycle state is read as any text; the
// store and the synchronisation route hold it to "active",
// "removal_pending" and "tombstoned".
struct ProviderDefinition {
  ProviderId id;
  std::string adapter_id;
  std::string label;
  std::optional<std::string> endpoint;
  // A contract name and a version joined by "@", such as "managed-runtime@1".
  std::string access_contract;
  // The name under which the credential is held elsewhere; never the secret.
  std::optional<std::string> credential_reference;
  std::string lifecycle_state;
  // Kept as given, never parsed.
  std::optional<std::string> removed_at;
  // Owned by the store; a publisher may leave it out.
  std::int64_t connection_generation = 1;

  friend bool operator==(const ProviderDefinition&, const ProviderDefinition&) = default;
};

// A model's provider-specific data: any JSON value, which nothing in the
// catalog reads inside. Held as compact JSON text with object members
// sorted by name at every depth, so two values read from texts that differ
// only in white space or member order compare equal, and the header needs
// no JSON library.
class ModelMetadata {
 public:
  ModelMetadata() = default;  // null

  // The value of a JSON text (a stored metadata column); the reader's
  // failure when it is not one JSON value.
  static std::expected<ModelMetadata, json::ReadError> from_text(std::string_view text);

  // Compact, members sorted; "null" when there is none.
  const std::string& compact() const noexcept { return compact_; }
  bool is_null() const noexcept { return compact_ == "null"; }

  friend bool operator==(const ModelMetadata&, const ModelMetadata&) = default;

 private:
  friend struct json::Codec<ModelMetadata>;
  std::string compact_ = "null";
};

// One model as its provider reports it.
struct CatalogModelSnapshot {
  std::string id;
  std::string label;
  // The provider's rank, lowest first; unique within a snapshot.
  std::uint64_t order = 0;
  bool visible = false;
  bool available = false;
  // Present exactly when the model is not available (checked on validation).
  std::optional<UnavailableReason> unavailable_reason;
  bool provider_default = false;
  // Need not name a model of the same snapshot.
  std::optional<std::string> replacement_model_id;
  ModelMetadata metadata;

  friend bool operator==(const CatalogModelSnapshot&, const CatalogModelSnapshot&) = default;
};

// The managed family a snapshot carries: ids of its models, member order.
struct SystemFamilySnapshot {
  std::string key;
  std::string name;
  std::vector<std::string> model_ids;

  friend bool operator==(const SystemFamilySnapshot&, const SystemFamilySnapshot&) = default;
};

// What one provider offers at the moment of publication. The publication
// routes replace a publisher's system family with the one the product's
// policy derives before validating; a snapshot rebuilt from the store has
// none.
struct ProviderCatalogSnapshot {
  ProviderId provider_id;
  std::string label;
  bool connected = false;
  std::optional<UnavailableReason> unavailable_reason;
  std::vector<CatalogModelSnapshot> models;
  std::optional<SystemFamilySnapshot> system_family;

  friend bool operator==(const ProviderCatalogSnapshot&, const ProviderCatalogSnapshot&) = default;
};

// The body of a request whose own members (`Own`, a record with a member
// table) stand beside a snapshot's six members in one object, as the
// catalog publication takes them. The reader takes the request's own
// members and sets every other member aside in body order; the request's
// missing members are reported first, then the snapshot is read from the
// members set aside: the first occurrence of each snapshot member is taken,
// a second one refused as a duplicate, everything else skipped. Only the
// object form is read; nothing in the body is refused for being unknown.
template <json::Record Own>
struct WithCatalogSnapshot {
  Own own;
  ProviderCatalogSnapshot snapshot;
};

// One member that an enclosing object's reader did not take: its name and
// where its value sits on the tape.
struct SetAsideMember {
  std::string_view name;
  json::Reader::Mark value;
};

// Reads the snapshot from members set aside by an enclosing reader, then
// leaves the cursor where it was; false with the reader's failure.
bool read_catalog_snapshot_set_aside(json::Reader& in, std::span<const SetAsideMember> members,
                                     ProviderCatalogSnapshot& out);

// The answer of GET "/api/internal/provider-definitions": every definition
// with all nine members, null for an absent optional text.
std::string write_provider_definitions(std::span<const ProviderDefinition> definitions);

}  // namespace vostrek::app_server::product

namespace vostrek::json {

template <>
struct Shape<app_server::product::UnavailableReason> {
  using T = app_server::product::UnavailableReason;
  static constexpr std::string_view name = "UnavailableReason";
  static constexpr auto members =
      json::members(json::required("code", &T::code), json::required("message", &T::message));
};

template <>
struct Shape<app_server::product::ProviderDefinition> {
  using T = app_server::product::ProviderDefinition;
  static constexpr std::string_view name = "ProviderDefinition";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("adapterId", &T::adapter_id), json::required("label", &T::label),
      json::optional("endpoint", &T::endpoint), json::required("accessContract", &T::access_contract),
      json::optional("credentialReference", &T::credential_reference),
      json::required("lifecycleState", &T::lifecycle_state), json::optional("removedAt", &T::removed_at),
      json::defaulted("connectionGeneration", &T::connection_generation, std::int64_t{1}));
};

// Any JSON value; written back as its compact text.
template <>
struct Codec<app_server::product::ModelMetadata> {
  static bool read(Reader& in, app_server::product::ModelMetadata& out);
  static void write(Writer& out, const app_server::product::ModelMetadata& value);
};

template <>
struct Shape<app_server::product::CatalogModelSnapshot> {
  using T = app_server::product::CatalogModelSnapshot;
  static constexpr std::string_view name = "CatalogModelSnapshot";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("label", &T::label), json::required("order", &T::order),
      json::required("visible", &T::visible), json::required("available", &T::available),
      json::optional("unavailableReason", &T::unavailable_reason),
      json::defaulted("providerDefault", &T::provider_default),
      json::optional("replacementModelId", &T::replacement_model_id), json::defaulted("metadata", &T::metadata));
};

template <>
struct Shape<app_server::product::SystemFamilySnapshot> {
  using T = app_server::product::SystemFamilySnapshot;
  static constexpr std::string_view name = "SystemFamilySnapshot";
  static constexpr auto members = json::members(json::required("key", &T::key), json::required("name", &T::name),
                                                json::required("modelIds", &T::model_ids));
};

template <>
struct Shape<app_server::product::ProviderCatalogSnapshot> {
  using T = app_server::product::ProviderCatalogSnapshot;
  static constexpr std::string_view name = "ProviderCatalogSnapshot";
  static constexpr auto members = json::members(
      json::required("providerId", &T::provider_id), json::required("label", &T::label),
      json::required("connected", &T::connected), json::optional("unavailableReason", &T::unavailable_reason),
      json::required("models", &T::models), json::optional("systemFamily", &T::system_family));
};

template <Record Own>
struct Codec<app_server::product::WithCatalogSnapshot<Own>> {
  using Body = app_server::product::WithCatalogSnapshot<Own>;

  static bool read(Reader& in, Body& out) {
    if (in.kind() != Kind::object) return in.fail_invalid_type(expected_struct(Shape<Own>::name));
    constexpr std::size_t count = detail::member_count<Own>;
    constexpr auto indices = std::make_index_sequence<count>{};
    std::array<bool, count> seen{};
    std::vector<app_server::product::SetAsideMember> aside;
    const Reader::Scope scope = in.enter();
    while (in.more(scope)) {
      const std::string_view key = in.take_key();
      const int outcome = detail::read_if_member(in, out.own, key, seen, indices);
      if (outcome == 1) continue;
      if (outcome == 0) return false;
      aside.push_back({key, in.mark()});
      if (!in.skip()) return in.fail_in_member(key);
    }
    if (!in.leave(scope)) return false;
    if (!detail::settle_absent_members(in, out.own, seen, indices)) return false;
    return app_server::product::read_catalog_snapshot_set_aside(in, aside, out.snapshot);
  }

  static void write(Writer& out, const Body& body) {
    out.begin_object();
    detail::write_members(out, body.own);
    detail::write_members(out, body.snapshot);
    out.end_object();
  }
};

}  // namespace vostrek::json
