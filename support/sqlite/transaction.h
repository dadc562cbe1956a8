#pragma once
// A transaction on one connection. Nothing outside it sees its changes
// before commit(); dropped without commit, it is rolled back before its
// connection serves anyone else.
#include <expected>
#include <optional>

#include "support/sqlite/connection.h"
#include "support/sqlite/error.h"
#include "support/sqlite/session.h"

namespace vostrek::sqlite {

enum class TransactionMode {
  read,   // "BEGIN": the snapshot is taken at the first read
  write,  // "BEGIN IMMEDIATE": takes the write lock at once, waiting up to the busy timeout
};

class Transaction : public Session {
 public:
  // Owns `connection` (from a pool) for the transaction's life.
  [[nodiscard]] static std::expected<Transaction, SqliteError> begin(Connection&& connection, TransactionMode mode);
  // Borrows `connection`, which must outlive the transaction.
  [[nodiscard]] static std::expected<Transaction, SqliteError> begin(Connection& connection, TransactionMode mode);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  ~Transaction();

  // A failed commit rolls back: none of the transaction's changes remain.
  [[nodiscard]] std::expected<void, SqliteError> commit();
  [[nodiscard]] std::expected<void, SqliteError> rollback();

  TransactionMode mode() const noexcept { return mode_; }
  bool is_active() const noexcept { return active_; }

 private:
  Transaction(detail::RawConnection* raw, std::optional<Connection> owned, TransactionMode mode) noexcept;
  void roll_back_quietly() noexcept;

  std::optional<Connection> owned_;
  TransactionMode mode_;
  bool active_ = false;
};

}  // namespace vostrek::sqlite
