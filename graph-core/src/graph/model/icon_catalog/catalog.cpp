/*
 * Turns the embedded catalog text into a list of symbol records and looks records up by exact
 * name. Parsing runs once, on the first call for the bundled catalog, and later calls share that
 * one object. Reading helpers report a bad member by returning false, and the parser turns that
 * into a process abort, so callers get a complete catalog or none.
 */
#include "graph/model/icon_catalog/catalog.h"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vostrek::graph {

namespace {

// The catalog is generated and checked before it is committed; failing here
// means the build embedded a broken file, which no caller can recover from.
[[noreturn]] void catalog_fault(std::string_view expectation, std::string_view detail) {
  fmt::print(stderr, "fatal: {}: {}\n", expectation, detail);
  std::fflush(stderr);
  std::abort();
}

bool read_text(const nlohmann::json& record, const char* member, std::string& out) {
  const auto it = record.find(member);
  if (it == record.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read_texts(const nlohmann::json& record, const char* member, std::vector<std::string>& out) {
  const auto it = record.find(member);
  if (it == record.end() || !it->is_array()) return false;
  out.reserve(it->size());
  // A wrong item stops the loop with the earlier items still in out, so the list is usable only
  // when the result is true.
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

}  // namespace

SymbolCatalog parse_symbol_catalog(std::string_view text) {
  // With exceptions turned off, malformed text yields a discarded value, which the next check
  // catches.
  const auto document = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded() || !document.is_object()) {
    catalog_fault("generated symbol catalog is valid", "the embedded text is not a JSON object");
  }
  const auto icons = document.find("icons");
  if (icons == document.end() || !icons->is_array()) {
    catalog_fault("generated icons array", "\"icons\" is not an array");
  }
  SymbolCatalog catalog;
  catalog.icons.reserve(icons->size());
  for (std::size_t index = 0; index < icons->size(); ++index) {
    const auto& record = (*icons)[index];
    CatalogSymbol symbol;
    // The name is read before the rest so that a later failure can report the symbol by name;
    // until then only the index identifies the record.
    if (!record.is_object() || !read_text(record, "name", symbol.name)) {
      catalog_fault("symbol name", fmt::format("record {} has no text \"name\"", index));
    }
    const bool readable = read_text(record, "exportName", symbol.export_name) && read_text(record, "svg", symbol.svg) &&
                          read_text(record, "description", symbol.description) &&
                          read_texts(record, "aliases", symbol.aliases) &&
                          read_texts(record, "categories", symbol.categories) &&
                          read_texts(record, "tags", symbol.tags) && read_texts(record, "useCases", symbol.use_cases);
    if (!readable) catalog_fault("generated symbol metadata", symbol.name);
    catalog.icons.push_back(std::move(symbol));
  }
  return catalog;
}

const CatalogSymbol* SymbolCatalog::find(std::string_view name) const noexcept {
  // A linear scan, so the first of two equal names wins. The returned pointer refers into icons
  // and dangles once that vector reallocates or is destroyed.
  for (const auto& symbol : icons) {
    if (symbol.name == name) return &symbol;
  }
  return nullptr;
}

const SymbolCatalog& bundled_symbol_catalog() {
  static const SymbolCatalog catalog = parse_symbol_catalog(embedded_icon_catalog_text());
  return catalog;
}

}  // namespace vostrek::graph
