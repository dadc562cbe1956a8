#pragma once
// The thread reads of the desktop interface: the working list and the
// archive, one thread's detail, its projected interactions, the archive
// flag and the artifact folder. The reads join the product records to the
// graph server's view through the read projections and never fail because
// of the graph server; only product reads fail them.
//
//   auto detail = co_await product::thread_detail(service, runtime, thread_id);
//   if (!detail) co_return api::ApiError::from(detail.error()).response();
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/product/threads/read_projections.h"
#include "app_server/product/threads/thread_records.h"
#include "app_server/records/product_records.h"

namespace vostrek::app_server::runtime {
struct RuntimeClient;
}  // namespace vostrek::app_server::runtime

namespace vostrek::app_server::product {

class ProductService;

// The working list, each thread's archive raised while a child provider of
// it runs; the archive, with the stored flag alone.
async::Awaitable<ProductResult<std::vector<ThreadResponse>>> list_threads(const ProductService& service, bool archived,
                                                                          ChildProviderChecks providers);

// The thread's interactions in order, each projected under one deadline
// for the whole list, the thread as the caller read it; the first error
// ends it.
async::Awaitable<ProductResult<std::vector<InteractionResponse>>> project_interactions(
    const ProductService& service, const runtime::RuntimeClient* runtime, const Thread& thread,
    std::vector<Interaction> interactions, const std::set<InteractionId>& stale);

// The visible thread's detail (NotFound "thread <id>" otherwise), its
// graph reads bounded by their deadlines; a quarantined interaction is
// settled with `settle` before it is shown.
async::Awaitable<ProductResult<ThreadDetailResponse>> thread_detail(
    const ProductService& service, const runtime::RuntimeClient* runtime, ThreadId thread_id,
    ChildProviderChecks providers, QuarantineSettlement settle = QuarantineSettlement());
// The same interactions as the detail's, for the same state.
async::Awaitable<ProductResult<std::vector<InteractionResponse>>> thread_interactions(
    const ProductService& service, const runtime::RuntimeClient* runtime, ThreadId thread_id,
    QuarantineSettlement settle = QuarantineSettlement());

// Archives or unarchives a visible thread: InvalidInput "Thread not found."
// for a missing one; archiving a thread whose work would be hidden is the
// store's ThreadArchiveBusy. The thread as read back.
async::Awaitable<ProductResult<ThreadResponse>> set_thread_archived(const ProductService& service, ThreadId thread_id,
                                                                    bool archived, ChildProviderChecks providers);

struct ArtifactFolder {
  std::string folder;
  std::string permission_profile_id;
};

// The checked folder the thread's runs work in (made below `workspaces`
// for a thread without a project), with its permission profile.
async::Awaitable<ProductResult<ArtifactFolder>> artifact_folder(const ProductService& service,
                                                                std::filesystem::path workspaces, ThreadId thread_id);

}  // namespace vostrek::app_server::product
