// Thread creation: every check of the folder, the checkout and the model
// catalog runs first, then one write inserts the thread with its first
// message or replays the request stored under the creation request id.
#include "app_server/product/threads/thread_creation.h"

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/environment/work_context.h"
#include "app_server/product/interactions/interaction_reads.h"
#include "app_server/product/service.h"
#include "app_server/product/stored_values.h"
#include "app_server/storage/sqlite/threads.h"
#include "support/async/blocking_pool.h"
#include "support/async/co_try.h"
#include "support/json/record.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::product {

namespace fs = std::filesystem;
namespace threads = storage::sqlite::threads;

namespace creation_steps {

// Compared with `std::string::size()`, so it counts bytes: 43 characters of three bytes each make
// 129 and are refused.
constexpr std::size_t max_creation_request_id_bytes = 128;
constexpr std::size_t max_title_scalars = 120;

// The folder's canonical path and whether it is a directory.
struct CanonicalFolder {
  fs::path path;
  // False is no error at this level; the caller turns it into an InvalidInput of its own, apart
  // from a folder that cannot be read.
  bool directory = false;
};

// The blocking half of `canonical_folder`, which runs it on the pool. Both failures name the
// folder as it was given, since a canonical path may not exist yet when they arise.
ProductResult<CanonicalFolder> canonical_folder_now(const std::string& given) {
  auto canonical = environment::canonical_path(given);
  if (!canonical) return std::unexpected(ProductError::folder_unavailable(given, canonical.error().message()));
  // With an error code `is_directory` reports a failed lookup instead of throwing, so the cause
  // reaches the answer's message.
  std::error_code failure;
  const bool directory = fs::is_directory(*canonical, failure);
  if (failure) return std::unexpected(ProductError::folder_unavailable(given, failure.message()));
  return CanonicalFolder{std::move(*canonical), directory};
}

boost::asio::awaitable<ProductResult<CanonicalFolder>> canonical_folder(async::BlockingPool& pool,
                                                                        const std::string& given) {
  // The job holds `given` by reference while the coroutine is suspended, so the caller's string
  // must outlive the await. Thread creation passes a parameter kept in its own coroutine frame.
  auto job = [&given] { return canonical_folder_now(given); };
  // What the job or the pool throws becomes the same error as an unreadable folder, so callers
  // have only the result to check.
  try {
    auto resolved = co_await async::blocking(pool, std::move(job));
    co_return resolved;
  } catch (const std::exception& fault) {
    co_return std::unexpected(ProductError::folder_unavailable(given, fault.what()));
  }
}

// The path's components without empty and "." ones, so that a trailing or
// doubled separator makes no difference.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> kept;
  // Iterating "/a//b/./" gives "/", "a", "b", "." and an empty last component, of which "/", "a"
  // and "b" are kept. A ".." stays as it is, since nothing is resolved here.
  for (const auto& component : path) {
    if (!component.empty() && component != ".") kept.push_back(component);
  }
  return kept;
}

// Compares the written components only and never touches the disk: two spellings that meet through
// a symbolic link count as different.
bool same_path(const fs::path& left, const fs::path& right) { return components(left) == components(right); }

// The part of `path` below `root`, when `path` lies inside it by whole
// components (empty for the root itself).
std::optional<fs::path> relative_inside(const fs::path& path, const fs::path& root) {
  const auto inner = components(path);
  const auto outer = components(root);
  // The size test must come first, because `std::equal` reads as many components of `inner` as
  // `outer` has. Comparing whole components keeps "/repo2" from counting as inside "/repo".
  if (outer.size() > inner.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) return std::nullopt;
  fs::path rest;
  // For "/repo/a/b" under "/repo" the outer path has two components, "/" and "repo", so the rest
  // starts at the third and becomes "a/b".
  for (auto it = inner.begin() + static_cast<std::ptrdiff_t>(outer.size()); it != inner.end(); ++it) rest /= *it;
  return rest;
}

// Two layers to check: the outer error means the read failed, an empty optional inside a good
// result means there is no such project.
boost::asio::awaitable<ProductResult<std::optional<Project>>> read_project(
    const storage::sqlite::SqliteProductStore& store, ProjectId id) {
  auto read = co_await store.get_project(id);
  co_return product_result(std::move(read));
}

ProductError project_not_found(ProjectId id) { return ProductError::not_found("project " + std::to_string(id)); }

// A working directory given with a project must be the project's folder,
// or lie in a checkout of the project's repository at the project's
// subfolder.
boost::asio::awaitable<ProductResult<void>> check_same_repository(const ProductService& service, ProjectId project_id,
                                                                  const std::string& given, const std::string& stored) {
  auto project = co_await read_project(service.store(), project_id);
  if (!project) co_return std::unexpected(std::move(project.error()));
  if (!*project) co_return std::unexpected(project_not_found(project_id));
  fs::path project_folder((*project)->path);
  auto project_identity =
      co_await environment::git_identity(service.store().blocking(), std::move(project_folder), service.git());
  if (!project_identity) co_return std::unexpected(ProductError::from(std::move(project_identity.error())));
  fs::path given_folder(given);
  auto folder_identity =
      co_await environment::git_identity(service.store().blocking(), std::move(given_folder), service.git());
  if (!folder_identity) co_return std::unexpected(ProductError::from(std::move(folder_identity.error())));

  // Without git on either side only the path can tell the folders apart, so they must be the same
  // one. A mismatch falls through to the refusal at the end.
  if (!*project_identity && !*folder_identity) {
    if (same_path((*project)->path, stored)) co_return ProductResult<void>{};
  } else if (*project_identity && *folder_identity &&
             same_path((*project_identity)->repository_identity, (*folder_identity)->repository_identity)) {
    // The project's place within its own checkout. A project at "/src/app/web" in the checkout
    // "/src/app" gives "web"; one at the checkout's root gives an empty path, which is not the
    // same as no value.
    const auto subfolder = relative_inside((*project)->path, (*project_identity)->checkout_root);
    if (!subfolder) co_return std::unexpected(ProductError::invalid_input("project subfolder escapes checkout"));
    // With the subfolder "web" and a selected checkout at "/wt/app", only "/wt/app/web" itself
    // passes; "/wt/app" and "/wt/app/web/src" are refused. An empty subfolder skips this, and a
    // directory deeper in the checkout is then accepted.
    if (!subfolder->empty() && !same_path((*folder_identity)->checkout_root / *subfolder, stored)) {
      co_return std::unexpected(ProductError::invalid_input("selected checkout does not preserve project subfolder"));
    }
    if (!relative_inside(stored, (*folder_identity)->checkout_root)) {
      co_return std::unexpected(ProductError::invalid_input("workingDirectory escapes selected checkout"));
    }
    co_return ProductResult<void>{};
  }
  // Reached by two different plain folders, by a checkout paired with a plain folder, and by
  // checkouts of two repositories.
  co_return std::unexpected(ProductError::invalid_input("workingDirectory belongs to another repository or folder"));
}

// What was asked for, as the creation request id remembers it: compact,
// members sorted by name.
std::string creation_payload(const std::string& title, std::optional<ProjectId> project_id,
                             const std::string& initial_message, const CreateThreadCommand& command,
                             const std::optional<std::string>& working_directory) {
  // The default `nlohmann::json` object keeps its members in a sorted map, so the order of the
  // assignments below does not matter. A member added, renamed or written differently changes the
  // text that a repeated request id is compared by.
  nlohmann::json payload = nlohmann::json::object();
  payload["title"] = title;
  payload["projectId"] = project_id ? nlohmann::json(*project_id) : nlohmann::json(nullptr);
  payload["initialMessage"] = initial_message;
  payload["harness"] = command.harness_configuration_name;
  payload["permission"] = command.permission_profile_id;
  payload["workingDirectory"] = working_directory ? nlohmann::json(*working_directory) : nlohmann::json(nullptr);
  // Only the family is recorded. A repeated request whose plan now resolves to another provider or
  // model of the same family therefore still carries the same payload.
  payload["modelSelection"] = command.model_selection
                                  ? nlohmann::json{{"familyId", command.model_selection->family_id.value()}}
                                  : nlohmann::json(nullptr);
  // Left out when unset, unlike the members above that are written as null.
  if (command.required_provider_adapter_id)
    payload["requiredProviderAdapterId"] = *command.required_provider_adapter_id;
  // An indent of -1 writes one line, and the `replace` handler puts U+FFFD for invalid UTF-8,
  // where the default handler would throw out of the coroutine.
  return payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace creation_steps

// Runs its checks in a fixed order, which decides the error a request with several faults gets:
// request id, folder, expected checkout, repository, message, model, project. The command and the
// optionals are taken by value, so they live in the coroutine frame across each suspension;
// `service` is a reference and must outlive the call.
boost::asio::awaitable<ProductResult<CreatedThread>> create_thread_with_expected_checkout(
    const ProductService& service, CreateThreadCommand command, std::optional<std::string> working_directory,
    std::optional<std::string> creation_request_id, std::optional<ExpectedCheckout> expected_checkout) {
  // The id is counted and stored untrimmed; only a blank one is refused.
  if (creation_request_id && (text::trim_white_space(*creation_request_id).empty() ||
                              creation_request_id->size() > creation_steps::max_creation_request_id_bytes)) {
    co_return std::unexpected(ProductError::invalid_input("creationRequestId must contain 1–128 characters"));
  }

  std::optional<std::string> stored_directory;
  if (working_directory) {
    // The folder is only ever judged against a project's folder, so without a project there is
    // nothing to hold it to.
    if (!command.project_id)
      co_return std::unexpected(ProductError::invalid_input("workingDirectory requires a project"));
    auto folder = co_await creation_steps::canonical_folder(service.store().blocking(), *working_directory);
    if (!folder) co_return std::unexpected(std::move(folder.error()));
    if (!folder->directory)
      co_return std::unexpected(ProductError::invalid_input("workingDirectory is not a directory"));
    auto stored = stored_project_path(folder->path);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // From here on the canonical stored form stands for the folder in the comparisons, the payload
    // and the inserted row, so two spellings of one directory make the same request.
    stored_directory = std::move(*stored);
  }

  if (expected_checkout) {
    std::optional<std::string> folder = stored_directory;
    if (command.project_id) {
      auto project = co_await creation_steps::read_project(service.store(), *command.project_id);
      if (!project) co_return std::unexpected(std::move(project.error()));
      // The working directory wins over the project's folder. A missing project is not reported
      // here: without a working directory the request ends at the "requires a folder" refusal
      // below.
      if (!folder && *project) folder = (*project)->path;
    }
    if (!folder) co_return std::unexpected(ProductError::invalid_input("expectedCheckout requires a folder"));
    fs::path checked(*folder);
    // A first comparison, made before the costlier steps; the context that gets stored is compared
    // once more further down.
    auto verified = co_await environment::verify_checkout(service.store().blocking(), std::move(checked),
                                                          *expected_checkout, service.git());
    if (!verified) co_return std::unexpected(ProductError::from(std::move(verified.error())));
  }

  if (working_directory && command.project_id) {
    // `stored_directory` holds a value here, because the block that handles `working_directory`
    // either filled it or returned.
    auto same = co_await creation_steps::check_same_repository(service, *command.project_id, *working_directory,
                                                               *stored_directory);
    if (!same) co_return std::unexpected(std::move(same.error()));
  }

  // The returned value, not `command.initial_message`, is what the title, the payload and the
  // inserted message use.
  auto initial_message = required(command.initial_message, "initialMessage");
  if (!initial_message) co_return std::unexpected(std::move(initial_message.error()));

  if (!command.model_selection) {
    // A missing selection is refused only when the service demands one and the harness does not
    // bring its own model; otherwise the thread is stored without a selection.
    if (service.model_selection_required() && !command.harness_uses_configuration_model) {
      co_return std::unexpected(ProductError::catalog(CatalogError::invalid(
          "model_selection_required", "A model selection is required before creating a thread.")));
    }
  } else {
    auto resolved = co_await service.store().resolve_execution_model_plan(command.harness_configuration_name,
                                                                          *command.model_selection);
    if (!resolved) co_return std::unexpected(ProductError::from(std::move(resolved.error())));
    // Replaces the selection as sent with the one of the resolved plan, so that the insert and the
    // payload both see the resolved one.
    command.model_selection = resolved->second.interaction_selection();
  }

  // Catches a missing project when no working directory was given; with one,
  // `check_same_repository` has already answered NotFound.
  if (command.project_id) {
    auto project = co_await creation_steps::read_project(service.store(), *command.project_id);
    if (!project) co_return std::unexpected(std::move(project.error()));
    if (!*project) co_return std::unexpected(creation_steps::project_not_found(*command.project_id));
  }

  // A view into `initial_message`, or below into `command.title`; neither may be moved or changed
  // until `title` has copied it. A title of blanks only counts as none and leaves the message as
  // the source.
  std::string_view title_source = *initial_message;
  if (command.title) {
    const std::string_view trimmed = text::trim_white_space(*command.title);
    if (!trimmed.empty()) title_source = trimmed;
  }
  // The payload takes this cut title, so two titles that differ only after their 120th scalar make
  // the same request.
  std::string title(text::truncate_to_scalars(title_source, creation_steps::max_title_scalars));
  // Kept out of the payload, or a repeated request would differ from the first by its time alone.
  std::string created_at = now();

  // The context stored is the one read here, after the first comparison.
  std::optional<std::string> context_folder = stored_directory;
  if (command.project_id) {
    auto project = co_await creation_steps::read_project(service.store(), *command.project_id);
    if (!project) co_return std::unexpected(std::move(project.error()));
    if (!context_folder && *project) context_folder = (*project)->path;
  }
  // Stays empty for a thread without a project, which has no folder to inspect; the row then gets
  // no checkout context.
  std::optional<CheckoutContext> context;
  if (context_folder) {
    fs::path inspected(*context_folder);
    auto found =
        co_await environment::checkout_context(service.store().blocking(), std::move(inspected), service.git());
    if (!found) co_return std::unexpected(ProductError::from(std::move(found.error())));
    context = std::move(*found);
  }

  if (expected_checkout) {
    auto normalized =
        co_await environment::normalized_expected_checkout(service.store().blocking(), *expected_checkout);
    if (!normalized) co_return std::unexpected(ProductError::from(std::move(normalized.error())));
    // Compares the whole normalized record with the context about to be stored. A checkout that
    // changed after the first verification is refused here instead of being written into the
    // thread.
    if (!context || *context != *normalized) {
      co_return std::unexpected(
          ProductError::checkout_changed(context_folder.value_or(""), std::move(*normalized), std::move(context)));
    }
  }

  // Members are initialized in the order written, and `payload` comes last and reads `title`,
  // `command`, the message and the directory again. These are therefore copied above it; moving
  // one would leave the payload with an emptied value.
  threads::NewThread thread{
      .title = title,
      .project_id = command.project_id,
      .created_at = std::move(created_at),
      .harness_configuration_name = command.harness_configuration_name,
      .permission_profile_id = command.permission_profile_id,
      .personal_presentation_version_key = command.personal_presentation_version_key,
      .working_directory = stored_directory,
      .checkout_context_json = context ? std::optional<std::string>(json::write_text(*context)) : std::nullopt,
      .icon_selection_eligible = command.icon_selection_eligible,
      .initial_message = *initial_message,
      .model_selection = command.model_selection,
      .required_provider_adapter_id = command.required_provider_adapter_id,
      .creation_request_id = std::move(creation_request_id),
      .payload =
          creation_steps::creation_payload(title, command.project_id, *initial_message, command, stored_directory),
  };
  auto inserted = co_await threads::insert_thread_with_creation_request(service.store(), std::move(thread));
  if (!inserted) co_return std::unexpected(ProductError::from(std::move(inserted.error())));
  // The thread comes from the store's answer and not from the values built above, since on a
  // replay it is the one inserted earlier.
  co_return CreatedThread{.thread = std::move(inserted->thread), .created = inserted->created};
}

}  // namespace vostrek::app_server::product

namespace vostrek::app_server::product {

boost::asio::awaitable<ProductResult<Interaction>> first_message_to_start(const ProductService& service,
                                                                          const CreatedThread& created) {
  // A thread made by this call has a first message that has not run yet, so only a replay can need
  // the reset. It must finish before the read below, or the caller would see the old failed
  // status.
  if (!created.created) {
    // A first message that failed before anything ran is sent again by the
    // replay.
    VOSTREK_CO_TRY(reset, threads::reset_failed_first_message(service.store(), created.thread.root_interaction_id),
                   ProductError::from);
  }
  auto reading = get_interaction(service, created.thread.root_interaction_id);
  co_return co_await std::move(reading);
}

boost::asio::awaitable<ProductResult<void>> verify_thread_checkout(const ProductService& service, const Thread& thread,
                                                                   ExpectedCheckout expected) {
  if (!thread.working_directory)
    co_return std::unexpected(ProductError::invalid_input("expectedCheckout requires a folder"));
  // Both members are tested before any look at the folder, so an incomplete request gets
  // InvalidInput instead of a comparison result.
  if (expected.repository_identity.empty() || expected.checkout_root.empty()) {
    co_return std::unexpected(
        ProductError::invalid_input("expectedCheckout requires repositoryIdentity and checkoutRoot"));
  }
  VOSTREK_CO_TRY(verified,
                 environment::verify_checkout(service.store().blocking(), fs::path(*thread.working_directory),
                                              std::move(expected), service.git()),
                 ProductError::from);
  co_return ProductResult<void>();
}

}  // namespace vostrek::app_server::product
