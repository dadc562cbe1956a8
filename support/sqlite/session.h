#pragma once
// What a connection and a transaction have in common: running statements.
// Storage code takes a Session& and runs on whatever its caller passes in.
#include <cstdint>
#include <expected>
#include <string_view>

#include "support/sqlite/error.h"
#include "support/sqlite/statement.h"

struct sqlite3;

namespace vostrek::sqlite {

namespace detail {
struct RawConnection;
}

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  [[nodiscard]] std::expected<Statement, SqliteError> prepare(std::string_view sql);

  // Prepared with every positional parameter bound, ready to step.
  template <typename... Params>
  [[nodiscard]] std::expected<Statement, SqliteError> query(std::string_view sql, const Params&... params) {
    auto statement = prepare(sql);
    if (!statement) return statement;
    if (auto bound = statement->bind_all(params...); !bound) return std::unexpected(std::move(bound.error()));
    return statement;
  }

  // Runs one statement to its end; returns the number of rows changed.
  template <typename... Params>
  [[nodiscard]] std::expected<std::int64_t, SqliteError> execute(std::string_view sql, const Params&... params) {
    auto statement = query(sql, params...);
    if (!statement) return std::unexpected(std::move(statement.error()));
    return statement->execute();
  }

  // Runs a text of several statements without parameters (schema changes).
  [[nodiscard]] std::expected<void, SqliteError> execute_script(std::string_view sql);

  std::int64_t last_insert_rowid() const noexcept;
  // True between a BEGIN and its COMMIT or ROLLBACK.
  bool in_transaction() const noexcept;
  sqlite3* handle() const noexcept;

 protected:
  friend class Transaction;
  Session() noexcept = default;
  explicit Session(detail::RawConnection* raw) noexcept : raw_(raw) {}
  Session(Session&& other) noexcept : raw_(std::exchange(other.raw_, nullptr)) {}
  Session& operator=(Session&& other) noexcept {
    raw_ = std::exchange(other.raw_, nullptr);
    return *this;
  }
  ~Session() = default;

  detail::RawConnection* raw_ = nullptr;
};

}  // namespace vostrek::sqlite
