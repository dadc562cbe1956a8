/*
 * Finds and ranks catalog candidates by text, with the engine doing the matching and scoring.
 * `load_resident_candidates` stores a fixed list in an engine table once, and
 * `discover_candidates` then queries that table and the list passed with the call, each through a
 * statement built by `statement_for`. The two ranked results are merged, and the ids are turned
 * back into full records from memory, since the engine returns only id and score. Names, aliases
 * and metadata are lower-cased before they reach the engine, and so is the phrase, so matching
 * ignores case.
 */
#include "graph_server/search_index/query/candidates.h"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <lbug.hpp>

#include "graph_server/search_index/prepared_statements.h"
#include "graph_server/search_index/statements.h"
#include "support/text/case.h"
#include "support/text/utf8.h"
#include "support/text/white_space.h"

namespace vostrek::graph_server::search_index {

namespace {

using lbug::common::LogicalType;
using lbug::common::StructField;
using lbug::common::Value;

// The order of the fields is a contract with `engine_record`, which supplies the values by
// position and not by name.
LogicalType record_type() {
  std::vector<StructField> fields;
  for (const char* name : {"id", "name", "aliases", "metadata"}) fields.emplace_back(name, LogicalType::STRING());
  return LogicalType::STRUCT(std::move(fields));
}

// A resident candidate's row: its place in the list, then the engine record.
LogicalType resident_record_type() {
  std::vector<StructField> fields;
  // First here because `engine_record` pushes the position ahead of the other values.
  fields.emplace_back("position", LogicalType::INT64());
  for (const char* name : {"id", "name", "aliases", "metadata"}) fields.emplace_back(name, LogicalType::STRING());
  return LogicalType::STRUCT(std::move(fields));
}

// The key is the position and not the id, so candidates sharing an id can be stored side by side.
// There is no IF NOT EXISTS: on a database that already has the table, creation fails and the load
// is rolled back.
constexpr std::string_view resident_table_statement =
    "CREATE NODE TABLE ResidentCandidate(position INT64, id STRING, name STRING, aliases STRING, metadata STRING, "
    "PRIMARY KEY(position))";
constexpr std::string_view resident_insert_statement =
    "UNWIND $records AS record CREATE (:ResidentCandidate {position: record.position, id: record.id, "
    "name: record.name, aliases: record.aliases, metadata: record.metadata})";

std::string join(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += separator;
    out += texts[i];
  }
  return out;
}

// Every alias enclosed in bars, so that "|alias|" matches one whole alias;
// no aliases at all give "||".
std::string alias_text(const std::vector<std::string>& aliases) { return "|" + join(aliases, "|") + "|"; }

// Joins the texts that count least in the score. Empty parts only leave extra spaces, which do no
// harm because tokens contain no white space.
std::string metadata_text(const graph::TextCandidate& candidate) {
  return fmt::format("{} {} {} {}", candidate.description, join(candidate.categories, " "), join(candidate.tags, " "),
                     join(candidate.use_cases, " "));
}

// With a position, the row of a resident candidate.
Value engine_record(const LogicalType& type, const graph::TextCandidate& candidate,
                    std::optional<std::int64_t> position = std::nullopt) {
  std::vector<std::unique_ptr<Value>> fields;
  fields.reserve(5);
  if (position) fields.push_back(std::make_unique<Value>(*position));
  // The id keeps its case, unlike the texts below, because the engine's answer is looked up by it
  // in the maps of records.
  fields.push_back(std::make_unique<Value>(candidate.id));
  fields.push_back(std::make_unique<Value>(text::lowercase_full(candidate.name)));
  fields.push_back(std::make_unique<Value>(text::lowercase_full(alias_text(candidate.aliases))));
  fields.push_back(std::make_unique<Value>(text::lowercase_full(metadata_text(candidate))));
  return Value(type.copy(), std::move(fields));
}

std::unique_ptr<Value> engine_records(const std::vector<graph::TextCandidate>& candidates) {
  const LogicalType type = record_type();
  std::vector<std::unique_ptr<Value>> records;
  records.reserve(candidates.size());
  for (const auto& candidate : candidates) records.push_back(std::make_unique<Value>(engine_record(type, candidate)));
  return std::make_unique<Value>(LogicalType::LIST(type.copy()), std::move(records));
}

// Runs of Unicode white space separate tokens; none at either end.
std::vector<std::string> tokens_of(std::string_view phrase) {
  std::vector<std::string> tokens;
  std::string current;
  // Walks scalars, not bytes, so multi-byte white space separates too. Ill-formed bytes are no
  // separator and stay in the token as they are. The phrase "  red  fox " gives "red" and "fox";
  // one of white space alone gives no tokens.
  const text::Utf8Scalars scalars(phrase);
  for (auto it = scalars.begin(); it != scalars.end(); ++it) {
    if (it.well_formed() && text::is_white_space(*it)) {
      if (!current.empty()) tokens.push_back(std::move(current));
      // The move leaves `current` in an unspecified state, so it is cleared before it is used
      // again.
      current.clear();
    } else {
      current.append(phrase.substr(it.offset(), it.length()));
    }
  }
  if (!current.empty()) tokens.push_back(std::move(current));
  return tokens;
}

// Where a statement takes its candidates from.
constexpr std::string_view listed_candidates = "UNWIND $records AS candidate WITH candidate";
constexpr std::string_view resident_candidates = "MATCH (candidate:ResidentCandidate) WITH candidate";

// The text depends only on the source, the number of tokens and the limit; the words themselves
// travel as parameters. Phrases with equally many words therefore share a statement, and nothing
// typed by a user becomes part of the query language.
std::string statement_for(std::string_view source, std::size_t tokens, std::uint64_t limit) {
  std::string score =
      "CASE WHEN candidate.name = $phrase OR candidate.aliases CONTAINS $aliasPhrase THEN 1000 ELSE 0 END";
  std::string filter;
  for (std::size_t i = 0; i < tokens; ++i) {
    // Each token adds 100 for a whole name or alias, 50 for a part of one, and 10 otherwise, which
    // after the filter means a match in the metadata. For "red fox", a candidate of that name with
    // the alias "fox" scores 1000 + 50 + 100 = 1150.
    score += fmt::format(
        " + CASE WHEN candidate.name = $token{0} OR candidate.aliases CONTAINS $alias{0} THEN 100 "
        "WHEN candidate.name CONTAINS $token{0} OR candidate.aliases CONTAINS $token{0} THEN 50 ELSE 10 END",
        i);
    // The conditions are joined by AND, so a candidate lacking one token drops out whatever the
    // others score. Without tokens there is no WHERE at all, and each candidate passes.
    filter += fmt::format(
        "{0}(candidate.name CONTAINS $token{1} OR candidate.aliases CONTAINS $token{1} OR "
        "candidate.metadata CONTAINS $token{1})",
        i == 0 ? " WHERE " : " AND ", i);
  }
  return fmt::format("{}{} RETURN candidate.id, {} AS score ORDER BY score DESC, candidate.id ASC LIMIT {}", source,
                     filter, score, limit);
}

// The names must match those in `statement_for`, with both loops counting from 0. The values are
// moved away when a statement runs, so each of the two statements needs its own set.
EngineParameters phrase_parameters(const std::string& lowered, const std::vector<std::string>& tokens) {
  EngineParameters parameters;
  parameters.emplace("phrase", std::make_unique<Value>(lowered));
  parameters.emplace("aliasPhrase", std::make_unique<Value>("|" + lowered + "|"));
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    parameters.emplace(fmt::format("token{}", i), std::make_unique<Value>(tokens[i]));
    // The bars restrict the match to a whole alias: "|fox|" is found in "|red|fox|" but not in
    // "|foxes|".
    parameters.emplace(fmt::format("alias{}", i), std::make_unique<Value>("|" + tokens[i] + "|"));
  }
  return parameters;
}

// One row of a discovery statement.
struct ScoredId {
  std::string id;
  std::int64_t score = 0;
};

std::expected<std::vector<ScoredId>, ChainedError> scored_ids(const std::vector<EngineRow>& rows) {
  using lbug::common::LogicalTypeID;
  std::vector<ScoredId> scored;
  scored.reserve(rows.size());
  for (const auto& row : rows) {
    // The types are checked before the values are read as a string and a 64-bit integer. One bad
    // row fails the whole result instead of being skipped.
    if (row.size() < 2 || row[0].isNull() || row[0].getDataType().getLogicalTypeID() != LogicalTypeID::STRING ||
        row[1].isNull() || row[1].getDataType().getLogicalTypeID() != LogicalTypeID::INT64) {
      return std::unexpected(ChainedError("catalog engine returned invalid candidate"));
    }
    scored.push_back(ScoredId{.id = row[0].getValue<std::string>(), .score = row[1].getValue<std::int64_t>()});
  }
  return scored;
}

// Both sides come best first; so does the merge, in the statements' order
// (a byte-wise id order, as the engine's). Rows of one score and id stand
// for the same record, so their order among themselves is immaterial.
std::vector<ScoredId> merged(std::vector<ScoredId> resident, std::vector<ScoredId> listed, std::uint64_t limit) {
  const auto before = [](const ScoredId& a, const ScoredId& b) {
    // Must agree with the ORDER BY of the statements; a merge over inputs sorted another way would
    // give a wrong order.
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  };
  std::vector<ScoredId> out;
  // Bounded by the rows at hand, so that a huge limit does not reserve memory for itself.
  out.reserve(std::min<std::uint64_t>(limit, resident.size() + listed.size()));
  auto r = resident.begin();
  auto l = listed.begin();
  while (out.size() < limit && (r != resident.end() || l != listed.end())) {
    // Takes the resident row unless the listed one is strictly better. With b:150, d:60 resident
    // and a:150, c:60 listed, a limit of 3 gives a, b, c.
    if (l == listed.end() || (r != resident.end() && !before(*l, *r))) {
      out.push_back(std::move(*r++));
    } else {
      out.push_back(std::move(*l++));
    }
  }
  return out;
}

}  // namespace

std::expected<std::shared_ptr<const ResidentTable>, ChainedError> load_resident_candidates(
    lbug::main::Connection& connection, graph::ResidentCandidates candidates) {
  auto table = std::make_shared<ResidentTable>();
  // The list moves into the table before pointers into it are taken, so the table keeps alive what
  // its map refers to. The handle must not be null, as it is dereferenced on the next line.
  table->candidates = std::move(candidates);
  const auto& listed = *table->candidates;
  table->by_id.reserve(listed.size());
  // For a repeated id the last candidate wins, as it does for the listed ones in
  // `discover_candidates`.
  for (const auto& candidate : listed) table->by_id.insert_or_assign(candidate.id, &candidate);

  const LogicalType type = resident_record_type();
  std::vector<std::unique_ptr<Value>> records;
  records.reserve(listed.size());
  for (std::size_t i = 0; i < listed.size(); ++i) {
    records.push_back(std::make_unique<Value>(engine_record(type, listed[i], static_cast<std::int64_t>(i))));
  }
  EngineParameters parameters;
  parameters.emplace("records", std::make_unique<Value>(LogicalType::LIST(type.copy()), std::move(records)));

  // The outcome of the rollback is ignored so that the caller gets the error that caused it.
  // Creating the table and filling it share one transaction, so a failure leaves no half-filled
  // table.
  const auto failed = [&](const ChainedError& error) {
    (void)exec(connection, "ROLLBACK");
    return std::unexpected(error.context("load the resident candidates"));
  };
  if (auto begun = exec(connection, "BEGIN TRANSACTION"); !begun) return failed(begun.error());
  if (auto created = exec(connection, resident_table_statement); !created) return failed(created.error());
  // An empty list still creates the table but has no rows to insert.
  if (!listed.empty()) {
    auto inserted = prepared_statements(connection).execute(resident_insert_statement, std::move(parameters));
    if (!inserted) return failed(inserted.error());
  }
  if (auto committed = exec(connection, "COMMIT"); !committed) return failed(committed.error());
  return table;
}

std::expected<std::vector<graph::TextCandidate>, ChainedError> discover_candidates(
    lbug::main::Connection& connection, const ResidentTable* resident,
    const std::vector<graph::TextCandidate>& candidates, std::string_view phrase, std::uint64_t limit) {
  // An empty resident table counts as none, which saves a statement that could return nothing.
  const bool with_resident = resident != nullptr && !resident->candidates->empty();
  if (candidates.empty() && !with_resident) return std::vector<graph::TextCandidate>{};

  const std::string lowered = text::lowercase_full(phrase);
  // Split after lower-casing, so the tokens have the same form as the stored texts.
  const auto tokens = tokens_of(lowered);

  std::vector<ScoredId> from_table;
  if (with_resident) {
    // Each source is asked for up to `limit` rows of its own. That is enough: a row outside the
    // best `limit` of its source cannot be among the best `limit` of both together.
    auto rows = worker_rows_with(connection, statement_for(resident_candidates, tokens.size(), limit),
                                 phrase_parameters(lowered, tokens));
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto scored = scored_ids(*rows);
    if (!scored) return std::unexpected(std::move(scored.error()));
    from_table = std::move(*scored);
  }
  std::vector<ScoredId> from_list;
  if (!candidates.empty()) {
    auto parameters = phrase_parameters(lowered, tokens);
    parameters.emplace("records", engine_records(candidates));
    auto rows =
        worker_rows_with(connection, statement_for(listed_candidates, tokens.size(), limit), std::move(parameters));
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto scored = scored_ids(*rows);
    if (!scored) return std::unexpected(std::move(scored.error()));
    from_list = std::move(*scored);
  }

  // A later candidate of the same id replaces an earlier one; the listed
  // ones come after the resident ones.
  std::unordered_map<std::string_view, const graph::TextCandidate*> by_id;
  by_id.reserve(candidates.size());
  // The keys are views of the candidates' own ids, so the map is valid only while `candidates` is
  // unchanged, which holds for this call.
  for (const auto& candidate : candidates) by_id.insert_or_assign(candidate.id, &candidate);

  std::vector<graph::TextCandidate> ranked;
  const auto best = merged(std::move(from_table), std::move(from_list), limit);
  ranked.reserve(best.size());
  for (const auto& row : best) {
    const graph::TextCandidate* record = nullptr;
    // The listed record is looked up first, so when an id is in both sources, the listed record is
    // returned even for a row that came from the resident table.
    if (const auto found = by_id.find(row.id); found != by_id.end()) {
      record = found->second;
    } else if (with_resident) {
      if (const auto kept = resident->by_id.find(row.id); kept != resident->by_id.end()) record = kept->second;
    }
    // An id found in neither map fails the search, so a mismatch between the engine and memory is
    // reported instead of shortening the result.
    if (record == nullptr) return std::unexpected(ChainedError("catalog engine returned unknown candidate"));
    // Copied, so the result does not depend on the lifetime of the resident table or of the
    // caller's list.
    ranked.push_back(*record);
  }
  return ranked;
}

graph::QueryError normalization_failure(const value::NormalizeFailure& failure) {
  using graph::QueryCode;
  using value::NormalizeFailureKind;
  // The switch has no default, which lets the compiler warn when a kind is added. A value matching
  // no case ends at the last return, together with `invalid_engine_value`.
  switch (failure.kind) {
    case NormalizeFailureKind::heterogeneous_list:
      return graph::QueryError::make(QueryCode::heterogeneous_list, "result",
                                     "the search engine returned a list without one recursive element type");
    case NormalizeFailureKind::integer_overflow:
      return graph::QueryError::make(QueryCode::integer_overflow, "result",
                                     "the search engine returned an integer outside signed 64-bit range");
    case NormalizeFailureKind::duplicate_record_field:
      return graph::QueryError::make(QueryCode::duplicate_record_field, "result",
                                     "the search engine returned a record with a duplicate field");
    case NormalizeFailureKind::invalid_engine_value:
      break;
  }
  return graph::QueryError::make(QueryCode::invalid_engine_value, "result",
                                 "the search engine returned a value outside the v1 wire algebra");
}

}  // namespace vostrek::graph_server::search_index
