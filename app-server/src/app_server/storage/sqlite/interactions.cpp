/*
 * Builds message records from rows that carry a message together with its latest attempt, and
 * checks the attempt's admitted plan against its digest on the way. The fetch functions pick a
 * query and pass it to query_interactions, which fills one record per row and shares a small cache
 * of checked plans across them; interaction_from_row fills a single record without that cache.
 * Within a row the first failure ends the work and becomes the result. Beside this stand a
 * narrower read for projections and the timestamp helpers, which keep a new timestamp from falling
 * below the previous one.
 */
#include "app_server/storage/sqlite/interactions.h"

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <stdexcept>
#include <utility>

#include "app_server/storage/sqlite/columns.h"
#include "app_server/storage/sqlite/runs/run_moves.h"
#include "app_server/storage/sqlite/store.h"
#include "app_server/storage/sqlite/threads.h"
#include "support/json/record.h"
#include "support/json/shared_value.h"
#include "support/sqlite/session.h"
#include "support/sqlite/statement.h"

namespace vostrek::app_server::storage::sqlite::interactions {

namespace {

using vostrek::sqlite::Row;
using vostrek::sqlite::Session;
using vostrek::sqlite::SqliteError;

template <class T>
using Result = std::expected<T, StorageError>;

constexpr std::string_view interaction_plan_digest_mismatch =
    "stored admitted model-plan digest does not match its snapshot";
constexpr std::string_view interaction_partial_selection =
    "interaction model selection is partially populated or invalid";

// Reads column `name` as T into `out`; the first failure is kept in
// `error` and every later read is skipped, so a chain of reads stops at
// the first column that does not decode.
class ColumnReader {
 public:
  explicit ColumnReader(const Row& row) : row_(row) {}

  template <class T>
  bool read(std::string_view name, T& out) {
    // On failure `out` keeps its earlier value, so callers test failed() before they use what a
    // chain of reads filled.
    if (error_) return false;
    auto value = row_.get<T>(name);
    if (!value) {
      error_ = StorageError::database(std::move(value.error()));
      return false;
    }
    out = std::move(*value);
    return true;
  }
  // Being no template, this overload wins for a RunStatus. It hands read_column the same `error_`,
  // so a status that does not decode stops the chain like any other column.
  bool read(std::string_view name, product::RunStatus& out) { return !error_ && read_column(row_, name, out, error_); }

  bool failed() const noexcept { return error_.has_value(); }
  // Call only when failed() is true, since the optional is dereferenced unchecked. It stays
  // engaged after the move, so the reader still counts as failed.
  StorageError take_error() { return std::move(*error_); }

 private:
  // Borrowed, so the reader must not outlive the row it was built on.
  const Row& row_;
  std::optional<StorageError> error_;
};

Result<std::optional<json::SharedValue>> interaction_json_column(std::optional<std::string> text) {
  // Only SQL NULL gives none; an empty string still goes to the JSON reader.
  if (!text) return std::nullopt;
  auto value = json::read_text<json::SharedValue>(*text, json::Profile::app);
  if (!value) return std::unexpected(StorageError::serialization(value.error().with_path()));
  return std::optional<json::SharedValue>(std::move(*value));
}

StorageError interaction_decoding_error(std::string message) {
  // Wrapped as a column error, so that content that does not decode has the same Database kind as
  // a column of the wrong type.
  return StorageError::database(SqliteError::column(std::move(message)));
}

// The digest the runtime client computes for an admitted plan, or none
// when the plan's roles do not fit its schema version.
std::optional<std::string> interaction_admitted_plan_digest(const product::AdmittedExecutionModelPlan& plan) {
  // The caller reports a none from here as a digest mismatch, the same as a digest that differs.
  if (!product::roles_fit_schema_version(plan)) return std::nullopt;
  return product::unsigned_model_plan_digest(plan);
}

// Plans already checked during one list read, by their stored text: the
// attempts of one thread mostly carry the same few plans, and equal bytes
// read and check the same way.
class CheckedPlans {
 public:
  // The pointer is into `entries_` and holds only until the next remember(), which may erase or
  // reallocate. Callers copy the plan at once.
  const product::AdmittedExecutionModelPlan* find(std::string_view json, std::string_view digest) const {
    for (const auto& entry : entries_) {
      // The text alone is not enough: a row with the same plan text but another stored digest must
      // miss here, so that the full check can refuse it.
      if (entry.json == json && entry.plan.digest == digest) return &entry.plan;
    }
    return nullptr;
  }
  void remember(std::string json, const product::AdmittedExecutionModelPlan& plan) {
    // The oldest entry goes first, and a hit does not move an entry back. With eight plans kept, a
    // ninth drops the one remembered longest ago. The small bound also keeps the linear search in
    // find() short.
    if (entries_.size() == capacity) entries_.erase(entries_.begin());
    entries_.push_back({std::move(json), plan});
  }

 private:
  static constexpr std::size_t capacity = 8;
  struct Entry {
    std::string json;
    product::AdmittedExecutionModelPlan plan;
  };
  std::vector<Entry> entries_;
};

// The stored digest must be the snapshot's own and the one its contents
// give, so a plan edited in place after admission does not read back.
Result<std::optional<product::AdmittedExecutionModelPlan>> interaction_admitted_plan_from_row(const Row& row,
                                                                                              CheckedPlans* checked) {
  // The plan text is read and parsed before the digest column is reported on, so a row with both
  // damaged gives the plan's error. Without a cache each row takes the full check.
  ColumnReader columns(row);
  std::optional<std::string> plan_json;
  std::optional<std::string> stored_digest;
  if (!columns.read("admitted_plan_json", plan_json)) return std::unexpected(columns.take_error());
  if (plan_json && checked != nullptr) {
    // Any failure here is left to the full check below, which reports it.
    if (auto digest = row.get<std::optional<std::string>>("admitted_plan_digest"); digest && *digest) {
      if (const auto* known = checked->find(*plan_json, **digest)) return *known;
    }
  }
  std::optional<product::AdmittedExecutionModelPlan> plan;
  if (plan_json) {
    auto parsed = product::read_admitted_execution_model_plan(*plan_json);
    if (!parsed) return std::unexpected(interaction_decoding_error(parsed.error().with_path()));
    plan = std::move(*parsed);
  }
  if (!columns.read("admitted_plan_digest", stored_digest)) return std::unexpected(columns.take_error());
  if (!plan) {
    // A digest without a plan counts as a mismatch; only a row with neither is a plain none.
    if (stored_digest)
      return std::unexpected(interaction_decoding_error(std::string(interaction_plan_digest_mismatch)));
    return std::nullopt;
  }
  const auto computed = interaction_admitted_plan_digest(*plan);
  // Three values must agree: the digest column, the digest inside the snapshot and the one
  // computed from its contents. If column and snapshot both say A but the contents give B, the row
  // is refused, and so is a plan whose digest column is null.
  if (!stored_digest || *stored_digest != plan->digest || !computed || *computed != *stored_digest) {
    return std::unexpected(interaction_decoding_error(std::string(interaction_plan_digest_mismatch)));
  }
  // Reached only after the full check has passed, which is what allows find() to skip parsing and
  // hashing for equal text. `plan_json` is given away here and not used again.
  if (checked != nullptr) checked->remember(std::move(*plan_json), *plan);
  return plan;
}

Result<product::InteractionAttempt> interaction_attempt_from_row(const Row& row, std::int64_t id,
                                                                 CheckedPlans* checked) {
  // The plan is decoded first, so its error comes before that of any attempt column. The id is
  // passed in because the caller has already read it to learn whether there is an attempt.
  auto plan = interaction_admitted_plan_from_row(row, checked);
  if (!plan) return std::unexpected(std::move(plan.error()));
  product::InteractionAttempt attempt;
  attempt.id = id;
  ColumnReader columns(row);
  // The value of the chain is dropped on purpose: && stops at the first column that fails, and
  // failed() below tells whether that happened.
  columns.read("attempt_number", attempt.attempt_number) && columns.read("attempt_started_at", attempt.started_at) &&
      columns.read("attempt_finished_at", attempt.finished_at) &&
      columns.read("attempt_family_id", attempt.family_id) &&
      columns.read("attempt_family_revision", attempt.family_revision) &&
      columns.read("attempt_harness_configuration_name", attempt.harness_configuration_name) &&
      columns.read("attempt_harness_configuration_revision", attempt.harness_configuration_revision) &&
      columns.read("attempt_harness_configuration_digest", attempt.harness_configuration_digest) &&
      columns.read("attempt_provider_id", attempt.provider_id) &&
      columns.read("attempt_adapter_id", attempt.adapter_id) &&
      columns.read("attempt_adapter_implementation_version", attempt.adapter_implementation_version) &&
      columns.read("attempt_model_id", attempt.model_id) &&
      columns.read("attempt_access_contract", attempt.access_contract) &&
      columns.read("attempt_outcome", attempt.outcome) &&
      columns.read("attempt_failure_category", attempt.failure_category) &&
      columns.read("attempt_effect_boundary", attempt.effect_boundary) &&
      columns.read("attempt_admission_id", attempt.attempt_admission_id);
  if (columns.failed()) return std::unexpected(columns.take_error());
  attempt.admitted_plan = std::move(*plan);
  return attempt;
}

unsigned __int128 interaction_clock_now() {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A negative count cast to unsigned would become enormous: -1 would turn into 2^128-1 and
  // outrank every stored timestamp in monotonic_timestamp.
  if (since_epoch.count() < 0) throw std::runtime_error("system time is before unix epoch");
  return static_cast<unsigned __int128>(since_epoch.count());
}

// An unsigned 128-bit decimal with one optional leading "+"; none for
// anything else, an overflow included.
std::optional<unsigned __int128> interaction_parse_u128(std::string_view text) {
  // A lone "+" is empty after this and gives none; in "++5" the second sign fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  constexpr auto max = ~static_cast<unsigned __int128>(0);
  unsigned __int128 value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(c - '0');
    // Tested before the multiplication, because unsigned overflow would wrap silently. The maximum
    // ends in 5, so with `value` already at a tenth of it, rounded down, a digit of 5 is still
    // accepted and a 6 is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string interaction_u128_text(unsigned __int128 value) {
  // The loop below writes nothing for zero, so zero needs its own answer.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    // Digits come out lowest first: 120 is collected as "021" and reversed on return.
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  return {digits.rbegin(), digits.rend()};
}

// Fills `interaction` (default-constructed) in place, so that a list read
// builds each record where it is kept.
Result<void> interaction_fill_from_row(const Row& row, product::Interaction& interaction, CheckedPlans* checked) {
  ColumnReader columns(row);
  std::optional<std::string> completion_output_json;
  // As in the attempt, && ends the chain at the first failure. On an error the record is left
  // partly filled, and both callers drop it.
  columns.read("id", interaction.id.value) && columns.read("thread_id", interaction.thread_id) &&
      columns.read("sequence", interaction.sequence) && columns.read("text", interaction.text) &&
      columns.read("created_at", interaction.created_at) && columns.read("graph_node_id", interaction.graph_node_id) &&
      columns.read("completion_status", interaction.completion_status) &&
      columns.read("stop_requested", interaction.stop_requested) &&
      columns.read("stop_error", interaction.stop_error) && columns.read("capacity_wait", interaction.capacity_wait) &&
      columns.read("harness_configuration_name", interaction.harness_configuration_name) &&
      columns.read("harness_configuration_digest", interaction.harness_configuration_digest) &&
      columns.read("completion_output_json", completion_output_json);
  if (columns.failed()) return std::unexpected(columns.take_error());
  // Converted only after failed() was checked, since a failed chain would leave the text unset and
  // make it look like a message without output.
  auto completion_output = interaction_json_column(std::move(completion_output_json));
  if (!completion_output) return std::unexpected(std::move(completion_output.error()));
  interaction.completion_output = std::move(*completion_output);

  std::optional<std::int64_t> attempt_id;
  columns.read("completion_error", interaction.completion_error) && columns.read("attempt_id", attempt_id);
  if (columns.failed()) return std::unexpected(columns.take_error());
  // A null attempt id means the message has no attempt. The other attempt columns are then not
  // read at all, and `latest_attempt` keeps its default.
  if (attempt_id) {
    auto attempt = interaction_attempt_from_row(row, *attempt_id, checked);
    if (!attempt) return std::unexpected(std::move(attempt.error()));
    interaction.latest_attempt = std::move(*attempt);
  }

  std::optional<std::string> receipt_json;
  columns.read("permission_profile_id", interaction.permission_profile_id) &&
      columns.read("effective_execution_digest", interaction.effective_execution_digest) &&
      columns.read("effective_permission_receipt_json", receipt_json);
  if (columns.failed()) return std::unexpected(columns.take_error());
  auto receipt = interaction_json_column(std::move(receipt_json));
  if (!receipt) return std::unexpected(std::move(receipt.error()));
  interaction.effective_permission_receipt = std::move(*receipt);

  // Comes last, so a partial selection is reported only for a row whose other columns were all
  // readable.
  auto selection =
      interaction_model_selection_from_row(row, "model_provider_id", "provider_model_id", "model_family_id");
  if (!selection) return std::unexpected(std::move(selection.error()));
  interaction.model_selection = std::move(*selection);
  return {};
}

}  // namespace

Result<product::Interaction> interaction_from_row(const Row& row) {
  product::Interaction interaction;
  // No cache is passed, so the plan is parsed and its digest computed on each call. For a list,
  // query_interactions saves that work.
  if (auto filled = interaction_fill_from_row(row, interaction, nullptr); !filled) {
    return std::unexpected(std::move(filled.error()));
  }
  return interaction;
}

Result<std::optional<product::InteractionModelSelection>> interaction_model_selection_from_row(
    const Row& row, std::string_view provider_column, std::string_view model_column, std::string_view family_column) {
  ColumnReader columns(row);
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::int64_t> family;
  columns.read(provider_column, provider) && columns.read(model_column, model) && columns.read(family_column, family);
  if (columns.failed()) return std::unexpected(columns.take_error());
  // Three nulls are a message without a selection, which is valid.
  if (!provider && !model && !family) return std::nullopt;
  // Anything between none and all three is refused, not repaired: provider and model with a null
  // family, or with family 0, is IncompatibleSchema.
  if (!provider || !model || !family || *family <= 0) {
    return std::unexpected(StorageError::incompatible_schema(std::string(interaction_partial_selection)));
  }
  // The unchecked family id relies on the test above, which has already refused zero and negative
  // values.
  return product::InteractionModelSelection{.family_id = product::ModelFamilyId::unchecked(*family),
                                            .provider_id = product::ProviderId(std::move(*provider)),
                                            .model_id = std::move(*model)};
}

// `sql` has to name its columns as interaction_fill_from_row reads them, and `param` is the one
// value bound to it.
Result<std::vector<product::Interaction>> query_interactions(Session& session, std::string_view sql,
                                                             std::int64_t param) {
  // The plans already checked are kept across the rows.
  CheckedPlans checked;
  // The lambda borrows `checked`, which lives until this function returns. A checked plan is
  // therefore reused between the rows of one query but never between two reads.
  auto read = [&checked](const Row& row) -> Result<product::Interaction> {
    product::Interaction interaction;
    if (auto filled = interaction_fill_from_row(row, interaction, &checked); !filled) {
      return std::unexpected(std::move(filled.error()));
    }
    return interaction;
  };
  return fetch_rows_with(session, read, sql, param);
}

Result<std::vector<product::Interaction>> fetch_interactions(Session& session, product::ThreadId thread_id) {
  return query_interactions(session, interactions_of_thread_query, thread_id);
}

Result<std::optional<product::Interaction>> fetch_visible_interaction(Session& session, product::InteractionId id) {
  auto found = query_interactions(session, visible_interaction_by_id_query, id.value);
  if (!found) return std::unexpected(std::move(found.error()));
  // No matching row is none and not an error, so a caller cannot tell an unknown id from one the
  // query filters out.
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

Result<std::optional<product::Interaction>> fetch_interaction_by_graph_node(Session& session,
                                                                            std::int64_t graph_node_id) {
  // Takes the same path as the read by id, so the plan check and the selection rules apply here as
  // well.
  auto found = query_interactions(session, interaction_by_graph_node_query, graph_node_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::nullopt;
  return std::move(found->front());
}

Result<std::optional<ProjectionSourceMessage>> fetch_projection_source(Session& session, std::int64_t graph_node_id) {
  // Static, so the text is joined once, on the first call. The visibility condition is appended as
  // it stands after the AND and can refer only to the aliases `i` and `t`.
  static const std::string sql =
      "SELECT i.id,i.thread_id,i.text,i.completion_status,t.project_id,t.conversation_import_id IS NOT NULL AS "
      "imported FROM interactions i JOIN threads t ON t.id=i.thread_id WHERE i.graph_node_id=?1 AND " +
      std::string(threads::visible_thread);
  const auto read = [](const Row& row) -> Result<ProjectionSourceMessage> {
    Columns columns(row);
    ProjectionSourceMessage message;
    // The id and the imported flag are read as plain integers first, because the record keeps them
    // as an InteractionId and a bool. IS NOT NULL gives 0 or 1.
    std::int64_t id = 0;
    std::int64_t imported = 0;
    // || stops at the first column that fails, and the reader then holds that column's error.
    if (!columns.read("id", id) || !columns.read("thread_id", message.thread_id) ||
        !columns.read("text", message.text) || !columns.read("completion_status", message.completion_status) ||
        !columns.read("project_id", message.project_id) || !columns.read("imported", imported)) {
      return std::unexpected(std::move(columns).error());
    }
    message.id = product::InteractionId{id};
    message.imported = imported != 0;
    return message;
  };
  return fetch_optional_row_with(session, read, sql, graph_node_id);
}

std::string monotonic_timestamp(std::string_view previous) {
  return monotonic_timestamp(previous, interaction_clock_now());
}

std::string monotonic_timestamp(std::string_view previous, unsigned __int128 now_milliseconds) {
  // Compared as numbers, because as text "900" would sort after "1000". With now at 1000, a
  // previous "1500" stays "1500" and "900" gives "1000". Text that is not a number, or is too
  // large, counts as no previous value and also gives "1000". The result never falls below a
  // readable previous value, but it can equal it, so two calls may return the same timestamp.
  const auto stored = interaction_parse_u128(previous);
  return interaction_u128_text(stored && *stored > now_milliseconds ? *stored : now_milliseconds);
}

}  // namespace vostrek::app_server::storage::sqlite::interactions

namespace vostrek::app_server::storage::sqlite {

boost::asio::awaitable<std::expected<std::optional<product::Interaction>, StorageError>>
SqliteProductStore::get_interaction(product::InteractionId id) const {
  // Capturing by reference works because `id` and `work` both live in this coroutine's frame,
  // which stays until the awaited read has finished.
  auto work = [&](vostrek::sqlite::Session& session) { return interactions::fetch_visible_interaction(session, id); };
  auto found = co_await read<std::optional<product::Interaction>>(work);
  co_return found;
}

}  // namespace vostrek::app_server::storage::sqlite
