/*
 * Serves reads of a single thread from the store and settles which folder its runs work in. The
 * reads share one shape: await the store, turn its error into a `ProductError`, and answer a row
 * that is not there as not found. `thread_directory` either makes a folder named by the thread id
 * or checks the saved one, comparing Git identities when a checkout was saved with it. Its folder
 * checks run through `on_pool` on the store's blocking pool and answer with a failure text or
 * none, and a text becomes FolderUnavailable.
 */
#include "app_server/product/threads/thread_detail.h"

#include <boost/asio/awaitable.hpp>
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/environment/work_context.h"
#include "app_server/product/service.h"
#include "app_server/storage/sqlite/thread_detail.h"
#include "support/async/blocking_pool.h"
#include "support/text/utf8.h"

namespace vostrek::app_server::product {

namespace fs = std::filesystem;
namespace rows = storage::sqlite::thread_detail;

namespace {

constexpr std::string_view identity_changed = "saved checkout identity changed";

std::string error_text(int error_number) { return std::error_code(error_number, std::generic_category()).message(); }

// The project-less thread's folder: every missing parent, then the folder
// itself, private to the server. None when it stands as a directory.
std::optional<std::string> make_thread_folder(const fs::path& folder) {
  // `mkdir` makes a single level, so the parents must exist first. They get the default mode; for
  // `workspaces/42` only `42` is made with 0700.
  std::error_code failure;
  fs::create_directories(folder.parent_path(), failure);
  if (failure) return failure.message();
  if (::mkdir(folder.c_str(), 0700) == 0) return std::nullopt;
  // Kept before `stat` can overwrite `errno`. When a regular file holds the name, `mkdir` fails
  // with EEXIST, `stat` succeeds without finding a directory, and the answer is still the text for
  // EEXIST.
  const int made = errno;
  struct stat status {};
  // A folder left by an earlier run, or made by a concurrent one between the two calls, counts as
  // success. `stat` follows links, so a link to a directory passes too.
  if (made == EEXIST && ::stat(folder.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return std::nullopt;
  return error_text(made);
}

// Why the saved folder cannot be worked in, or none: it must be a
// directory (links followed) that can be opened for listing.
std::optional<std::string> unusable_folder(const std::string& folder) {
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0) return error_text(errno);
  if (!S_ISDIR(status.st_mode)) return std::string("not a directory");
  // `stat` needs no read permission on the folder itself, so a folder that can be reached but not
  // listed gets this far and is refused here.
  DIR* listing = ::opendir(folder.c_str());
  if (listing == nullptr) return error_text(errno);
  ::closedir(listing);
  return std::nullopt;
}

// A blocking step's answer; a task that itself fails reads as an I/O error.
template <class Job>
boost::asio::awaitable<std::optional<std::string>> on_pool(async::BlockingPool& pool, Job job) {
  // With the exception turned into text, `thread_directory` answers a failed task the way it
  // answers a failed check, and no standard exception leaves the coroutine from here.
  try {
    auto failure = co_await async::blocking(pool, std::move(job));
    co_return failure;
  } catch (const std::exception&) {
    co_return std::string("background task failed");
  }
}

// A saved member counts only as a string, an inspected path only as UTF-8.
std::optional<std::string> saved_member(const nlohmann::json& saved, const char* name) {
  // A value that is no object, a missing name and a member of another type all give none;
  // `get<std::string>` would throw on a member that is not a string.
  if (!saved.is_object()) return std::nullopt;
  const auto found = saved.find(name);
  if (found == saved.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::string> inspected(const fs::path& path) {
  if (!text::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

// Byte for byte: a trailing slash or another case is another checkout.
bool same_checkout(const json::SharedValue& saved, const environment::GitIdentity& identity) {
  // Both sides are optionals: a value on one side only is a mismatch, while two absent values are
  // equal. Both members must agree, so the same repository under another checkout root is refused.
  return saved_member(saved.value(), "repositoryIdentity") == inspected(identity.repository_identity) &&
         saved_member(saved.value(), "checkoutRoot") == inspected(identity.checkout_root);
}

}  // namespace

std::vector<ThreadView> thread_views(std::vector<Thread> threads, std::optional<ThreadId> selected) {
  std::vector<ThreadView> views;
  views.reserve(threads.size());
  for (auto& thread : threads) {
    // Compared before the thread is moved into its view. With ids 3, 5, 8 and 5 selected, the
    // flags are false, true, false.
    const bool active = selected && thread.id == *selected;
    views.push_back(ThreadView{.thread = std::move(thread), .active = active});
  }
  return views;
}

namespace {

boost::asio::awaitable<ProductResult<ThreadDetail>> thread_detail(const ProductService& service, ThreadId id,
                                                                  storage::sqlite::threads::RootMessage root) {
  // Two layers come back: the outer one holds a store failure, the inner one is empty when no
  // thread was found. They are told apart in that order, since the inner one exists only on
  // success.
  auto loaded = co_await rows::load_thread(service.store(), id, root);
  if (!loaded) co_return std::unexpected(ProductError::from(std::move(loaded.error())));
  if (!*loaded) co_return std::unexpected(ProductError::not_found("thread " + std::to_string(id)));
  auto& found = **loaded;
  co_return ThreadDetail{.thread = std::move(found.thread),
                         .project = std::move(found.project),
                         .interactions = std::move(found.interactions),
                         .action_invocations = std::move(found.action_invocations),
                         .approvals = std::move(found.approvals)};
}

}  // namespace

boost::asio::awaitable<ProductResult<ThreadDetail>> get_thread(const ProductService& service, ThreadId id) {
  // Hands on the awaitable without being a coroutine itself; only the `root` argument separates
  // this read from the export's.
  return thread_detail(service, id, storage::sqlite::threads::RootMessage::required);
}

boost::asio::awaitable<ProductResult<ThreadDetail>> get_thread_for_export(const ProductService& service, ThreadId id) {
  return thread_detail(service, id, storage::sqlite::threads::RootMessage::may_be_absent);
}

boost::asio::awaitable<ProductResult<Thread>> visible_thread(const ProductService& service, ThreadId id) {
  auto found = co_await service.store().get_thread(id);
  if (!found) co_return std::unexpected(ProductError::from(std::move(found.error())));
  if (!*found) co_return std::unexpected(ProductError::not_found("thread " + std::to_string(id)));
  co_return std::move(**found);
}

boost::asio::awaitable<ProductResult<std::vector<ThreadHistoryEntry>>> accepted_thread_history(
    const ProductService& service, ThreadId thread_id, InteractionId running_interaction) {
  auto history = co_await rows::accepted_thread_history(service.store(), thread_id, running_interaction);
  if (!history) co_return std::unexpected(ProductError::from(std::move(history.error())));
  co_return std::move(*history);
}

// `thread` and `workspaces` are taken by value, so they live in the coroutine's frame across its
// suspensions and the saved folder can be moved out of the thread.
boost::asio::awaitable<ProductResult<std::string>> thread_directory(const ProductService& service, Thread thread,
                                                                    fs::path workspaces) {
  if (!thread.working_directory) {
    // Refused before anything touches the disk: a thread with a project never gets a folder below
    // `workspaces`.
    if (thread.project_id) {
      co_return std::unexpected(ProductError::invalid_input("thread has no saved working directory"));
    }
    // A thread id is one decimal component: the folder stays below the
    // workspaces directory.
    const fs::path folder = workspaces / std::to_string(thread.id);
    std::string text = text::to_utf8_lossy(folder.native());
    // The job borrows `folder` from this frame, so `folder` must stay unmoved until the await has
    // returned. It works on the native path; `text` is the UTF-8 form for the answer and the
    // error.
    auto job = [&folder] { return make_thread_folder(folder); };
    auto failure = co_await on_pool(service.store().blocking(), std::move(job));
    if (failure) co_return std::unexpected(ProductError::folder_unavailable(std::move(text), std::move(*failure)));
    co_return text;
  }

  // Leaves `thread.working_directory` engaged but moved from, so it is not read again below;
  // `checkout_context` is untouched and still decides whether Git is asked.
  std::string folder = std::move(*thread.working_directory);
  auto job = [&folder] { return unusable_folder(folder); };
  auto failure = co_await on_pool(service.store().blocking(), std::move(job));
  if (failure) co_return std::unexpected(ProductError::folder_unavailable(std::move(folder), std::move(*failure)));
  // Without a saved checkout there is nothing to compare, so a usable directory is enough and the
  // Git inspection is skipped.
  if (!thread.checkout_context) co_return folder;

  auto identity = co_await environment::git_identity(service.store().blocking(), fs::path(folder), service.git());
  if (!identity) co_return std::unexpected(ProductError::from(std::move(identity.error())));
  // An inspection that succeeds but finds no identity, as well as one that differs, means the
  // folder is no longer the saved checkout. A failed inspection has already returned its own error
  // above.
  if (!*identity || !same_checkout(*thread.checkout_context, **identity)) {
    co_return std::unexpected(ProductError::folder_unavailable(std::move(folder), std::string(identity_changed)));
  }
  co_return folder;
}

boost::asio::awaitable<ProductResult<std::optional<std::string>>> thread_project_path(const ProductService& service,
                                                                                      ThreadId id) {
  auto thread = co_await service.store().get_thread(id);
  if (!thread) co_return std::unexpected(ProductError::from(std::move(thread.error())));
  if (!*thread) co_return std::unexpected(ProductError::not_found("thread " + std::to_string(id)));
  // Picks the overload for a row already read. It holds the thread by reference, so it is awaited
  // here, while `thread` is still in this frame.
  co_return co_await thread_project_path(service, **thread);
}

boost::asio::awaitable<ProductResult<std::optional<std::string>>> thread_project_path(const ProductService& service,
                                                                                      const Thread& thread) {
  // A success holding no path, not an error: callers must check both layers.
  if (!thread.project_id) co_return std::nullopt;
  const ProjectId project_id = *thread.project_id;
  auto project = co_await service.store().get_project(project_id);
  if (!project) co_return std::unexpected(ProductError::from(std::move(project.error())));
  // The thread can name a project whose row is not found; that is an error here, whereas
  // `ThreadDetail` lets its project be absent.
  if (!*project) co_return std::unexpected(ProductError::not_found("project " + std::to_string(project_id)));
  co_return std::move((*project)->path);
}

}  // namespace vostrek::app_server::product
