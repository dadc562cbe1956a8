/*
 * Wraps SQLite's C calls for binding, stepping and reading columns, turning failures into
 * SqliteError values. A Statement holds the handle and each Row it yields points at that same
 * handle and at the same list of column names, so a Row is only a view of the current step. When
 * the Statement ends, the handle goes back to its cache slot if it has one and is finalised
 * otherwise.
 */
#include "support/sqlite/statement.h"

#include <cstring>

#include <fmt/format.h>
#include <sqlite3.h>

#include "support/sqlite/raw_connection.h"

namespace vostrek::sqlite {

namespace {

// Wording for mismatch messages; SQLITE_NULL takes the default branch.
std::string_view held(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "an integer";
    case SQLITE_FLOAT:
      return "a real number";
    case SQLITE_TEXT:
      return "text";
    case SQLITE_BLOB:
      return "a blob";
    default:
      return "NULL";
  }
}

}  // namespace

int Row::column_count() const noexcept { return sqlite3_column_count(statement_); }

std::string_view Row::column_name(int index) const noexcept {
  const char* name = sqlite3_column_name(statement_, index);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

bool Row::is_null(int index) const noexcept { return sqlite3_column_type(statement_, index) == SQLITE_NULL; }

const std::vector<std::string>* Row::names() const {
  // The stored count starts at -1, so the first lookup reads the names. If SQLite later prepares
  // the statement again, its counter goes from 0 to 1, no longer matches, and the names are read
  // afresh.
  const int reprepares = sqlite3_stmt_status(statement_, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (columns_->reprepares == reprepares) return &columns_->names;
  const int count = column_count();
  // Collected in a local list so that a failure halfway leaves the stored names and their count as
  // they were.
  std::vector<std::string> names;
  names.reserve(static_cast<std::size_t>(count));
  for (int index = 0; index < count; ++index) {
    const char* name = sqlite3_column_name(statement_, index);
    if (name == nullptr) return nullptr;
    names.emplace_back(name);
  }
  columns_->names = std::move(names);
  columns_->reprepares = reprepares;
  return &columns_->names;
}

std::expected<int, SqliteError> Row::find(std::string_view column) const {
  // Rows are narrow; a scan beats building a map per statement. The first
  // column of the name wins, as SQLite's own lookups do.
  if (const auto* names = this->names()) {
    const int count = static_cast<int>(names->size());
    for (int index = 0; index < count; ++index) {
      // The match is exact and case-sensitive: "ID" does not find a column named "id".
      if ((*names)[static_cast<std::size_t>(index)] == column) return index;
    }
  } else {
    // SQLite ran out of memory naming a column: ask it name by name.
    const int count = column_count();
    for (int index = 0; index < count; ++index) {
      if (column_name(index) == column) return index;
    }
  }
  return std::unexpected(SqliteError::column(fmt::format("no column named \"{}\" in the result", column)));
}

// SQLite leaves the result undefined for a column index out of range, so get runs this before
// is_null or decode. With 3 columns, 0 to 2 pass, while -1 and 3 are errors.
std::expected<void, SqliteError> Row::check_index(int index) const {
  const int count = column_count();
  if (index < 0 || index >= count) {
    return std::unexpected(
        SqliteError::column(fmt::format("no column {} in the result, which has {} columns", index, count)));
  }
  return {};
}

namespace {

SqliteError mismatch(std::string_view column, int type, std::string_view wanted) {
  return SqliteError::column(
      fmt::format("column \"{}\" holds {}, which does not read as {}", column, held(type), wanted));
}

}  // namespace

std::expected<std::int64_t, SqliteError> Row::decode(int index, std::type_identity<std::int64_t>) const {
  // The stored type is checked first because SQLite's accessors convert silently: the text "12"
  // would otherwise come back as the integer 12 instead of an error.
  const int type = sqlite3_column_type(statement_, index);
  if (type != SQLITE_INTEGER) return std::unexpected(mismatch(column_name(index), type, "an integer"));
  return sqlite3_column_int64(statement_, index);
}

std::expected<int, SqliteError> Row::decode(int index, std::type_identity<int>) const {
  auto wide = decode(index, std::type_identity<std::int64_t>{});
  if (!wide) return std::unexpected(std::move(wide.error()));
  // Narrowing happens only after this range check: 2147483647 passes, 2147483648 is reported
  // instead of wrapping.
  if (*wide < INT32_MIN || *wide > INT32_MAX) {
    return std::unexpected(SqliteError::column(
        fmt::format("column \"{}\" holds {}, which does not fit a 32-bit integer", column_name(index), *wide)));
  }
  return static_cast<int>(*wide);
}

std::expected<bool, SqliteError> Row::decode(int index, std::type_identity<bool>) const {
  auto wide = decode(index, std::type_identity<std::int64_t>{});
  if (!wide) return std::unexpected(std::move(wide.error()));
  if (*wide != 0 && *wide != 1) {
    return std::unexpected(SqliteError::column(
        fmt::format("column \"{}\" holds {}, which is not a boolean (0 or 1)", column_name(index), *wide)));
  }
  return *wide == 1;
}

std::expected<double, SqliteError> Row::decode(int index, std::type_identity<double>) const {
  const int type = sqlite3_column_type(statement_, index);
  // Integers are accepted too, since SQLite may store a whole number as an integer: a stored 3
  // reads as 3.0. Integers beyond 2^53 in size may lose their lowest digits.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) {
    return std::unexpected(mismatch(column_name(index), type, "a real number"));
  }
  return sqlite3_column_double(statement_, index);
}

std::expected<std::string, SqliteError> Row::decode(int index, std::type_identity<std::string>) const {
  const int type = sqlite3_column_type(statement_, index);
  if (type != SQLITE_TEXT) return std::unexpected(mismatch(column_name(index), type, "text"));
  // The text is fetched before its size so that the byte count refers to the UTF-8 form. Building
  // the string from that size keeps embedded null bytes, and the copy outlives the next step,
  // which invalidates SQLite's pointer.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement_, index));
  const int size = sqlite3_column_bytes(statement_, index);
  return text == nullptr ? std::string() : std::string(text, static_cast<std::size_t>(size));
}

std::expected<Blob, SqliteError> Row::decode(int index, std::type_identity<Blob>) const {
  const int type = sqlite3_column_type(statement_, index);
  if (type != SQLITE_BLOB) return std::unexpected(mismatch(column_name(index), type, "a blob"));
  const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(statement_, index));
  const int size = sqlite3_column_bytes(statement_, index);
  // SQLite gives a null pointer for a zero-length blob, which is still a value and reads as an
  // empty Blob, not as NULL.
  if (bytes == nullptr) return Blob();
  return Blob(bytes, bytes + size);
}

Statement::Statement(sqlite3_stmt* prepared, sqlite3* database, detail::CachedStatement* slot)
    : raw_(prepared), database_(database), slot_(slot) {
  if (slot_ != nullptr) {
    columns_ = &slot_->columns;
  } else {
    // Kept on the heap so that its address, which columns_ and the rows hold, stays the same when
    // the Statement is moved.
    own_columns_ = std::make_unique<detail::ColumnNames>();
    columns_ = own_columns_.get();
  }
}

// Clearing the source's handle and slot leaves its destructor nothing to release, so the statement
// is given back or finalised once.
Statement::Statement(Statement&& other) noexcept
    : raw_(std::exchange(other.raw_, nullptr)),
      database_(std::exchange(other.database_, nullptr)),
      slot_(std::exchange(other.slot_, nullptr)),
      own_columns_(std::move(other.own_columns_)),
      columns_(std::exchange(other.columns_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    // The statement held so far must be released before its members are overwritten, or it would
    // leak. The self-assignment test keeps this from releasing the very statement being assigned.
    release();
    raw_ = std::exchange(other.raw_, nullptr);
    database_ = std::exchange(other.database_, nullptr);
    slot_ = std::exchange(other.slot_, nullptr);
    own_columns_ = std::move(other.own_columns_);
    columns_ = std::exchange(other.columns_, nullptr);
  }
  return *this;
}

Statement::~Statement() { release(); }

void Statement::release() noexcept {
  // The slot is tested first because a cached handle belongs to the cache; finalising it here
  // would leave the cache with a dangling pointer. Both pointers end up null, so a second call
  // does nothing.
  if (slot_ != nullptr)
    detail::StatementCache::give_back(std::exchange(slot_, nullptr));
  else if (raw_ != nullptr)
    sqlite3_finalize(raw_);
  raw_ = nullptr;
}

int Statement::parameter_count() const noexcept { return sqlite3_bind_parameter_count(raw_); }

std::string_view Statement::sql() const noexcept {
  const char* text = sqlite3_sql(raw_);
  return text == nullptr ? std::string_view() : std::string_view(text);
}

std::expected<void, SqliteError> Statement::checked(int result_code) const {
  if (result_code == SQLITE_OK) return {};
  // The error is taken from the connection, not from the code, so this has to run before another
  // call on the connection replaces it.
  return std::unexpected(detail::last_error(database_));
}

std::expected<void, SqliteError> Statement::bind_null(int index) { return checked(sqlite3_bind_null(raw_, index)); }

std::expected<void, SqliteError> Statement::bind_int64(int index, std::int64_t value) {
  return checked(sqlite3_bind_int64(raw_, index, value));
}

std::expected<void, SqliteError> Statement::bind_double(int index, double value) {
  return checked(sqlite3_bind_double(raw_, index, value));
}

std::expected<void, SqliteError> Statement::bind_text(int index, std::string_view value) {
  // A null pointer would bind NULL rather than the empty text.
  const char* data = value.data() == nullptr ? "" : value.data();
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text need not live until the
  // step. The size is passed, so no terminating null is needed.
  return checked(sqlite3_bind_text64(raw_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

std::expected<void, SqliteError> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // An empty span may carry a null pointer, which would bind NULL; a zero-length zeroblob keeps
  // the value an empty blob.
  if (value.empty()) return checked(sqlite3_bind_zeroblob(raw_, index, 0));
  return checked(sqlite3_bind_blob64(raw_, index, value.data(), value.size(), SQLITE_TRANSIENT));
}

std::expected<int, SqliteError> Statement::parameter_index(std::string_view name) const {
  // The C call needs a null-terminated name, hence the copy. The name includes its prefix, as in
  // ":id", and 0 means no match because parameters count from 1.
  const int index = sqlite3_bind_parameter_index(raw_, std::string(name).c_str());
  if (index == 0) {
    return std::unexpected(SqliteError::parameters(fmt::format("the statement has no parameter named \"{}\"", name)));
  }
  return index;
}

std::expected<void, SqliteError> Statement::check_parameter_count(std::size_t given) const {
  // SQLite reports the largest parameter index, not the number of placeholders: "?1 OR ?1" wants 1
  // value. Without this check, a parameter left unbound would silently be NULL.
  const auto wanted = static_cast<std::size_t>(parameter_count());
  if (given == wanted) return {};
  return std::unexpected(
      SqliteError::parameters(fmt::format("the statement takes {} parameters but was given {}", wanted, given)));
}

std::expected<std::optional<Row>, SqliteError> Statement::step() {
  const int result = sqlite3_step(raw_);
  if (result == SQLITE_ROW) return Row(raw_, columns_);
  // Callers should stop here: stepping a finished statement again makes SQLite run it from the
  // start.
  if (result == SQLITE_DONE) return std::nullopt;
  return std::unexpected(detail::last_error(database_));
}

std::expected<std::int64_t, SqliteError> Statement::execute() {
  while (true) {
    const int result = sqlite3_step(raw_);
    // Rows, such as those of a RETURNING clause, are stepped over until the end. The count belongs
    // to the connection's latest INSERT, UPDATE or DELETE, so it is meaningful only after one of
    // those, and it leaves out changes made by triggers.
    if (result == SQLITE_DONE) return sqlite3_changes64(database_);
    if (result != SQLITE_ROW) return std::unexpected(detail::last_error(database_));
  }
}

void Statement::reset() noexcept {
  // The return value repeats the last step's error, already reported.
  sqlite3_reset(raw_);
}

}  // namespace vostrek::sqlite
