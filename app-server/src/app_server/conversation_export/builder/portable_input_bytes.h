#pragma once
// How many bytes a message's input takes in a portable export turn record,
// estimated before the message is accepted, and the portable option keys
// that estimate and the export share: redacted, at most 128 bytes, distinct
// within their question ("~2", "~3" ... on a clash).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app_server/records/interaction_context_intent.h"
#include "graph/model/input.h"
#include "graph/model/interaction_input.h"

namespace vostrek::app_server::conversation_export_service {

class ProjectPathRedactor;

inline constexpr std::size_t portable_option_key_bytes = 128;

// The base cut to the room left for "~{n}" on a character boundary, trailing
// white space stripped, the suffix appended.
std::string suffixed_portable_option_key(std::string_view base, std::size_t n);
// Each key to its portable key, in order; a key given twice keeps its later
// mapping.
std::unordered_map<std::string, std::string> injective_portable_option_keys(std::span<const std::string> keys,
                                                                            const ProjectPathRedactor& redactor);

// The compact JSON of [text, contexts, submitted inputs] in their export
// shapes (local ids, redacted texts), plus 1,024, plus 512 per context and
// per submitted input, saturating. Contexts pair with snapshots up to the
// shorter list. The error is the JSON writer's text.
std::expected<std::uint64_t, std::string> portable_interaction_input_bytes(
    std::string_view project_path, std::string_view text, std::span<const product::InteractionContextIntent> contexts,
    std::span<const graph::InteractionInputNode> snapshots, std::span<const graph::SubmittedInputDraft> inputs);

}  // namespace vostrek::app_server::conversation_export_service
