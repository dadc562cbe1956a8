/*
 * Builds the JSON answer that lists the store's published imports. The rows are read in one call,
 * listed() turns each into an object, and the collected array is written as compact text in the
 * order the store gave. A single row that cannot be turned into an object ends the whole call with
 * its error, so a partial list is never returned.
 */
#include "app_server/conversation_import/import_list.h"

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app_server/conversation_export/header.h"
#include "app_server/product/service.h"
#include "app_server/runtime/runtime_client.h"
#include "app_server/storage/sqlite/conversation_imports.h"
#include "app_server/storage/sqlite/store.h"
#include "support/async/co_try.h"
#include "support/json/record.h"

namespace vostrek::app_server::conversation_import {

namespace {

product::ProductResult<nlohmann::json> listed(storage::PublishedConversationImport published) {
  auto header =
      json::read_text<conversation_export::ConversationExportHeader>(published.header_json, json::Profile::app);
  if (!header) {
    return std::unexpected(
        product::ProductError::from(storage::sqlite::conversation_imports::serialization(header.error())));
  }
  // Must run before the header is written out below, or the image contents would go into the
  // answer.
  header->visual_asset_contents.clear();
  nlohmann::json turns = nlohmann::json::array();
  for (auto& turn : published.turns) {
    // A turn without a graph node still gets the key, with null as its value.
    turns.push_back({{"completionStatus", std::move(turn.completion_status)},
                     {"graphNodeId", turn.graph_node_id ? nlohmann::json(*turn.graph_node_id) : nlohmann::json()},
                     {"interactionId", turn.product_interaction_id.value},
                     {"sourceTurnId", std::move(turn.source_turn_id)}});
  }
  // The header goes through text and back because nlohmann::json keeps object keys sorted, which
  // puts its members in name order at every depth, whatever order write_text uses.
  return nlohmann::json{{"header", nlohmann::json::parse(json::write_text(*header))},
                        {"importId", std::move(published.id)},
                        {"sourceSha256", std::move(published.source_sha256)},
                        {"threadId", published.thread_id},
                        {"turns", std::move(turns)}};
}

}  // namespace

async::Awaitable<product::ProductResult<std::string>> list_published_conversation_imports(
    const product::ProductService& product) {
  VOSTREK_CO_TRY(published, product.store().published_conversation_imports(), product::ProductError::from);
  nlohmann::json imports = nlohmann::json::array();
  for (auto& one : *published) {
    auto value = listed(std::move(one));
    if (!value) co_return std::unexpected(std::move(value.error()));
    imports.push_back(std::move(*value));
  }
  co_return runtime::compact_json(nlohmann::json{{"imports", std::move(imports)}});
}

}  // namespace vostrek::app_server::conversation_import
