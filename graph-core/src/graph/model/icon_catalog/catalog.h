#pragma once
// The icon catalog compiled into the library: Lucide's symbols with the
// words that discovery ranks them by and the SVG that inspection previews.
#include <string>
#include <string_view>
#include <vector>

namespace vostrek::graph {

// One record of the catalog's "icons".
struct CatalogSymbol {
  std::string name;
  std::string export_name;
  std::string svg;
  std::string description;
  std::vector<std::string> aliases;
  std::vector<std::string> categories;
  std::vector<std::string> tags;
  std::vector<std::string> use_cases;
};

struct SymbolCatalog {
  // In catalog order, which is the order of the symbol name table.
  std::vector<CatalogSymbol> icons;

  // The record of that exact name, or null.
  const CatalogSymbol* find(std::string_view name) const noexcept;
};

// The catalog document as generated (UTF-8 JSON text).
std::string_view embedded_icon_catalog_text() noexcept;
// Lowercase hex SHA-256 of that text, recorded when it was generated.
std::string_view embedded_icon_catalog_sha256() noexcept;

// Reads a catalog document; one that does not read is a build fault and
// aborts with the expectation it broke.
SymbolCatalog parse_symbol_catalog(std::string_view text);

// Parsed on first use (thread-safe) and shared read-only for the life of the
// process. A catalog that does not read is a build fault and aborts.
const SymbolCatalog& bundled_symbol_catalog();

}  // namespace vostrek::graph
