#pragma once
// The fixed statements of one connection, each prepared the first time it
// runs and then reused. The engine keeps every statement a connection ever
// prepared (some 43 KiB each, never given back), so preparing per element
// written would grow the process with every publication; a fixed set held
// here costs a few statements per connection.
//
// Bound to the connection it was made for: whoever replaces the connection
// replaces this holder with it. Jobs reach the holder of the worker's
// current connection through `prepared_statements`.
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "graph_server/search_index/chained_error.h"
#include "graph_server/search_index/published_elements.h"
#include "graph_server/search_index/statements.h"

namespace lbug::main {
class PreparedStatement;
class QueryResult;
}  // namespace lbug::main

namespace vostrek::graph_server::search_index {

class PreparedStatements {
 public:
  friend void transaction_settled(lbug::main::Connection& connection, bool committed);

  // Both out of line: the engine's statement class is incomplete here.
  explicit PreparedStatements(lbug::main::Connection& connection) noexcept;
  PreparedStatements(const PreparedStatements&) = delete;
  PreparedStatements& operator=(const PreparedStatements&) = delete;
  ~PreparedStatements();

  lbug::main::Connection& connection() const noexcept { return *connection_; }

  // What this connection's publications know the index to hold. A failed
  // statement, and every end of a transaction run through `exec` on this
  // connection, settle what the open transaction wrote.
  PublishedElements& published() noexcept { return *published_; }
  // Hands the knowledge over to the holder of another connection to the
  // same database (one that replaces this one).
  std::unique_ptr<PublishedElements> take_published() noexcept;
  void adopt_published(std::unique_ptr<PublishedElements> published) noexcept;

  // Runs the statement with its named parameters, preparing it on first
  // use. A statement the engine refuses to prepare is not kept, so it fails
  // again next time instead of running a broken plan.
  [[nodiscard]] std::expected<std::unique_ptr<lbug::main::QueryResult>, ChainedError> execute(
      std::string_view statement, EngineParameters parameters);

  // A read query prepared on this connection before with the same text and
  // parameter types, else prepared now (and counted as a prepare). The
  // last `read_queries_held` are kept: an agent repeats its queries, and
  // preparing is a good part of a query's time.
  [[nodiscard]] std::expected<lbug::main::PreparedStatement*, ChainedError> read_query(
      const std::string& statement, const EngineParameters& parameters);
  static constexpr std::size_t read_queries_held = 64;

  // Whether a statement whose text follows the shape of what one write
  // holds may run: one held already, or a new one while fewer than
  // `shapes_held` have been admitted. Whatever the engine prepares stays
  // with the connection, so the texts that vary are bounded; past the
  // bound a write goes back to the fixed statements.
  [[nodiscard]] bool admits_shape(std::string_view statement);
  static constexpr std::size_t shapes_held = 128;

  // How many statements are held, and their texts in ascending order.
  std::size_t size() const noexcept { return prepared_.size(); }
  std::vector<std::string> held() const;

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
  };

  [[nodiscard]] std::expected<lbug::main::PreparedStatement*, ChainedError> prepared(std::string_view statement);

  lbug::main::Connection* connection_;
  std::unique_ptr<PublishedElements> published_;
  PreparedStatements* next_alive_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<lbug::main::PreparedStatement>, Hash, std::equal_to<>> prepared_;
  // Keyed by text and parameter types; the oldest goes first.
  std::unordered_map<std::string, std::unique_ptr<lbug::main::PreparedStatement>> read_queries_;
  std::deque<std::string> read_query_order_;
  std::size_t shapes_ = 0;
};

// The holder for `connection`, one per thread, made on first use (and
// again when asked for another connection). The worker lets it go with
// `release_prepared_statements` before it closes or replaces its
// connection: a fresh connection may reuse the old one's address.
PreparedStatements& prepared_statements(lbug::main::Connection& connection);
void release_prepared_statements() noexcept;
// As release, for a connection about to be replaced by another to the same
// database, with no transaction open: the next holder made on this thread
// keeps what this one knew of the index.
void renew_prepared_statements() noexcept;

// A transaction on `connection` ended (committed or not), or a statement
// on it failed, which ends any transaction it had open: tells the holder
// made for `connection` on this thread, if there is one.
void transaction_settled(lbug::main::Connection& connection, bool committed);

}  // namespace vostrek::graph_server::search_index
