#include "app_server/conversation_export/builder/bound_inputs.h"

#include <utility>
#include <variant>

#include "app_server/conversation_export/header.h"

namespace vostrek::app_server::conversation_export_service {

// Until the bound inputs are collected from the snapshot, none stands alone.
std::vector<graph::GraphAction> standalone_bound_inputs(std::vector<graph::GraphAction>,
                                                        std::span<const std::optional<graph::AcceptedGraphClosure>>,
                                                        std::span<const graph::InvocationGraphSnapshot>) {
  return {};
}

std::vector<graph::GraphAction> standalone_bound_inputs(std::vector<graph::GraphAction>,
                                                        std::span<const graph::AcceptedGraphClosure>,
                                                        std::span<const graph::InvocationGraphSnapshot>) {
  return {};
}

// An imported thread's own bound inputs travel on as they were.
ExportStateResult<void> attach_bound_inputs(std::vector<conversation_export::ConversationExportRecord>& records,
                                            std::span<const graph::GraphAction>,
                                            std::vector<conversation_export::ExportAction> imported, PortableIds&,
                                            const ProjectPathRedactor&, const BoundInputIconAssets&) {
  if (imported.empty() || records.empty()) return {};
  auto* header = std::get_if<conversation_export::Boxed<conversation_export::ConversationExportHeader>>(&records[0]);
  if (!header) return {};
  (*header)->bound_inputs = std::move(imported);
  (*header)->export_version = 4;
  return {};
}

}  // namespace vostrek::app_server::conversation_export_service
