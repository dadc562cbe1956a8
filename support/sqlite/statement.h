#pragma once
// Prepared statements with bound parameters, and rows read by column name:
//
//   auto statement = session.query(sql_text, id);  // sql_text binds one "?"
//   while (auto row = statement->step()) { ... row->value().get<std::int64_t>("id") ... }
//
// Every failure is a SqliteError; a missing column or a value of the wrong
// type is reported, never guessed at.
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/sqlite/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vostrek::sqlite {

using Blob = std::vector<std::uint8_t>;

namespace detail {

struct CachedStatement;

// A statement's column names, read once and kept until SQLite prepares the
// statement again (a schema change may rename or add columns).
struct ColumnNames {
  // SQLite's count of re-preparations when the names were read; -1 before.
  int reprepares = -1;
  std::vector<std::string> names;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

}  // namespace detail

// One result row; valid until its statement steps again or is reset.
class Row {
 public:
  // T is std::int64_t, int, bool, double, std::string, Blob, or
  // std::optional of one of them (NULL reads as nullopt).
  template <typename T>
  [[nodiscard]] std::expected<T, SqliteError> get(std::string_view column) const {
    auto index = find(column);
    if (!index) return std::unexpected(std::move(index.error()));
    return get<T>(*index);
  }

  template <typename T>
  [[nodiscard]] std::expected<T, SqliteError> get(int index) const {
    if constexpr (detail::IsOptional<T>::value) {
      if (auto checked = check_index(index); !checked) return std::unexpected(std::move(checked.error()));
      if (is_null(index)) return T{};
      auto value = get<typename T::value_type>(index);
      if (!value) return std::unexpected(std::move(value.error()));
      return T(std::move(*value));
    } else {
      if (auto checked = check_index(index); !checked) return std::unexpected(std::move(checked.error()));
      return decode(index, std::type_identity<T>{});
    }
  }

  int column_count() const noexcept;
  std::string_view column_name(int index) const noexcept;
  bool is_null(int index) const noexcept;
  [[nodiscard]] std::expected<int, SqliteError> find(std::string_view column) const;

 private:
  friend class Statement;
  Row(sqlite3_stmt* statement, detail::ColumnNames* columns) noexcept : statement_(statement), columns_(columns) {}

  // The cached names, read again if the statement was prepared again; null
  // when SQLite could not give every name.
  const std::vector<std::string>* names() const;

  [[nodiscard]] std::expected<void, SqliteError> check_index(int index) const;
  [[nodiscard]] std::expected<std::int64_t, SqliteError> decode(int index, std::type_identity<std::int64_t>) const;
  [[nodiscard]] std::expected<int, SqliteError> decode(int index, std::type_identity<int>) const;
  [[nodiscard]] std::expected<bool, SqliteError> decode(int index, std::type_identity<bool>) const;
  [[nodiscard]] std::expected<double, SqliteError> decode(int index, std::type_identity<double>) const;
  [[nodiscard]] std::expected<std::string, SqliteError> decode(int index, std::type_identity<std::string>) const;
  [[nodiscard]] std::expected<Blob, SqliteError> decode(int index, std::type_identity<Blob>) const;

  sqlite3_stmt* statement_;
  detail::ColumnNames* columns_;
};

// Parameters may be NULL (nullptr, nullopt), integers, booleans, floating
// point numbers, text, blobs (bytes) or optionals of these; see
// bind_parameter below.
//
// A statement may come from its connection's cache; it must not outlive the
// connection, and on destruction goes back to the cache reset and unbound.
class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  int parameter_count() const noexcept;
  std::string_view sql() const noexcept;

  // Parameters count from 1, as in SQLite.
  [[nodiscard]] std::expected<void, SqliteError> bind_null(int index);
  [[nodiscard]] std::expected<void, SqliteError> bind_int64(int index, std::int64_t value);
  [[nodiscard]] std::expected<void, SqliteError> bind_double(int index, double value);
  [[nodiscard]] std::expected<void, SqliteError> bind_text(int index, std::string_view value);
  [[nodiscard]] std::expected<void, SqliteError> bind_blob(int index, std::span<const std::uint8_t> value);
  // Index of a named parameter (":name", "@name", "$name"), or an error.
  [[nodiscard]] std::expected<int, SqliteError> parameter_index(std::string_view name) const;

  template <typename T>
  [[nodiscard]] std::expected<void, SqliteError> bind(int index, const T& value) {
    return bind_parameter(*this, index, value);
  }
  template <typename T>
  [[nodiscard]] std::expected<void, SqliteError> bind(std::string_view name, const T& value) {
    auto index = parameter_index(name);
    if (!index) return std::unexpected(std::move(index.error()));
    return bind_parameter(*this, *index, value);
  }
  // Binds every positional parameter at once; the count must match.
  template <typename... Ts>
  [[nodiscard]] std::expected<void, SqliteError> bind_all(const Ts&... values) {
    if (auto counted = check_parameter_count(sizeof...(Ts)); !counted) return counted;
    std::expected<void, SqliteError> result;
    int index = 0;
    [[maybe_unused]] auto bind_next = [&](const auto& value) {
      if (result) result = bind_parameter(*this, ++index, value);
    };
    (bind_next(values), ...);
    return result;
  }

  // The next row, or nullopt when the statement has run to its end.
  [[nodiscard]] std::expected<std::optional<Row>, SqliteError> step();
  // Runs to the end, ignoring rows; returns the number of rows changed.
  [[nodiscard]] std::expected<std::int64_t, SqliteError> execute();
  // Makes the statement ready to run again; bindings are kept.
  void reset() noexcept;

  // Steps through every row, mapping each with `read(const Row&)`, which
  // returns std::expected<T, SqliteError>.
  template <typename Read>
  auto collect(Read&& read)
      -> std::expected<std::vector<typename std::invoke_result_t<Read&, const Row&>::value_type>, SqliteError> {
    using T = typename std::invoke_result_t<Read&, const Row&>::value_type;
    std::vector<T> out;
    while (true) {
      auto row = step();
      if (!row) return std::unexpected(std::move(row.error()));
      if (!*row) return out;
      auto value = read(**row);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
    }
  }

  sqlite3_stmt* handle() const noexcept { return raw_; }

 private:
  friend class Session;
  Statement(sqlite3_stmt* prepared, sqlite3* database, detail::CachedStatement* slot);

  [[nodiscard]] std::expected<void, SqliteError> check_parameter_count(std::size_t given) const;
  [[nodiscard]] std::expected<void, SqliteError> checked(int result_code) const;
  // Finalises the statement, or returns it to its cache.
  void release() noexcept;

  sqlite3_stmt* raw_ = nullptr;
  sqlite3* database_ = nullptr;
  detail::CachedStatement* slot_ = nullptr;
  // Column names live with the cached statement, so that they outlast one
  // borrowing; a statement of its own keeps them here.
  std::unique_ptr<detail::ColumnNames> own_columns_;
  detail::ColumnNames* columns_ = nullptr;
};

// Parameter conversions, found by argument-dependent lookup.
[[nodiscard]] inline std::expected<void, SqliteError> bind_parameter(Statement& s, int index, std::nullptr_t) {
  return s.bind_null(index);
}
[[nodiscard]] inline std::expected<void, SqliteError> bind_parameter(Statement& s, int index, std::nullopt_t) {
  return s.bind_null(index);
}
[[nodiscard]] inline std::expected<void, SqliteError> bind_parameter(Statement& s, int index, bool value) {
  return s.bind_int64(index, value ? 1 : 0);
}
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    [[nodiscard]] std::expected<void, SqliteError> bind_parameter(Statement& s, int index, T value) {
  if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(std::int64_t)) {
    if (value > static_cast<std::uint64_t>(INT64_MAX)) {
      return std::unexpected(
          SqliteError::parameters("parameter " + std::to_string(index) + " does not fit a 64-bit signed integer"));
    }
  }
  return s.bind_int64(index, static_cast<std::int64_t>(value));
}
template <std::floating_point T>
[[nodiscard]] std::expected<void, SqliteError> bind_parameter(Statement& s, int index, T value) {
  return s.bind_double(index, static_cast<double>(value));
}
[[nodiscard]] inline std::expected<void, SqliteError> bind_parameter(Statement& s, int index, std::string_view value) {
  return s.bind_text(index, value);
}
[[nodiscard]] inline std::expected<void, SqliteError> bind_parameter(Statement& s, int index,
                                                                     const std::string& value) {
  return s.bind_text(index, value);
}
[[nodiscard]] inline std::expected<void, SqliteError> bind_parameter(Statement& s, int index, const char* value) {
  return value == nullptr ? s.bind_null(index) : s.bind_text(index, value);
}
[[nodiscard]] inline std::expected<void, SqliteError> bind_parameter(Statement& s, int index,
                                                                     std::span<const std::uint8_t> value) {
  return s.bind_blob(index, value);
}
[[nodiscard]] inline std::expected<void, SqliteError> bind_parameter(Statement& s, int index, const Blob& value) {
  return s.bind_blob(index, value);
}
template <std::size_t N>
[[nodiscard]] std::expected<void, SqliteError> bind_parameter(Statement& s, int index,
                                                              const std::array<std::uint8_t, N>& value) {
  return s.bind_blob(index, value);
}
template <typename T>
[[nodiscard]] std::expected<void, SqliteError> bind_parameter(Statement& s, int index, const std::optional<T>& value) {
  if (!value) return s.bind_null(index);
  return bind_parameter(s, index, *value);
}

}  // namespace vostrek::sqlite
