#pragma once
// What the export builder shares with the export validator: the asset pin
// of an image icon, the canonical sort key of a submitted input, and the
// copy of an admitted route's roles into the catalog's role records.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app_server/conversation_export/completion_receipt.h"
#include "app_server/conversation_export/input_records.h"
#include "app_server/records/catalog/execution_plan.h"
#include "app_server/records/catalog/model_family.h"
#include "support/json/shared_value.h"

namespace vostrek::graph {
struct ImageIcon;
}  // namespace vostrek::graph

namespace vostrek::app_server::conversation_export_service {

// {"id", "digestSha256", "mediaType", "representation":"image"} when the
// icon text is an object of kind "image" with "assetId", "digestSha256" and
// "mediaType" (values copied as they are, of any type); otherwise none.
std::optional<json::SharedValue> icon_asset_pin(std::string_view icon);
// The same pin of an icon text that `graph::image_icon` read as `image`,
// taken from the reference instead of reading the text again; only a
// reference without a digest or a media type (absent or null in the text)
// sends it back to the text.
std::optional<json::SharedValue> icon_asset_pin(std::string_view icon, const graph::ImageIcon& image);

// The compact array [interactionNodeId, layerId, actionId, nodeId, action,
// value]; a turn's inputs stand in byte order of these keys.
std::string submitted_input_sort_key(const conversation_export::ExportSubmittedInput& input);

// Each name and description unchanged, in order.
std::vector<product::ModelFamilyRole> copy_model_roles(std::span<const conversation_export::ExportModelRole> roles);

// The export plan as the catalog's admitted plan, member for member, the
// roles through `copy_model_roles`: the catalog's digest and role rules then
// apply to it unchanged.
product::AdmittedExecutionModelPlan catalog_plan(const conversation_export::ExportAdmittedExecutionModelPlan& plan);

}  // namespace vostrek::app_server::conversation_export_service
