/*
 * Converts image references to and from JSON text, with the member table in the header deciding
 * the form.
 */
#include "graph/model/image_icon.h"

#include "support/json/record.h"

namespace vostrek::graph {

std::expected<ImageIcon, json::ReadError> image_icon(std::string_view icon) { return json::read_text<ImageIcon>(icon); }

std::string image_icon_text(const ImageIcon& icon) { return json::write_text(icon); }

}  // namespace vostrek::graph
