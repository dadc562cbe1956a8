#pragma once
// The first record of every export file: format version, time, producer,
// conversation and turn manifest, and from version 4 the invocation
// inventory and the standalone bound inputs. The import stores the header's
// and the producer's texts and reads them back, so these are stored forms
// too. Unknown keys are skipped and not kept; null is a wrong type for every
// member but `projectName`; the three optional lists are written only when
// they hold something.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/action.h"
#include "app_server/conversation_export/invocation.h"
#include "app_server/conversation_export/producer.h"
#include "app_server/conversation_export/visual_asset_content.h"
#include "support/json/shape.h"

namespace vostrek::app_server::conversation_export {

struct ExportConversation {
  std::string id;
  std::string title;
  std::string created_at;
  std::optional<std::string> project_name;
  std::string harness_configuration_name;
  std::string permission_profile_id;

  friend bool operator==(const ExportConversation&, const ExportConversation&) = default;
};

struct ExportTurnManifestEntry {
  std::string id;
  std::uint32_t sequence = 0;

  friend bool operator==(const ExportTurnManifestEntry&, const ExportTurnManifestEntry&) = default;
};

struct ConversationExportHeader {
  std::uint32_t export_version = 0;
  std::string exported_at;
  ExportProducer producer;
  ExportConversation conversation;
  std::vector<ExportTurnManifestEntry> turns;
  std::vector<ExportVisualAssetContent> visual_asset_contents;  // legacy; no valid export uses it
  std::vector<ExportInvocation> invocations;
  std::vector<ExportAction> bound_inputs;

  friend bool operator==(const ConversationExportHeader&, const ConversationExportHeader&) = default;
};

}  // namespace vostrek::app_server::conversation_export

namespace vostrek::json {

template <>
struct Shape<app_server::conversation_export::ExportConversation> {
  using T = app_server::conversation_export::ExportConversation;
  static constexpr std::string_view name = "ExportConversation";
  static constexpr auto members = json::members(
      json::required("id", &T::id), json::required("title", &T::title), json::required("createdAt", &T::created_at),
      json::optional("projectName", &T::project_name, json::omit),
      json::required("harnessConfigurationName", &T::harness_configuration_name),
      json::required("permissionProfileId", &T::permission_profile_id));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ExportTurnManifestEntry> {
  using T = app_server::conversation_export::ExportTurnManifestEntry;
  static constexpr std::string_view name = "ExportTurnManifestEntry";
  static constexpr auto members = json::members(json::required("id", &T::id), json::required("sequence", &T::sequence));
  static constexpr bool positional = false;
};

template <>
struct Shape<app_server::conversation_export::ConversationExportHeader> {
  using T = app_server::conversation_export::ConversationExportHeader;
  static constexpr std::string_view name = "ConversationExportHeader";
  static constexpr auto members = json::members(
      json::required("exportVersion", &T::export_version), json::required("exportedAt", &T::exported_at),
      json::required("producer", &T::producer), json::required("conversation", &T::conversation),
      json::required("turns", &T::turns), json::defaulted("visualAssetContents", &T::visual_asset_contents, json::omit),
      json::defaulted("invocations", &T::invocations, json::omit),
      json::defaulted("boundInputs", &T::bound_inputs, json::omit));
  static constexpr bool positional = false;
};

}  // namespace vostrek::json
