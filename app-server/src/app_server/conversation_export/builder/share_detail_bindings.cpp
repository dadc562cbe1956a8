#include "app_server/conversation_export/builder/share_detail_bindings.h"

namespace vostrek::app_server::conversation_export_service::share_bindings {

// Packages keep their bindings until the share rewrites them.
ExportStateResult<void> project_share_bindings(std::vector<graph::AcceptedGraphClosure>&, PortableIds&) { return {}; }

}  // namespace vostrek::app_server::conversation_export_service::share_bindings
