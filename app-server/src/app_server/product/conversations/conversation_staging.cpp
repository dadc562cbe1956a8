/*
 * Runs the storage layer's import staging functions inside store writes and turns each storage
 * outcome into a product result. Each coroutine builds a work lambda that receives the session,
 * hands it to the store's write and awaits the answer before returning. The lambdas capture by
 * reference, so what they name must live until the write is done; the waiting coroutine frame
 * keeps the by-value id and digest alive for that time.
 */
#include "app_server/product/conversations/conversation_staging.h"

#include <utility>

#include <boost/asio/awaitable.hpp>

#include "app_server/product/service.h"
#include "app_server/storage/sqlite/conversation_import_staging.h"
#include "app_server/storage/sqlite/store.h"

namespace vostrek::app_server::product {

// The records are the caller's and outlive each awaited write.
boost::asio::awaitable<ProductResult<ThreadId>> stage_conversation_import(
    const ProductService& service, std::string import_id, const conversation_export::ConversationExportHeader& header) {
  auto store = service.store();
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::conversation_imports::stage_conversation_import(session, import_id, header);
  };
  auto done = co_await store.write<ThreadId>(std::move(work));
  co_return product_result(std::move(done));
}

boost::asio::awaitable<ProductResult<std::vector<std::optional<InteractionId>>>> append_conversation_import_lines(
    const ProductService& service, std::string import_id, std::vector<StagedImportLine>& lines) {
  using Interactions = std::vector<std::optional<InteractionId>>;
  auto store = service.store();
  auto work = [&](vostrek::sqlite::Session& session) -> std::expected<Interactions, storage::StorageError> {
    namespace staging = storage::sqlite::conversation_imports;
    Interactions interactions;
    interactions.reserve(lines.size());
    for (auto& line : lines) {
      if (auto* content = std::get_if<conversation_export::ExportVisualAssetContent>(&line)) {
        auto stored = staging::append_conversation_import_visual_asset_content(session, import_id, *content);
        // Leaves the loop at once, so no later line is tried, and the ids gathered so far go away
        // with the vector.
        if (!stored) return std::unexpected(std::move(stored.error()));
        // An empty slot keeps result i paired with line i: a content followed by a turn stored as
        // interaction 7 gives {none, 7}.
        interactions.emplace_back();
        continue;
      }
      // The variant has two alternatives, so what is not a content must be a turn. With a third
      // alternative this std::get could throw.
      auto& turn = std::get<conversation_export::ConversationExportTurn>(line);
      auto interaction = staging::append_conversation_import_turn(session, import_id, turn);
      if (!interaction) return std::unexpected(std::move(interaction.error()));
      interactions.emplace_back(*interaction);
    }
    return interactions;
  };
  auto done = co_await store.write<Interactions>(std::move(work));
  co_return product_result(std::move(done));
}

boost::asio::awaitable<ProductResult<void>> finalize_conversation_import_digest(const ProductService& service,
                                                                                std::string import_id,
                                                                                std::string digest) {
  auto store = service.store();
  auto work = [&](vostrek::sqlite::Session& session) {
    return storage::sqlite::conversation_imports::finalize_conversation_import_digest(session, import_id, digest);
  };
  auto done = co_await store.write<void>(std::move(work));
  co_return product_result(std::move(done));
}

}  // namespace vostrek::app_server::product
