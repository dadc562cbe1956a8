#pragma once
// A thread's conversation export and its redacted share, built from the
// product database and the graph server's accepted snapshot, nothing
// written anywhere. One attempt reads everything afresh, builds every
// record in memory, checks the records with the export file's own
// validator and returns the bytes; a picture that changed on the graph
// server while the attempt read it ("asset_snapshot_changed") makes the
// attempt run again, three attempts in all.
//
//   auto bytes = co_await build_conversation_export(service, runtime, thread_id, producer, exported_at);
//   if (!bytes) co_return api::from_export_build(bytes.error()).response();
#include <span>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/conversation_export/producer.h"
#include "app_server/product/export_build/export_build_error.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}

namespace vostrek::app_server::product {
class ProductService;
}

namespace vostrek::app_server::conversation_export_service {

inline constexpr int export_build_attempts = 3;

async::Awaitable<ExportBuildResult<std::string>> build_conversation_export_once(
    const product::ProductService& service, const runtime::RuntimeClient& runtime, product::ThreadId thread_id,
    conversation_export::ExportProducer producer, std::string exported_at);
async::Awaitable<ExportBuildResult<std::string>> build_conversation_export(
    const product::ProductService& service, const runtime::RuntimeClient& runtime, product::ThreadId thread_id,
    const conversation_export::ExportProducer& producer, const std::string& exported_at);

// The title is checked before anything is read: blank after trimming
// Unicode white space, or more than 120 scalar values as received.
async::Awaitable<ExportBuildResult<std::string>> build_share_conversation_export_once(
    const product::ProductService& service, const runtime::RuntimeClient& runtime, product::ThreadId thread_id,
    conversation_export::ExportProducer producer, std::string exported_at, std::string title);
async::Awaitable<ExportBuildResult<std::string>> build_share_conversation_export(
    const product::ProductService& service, const runtime::RuntimeClient& runtime, product::ThreadId thread_id,
    const conversation_export::ExportProducer& producer, const std::string& exported_at, const std::string& title);

// The accepted turns that belong together, in thread order: a turn that an
// invocation produced only when the turn it was invoked from is shared.
std::vector<const product::Interaction*> share_accepted_interactions(
    std::span<const product::Interaction> interactions, std::span<const product::ActionInvocation> invocations);

}  // namespace vostrek::app_server::conversation_export_service
