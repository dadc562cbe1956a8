#pragma once
// The product layer over the product store: route handlers call these
// operations and never touch the store themselves. Each operation takes its
// own reads and writes of the store while it runs and returns product
// records or a ProductError. Reads run in one snapshot each and writes take
// the store's write road (answered after their commit); every file-system
// and Git step runs on the store's blocking pool before the write it feeds,
// so request tasks never block on the disk and no write waits on Git.
//
// Copies are cheap: they share the store's pool and the set of attempts
// whose execution lease is being reconciled.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app_server/records/catalog/model_selection.h"
#include "app_server/product/invocation_reads.h"
#include "app_server/records/models.h"
#include "app_server/product/product_error.h"
#include "app_server/records/thread_history.h"
#include "app_server/product/work_context.h"
#include "app_server/storage/sqlite/store.h"

namespace vostrek::app_server::product {

struct CreateThreadCommand;
struct CreatedThread;
struct ExecutionHarnessPolicy;
struct ExecutionModelPlan;
struct ExecutionModelSelection;
struct InteractionModelSelection;

// A request to register a folder: the path as the user gave it, an optional
// display name, and whether a folder that is already a project is answered
// with that project instead of ProjectExists.
struct CreateProjectCommand {
  std::string path;
  std::optional<std::string> name;
  bool reuse_existing = false;
};

// The project standing for the folder; `inserted` is true when this call
// made it.
struct CreatedProject {
  Project project;
  bool inserted = false;
};

// One consistent picture of a visible thread, read in one transaction.
struct ThreadDetail {
  Thread thread;
  std::optional<Project> project;  // none without a project, or once its row is gone
  std::vector<Interaction> interactions;
  std::vector<ActionInvocation> action_invocations;
  std::vector<approval::ApprovalReceipt> approvals;
};

// The attempts whose execution lease is being reconciled; the mutex is held
// only while an id is added, removed or looked up.
struct LeaseReconciliations {
  std::mutex mutex;
  std::set<std::int64_t> attempts;
};

// The records of the interaction reads (interaction_input.h, graph/model/action.h).
struct ActionInputAttachment;
struct ActionInputDraft;
struct DurableInteractionInput;
}  // namespace vostrek::app_server::product
namespace vostrek::graph {
struct GraphAction;
}  // namespace vostrek::graph
namespace vostrek::app_server::product {

class ProductService {
 public:
  // `model_selection_required`: set when the runtime client is configured;
  // a thread can then be created only with a model selection.
  ProductService(storage::sqlite::SqliteProductStore store, bool model_selection_required, GitOptions git = {});

  const storage::sqlite::SqliteProductStore& store() const noexcept { return store_; }
  bool model_selection_required() const noexcept { return model_selection_required_; }
  LeaseReconciliations& lease_reconciliations() const noexcept { return *lease_reconciliations_; }
  const GitOptions& git() const noexcept { return git_; }

  // Top-level projects in ascending creation time, each with the projects
  // grouped under it as aliases in ascending id.
  boost::asio::awaitable<ProductResult<std::vector<Project>>> list_projects() const;

  // Groups the projects by Git repository from their folders as they are
  // now, stores the groups in one write of the store's road (also giving
  // every project thread without a working directory its project's folder),
  // then lists. Start-up calls it before serving; a failure leaves the
  // stored groups as they were.
  boost::asio::awaitable<ProductResult<std::vector<Project>>> consolidate_projects() const;

  // Registers a folder as a project, or finds the project that already
  // stands for it. A folder in a Git checkout, unless `separate_subfolder`,
  // is answered by the repository's checkout project when one exists and
  // otherwise registered at the repository's main folder under the
  // repository's name. A plain folder (or a separate subfolder) that is
  // already a project is ProjectExists unless the command reuses it.
  boost::asio::awaitable<ProductResult<CreatedProject>> create_project_with_scope(CreateProjectCommand command,
                                                                                  bool separate_subfolder) const;

  // Model selections and execution plans (service_models.cpp; the records
  // are in catalog/execution_plan.h). Every failure is Storage holding the
  // store's error unchanged.

  // True when the model settings view shows this harness available, without
  // model rules and without any provider or model compatibility: it runs
  // the model of its own configuration. Unknown and hidden names answer
  // false.
  boost::asio::awaitable<ProductResult<bool>> harness_uses_configuration_model(
      const std::string& harness_configuration_name) const;
  // Resolves the selection and drops the answer.
  boost::asio::awaitable<ProductResult<void>> validate_interaction_model_selection(
      const std::string& harness_configuration_name, const InteractionModelSelection& selection) const;
  // The selection the user will see: the resolved family's orchestrator,
  // not necessarily the provider and model the selection named.
  boost::asio::awaitable<ProductResult<ModelSelection>> resolve_model_selection(
      std::string harness_configuration_name, InteractionModelSelection selection) const;
  // The plan (schemaVersion 2) and the orchestrator's checked selection.
  boost::asio::awaitable<ProductResult<storage::sqlite::catalog::ResolvedExecutionModelPlan>>
  resolve_execution_model_plan(const std::string& harness_configuration_name,
                               const InteractionModelSelection& selection) const;
  // The execution policy of a product-visible, available harness.
  boost::asio::awaitable<ProductResult<ExecutionHarnessPolicy>> execution_harness_policy(
      const std::string& harness_configuration_name) const;

  // Thread creation (thread_creation.cpp).
  // Creates a thread with its first message, idempotently per creation
  // request id: the same id with the same payload answers the thread made
  // the first time (`created` false); with another payload it is the store's
  // ThreadCreationConflict. The folder, checkout and model selection are
  // checked afresh on every call, a replay included; nothing is written
  // before the one write that inserts the thread (thread_creation.h).
  boost::asio::awaitable<ProductResult<CreatedThread>> create_thread_with_expected_checkout(
      CreateThreadCommand command, std::optional<std::string> working_directory,
      std::optional<std::string> creation_request_id, std::optional<ExpectedCheckout> expected_checkout) const;

  // Thread detail, accepted history and working directory (thread_detail.cpp).
  // The visible thread with its project, interactions, the invocations of
  // its action scope and its approvals, read in one transaction. NotFound
  // "thread <id>" for a missing or hidden thread; Storage when the store
  // fails.
  boost::asio::awaitable<ProductResult<ThreadDetail>> get_thread(ThreadId id) const;
  // The accepted turns a new run of the thread is told (at most 50, oldest
  // first), without `running_interaction`. Storage when the read fails.
  boost::asio::awaitable<ProductResult<std::vector<ThreadHistoryEntry>>> accepted_thread_history(
      ThreadId thread_id, InteractionId running_interaction) const;
  // The folder a run of the thread works in, checked: the saved working
  // directory exactly as stored, when it is still a readable directory and,
  // with a saved checkout context, still that checkout (same repository
  // identity and checkout root; another branch or commit passes); else
  // FolderUnavailable, or the Git inspection's error unchanged. A thread
  // without a saved folder and without a project works in the folder named
  // by its id below `workspaces`, created on first use; with a project it
  // is InvalidInput "thread has no saved working directory".
  boost::asio::awaitable<ProductResult<std::string>> thread_directory(Thread thread,
                                                                      std::filesystem::path workspaces) const;
  // The stored path of the visible thread's project; none without a
  // project. NotFound "thread <id>" or "project <id>", or Storage.
  boost::asio::awaitable<ProductResult<std::optional<std::string>>> thread_project_path(ThreadId id) const;

  // Interaction reads and input validation (interaction_reads.cpp; the
  // checks are in interaction_reads.h). Every StorageError becomes Storage.

  // An interaction of a visible thread (not of an import still staging);
  // NotFound "interaction <id>" otherwise.
  boost::asio::awaitable<ProductResult<Interaction>> get_interaction(InteractionId id) const;
  // The stored input of a message sent with an input identity; none for an
  // unknown id or a message without one.
  boost::asio::awaitable<ProductResult<std::optional<DurableInteractionInput>>> interaction_input(
      InteractionId id) const;
  // The thread's composer draft (revision 0 and no answers before its first
  // commit); a missing or imported thread is Storage of IncompatibleSchema
  // "thread <id> is missing or immutable".
  boost::asio::awaitable<ProductResult<ActionInputDraft>> action_input_draft(ThreadId thread_id) const;
  // True when the committed answer still answers `action` as the graph
  // server has it now: same action and source node, the action accepted and
  // of kind input, its question equal to the answer's snapshot member for
  // member, and the value valid against that snapshot.
  static bool input_attachment_matches_action(const ActionInputAttachment& attachment,
                                              const graph::GraphAction& action);

  // Node-context drafts (context_confirmation.cpp). The thread id is taken
  // as given; routes refuse a non-positive one first.
  //
  // The open draft of the thread with the trimmed id: InvalidInput
  // "draftId must be a non-empty string" for an empty one, NotFound
  // "node-context draft <id>" without a row, Storage for a row that cannot
  // be read.
  boost::asio::awaitable<ProductResult<NodeContextDraft>> node_context_draft(ThreadId thread_id,
                                                                             std::string draft_id) const;
  // The store step of a confirmation, once the graph server has vouched for
  // the occurrence (NodeContextDraftConfirmationService::confirm): checks
  // the id, the revision and the draft's text again, then writes the
  // confirmation in one write of the store. A draft gone because a confirm
  // of the same revision landed first answers that confirmation.
  boost::asio::awaitable<ProductResult<NodeContextDraftConfirmation>> confirm_node_context_draft(
      ThreadId thread_id, std::string draft_id, std::int64_t expected_revision) const;

  // Invocation reads (invocation_reads.cpp). None writes; a missing row is
  // an empty answer, never NotFound, and every failure is Storage. Only
  // authoritative invocations count.
  //
  // The execution row of the interaction.
  boost::asio::awaitable<ProductResult<std::optional<storage::CompletionExecution>>> completion_execution(
      InteractionId interaction_id) const;
  // Whether an agent launched the interaction as a child.
  boost::asio::awaitable<ProductResult<bool>> is_agent_invoked_child(InteractionId interaction_id) const;
  // The source's graph node and the action, only while the source is
  // "accepted" or "running" and has a graph node.
  boost::asio::awaitable<ProductResult<std::optional<InvocationGraphSource>>> invocation_graph_source(
      InteractionId result_interaction_id) const;
  // The layer that presented the action; none also when none was stored.
  boost::asio::awaitable<ProductResult<std::optional<std::int64_t>>> invocation_presentation(
      InteractionId result_interaction_id) const;
  // The node the graph server prepared; none also when none was.
  boost::asio::awaitable<ProductResult<std::optional<std::int64_t>>> prepared_invocation_node(
      InteractionId result_interaction_id) const;
  // The submitted-input snapshots with their send's state; empty without
  // a send attempt.
  boost::asio::awaitable<ProductResult<std::vector<SubmittedInputEvidence>>> submitted_input_evidence(
      InteractionId interaction_id) const;
  // True when a keyed user invocation's result failed because its
  // preparation was refused before anything ran.
  boost::asio::awaitable<ProductResult<bool>> user_invocation_preparation_rejected(
      InteractionId result_interaction_id) const;
  // The legacy invocation of the action in the source's action scope.
  boost::asio::awaitable<ProductResult<std::optional<InvocationWithResult>>> get_action_invocation(
      InteractionId source_interaction_id, std::int64_t action_id) const;
  // The user's keyed reservation of the action at the source: with a key,
  // that key's; without one, the lowest result whose preparation can still
  // be recovered.
  boost::asio::awaitable<ProductResult<std::optional<InvocationWithResult>>> user_invocation_reservation(
      InteractionId source_interaction_id, std::int64_t action_id, std::optional<std::string> invocation_key) const;

  // Export and import reads (conversation_reads.cpp; the templates are
  // defined in conversation_reads.h). The three reads of an imported
  // thread look only at a published import and are empty for any other
  // thread.
  template <class Turn>
  boost::asio::awaitable<ProductResult<std::vector<storage::ImportedTurnExportRecord<Turn>>>>
  imported_turn_export_records(ThreadId thread_id) const;
  boost::asio::awaitable<ProductResult<std::vector<conversation_export::ExportVisualAssetContent>>>
  imported_invocation_asset_contents(ThreadId thread_id) const;
  // The "invocations" of the import's header as they stand; `Header` is the
  // export file's header record.
  template <class Header>
  boost::asio::awaitable<ProductResult<decltype(Header::invocations)>> imported_invocation_export_records(
      ThreadId thread_id) const;
  // Every invocation, authoritative or not, whose source and result both
  // lie in the thread.
  boost::asio::awaitable<ProductResult<std::vector<ActionInvocation>>> action_invocations_for_export(
      ThreadId thread_id) const;
  // The source completion of a turn of a staging import; a turn it does not
  // have (or an import that is not staging) is Database.
  template <class Turn>
  boost::asio::awaitable<ProductResult<Turn>> staged_conversation_turn(std::string import_id,
                                                                       std::string source_turn_id) const;
  // Removes a staging import with its one thread in one write; anything
  // else is IncompatibleSchema "conversation import is not staged" and
  // removes nothing.
  boost::asio::awaitable<ProductResult<void>> remove_conversation_import(std::string import_id) const;

  // The application state (product_state.cpp).
  // The projects, the thread list with the selected thread marked, the
  // selected thread's interactions, invocations and approvals (one read
  // transaction of the store) and the capability flags. The requested
  // thread is selected when it is visible (archived or not); otherwise the
  // most recently updated thread, or none.
  boost::asio::awaitable<ProductResult<ProductState>> load_state(std::optional<ThreadId> requested) const;

 private:
  storage::sqlite::SqliteProductStore store_;
  std::shared_ptr<LeaseReconciliations> lease_reconciliations_;
  bool model_selection_required_;
  GitOptions git_;
};

// The wall clock as the product store keeps most times: decimal Unix
// milliseconds, rounded down, without padding. A clock before the epoch is
// a fault (std::runtime_error "system time is before unix epoch").
std::string now();
std::string time_text(std::chrono::system_clock::time_point time);

// The value without surrounding Unicode white space; nothing left is
// InvalidInput "<name> must be a non-empty string".
ProductResult<std::string> required(std::string_view value, std::string_view name);

// The one rule by which a folder path becomes stored text: its bytes as
// they are, when they are valid UTF-8.
ProductResult<std::string> stored_project_path(const std::filesystem::path& path);

}  // namespace vostrek::app_server::product
