/*
 * Reads, lists, creates and archives threads in the SQLite store. One SELECT text computes the
 * derived columns, and `thread_from_row` turns its rows into threads; the single fetch and both
 * lists only append their own WHERE clause. Creation passes through a coroutine that checks the
 * constraint, one write job that inserts the thread with its first message, and a separate read
 * that returns the finished row. A repeated creation request id is answered with the thread
 * already stored, provided the payloads match. The store forms copy the store into a coroutine,
 * which runs the session function as a read or write job.
 */
#include "app_server/storage/sqlite/threads.h"

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_server/records/catalog/catalog_error.h"
#include "app_server/storage/sqlite/catalog/execution_plans.h"
#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/projects.h"
#include "app_server/storage/sqlite/runs/interaction_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "graph/model/icon.h"
#include "support/json/record.h"
#include "support/json/shared_value.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::app_server::storage::sqlite::threads {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::Statement;

template <class T>
using Result = std::expected<T, StorageError>;

// The derived columns as SQL fragments. Every subquery names its own
// tables, so the caller's clause sees only `t`. None walks the thread's
// history: the turns are found by status, the rest from the store's few
// open rows, gathered once per statement.
//
// Whether the interaction `i` is an agent's child.
#define THREADS_AGENT_CHILD \
  "EXISTS(SELECT 1 FROM action_invocations c WHERE c.result_interaction_id=i.id AND c.agent_invoked=1)"

// An agent child's approval request without a resolution: the user's to
// answer even after its graph settled, and work an archive would hide.
// The open requests lead (CROSS JOIN keeps them outermost).
#define THREADS_AGENT_CHILD_APPROVAL_PENDING                                                             \
  "t.id IN(SELECT i.thread_id FROM open_approval_requests o CROSS JOIN approval_requests r ON "          \
  "r.request_id=o.request_id JOIN action_invocations c ON c.result_interaction_id=r.interaction_id AND " \
  "c.agent_invoked=1 JOIN interactions i ON i.id=r.interaction_id WHERE NOT EXISTS(SELECT 1 FROM "       \
  "approval_resolutions rr WHERE rr.request_id=r.request_id))"

// An action run whose preparation waits for its action's Retry: it holds no
// run of its own.
#define THREADS_HELD_INVOKE_PREPARATION                                                                              \
  "EXISTS(SELECT 1 FROM action_invocations ai JOIN invocation_input_submission_receipts sr ON "                      \
  "sr.result_interaction_id=ai.result_interaction_id WHERE ai.result_interaction_id=i.id AND ai.authoritative=1 "    \
  "AND ai.agent_invoked=0 AND ai.invocation_key<>'legacy' AND i.graph_node_id IS NULL AND NOT EXISTS(SELECT 1 FROM " \
  "interaction_stop_requests hs WHERE hs.interaction_id=i.id) AND NOT EXISTS(SELECT 1 FROM completion_executions "   \
  "ce WHERE ce.interaction_id=i.id) AND NOT EXISTS(SELECT 1 FROM interaction_attempts ha WHERE "                     \
  "ha.interaction_id=i.id AND (ha.outcome<>'model_failed' OR ha.effect_boundary<>'none')) AND "                      \
  "(i.completion_status IN ('not_started','submitted') OR (i.completion_status='failed' AND "                        \
  "ai.prepared_graph_node_id IS NOT NULL AND EXISTS(SELECT 1 FROM interaction_attempts fa WHERE "                    \
  "fa.interaction_id=i.id AND fa.outcome='model_failed' AND fa.effect_boundary='none'))))"

// A turn whose run is under way: an active status, not a message a model
// failure returned to unsent, not a held preparation.
#define THREADS_ACTIVE_TURN                                                                               \
  "i.completion_status IN ('not_started','queued','running','submitted','waiting_for_approval') AND NOT " \
  "(i.completion_status='not_started' AND (SELECT la.outcome FROM interaction_attempts la WHERE "         \
  "la.interaction_id=i.id ORDER BY la.attempt_number DESC LIMIT 1) IS 'model_failed') AND "               \
  "NOT " THREADS_HELD_INVOKE_PREPARATION

// Rule 1's pending agent-child approval first (it decides alone), then the
// active turns in one pass (a waiting turn that is not stopping, a stopping
// turn of the thread's own, any turn of its own), then the latest turn of
// its own when it failed.
#define THREADS_ACTIVITY                                                                                          \
  "CASE WHEN " THREADS_AGENT_CHILD_APPROVAL_PENDING                                                               \
  " THEN 'needs_approval' ELSE COALESCE((SELECT CASE WHEN MAX(turn.status='waiting_for_approval' AND NOT "        \
  "turn.stopping) THEN 'needs_approval' WHEN MAX(turn.stopping AND NOT turn.agent_child) THEN 'stopping' WHEN "   \
  "MAX(NOT turn.agent_child) THEN 'running' END FROM (SELECT i.completion_status AS status,EXISTS(SELECT 1 FROM " \
  "interaction_stop_requests s WHERE s.interaction_id=i.id AND s.error IS NULL) AS stopping," THREADS_AGENT_CHILD \
  " AS agent_child FROM interactions i WHERE i.thread_id=t.id AND " THREADS_ACTIVE_TURN                           \
  ") turn),CASE WHEN (SELECT i.completion_status FROM interactions i WHERE i.thread_id=t.id AND "                 \
  "NOT " THREADS_AGENT_CHILD " ORDER BY i.sequence DESC LIMIT 1)='failed' THEN 'failed' END) END"

// The activity column is decided by rank, not by which turn is newest: a thread with one running
// and one stopping turn of its own reads 'stopping', because that MAX is tested before the one for
// 'running'. An agent's child that merely runs matches no branch, so the inner CASE gives NULL, as
// it does with no active turn at all; COALESCE then moves on to whether the latest own turn
// failed, and the column stays NULL if it did not. `thread_from_row` finds the columns by these
// names, so an alias changed here must change there too.
constexpr std::string_view statement_text =
    "SELECT t.id,t.title,t.project_id,t.created_at,t.updated_at,t.harness_configuration_name,"
    "t.permission_profile_id,(SELECT id FROM interactions WHERE thread_id=t.id ORDER BY sequence ASC LIMIT 1) AS "
    "root_interaction_id,t.conversation_import_id IS NOT NULL AS imported,t.icon,t.icon_selection_eligible,"
    "t.working_directory,COALESCE((SELECT group_project_id FROM projects WHERE id=t.project_id),t.project_id) AS "
    "grouped_project_id,t.checkout_context_json,(" THREADS_ACTIVITY
    ") AS activity,t.archived_at,"
    "((SELECT busy FROM thread_archive_activity WHERE id=t.id) OR " THREADS_AGENT_CHILD_APPROVAL_PENDING
    ") AS archive_blocked,"
    "(SELECT COUNT(*) FROM interactions i WHERE i.thread_id=t.id AND i.completion_status IN ('paused','interrupted') "
    "AND NOT " THREADS_AGENT_CHILD ") AS paused_runs FROM threads t";

#undef THREADS_ACTIVITY
#undef THREADS_ACTIVE_TURN
#undef THREADS_HELD_INVOKE_PREPARATION
#undef THREADS_AGENT_CHILD_APPROVAL_PENDING
#undef THREADS_AGENT_CHILD

// A JSON string usable as a provider or model id: not empty, no surrounding
// white space, at most 200 scalars, no control character.
bool valid_selection_text(const nlohmann::json& value) {
  // Checked first because `get_ref` below requires the value to hold a string.
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  // Trimming must change nothing: " abc" is refused, not quietly shortened.
  if (text.empty() || text::trim_white_space(text) != std::string_view(text)) return false;
  // The limit counts scalars, not bytes, so 200 two-byte characters (400 bytes) still pass.
  if (text::count_scalars(text) > 200) return false;
  for (const char32_t c : text::Utf8Scalars(text)) {
    // Covers the control characters below the space, then DEL and the block up to U+009F. An
    // accented letter such as U+00E9 lies above both ranges and passes.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return false;
  }
  return true;
}

// Accepts whole numbers from 1 to the int64 maximum. The unsigned branch comes first because such
// a number also counts as an integer, and reading it as signed could wrap: 0 and
// 9223372036854775808 are both refused there. Negative numbers fail in the signed branch, and a
// floating-point 1.0 matches neither.
bool positive_family_id(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto id = value.get<std::uint64_t>();
    return id >= 1 && id <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (value.is_number_integer()) return value.get<std::int64_t>() >= 1;
  return false;
}

// Null stands both for a value that is not an object and for an absent name. The pointer leads
// into `object` itself, so it holds only while that object lives and the member is not replaced.
const nlohmann::json* member(const nlohmann::json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  const auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Takes the store by value, so the suspended coroutine keeps its own copy whatever becomes of the
// caller's. The functions below that take a store follow the same pattern.
boost::asio::awaitable<Result<std::optional<product::Thread>>> get_thread_on(SqliteProductStore store,
                                                                             product::ThreadId id) {
  auto work = [id](Session& session) { return fetch_thread(session, id); };
  auto reading = store.read<std::optional<product::Thread>>(std::move(work));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<bool>> thread_is_imported_on(SqliteProductStore store, product::ThreadId id) {
  auto work = [id](Session& session) { return thread_is_imported(session, id); };
  auto reading = store.read<bool>(std::move(work));
  co_return co_await std::move(reading);
}

boost::asio::awaitable<Result<std::optional<product::Project>>> get_project_on(SqliteProductStore store,
                                                                               product::ProjectId id) {
  auto work = [id](Session& session) { return projects::project_by_id(session, id); };
  auto reading = store.read<std::optional<product::Project>>(std::move(work));
  co_return co_await std::move(reading);
}

// The one adapter id that a new thread's execution constraint may name;
// `insert_thread_with_creation_request_on` refuses others.
constexpr std::string_view codex_subscription = "codex-subscription";

// What the write left for after its commit: the thread a replay found, or
// the id of the thread it inserted.
struct CreationWrite {
  // When this is set the write inserted nothing and `inserted` keeps its 0; when it is empty,
  // `inserted` holds the new id.
  std::optional<product::Thread> replayed;
  product::ThreadId inserted = 0;
};

// The request stored under the id, as (thread id, payload text).
struct CreationRequestRow {
  product::ThreadId thread_id = 0;
  std::string payload;
  // The columns are read as arguments, so `finish` runs after them and returns either the filled
  // row or the error met while reading.
  static std::expected<CreationRequestRow, vostrek::sqlite::SqliteError> read(const Row& row) {
    ColumnReader columns(row);
    return columns.finish(CreationRequestRow{.thread_id = columns.get<std::int64_t>("thread_id"),
                                             .payload = columns.get<std::string>("payload")});
  }
};

// Three outcomes: an error when the read fails, an empty optional when the id has not been used,
// and otherwise the pair that the replay check needs.
Result<std::optional<std::pair<product::ThreadId, std::string>>> stored_creation_request(Session& session,
                                                                                         const std::string& id) {
  auto stored = fetch_optional_row<CreationRequestRow>(
      session, "SELECT thread_id,payload FROM thread_creation_requests WHERE request_id=?1", id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return std::nullopt;
  return std::make_pair((*stored)->thread_id, std::move((*stored)->payload));
}

// Runs inside one write job. The replay check comes before anything is inserted, and the thread
// row comes before the others because they all carry its id. The creation request is recorded
// last, tying the request id to that thread for later calls.
Result<CreationWrite> insert_thread_on(Session& session, const NewThread& thread) {
  if (thread.creation_request_id) {
    auto stored = stored_creation_request(session, *thread.creation_request_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored) {
      // An id reused for a different draft is an error, neither a second thread nor a silent
      // answer with the first one.
      if (!same_creation_payload((*stored)->second, thread.payload)) {
        return std::unexpected(
            StorageError::ThreadCreationConflict{"creationRequestId already used for another draft"});
      }
      auto found = fetch_thread(session, (*stored)->first);
      if (!found) return std::unexpected(std::move(found.error()));
      // The request is known but its thread can no longer be fetched. This fails instead of
      // falling through to the inserts, so one request id does not produce two threads.
      if (!*found) return std::unexpected(row_not_found());
      return CreationWrite{.replayed = std::move(**found)};
    }
  }

  // The catalog may have changed since the service resolved the selection;
  // what the first message records is what holds inside this write.
  std::optional<std::int64_t> family_id;
  // Without a model selection these and the family id stay empty, and the first message is stored
  // with NULL in its three model columns.
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  if (thread.model_selection) {
    auto resolved =
        catalog::resolve_execution_model_plan_on(session, thread.harness_configuration_name, *thread.model_selection);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const product::ExecutionModelSelection& chosen = resolved->second;
    // Compares the adapter the resolution arrived at, not anything the caller claimed, since a
    // selection may resolve to another provider. A mismatch returns before the first insert.
    if (thread.required_provider_adapter_id && *thread.required_provider_adapter_id != chosen.adapter_id) {
      return std::unexpected(StorageError::catalog(product::CatalogError::invalid(
          "execution_provider_not_authorized",
          "This task requires the Codex subscription; API spending is not authorized.")));
    }
    family_id = chosen.family_id.value();
    provider_id = chosen.provider_id.text();
    model_id = chosen.model_id;
  }

  const std::int64_t eligible = thread.icon_selection_eligible ? 1 : 0;
  // ?3 fills both time columns, so a new thread starts with `updated_at` equal to `created_at`. An
  // explicit working directory wins; when it is NULL the project's path is taken, and without a
  // matching project row the column stays NULL.
  auto inserted = session.execute(
      "INSERT INTO threads(title,project_id,created_at,updated_at,harness_configuration_name,permission_profile_id,"
      "personal_presentation_version_key,working_directory,checkout_context_json,icon_selection_eligible) VALUES "
      "(?1,?2,?3,?3,?4,?5,?6,COALESCE(?7,(SELECT path FROM projects WHERE id=?2)),?8,?9)",
      thread.title, thread.project_id, thread.created_at, thread.harness_configuration_name,
      thread.permission_profile_id, thread.personal_presentation_version_key, thread.working_directory,
      thread.checkout_context_json, eligible);
  if (!inserted) return std::unexpected(StorageError::database(std::move(inserted.error())));
  // Has to be read before the next insert, because SQLite's last row id belongs to the connection
  // and later inserts move it.
  const product::ThreadId id = session.last_insert_rowid();

  // Keeps the required adapter beside the thread; by this point the resolved selection has already
  // been matched against it.
  if (thread.required_provider_adapter_id) {
    auto constrained = session.execute(
        "INSERT INTO thread_execution_constraints(thread_id,required_provider_adapter_id) VALUES (?1,?2)", id,
        *thread.required_provider_adapter_id);
    if (!constrained) return std::unexpected(StorageError::database(std::move(constrained.error())));
  }

  // Sequence 1 makes this the thread's opening turn. The SELECT takes the lowest sequence as
  // `root_interaction_id`, so a thread created here has a root from the start.
  auto first = session.execute(
      "INSERT INTO interactions(thread_id,sequence,text,created_at,permission_profile_id,model_provider_id,"
      "provider_model_id,model_family_id) VALUES (?1,1,?2,?3,?4,?5,?6,?7)",
      id, thread.initial_message, thread.created_at, thread.permission_profile_id, provider_id, model_id, family_id);
  if (!first) return std::unexpected(StorageError::database(std::move(first.error())));

  // The payload is stored as the caller sent it, because `same_creation_payload` later holds a
  // repeated request against this text.
  if (thread.creation_request_id) {
    auto recorded =
        session.execute("INSERT INTO thread_creation_requests(request_id,payload,thread_id) VALUES (?1,?2,?3)",
                        *thread.creation_request_id, thread.payload, id);
    if (!recorded) return std::unexpected(StorageError::database(std::move(recorded.error())));
  }
  return CreationWrite{.inserted = id};
}

// Refuses impossible constraints before a write job is started, then turns what the write left
// behind into a full thread. `created` tells the caller whether this call made the thread or found
// it from an earlier request.
boost::asio::awaitable<Result<InsertedThread>> insert_thread_with_creation_request_on(SqliteProductStore store,
                                                                                      NewThread thread) {
  if (thread.required_provider_adapter_id) {
    if (*thread.required_provider_adapter_id != codex_subscription) {
      co_return std::unexpected(StorageError::catalog(product::CatalogError::invalid(
          "execution_constraint_invalid", "The required provider adapter is unsupported.")));
    }
    // The adapter is compared only while a selection is being resolved. Without one,
    // `insert_thread_on` would skip that comparison and still record the constraint, so the
    // combination is turned away here.
    if (!thread.model_selection) {
      co_return std::unexpected(StorageError::catalog(product::CatalogError::invalid(
          "execution_constraint_requires_route", "A constrained task requires a product family route.")));
    }
  }
  // The job borrows `thread` from this coroutine's frame, which stays in place while the write is
  // awaited. A job that outlived the await would be left with a dangling reference.
  auto work = [&thread](Session& session) { return insert_thread_on(session, thread); };
  auto written = co_await store.write<CreationWrite>(std::move(work));
  if (!written) co_return std::unexpected(std::move(written.error()));
  // A replay already carries the complete thread, so the second read is skipped.
  if (written->replayed) co_return InsertedThread{.thread = std::move(*written->replayed), .created = false};
  // The write returned only an id. Reading through the store gives the caller the row with its
  // defaults and derived columns filled in; if the thread cannot be found by then, the call fails
  // although the insert went through.
  auto read = co_await store.get_thread(written->inserted);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (!*read) co_return std::unexpected(row_not_found());
  co_return InsertedThread{.thread = std::move(**read), .created = true};
}

}  // namespace

// Ends without a WHERE clause so that users can append their own, which refer to the thread as
// `t`. It is initialised from a compile-time constant and so is ready before dynamic initialisers
// run.
const std::string_view thread_statement = statement_text;

// Reads the columns by name into a thread and leaves the error check to `finish`, so the values
// must not be used for decisions before that call. The row has to come from `thread_statement`,
// since the derived columns exist only there.
Result<product::Thread> thread_from_row(const Row& row, RootMessage root) {
  ColumnReader columns(row);
  product::Thread thread;
  thread.id = columns.get<std::int64_t>("id");
  thread.title = columns.get<decltype(thread.title)>("title");
  thread.project_id = columns.get<decltype(thread.project_id)>("project_id");
  thread.created_at = columns.get<decltype(thread.created_at)>("created_at");
  thread.updated_at = columns.get<decltype(thread.updated_at)>("updated_at");
  thread.harness_configuration_name =
      columns.get<decltype(thread.harness_configuration_name)>("harness_configuration_name");
  thread.permission_profile_id = columns.get<decltype(thread.permission_profile_id)>("permission_profile_id");
  // A thread without messages has NULL here. In the required mode the column is read as a plain
  // integer, so that NULL is an error; in the other mode it becomes id 0.
  thread.root_interaction_id = product::InteractionId{
      root == RootMessage::required ? columns.get<std::int64_t>("root_interaction_id")
                                    : columns.get<std::optional<std::int64_t>>("root_interaction_id").value_or(0)};
  // SQLite has no boolean type; the flags arrive as integers and are compared with 0.
  thread.imported = columns.get<std::int64_t>("imported") != 0;
  thread.icon = columns.get<decltype(thread.icon)>("icon");
  thread.icon_selection_eligible = columns.get<std::int64_t>("icon_selection_eligible") != 0;
  thread.working_directory = columns.get<decltype(thread.working_directory)>("working_directory");
  // The project's group when it has one, else the project itself: project 5 in group 2 gives 2,
  // and project 5 with no group, or with its row gone, gives 5.
  thread.grouped_project_id = columns.get<decltype(thread.grouped_project_id)>("grouped_project_id");
  auto checkout = columns.get<std::optional<std::string>>("checkout_context_json");
  thread.activity = columns.get<decltype(thread.activity)>("activity");
  thread.archived_at = columns.get<decltype(thread.archived_at)>("archived_at");
  thread.archive_blocked = columns.get<std::int64_t>("archive_blocked") != 0;
  thread.paused_runs = columns.get<decltype(thread.paused_runs)>("paused_runs");
  // The checkout JSON waits until the columns are known to have been read, so a column error is
  // reported ahead of a parse error.
  auto read = columns.finish(std::move(thread));
  if (!read) return std::unexpected(StorageError::database(std::move(read.error())));
  // NULL leaves the context at its default. Text that does not parse fails the whole thread with a
  // serialization error, and with it any list the thread belongs to.
  if (checkout) {
    auto parsed = json::read_text<json::SharedValue>(*checkout, json::Profile::app);
    if (!parsed) return std::unexpected(StorageError::serialization(parsed.error().with_path()));
    read->checkout_context = std::move(*parsed);
  }
  return std::move(*read);
}

// Steps until no row is left. The first row that fails drops the threads collected so far, so a
// caller gets the full list or an error, not a part of it.
Result<std::vector<product::Thread>> read_threads(Statement& statement) {
  std::vector<product::Thread> threads;
  while (true) {
    auto row = statement.step();
    if (!row) return std::unexpected(StorageError::database(std::move(row.error())));
    if (!*row) return threads;
    auto thread = thread_from_row(**row);
    if (!thread) return std::unexpected(std::move(thread.error()));
    threads.push_back(std::move(*thread));
  }
}

// The text is put together once, on the first call, and reused. The visibility condition is part
// of the lookup, so a hidden thread looks the same as one that does not exist. The lambda carries
// `root` to the row reader, which otherwise receives only the row.
Result<std::optional<product::Thread>> fetch_thread(Session& session, product::ThreadId id, RootMessage root) {
  static const std::string sql = std::string(thread_statement) + " WHERE t.id=?1 AND " + std::string(visible_thread);
  const auto read = [root](const Row& row) { return thread_from_row(row, root); };
  return fetch_optional_row_with(session, read, sql, id);
}

// EXISTS yields a plain false for an unknown id, the same answer as for a thread that was not
// imported. Visibility is not considered.
Result<bool> thread_is_imported(Session& session, product::ThreadId id) {
  return vostrek::sqlite::fetch_exists<StorageError>(
      session, "SELECT EXISTS(SELECT 1 FROM threads WHERE id=?1 AND conversation_import_id IS NOT NULL)", id);
}

// Besides identical text, one difference is accepted: the stored selection has family, provider
// and model while the request names only the family. Stored
// {"familyId":3,"providerId":"a","modelId":"b"} matches requested {"familyId":3}, but not
// {"familyId":4}. The arguments are not interchangeable, and two payloads that both carry a full
// selection match only when their text is equal.
bool same_creation_payload(std::string_view stored, std::string_view requested) {
  if (stored == requested) return true;
  nlohmann::json s = nlohmann::json::parse(stored, nullptr, false);
  const nlohmann::json r = nlohmann::json::parse(requested, nullptr, false);
  if (s.is_discarded() || r.is_discarded()) return false;
  const nlohmann::json* stored_selection = member(s, "modelSelection");
  const nlohmann::json* requested_selection = member(r, "modelSelection");
  if (stored_selection == nullptr || requested_selection == nullptr) return false;
  // The exact size together with the three lookups below means that the selection has those
  // members and no others.
  if (!stored_selection->is_object() || stored_selection->size() != 3) return false;
  if (!requested_selection->is_object() || requested_selection->size() != 1) return false;
  const nlohmann::json* family = member(*stored_selection, "familyId");
  if (family == nullptr || !positive_family_id(*family)) return false;
  const nlohmann::json* requested_family = member(*requested_selection, "familyId");
  if (requested_family == nullptr || *requested_family != *family) return false;
  const nlohmann::json* provider = member(*stored_selection, "providerId");
  const nlohmann::json* model = member(*stored_selection, "modelId");
  if (provider == nullptr || model == nullptr || !valid_selection_text(*provider) || !valid_selection_text(*model)) {
    return false;
  }
  // Puts the short selection into the parsed copy and then compares the whole documents, so a
  // difference in any other field, such as the message, still counts as another draft. `family`,
  // `provider` and `model` point into the replaced object and must not be used after this.
  s["modelSelection"] = *requested_selection;
  return s == r;
}

// Moves the draft into the coroutine's frame, where the write job later refers to it.
boost::asio::awaitable<std::expected<InsertedThread, StorageError>> insert_thread_with_creation_request(
    const SqliteProductStore& store, NewThread thread) {
  return insert_thread_with_creation_request_on(store, std::move(thread));
}

// An icon is a bonus of the turn: an output without a proposal, with one that is not a string, or
// with a name that does not resolve is a success that changes nothing. Only a failed UPDATE is an
// error.
std::expected<void, StorageError> commit_thread_icon(Session& session, product::InteractionId interaction_id,
                                                     const nlohmann::json& completion_output) {
  const nlohmann::json* proposal = member(completion_output, "threadIconProposal");
  if (proposal == nullptr || !proposal->is_string()) return {};
  const auto icon = graph::resolve_icon_name(proposal->get_ref<const std::string&>());
  if (!icon) return {};
  // The conditions sit in the UPDATE itself, so no separate read is needed. If the interaction is
  // not accepted the subquery is NULL and matches no thread, hence its status must be set before
  // this call. Because the icon must still be NULL, the first one stored stays and later proposals
  // leave it alone.
  auto changed = session.execute(
      "UPDATE threads SET icon=?1 WHERE id=(SELECT thread_id FROM interactions WHERE id=?2 AND "
      "completion_status='accepted') AND icon IS NULL AND icon_selection_eligible=1 AND surface='conversation' AND "
      "conversation_import_id IS NULL",
      *icon, interaction_id.value);
  if (!changed) return std::unexpected(StorageError::database(std::move(changed.error())));
  return {};
}

// The creation time and then the id settle ties, which keeps the order stable between calls: of
// two threads with equal times, id 9 comes before id 8.
Result<std::vector<product::Thread>> working_threads_on(Session& session) {
  static const std::string sql = std::string(thread_statement) + " WHERE " + std::string(visible_thread) +
                                 " AND t.archived_at IS NULL ORDER BY t.updated_at DESC, t.created_at DESC, t.id DESC";
  auto statement = session.query(sql);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  return read_threads(*statement);
}

// The counterpart of the working list: `archived_at` alone decides which of the two a visible
// thread is in. The latest archived comes first, with the id settling ties.
Result<std::vector<product::Thread>> archived_threads_on(Session& session) {
  static const std::string sql = std::string(thread_statement) + " WHERE " + std::string(visible_thread) +
                                 " AND t.archived_at IS NOT NULL ORDER BY t.archived_at DESC,t.id DESC";
  auto statement = session.query(sql);
  if (!statement) return std::unexpected(StorageError::database(std::move(statement.error())));
  return read_threads(*statement);
}

namespace {

boost::asio::awaitable<Result<std::vector<product::Thread>>> threads_list_on(SqliteProductStore store, bool archived) {
  auto work = [archived](Session& session) {
    return archived ? archived_threads_on(session) : working_threads_on(session);
  };
  auto reading = store.read<std::vector<product::Thread>>(std::move(work));
  co_return co_await std::move(reading);
}

// Finds, checks and updates within one write job, so the busy check and the change concern the
// same session. An unknown or hidden thread gives an empty optional and no update.
Result<std::optional<product::Thread>> set_archived_write(Session& session, product::ThreadId id, bool archived) {
  auto found = fetch_thread(session, id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<product::Thread>();
  // Only archiving can be refused; bringing a thread back skips the check. A blocked thread that
  // is already archived is refused too, since this comes before the current state is looked at.
  if (archived && (*found)->archive_blocked) return std::unexpected(StorageError::thread_archive_busy());
  // COALESCE keeps the first archive time, so archiving twice does not move the thread up the
  // archived list. Restoring clears the time, and the statement leaves `updated_at` alone, so the
  // thread is sorted by its old update time again.
  auto changed = session.execute(
      "UPDATE threads SET archived_at=CASE WHEN ?2 THEN COALESCE(archived_at,strftime('%Y-%m-%dT%H:%M:%fZ','now')) "
      "ELSE NULL END WHERE id=?1",
      id, archived ? 1 : 0);
  if (!changed) return std::unexpected(StorageError::database(std::move(changed.error())));
  // Read again because `found` still holds the state from before the update.
  return fetch_thread(session, id);
}

boost::asio::awaitable<Result<std::optional<product::Thread>>> set_archived_on(SqliteProductStore store,
                                                                               product::ThreadId id, bool archived) {
  auto work = [id, archived](Session& session) { return set_archived_write(session, id, archived); };
  auto writing = store.write<std::optional<product::Thread>>(std::move(work));
  co_return co_await std::move(writing);
}

// A write job although it returns a bool, because the reset may change rows; the answer and any
// error are passed on as they come.
boost::asio::awaitable<Result<bool>> reset_failed_first_message_on(SqliteProductStore store,
                                                                   product::InteractionId first) {
  auto work = [first](Session& session) { return interaction_moves::reset_failed_first_message_on(session, first); };
  auto writing = store.write<bool>(std::move(work));
  co_return co_await std::move(writing);
}

}  // namespace

boost::asio::awaitable<Result<std::vector<product::Thread>>> list_threads(const SqliteProductStore& store) {
  return threads_list_on(store, false);
}

boost::asio::awaitable<Result<std::vector<product::Thread>>> list_archived_threads(const SqliteProductStore& store) {
  return threads_list_on(store, true);
}

// The optional is empty when no visible thread has the id; a refusal because of unfinished work
// arrives as an error instead.
boost::asio::awaitable<Result<std::optional<product::Thread>>> set_archived(const SqliteProductStore& store,
                                                                            product::ThreadId id, bool archived) {
  return set_archived_on(store, id, archived);
}

boost::asio::awaitable<Result<bool>> reset_failed_first_message(const SqliteProductStore& store,
                                                                product::InteractionId first) {
  return reset_failed_first_message_on(store, first);
}

}  // namespace vostrek::app_server::storage::sqlite::threads

namespace vostrek::app_server::storage::sqlite {

// Passing `*this` by value copies the store into the coroutine, so the awaitable does not depend
// on the object it was called on. The two methods below do the same.
boost::asio::awaitable<std::expected<std::optional<product::Thread>, StorageError>> SqliteProductStore::get_thread(
    std::int64_t thread_id) const {
  return threads::get_thread_on(*this, thread_id);
}

boost::asio::awaitable<std::expected<bool, StorageError>> SqliteProductStore::thread_is_imported(
    std::int64_t thread_id) const {
  return threads::thread_is_imported_on(*this, thread_id);
}

boost::asio::awaitable<std::expected<std::optional<product::Project>, StorageError>> SqliteProductStore::get_project(
    std::int64_t project_id) const {
  return threads::get_project_on(*this, project_id);
}

}  // namespace vostrek::app_server::storage::sqlite
