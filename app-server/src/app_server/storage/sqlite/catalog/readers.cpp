#include "app_server/storage/sqlite/catalog/readers.h"

#include "support/text/case.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::storage::sqlite::catalog {

std::string harness_label(std::string_view identifier) {
  std::string label;
  std::size_t start = 0;
  while (start <= identifier.size()) {
    const auto dash = identifier.find('-', start);
    const auto end = dash == std::string_view::npos ? identifier.size() : dash;
    const auto piece = identifier.substr(start, end - start);
    if (!piece.empty()) {
      if (!label.empty()) label.push_back(' ');
      const auto first = text::decode_front(piece).length;
      label += text::uppercase_full(piece.substr(0, first));
      label += piece.substr(first);
    }
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  return label;
}

}  // namespace vostrek::app_server::storage::sqlite::catalog
