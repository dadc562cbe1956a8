#pragma once
// A turn's submitted inputs as the export writes them: portable ids for
// where each question was presented, redacted texts, portable option keys,
// and "input-child:{root}-{k}" ids in the order handed in.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "app_server/conversation_export/builder/invalid_export_state.h"
#include "app_server/conversation_export/input_records.h"
#include "app_server/records/interaction_input.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::conversation_export_service {

class PortableIds;
class ProjectPathRedactor;

// The first item with an unknown attempt state, a minimum beyond 32 bits or
// the control "unsupported" ends it.
ExportStateResult<std::vector<conversation_export::ExportSubmittedInput>> export_submitted_inputs_with_root_sequence(
    std::span<const product::SubmittedInputEvidence> evidence, const product::Interaction& interaction,
    const ProjectPathRedactor& redactor, std::int64_t root_sequence, const std::string& root_turn_id, PortableIds& ids);

// Stable, in byte order of `submitted_input_sort_key`.
void sort_by_submitted_input_key(std::vector<conversation_export::ExportSubmittedInput>& inputs);

}  // namespace vostrek::app_server::conversation_export_service
