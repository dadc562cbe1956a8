#pragma once
// A thread as its reads see it: its detail in one transaction, the history
// a new run is told, the folder its runs work in, and the application
// state's thread list as views.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/async/awaitable_fwd.h"

#include "app_server/product/product_error.h"
#include "app_server/records/approval/approval_resolution.h"
#include "app_server/records/product_records.h"
#include "app_server/records/thread_history.h"

namespace vostrek::app_server::product {

class ProductService;

// One consistent picture of a visible thread, read in one transaction.
struct ThreadDetail {
  Thread thread;
  std::optional<Project> project;  // none without a project, or once its row is gone
  std::vector<Interaction> interactions;
  std::vector<ActionInvocation> action_invocations;
  std::vector<approval::ApprovalReceipt> approvals;
};

// The visible thread with its project, interactions, the invocations of
// its action scope and its approvals, read in one transaction. NotFound
// "thread <id>" for a missing or hidden thread; Storage when the store
// fails.
async::Awaitable<ProductResult<ThreadDetail>> get_thread(const ProductService& service, ThreadId id);
// The same for the export, where a thread without any message reads too,
// with root 0 and no interactions: the file's own count of turns refuses it.
async::Awaitable<ProductResult<ThreadDetail>> get_thread_for_export(const ProductService& service, ThreadId id);
// The visible thread's own row alone, for callers that read nothing else of
// it: one statement, where get_thread reads every interaction as well.
// NotFound "thread <id>" likewise.
async::Awaitable<ProductResult<Thread>> visible_thread(const ProductService& service, ThreadId id);
// The accepted turns a new run of the thread is told (at most 50, oldest
// first), without `running_interaction`. Storage when the read fails.
async::Awaitable<ProductResult<std::vector<ThreadHistoryEntry>>> accepted_thread_history(
    const ProductService& service, ThreadId thread_id, InteractionId running_interaction);
// The folder a run of the thread works in, checked: the saved working
// directory exactly as stored, when it is still a readable directory and,
// with a saved checkout context, still that checkout (same repository
// identity and checkout root; another branch or commit passes); else
// FolderUnavailable, or the Git inspection's error unchanged. A thread
// without a saved folder and without a project works in the folder named
// by its id below `workspaces`, created on first use; with a project it
// is InvalidInput "thread has no saved working directory".
async::Awaitable<ProductResult<std::string>> thread_directory(const ProductService& service, Thread thread,
                                                              std::filesystem::path workspaces);
// The stored path of the visible thread's project; none without a
// project. NotFound "thread <id>" or "project <id>", or Storage.
async::Awaitable<ProductResult<std::optional<std::string>>> thread_project_path(const ProductService& service,
                                                                                ThreadId id);
// The same for a thread row already read: NotFound "project <id>" only.
async::Awaitable<ProductResult<std::optional<std::string>>> thread_project_path(const ProductService& service,
                                                                                const Thread& thread);

// One view per thread, in the given order; `active` exactly for the thread
// whose id is `selected` (none marked without one, or when no thread has
// it).
std::vector<ThreadView> thread_views(std::vector<Thread> threads, std::optional<ThreadId> selected);

}  // namespace vostrek::app_server::product
