/*
 * Reads an invocation's activator and capture state from bare JSON values, and converts a source's
 * icon to and from JSON with null standing for no icon. Both enum readers go through one helper,
 * which turns away anything but a text before the generic enum reader sees it.
 */
#include "app_server/conversation_export/invocation.h"

#include <nlohmann/json.hpp>

#include "support/json/record.h"

namespace vostrek::app_server::conversation_export {

namespace {

// Only a text names a variant; the name-table form of an object is refused.
template <class E>
std::expected<E, json::ReadError> read_variant_text(const nlohmann::json& value) {
  if (!value.is_string()) {
    // The refusal is raised through a reader over a temporary tape, so it comes out as an ordinary
    // ReadError.
    const json::ScratchTape tape(value);
    json::Reader reader(tape.tape(), json::Profile::app);
    reader.fail_invalid_type(json::phrase::a_string);
    return std::unexpected(reader.error());
  }
  return json::read_value<E>(value, json::Profile::app);
}

}  // namespace

std::expected<ExportInvocationActivator, json::ReadError> read_invocation_activator(const nlohmann::json& value) {
  return read_variant_text<ExportInvocationActivator>(value);
}

std::expected<ExportInvocationCaptureState, json::ReadError> read_invocation_capture_state(
    const nlohmann::json& value) {
  return read_variant_text<ExportInvocationCaptureState>(value);
}

namespace invocation_detail {

bool read_nullable_icon(json::Reader& in, std::optional<std::string>& out) {
  if (in.kind() == json::Kind::null) {
    // The null must also be consumed, or the reader would still stand on it.
    out.reset();
    return in.skip();
  }
  return graph::icon::read_optional_wire(in, out.emplace());
}

void write_nullable_icon(json::Writer& out, const std::optional<std::string>& icon) {
  if (icon) {
    graph::icon::write_wire(out, *icon);
  } else {
    out.write_null();
  }
}

}  // namespace invocation_detail

}  // namespace vostrek::app_server::conversation_export
