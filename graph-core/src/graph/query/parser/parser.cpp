/*
 * Reads the text of one graph query and answers with a checked plan or one error. parse() bounds
 * the size and tokenizes, then Parser::run() descends through the clauses: MATCH fills the binding
 * tables and pattern parts, WHERE and RETURN look names up in those tables, ORDER BY looks them up
 * among the output columns, and assemble() moves the pieces into the plan. Each clause relies on
 * what the earlier ones recorded, so their order matters. Syntax errors stop the parse at once,
 * while failures such as an unknown label or too many variables wait until the text has been read
 * through.
 */
#include "graph/query/parser/parser.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "graph/query/parser/tokenizer.h"
#include "support/text/ascii.h"

namespace vostrek::graph {

namespace {

using query_parser::Token;
using query_parser::TokenKind;

// Words that would write or reach outside the graph, and Cypher that the
// contract leaves out; both are named to the caller as written.
constexpr std::array<std::string_view, 11> forbidden_words = {
    "set", "drop", "call", "load", "merge", "alter", "create", "delete", "remove", "detach", "install",
};
constexpr std::array<std::string_view, 7> unsupported_words = {
    "optional", "unwind", "exists", "union", "foreach", "with", "case",
};

struct ComparisonText {
  std::string_view text;
  ComparisonOperator op;
};
constexpr std::array<ComparisonText, 6> comparison_operators = {{
    {"=", ComparisonOperator::equal},
    {"<>", ComparisonOperator::not_equal},
    {"<", ComparisonOperator::less},
    {"<=", ComparisonOperator::less_or_equal},
    {">", ComparisonOperator::greater},
    {">=", ComparisonOperator::greater_or_equal},
}};

// Keywords, labels and function names match after ASCII lower-casing.
using text::equals_ascii_lowered;

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& words) noexcept {
  return std::ranges::any_of(words, [&](std::string_view each) { return equals_ascii_lowered(word, each); });
}

// The one place the parser reports a dynamic-schema construct in the parse
// phase rather than the code's own.
QueryError parse_phase(QueryError error) {
  // dynamic_schema_forbidden is number 9, which phase_of() places in plan. Unbound names raise the
  // same code without this override and stay in plan.
  error.phase = QueryPhase::parse;
  return error;
}

// The parse of one text. An immediate failure is kept in `failure_` and
// every step answers false (or nothing) from then on; plan failures are
// kept in `deferred_` (the first one) while the syntax is checked to the end.
class Parser {
 public:
  Parser(std::vector<Token> tokens, const QueryLimits& limits) : tokens_(std::move(tokens)), limits_(limits) {}

  std::expected<QueryPlan, QueryError> run();

 private:
  // What the depth recovery still has to read, kept on its explicit stack in place of call frames.
  enum class RecoveryTask { expect_expression, list_tail, record_entry, record_tail, expect_symbol };
  // A default Task asks for one expression; `symbol` is read only when the kind is expect_symbol.
  struct Task {
    RecoveryTask kind = RecoveryTask::expect_expression;
    std::string_view symbol;
  };

  // Tokens.
  const Token* peek(std::size_t ahead = 0) const noexcept {
    return position_ + ahead < tokens_.size() ? &tokens_[position_ + ahead] : nullptr;
  }
  bool at_kind(TokenKind kind, std::size_t ahead = 0) const noexcept {
    const Token* token = peek(ahead);
    return token != nullptr && token->kind == kind;
  }
  // Symbols are compared as whole tokens, so a `<=` token never matches `<`.
  bool at_symbol(std::string_view text, std::size_t ahead = 0) const noexcept {
    const Token* token = peek(ahead);
    return token != nullptr && token->kind == TokenKind::symbol && token->text == text;
  }
  // Callers pass the keyword in lower case. Keywords are not reserved: only the place where a word
  // is asked for makes it one.
  bool at_word(std::string_view lower, std::size_t ahead = 0) const noexcept {
    const Token* token = peek(ahead);
    return token != nullptr && token->kind == TokenKind::word && equals_ascii_lowered(token->text, lower);
  }
  bool eat_word(std::string_view lower) noexcept {
    if (!at_word(lower)) return false;
    ++position_;
    return true;
  }
  bool eat_symbol(std::string_view text) noexcept {
    if (!at_symbol(text)) return false;
    ++position_;
    return true;
  }
  // Also looks at the token after the word, so a plain name spelt like the function is not taken
  // for a call. Nothing is consumed.
  bool is_function_call(std::string_view lower) const noexcept { return at_word(lower) && at_symbol("(", 1); }
  bool expect_symbol(std::string_view text);
  std::optional<std::string_view> identifier();

  // Failures.
  bool binding_is_bound(std::string_view name) const {
    return node_bindings_.contains(name) || relationship_bindings_.contains(name) || path_bindings_.contains(name);
  }
  QueryError located(QueryError error) const;
  void defer_plan_error(QueryError error);
  void defer(QueryCode code, std::string path, std::string message) {
    defer_plan_error(QueryError::make(code, std::move(path), std::move(message)));
  }
  // Always false, so a bool step can write `return fail(...)`. Steps that answer with an optional
  // call it and then return nullopt themselves.
  bool fail(QueryError error) {
    failure_ = located(std::move(error));
    return false;
  }
  // The path "query" is the general one, which located() replaces while a RETURN item is being
  // read.
  bool fail(QueryCode code, std::string message) { return fail(QueryError::make(code, "query", std::move(message))); }
  bool fail_syntax(std::string message) { return fail(QueryCode::query_syntax_invalid, std::move(message)); }
  bool forbidden_construct_at_clause_position();
  bool unsupported_construct_at_clause_position();
  // Both checks answer true when the token may stand here. False means that failure_ is set and
  // the caller must stop.
  bool clause_position_allows() {
    return forbidden_construct_at_clause_position() && unsupported_construct_at_clause_position();
  }
  bool star_scan();

  // MATCH.
  bool pattern_part();
  std::optional<std::string_view> node_pattern(PatternPart& part);
  bool relationship_pattern(PatternPart& part);
  void constrain_node_label(PatternPart& part, std::string_view binding, NodeLabel required);
  void check_match();

  // WHERE.
  bool where_clause();
  bool predicate();
  bool vector_search_refused();
  void validate_property(std::string_view binding, std::string_view property);

  // RETURN, ORDER BY, LIMIT.
  bool return_clause();
  bool return_item(std::size_t index);
  std::optional<Expression> expression_at(std::uint64_t depth);
  std::optional<Expression> aggregate(std::string_view name, std::uint64_t depth);
  bool unsupported_word_in_expression(std::string_view name);
  std::optional<Expression> recover_expression_syntax();
  void check_homogeneous(const Expression& expression);
  std::optional<std::string_view> kind_of(const Expression& expression) const;
  bool order_clause();
  bool limit_clause();

  QueryPlan assemble();

  std::vector<Token> tokens_;
  // Index of the next unread token. It only moves forward; the parser looks ahead but never backs
  // up.
  std::size_t position_ = 0;
  QueryLimits limits_;
  // Set while a RETURN item is being read, so that located() can name the item in an error.
  std::optional<std::size_t> return_item_;
  std::optional<QueryError> failure_;
  std::optional<QueryError> deferred_;

  // Keys point into the query text, which outlives the parse.
  std::unordered_map<std::string_view, std::optional<NodeLabel>> node_bindings_;
  // No type when the written type is unknown (already a deferred failure).
  std::unordered_map<std::string_view, std::optional<RelationshipType>> relationship_bindings_;
  // A path's name is added only after its whole part has been read.
  std::unordered_set<std::string_view> path_bindings_;
  // Ordinal of the next node within the current part; pattern_part() sets it back to 0.
  std::uint64_t node_counter_ = 0;
  // Nodes of the current part still without a label, by binding, so that a
  // relationship labels them without rescanning the part.
  std::unordered_map<std::string_view, std::vector<std::size_t>> unlabelled_;

  std::vector<PatternPart> parts_;
  std::vector<Predicate> predicates_;
  Projection projection_;
  std::vector<Ordering> orderings_;
  std::optional<LimitValue> limit_;
  // Computed by check_match() and copied into the plan by assemble().
  std::uint64_t max_joined_hops_ = 0;
};

bool Parser::expect_symbol(std::string_view text) {
  if (eat_symbol(text)) return true;
  return fail_syntax(fmt::format("expected `{}`", text));
}

// Takes any word, keywords included. When it answers nothing, the syntax error is already
// recorded, so callers just return.
std::optional<std::string_view> Parser::identifier() {
  if (!at_kind(TokenKind::word)) {
    fail_syntax("expected an identifier");
    return std::nullopt;
  }
  return tokens_[position_++].text;
}

// Only the general path is made more precise: "query" becomes "query.return[2]" while the third
// item is being read. A path that already names a member is left alone.
QueryError Parser::located(QueryError error) const {
  if (error.path == "query" && return_item_) error.path = fmt::format("query.return[{}]", *return_item_);
  return error;
}

// The first failure found wins, in the order of the checks rather than of the text: an unknown
// label noticed while reading a node comes before a limit that check_match() finds exceeded
// afterwards.
void Parser::defer_plan_error(QueryError error) {
  if (!deferred_) deferred_ = located(std::move(error));
}

// The end of the input passes too, which leaves it to the caller to say what was expected. Because
// only clause positions are checked, a word such as `set` can still serve as a binding or property
// name.
bool Parser::forbidden_construct_at_clause_position() {
  const Token* token = peek();
  if (token == nullptr || token->kind != TokenKind::word || !is_one_of(token->text, forbidden_words)) return true;
  return fail(QueryCode::query_construct_forbidden,
              fmt::format("`{}` is forbidden by query contract version 1", token->text));
}

bool Parser::unsupported_construct_at_clause_position() {
  const Token* token = peek();
  if (token == nullptr || token->kind != TokenKind::word || !is_one_of(token->text, unsupported_words)) return true;
  return fail(QueryCode::query_construct_unsupported,
              fmt::format("`{}` is not admitted by query contract version 1", token->text));
}

bool Parser::star_scan() {
  // Without count or min in the text a star can only mean a variable-length
  // relationship; with them, the grammar refuses a misplaced star more
  // precisely.
  bool star = false;
  bool star_function = false;
  // Looks through the whole text before any clause is read. The words count or min anywhere, even
  // as binding names, switch this early refusal off.
  for (const Token& token : tokens_) {
    if (token.kind == TokenKind::symbol && token.text == "*") star = true;
    if (token.kind == TokenKind::word &&
        (equals_ascii_lowered(token.text, "count") || equals_ascii_lowered(token.text, "min"))) {
      star_function = true;
    }
  }
  if (!star || star_function) return true;
  return fail(QueryCode::query_construct_forbidden, "variable-length relationships are forbidden");
}

// An immediate failure takes precedence over a deferred one, even one that was found earlier: a
// query with an unknown label and no RETURN clause reports the missing clause. A plan is assembled
// only when neither kind is set.
std::expected<QueryPlan, QueryError> Parser::run() {
  const auto result = [&]() -> bool {
    if (!clause_position_allows() || !star_scan()) return false;
    if (!eat_word("match")) return fail_syntax("a query begins with MATCH");
    do {
      if (!pattern_part()) return false;
    } while (eat_symbol(","));
    // Runs once all parts are known, because its limits count over the whole MATCH, and before
    // WHERE, so that its failures are kept ahead of those from property checks.
    check_match();
    if (eat_word("where") && !where_clause()) return false;
    if (!eat_word("return")) {
      // A word such as `create` or `with` in place of RETURN gets its own construct error; the
      // syntax error is for everything else.
      if (!clause_position_allows()) return false;
      return fail_syntax("a query needs a RETURN clause");
    }
    if (!return_clause()) return false;
    if (eat_word("order")) {
      if (!eat_word("by")) return fail_syntax("expected BY after ORDER");
      if (!order_clause()) return false;
    }
    if (eat_word("limit") && !limit_clause()) return false;
    // One closing semicolon is optional; a second one counts as trailing input.
    eat_symbol(";");
    if (peek() != nullptr) {
      if (!clause_position_allows()) return false;
      return fail_syntax("unexpected trailing input");
    }
    return true;
  }();
  // Relies on every step that answers false having called fail() first; otherwise failure_ would
  // be empty here.
  if (!result) return std::unexpected(std::move(*failure_));
  if (deferred_) return std::unexpected(std::move(*deferred_));
  return assemble();
}

// Reads one comma-separated part of MATCH: an optional path name, a node, then any number of
// relationships, each of which reads the node to its right.
bool Parser::pattern_part() {
  PatternPart part;
  node_counter_ = 0;
  unlabelled_.clear();
  std::optional<std::string_view> path;
  // A node starts with `(`, so a word followed by `=` can only name a path. Both tokens are tested
  // before either is consumed.
  if (at_kind(TokenKind::word) && at_symbol("=", 1)) {
    path = tokens_[position_].text;
    position_ += 2;
  }
  if (!node_pattern(part)) return false;
  while (at_symbol("<-") || at_symbol("-[")) {
    if (!relationship_pattern(part)) return false;
  }
  if (path) {
    part.path = std::string(*path);
    if (part.relationships.empty()) {
      defer(QueryCode::query_type_mismatch, "query.match", "a path binding requires at least one relationship");
    }
    // Checked after the part has been read, so a path that takes the name of a node or
    // relationship inside its own part is caught as well.
    if (binding_is_bound(*path)) {
      defer(QueryCode::query_type_mismatch, "query.match",
            fmt::format("path binding `{}` collides with another MATCH binding", *path));
    } else {
      path_bindings_.insert(*path);
    }
  }
  parts_.push_back(std::move(part));
  return true;
}

// Answers the binding, which relationship_pattern() uses as its right end. The name is mandatory,
// since identifier() runs before the colon is looked for; the label may be left out and come from
// another use of the binding or from a relationship.
std::optional<std::string_view> Parser::node_pattern(PatternPart& part) {
  if (!expect_symbol("(")) return std::nullopt;
  const auto binding = identifier();
  if (!binding) return std::nullopt;
  const std::uint64_t ordinal = node_counter_++;
  std::optional<NodeLabel> label;
  if (eat_symbol(":")) {
    // Stops the parse at once instead of deferring, because a parameter in this place is not part
    // of the grammar.
    if (at_kind(TokenKind::parameter)) {
      fail(parse_phase(QueryError::make(QueryCode::dynamic_schema_forbidden, "query.match[0].label",
                                        "dynamic node labels are forbidden")));
      return std::nullopt;
    }
    const auto written = identifier();
    if (!written) return std::nullopt;
    label = parse_node_label(*written);
    // The label stays empty and reading goes on, so a later syntax error can still be reported in
    // preference to this one.
    if (!label) {
      defer(QueryCode::unknown_label, fmt::format("query.match[0].nodes[{}].label", ordinal),
            fmt::format("`{}` is not a v1 node label", *written));
    }
  }
  if (!expect_symbol(")")) return std::nullopt;

  // A name that already belongs to a path or relationship is kept out of node_bindings_, so each
  // name stays in one table only.
  bool collided = false;
  if (path_bindings_.contains(*binding)) {
    defer(QueryCode::query_type_mismatch, "query.match",
          fmt::format("node binding `{}` collides with a path binding", *binding));
    collided = true;
  } else if (relationship_bindings_.contains(*binding)) {
    defer(QueryCode::query_type_mismatch, "query.match",
          fmt::format("node binding `{}` collides with a relationship binding", *binding));
    collided = true;
  }
  // A repeated binding means the same node. Without a label it takes the recorded one; with a
  // label it may fill in a missing one but not change it.
  if (const auto recorded = node_bindings_.find(*binding); recorded != node_bindings_.end()) {
    if (!label) {
      label = recorded->second;
    } else if (recorded->second && *recorded->second != *label) {
      defer(QueryCode::query_type_mismatch, "query",
            fmt::format("binding `{}` is used with two different labels", *binding));
      // The recorded label wins, so the nodes and the binding table go on agreeing after the
      // failure.
      label = recorded->second;
    }
  }
  if (!collided) node_bindings_[*binding] = label;
  // size() is read before the push below, so it is the index the new node is about to get.
  if (!label) unlabelled_[*binding].push_back(part.nodes.size());
  part.nodes.push_back(NodePlan{.binding = std::string(*binding), .ordinal = ordinal, .label = label});
  return binding;
}

// Called with `<-` or `-[` as the current token; the left node is the last one in the part. The
// type is mandatory, the binding is not.
bool Parser::relationship_pattern(PatternPart& part) {
  // The tokenizer delivers `-[` as one symbol but `<-` and `[` as two, which is why only the
  // incoming form expects a bracket.
  const bool incoming = eat_symbol("<-");
  if (incoming) {
    if (!expect_symbol("[")) return false;
  } else {
    eat_symbol("-[");
  }
  std::optional<std::string_view> binding;
  if (at_kind(TokenKind::word)) binding = tokens_[position_++].text;
  if (!expect_symbol(":")) return false;
  const auto written = identifier();
  if (!written) return false;
  const auto type = parse_relationship_type(*written);
  if (!expect_symbol("]")) return false;

  // The closing symbol settles the direction when the arrow did not open the pattern. After `<-`
  // only `-` is accepted, so arrows at both ends are a syntax error.
  Direction direction = Direction::incoming;
  if (incoming) {
    if (!expect_symbol("-")) return false;
  } else if (eat_symbol("->")) {
    direction = Direction::outgoing;
  } else if (eat_symbol("-")) {
    direction = Direction::undirected;
  } else {
    return fail_syntax("expected `-` or `->` after a relationship");
  }

  // An unknown type is deferred and skips the arrow rules, as nothing is known about its
  // direction. A known type written with the wrong arrow stops the parse.
  if (!type) {
    defer(QueryCode::unknown_relationship_type, "query", fmt::format("`{}` is not a v1 relationship type", *written));
  } else if (*type != RelationshipType::connected && direction == Direction::undirected) {
    return fail(QueryCode::query_construct_forbidden,
                fmt::format("{} is directed and needs an arrow", canonical_text(*type)));
  } else if (*type == RelationshipType::connected && direction != Direction::undirected) {
    return fail(QueryCode::query_construct_forbidden, "CONNECTED is undirected and cannot be written with an arrow");
  }

  if (binding) {
    // The name is recorded before the right node is read, so a right node that reuses it is
    // reported as a collision.
    if (binding_is_bound(*binding)) {
      defer(QueryCode::query_type_mismatch, "query.match",
            fmt::format("relationship binding `{}` collides with another MATCH binding", *binding));
    } else {
      relationship_bindings_.emplace(*binding, type);
    }
  }

  // Copied: the next node may move the part's nodes.
  const std::string left_binding = part.nodes.back().binding;
  const auto right = node_pattern(part);
  if (!right) return false;
  // `from` and `to` follow the arrow, not the text: `(a)<-[:T]-(b)` gives from b to a, and
  // `(a)-[:T]->(b)` gives from a to b. Undirected relationships keep the written order. The
  // fallback type for an unknown one never reaches a caller, because the deferred failure keeps
  // the plan from being assembled.
  RelationshipPlan relationship{
      .binding = binding ? std::optional<std::string>(std::string(*binding)) : std::nullopt,
      .relationship_type = type.value_or(RelationshipType::connected),
      .direction = direction,
      .from = direction == Direction::incoming ? std::string(*right) : left_binding,
      .to = direction == Direction::incoming ? left_binding : std::string(*right),
  };
  // Both ends have to be in the part by now, as their labels are filled in there.
  if (type) {
    constrain_node_label(part, relationship.from, source_label(*type));
    constrain_node_label(part, relationship.to, target_label(*type));
  }
  part.relationships.push_back(std::move(relationship));
  return true;
}

// A relationship type fixes the labels of its two ends, so a node next to one may be written
// without a label. This records the required label for the binding, or defers a failure when a
// different one is already recorded.
void Parser::constrain_node_label(PatternPart& part, std::string_view binding, NodeLabel required) {
  const auto contradicts = [&] {
    defer(QueryCode::query_type_mismatch, "query.match",
          fmt::format("binding `{}` contradicts the endpoint type required by its relationship", binding));
  };
  if (const auto recorded = node_bindings_.find(binding); recorded != node_bindings_.end()) {
    if (recorded->second && *recorded->second != required) {
      contradicts();
    } else {
      recorded->second = required;
    }
  }
  // A labelled node of this part carries its binding's recorded label, so
  // only the unlabelled ones change; a differing label was refused above.
  if (const auto waiting = unlabelled_.find(binding); waiting != unlabelled_.end()) {
    for (const std::size_t index : waiting->second) part.nodes[index].label = required;
    // Each waiting node needs its label once; later nodes of a recorded binding read it from
    // node_bindings_.
    unlabelled_.erase(waiting);
  }
}

// Checks that need the complete MATCH clause: the limits on parts, hops and variables, and a label
// for each node. All of them defer, so the rest of the syntax is still read.
void Parser::check_match() {
  if (parts_.size() > limits_.pattern_parts) {
    defer(QueryCode::pattern_part_limit_exceeded, "query",
          fmt::format("at most {} pattern parts", limits_.pattern_parts));
  }
  for (std::size_t index = 0; index < parts_.size(); ++index) {
    const PatternPart& part = parts_[index];
    // Collected per part, so an endpoint in one part does not excuse an unlabelled node of the
    // same name in another.
    std::unordered_set<std::string_view> endpoints;
    for (const RelationshipPlan& relationship : part.relationships) {
      endpoints.insert(relationship.from);
      endpoints.insert(relationship.to);
    }
    for (const NodePlan& node : part.nodes) {
      // An unlabelled endpoint is passed over because a known relationship type would have
      // labelled it; its unknown type is already a deferred failure.
      if (node.label || endpoints.contains(node.binding)) continue;
      defer(QueryCode::query_type_mismatch, fmt::format("query.match[{}].nodes[{}]", index, node.ordinal),
            fmt::format("`{}` needs a node label", node.binding));
    }
  }
  // Counted over all parts together, so splitting a long pattern at commas is measured as a whole.
  // The value is kept for the plan.
  max_joined_hops_ = joined_traversal_hops(parts_);
  if (max_joined_hops_ > limits_.traversal_hops) {
    defer(QueryCode::traversal_limit_exceeded, parts_.size() == 1 ? "query.match[0]" : "query.match",
          fmt::format("at most {} traversal hops", limits_.traversal_hops));
  }
  // The tables hold each name once, so `a` used in three places counts as one variable, and a
  // relationship without a name counts as none.
  const std::uint64_t variables = path_bindings_.size() + node_bindings_.size() + relationship_bindings_.size();
  if (variables > limits_.variables) {
    defer(QueryCode::variable_limit_exceeded, "query", fmt::format("at most {} variables", limits_.variables));
  }
}

// Only AND joins predicates. Any other word ends the clause and is left for run(), which then
// expects RETURN.
bool Parser::where_clause() {
  do {
    if (!predicate()) return false;
  } while (eat_word("and"));
  return true;
}

// True means refused, with the failure already recorded. Asked for on both sides of a comparison,
// so the call gets this specific message wherever it is written.
bool Parser::vector_search_refused() {
  if (!is_function_call("vector_similarity")) return false;
  fail(QueryError::make(QueryCode::query_construct_unsupported, "query.where",
                        "vector search is deferred from query contract version 1"));
  return true;
}

// Reads `binding.property` followed by an IS test or by a comparison with a parameter. The two
// calls are refused first, since they would otherwise be read as a binding and fail on the missing
// dot.
bool Parser::predicate() {
  if (vector_search_refused()) return false;
  if (is_function_call("exists")) {
    return fail(QueryCode::query_construct_unsupported, "`exists` is not admitted by query contract version 1");
  }
  const auto binding = identifier();
  if (!binding || !expect_symbol(".")) return false;
  const auto property = identifier();
  if (!property) return false;
  validate_property(*binding, *property);
  PropertyRef ref{.binding = std::string(*binding), .property = std::string(*property)};

  if (eat_word("is")) {
    // One optional NOT serves both tests, so IS NOT NULL and IS NOT ABSENT differ from the plain
    // forms only in `negated`.
    const bool negated = eat_word("not");
    if (eat_word("null")) {
      predicates_.emplace_back(IsNull{.property = std::move(ref), .negated = negated});
    } else if (eat_word("absent")) {
      predicates_.emplace_back(IsAbsent{.property = std::move(ref), .negated = negated});
    } else {
      return fail_syntax("expected NULL or ABSENT after IS");
    }
    return true;
  }

  const Token* token = peek();
  // The whole token is compared, so the order of the table does not matter and `<=` cannot be
  // mistaken for `<`. At the end of the input nothing matches and the syntax error below follows.
  const auto op = std::ranges::find_if(comparison_operators, [&](const ComparisonText& each) {
    return token != nullptr && token->kind == TokenKind::symbol && token->text == each.text;
  });
  if (op == comparison_operators.end()) return fail_syntax("expected a comparison operator");
  ++position_;
  if (vector_search_refused()) return false;
  // The right side has to be a parameter: literals and other properties are refused here, so
  // values reach the plan only by parameter name.
  if (!at_kind(TokenKind::parameter)) {
    return fail(QueryCode::query_construct_forbidden, "a comparison compares a property with a parameter");
  }
  predicates_.emplace_back(
      Comparison{.property = std::move(ref), .op = op->op, .parameter = std::string(tokens_[position_++].text)});
  return true;
}

// Checks a property against the label or type of its binding. A binding with neither is skipped,
// because check_match() or the relationship has already deferred a failure for it and a second one
// would be dropped.
void Parser::validate_property(std::string_view binding, std::string_view property) {
  const auto not_visible = [&] {
    defer(QueryCode::unknown_property, "query",
          fmt::format("`{}` is not a visible property of `{}`", property, binding));
  };
  if (const auto node = node_bindings_.find(binding); node != node_bindings_.end()) {
    if (node->second && !visible_property_type(*node->second, property)) not_visible();
    return;
  }
  if (const auto relationship = relationship_bindings_.find(binding); relationship != relationship_bindings_.end()) {
    if (relationship->second && !visible_property_type(*relationship->second, property)) not_visible();
    return;
  }
  defer(QueryCode::dynamic_schema_forbidden, "query", fmt::format("`{}` is not bound by the MATCH clause", binding));
}

// Reads the items first and compares their names afterwards. The views in `names` point into the
// columns, which no longer grow at that point.
bool Parser::return_clause() {
  projection_.distinct = eat_word("distinct");
  std::size_t index = 0;
  do {
    if (!return_item(index++)) return false;
  } while (eat_symbol(","));
  std::unordered_set<std::string_view> names;
  for (std::size_t column = 0; column < projection_.columns.size(); ++column) {
    const std::string& name = projection_.columns[column].name;
    // The path is given in full because no item is being read any more: for `a.x, b.x` both
    // columns are named x and the error points at query.return[1].
    if (!names.insert(name).second) {
      defer(QueryCode::duplicate_output_column, fmt::format("query.return[{}]", column),
            fmt::format("output column `{}` appears twice", name));
      // Only the first deferred failure is kept, so looking further would change nothing.
      break;
    }
  }
  return true;
}

// The column name is the alias if there is one, else the binding's name, else the property's name
// without its binding. Any other expression has no natural name and needs AS.
bool Parser::return_item(std::size_t index) {
  return_item_ = index;
  auto expression = expression_at(0);
  if (!expression) return false;
  if (const auto* list = std::get_if<Expression::List>(&expression->value); list != nullptr && list->items.empty()) {
    defer(QueryCode::query_type_mismatch, "query", "an empty list literal has no element type");
  }
  check_homogeneous(*expression);
  std::string name;
  if (eat_word("as")) {
    const auto alias = identifier();
    if (!alias) return false;
    name = *alias;
  } else if (const auto* binding = std::get_if<Expression::Binding>(&expression->value)) {
    name = binding->name;
  } else if (const auto* property = std::get_if<Expression::Property>(&expression->value)) {
    name = property->ref.property;
  } else {
    return fail_syntax("parameter, aggregate, list, and record expressions require AS aliases");
  }
  // Later failures must not be placed in this item. The early returns above leave the index set,
  // which does no harm because they end the parse.
  return_item_.reset();
  projection_.columns.push_back(Column{.name = std::move(name), .expression = std::move(*expression)});
  return true;
}

// Called after the word has been consumed, so the symbol test looks at what follows it. `case` is
// refused on its own, the other words only before `(`. A name bound in MATCH is let through, so a
// node called `case` can still be returned.
bool Parser::unsupported_word_in_expression(std::string_view name) {
  if (!is_one_of(name, unsupported_words) || binding_is_bound(name)) return false;
  if (!equals_ascii_lowered(name, "case") && !at_symbol("(")) return false;
  fail(QueryCode::query_construct_unsupported, fmt::format("`{}` is not admitted by query contract version 1", name));
  return true;
}

// The item itself has depth 0 and each list, record or function call adds one. With a limit of 2,
// `[[[$p]]]` has its lists at 0, 1 and 2, and $p at 3 goes to the recovery. The limit also bounds
// the recursion here.
std::optional<Expression> Parser::expression_at(std::uint64_t depth) {
  if (depth > limits_.ast_depth) return recover_expression_syntax();
  if (at_kind(TokenKind::parameter)) {
    return Expression{Expression::Parameter{std::string(tokens_[position_++].text)}};
  }
  if (eat_symbol("[")) {
    Expression::List list;
    // An empty list is accepted as syntax; return_item() defers a failure when it is the whole
    // item.
    if (eat_symbol("]")) return Expression{std::move(list)};
    do {
      auto item = expression_at(depth + 1);
      if (!item) return std::nullopt;
      list.items.push_back(std::move(*item));
    } while (eat_symbol(","));
    if (!expect_symbol("]")) return std::nullopt;
    return Expression{std::move(list)};
  }
  if (eat_symbol("{")) {
    Expression::Record record;
    std::unordered_set<std::string_view> names;
    // At least one field is required, and a comma has to be followed by another: `{}` and `{a:
    // $p,}` both fail in identifier().
    while (true) {
      const auto name = identifier();
      if (!name) return std::nullopt;
      if (!names.insert(*name).second) {
        defer(QueryCode::duplicate_output_column, "query", fmt::format("record field `{}` appears twice", *name));
      }
      if (!expect_symbol(":")) return std::nullopt;
      auto value = expression_at(depth + 1);
      if (!value) return std::nullopt;
      record.fields.push_back(RecordField{.name = std::string(*name), .value = std::move(*value)});
      if (eat_symbol(",")) continue;
      if (eat_symbol("}")) break;
      fail_syntax("expected `}`");
      return std::nullopt;
    }
    return Expression{std::move(record)};
  }
  if (!at_kind(TokenKind::word)) {
    fail_syntax("expected an identifier");
    return std::nullopt;
  }
  const std::string_view name = tokens_[position_++].text;
  // Runs before the call and bracket tests, so `exists(` is reported as an unsupported construct
  // and not as an unknown function.
  if (unsupported_word_in_expression(name)) return std::nullopt;
  if (at_symbol("[")) {
    fail(parse_phase(
        QueryError::make(QueryCode::dynamic_schema_forbidden, "query", "dynamic property lookup is forbidden")));
    return std::nullopt;
  }
  if (at_symbol("(")) return aggregate(name, depth);
  if (eat_symbol(".")) {
    const auto property = identifier();
    if (!property) return std::nullopt;
    // The binding is not looked up separately, since validate_property() already defers a failure
    // for a name it does not know.
    validate_property(name, *property);
    return Expression{
        Expression::Property{PropertyRef{.binding = std::string(name), .property = std::string(*property)}}};
  }
  if (!binding_is_bound(name)) {
    defer(QueryCode::dynamic_schema_forbidden, "query", fmt::format("`{}` is not bound by the MATCH clause", name));
  }
  return Expression{Expression::Binding{std::string(name)}};
}

// Entered with `(` as the current token and the name already consumed. Aggregates are the only
// functions admitted, so any other name stops the parse.
std::optional<Expression> Parser::aggregate(std::string_view name, std::uint64_t depth) {
  const auto function = parse_aggregate_function(name);
  if (!function) {
    fail(QueryCode::query_construct_forbidden, fmt::format("`{}` is not an admitted function", name));
    return std::nullopt;
  }
  ++position_;  // "("
  const bool distinct = eat_word("distinct");
  if (eat_symbol("*")) {
    if (!expect_symbol(")")) return std::nullopt;
    // The closing parenthesis has been read, so the misuse can be deferred while the rest of the
    // text is still checked.
    if (*function != AggregateFunction::count || distinct) {
      defer(QueryCode::invalid_aggregate, "query", "only count(*) takes a star, and it does not take DISTINCT");
    }
    return Expression{Expression::Aggregate{.function = *function, .distinct = false, .argument = {}}};
  }
  // The argument is one level deeper than the call, so nested calls count towards the depth limit
  // like brackets do.
  auto argument = expression_at(depth + 1);
  if (!argument || !expect_symbol(")")) return std::nullopt;
  if (argument->has_aggregate()) defer(QueryCode::invalid_aggregate, "query", "aggregates do not nest");
  return Expression{
      Expression::Aggregate{.function = *function, .distinct = distinct, .argument = Box(std::move(*argument))}};
}

// Takes over where expression_at() would go too deep and accepts the same syntax without building
// anything. It stops after exactly one expression, so the caller goes on with the comma or closing
// bracket that follows.
std::optional<Expression> Parser::recover_expression_syntax() {
  defer(QueryCode::ast_depth_exceeded, "query", fmt::format("expressions nest at most {} deep", limits_.ast_depth));
  // Consumes the over-deep expression with a stack on the heap: any text of
  // brackets is read without recursing.
  std::vector<Task> tasks{Task{}};
  while (!tasks.empty()) {
    // Copied, because the branches below pop and push on the same vector and a reference would not
    // survive that.
    const Task task = tasks.back();
    switch (task.kind) {
      case RecoveryTask::expect_expression: {
        tasks.pop_back();
        if (at_kind(TokenKind::parameter)) {
          ++position_;
        } else if (eat_symbol("[")) {
          if (!eat_symbol("]")) {
            // The tail is pushed first so that the element is read before it. For `[$p]` the stack
            // holds list_tail and an expression; $p removes the expression, `]` removes the tail,
            // and the empty stack ends the loop.
            tasks.push_back(Task{.kind = RecoveryTask::list_tail});
            tasks.push_back(Task{});
          }
        } else if (eat_symbol("{")) {
          tasks.push_back(Task{.kind = RecoveryTask::record_entry});
        } else if (at_kind(TokenKind::word)) {
          const std::string_view name = tokens_[position_++].text;
          if (unsupported_word_in_expression(name)) return std::nullopt;
          if (at_symbol("(")) {
            if (!parse_aggregate_function(name)) {
              fail(QueryCode::query_construct_forbidden, fmt::format("`{}` is not an admitted function", name));
              return std::nullopt;
            }
            ++position_;
            // The word is consumed but not recorded. Misuse of the star or of nested aggregates is
            // not reported here, as the depth failure was deferred first and would win anyway.
            eat_word("distinct");
            if (eat_symbol("*")) {
              if (!expect_symbol(")")) return std::nullopt;
            } else {
              // The closing parenthesis waits under the argument, however many tasks the argument
              // adds on top.
              tasks.push_back(Task{.kind = RecoveryTask::expect_symbol, .symbol = ")"});
              tasks.push_back(Task{});
            }
          } else if (eat_symbol(".")) {
            if (!identifier()) return std::nullopt;
          } else if (at_symbol("[")) {
            fail(parse_phase(QueryError::make(QueryCode::dynamic_schema_forbidden, "query",
                                              "dynamic property lookup is forbidden")));
            return std::nullopt;
          }
        } else {
          fail_syntax("expected an identifier");
          return std::nullopt;
        }
        break;
      }
      case RecoveryTask::list_tail:
        if (eat_symbol(",")) {
          // The tail stays on the stack beneath the next element, so it is asked again after each
          // one until `]` arrives.
          tasks.push_back(Task{});
        } else if (eat_symbol("]")) {
          tasks.pop_back();
        } else {
          fail_syntax("expected `]`");
          return std::nullopt;
        }
        break;
      case RecoveryTask::record_entry:
        tasks.pop_back();
        // Left to right order counts: the name has to be consumed before the colon is looked for.
        if (!identifier() || !expect_symbol(":")) return std::nullopt;
        tasks.push_back(Task{.kind = RecoveryTask::record_tail});
        tasks.push_back(Task{});
        break;
      case RecoveryTask::record_tail:
        if (eat_symbol(",")) {
          // Turns the tail into an entry, which pushes a new tail after the field name. The stack
          // therefore does not grow with the number of fields.
          tasks.back() = Task{.kind = RecoveryTask::record_entry};
        } else if (eat_symbol("}")) {
          tasks.pop_back();
        } else {
          fail_syntax("expected `}`");
          return std::nullopt;
        }
        break;
      case RecoveryTask::expect_symbol:
        tasks.pop_back();
        if (!expect_symbol(task.symbol)) return std::nullopt;
        break;
    }
  }
  // Never returned: the depth failure above is deferred.
  return Expression{Expression::Parameter{"__ast_depth_exceeded"}};
}

// Names the element kind that check_homogeneous() compares. Nothing means the kind is not known
// while parsing, as for parameters and aggregates, and such an item fits any list.
std::optional<std::string_view> Parser::kind_of(const Expression& expression) const {
  if (std::holds_alternative<Expression::List>(expression.value)) return "list";
  if (std::holds_alternative<Expression::Record>(expression.value)) return "record";
  if (const auto* binding = std::get_if<Expression::Binding>(&expression.value)) {
    if (const auto node = node_bindings_.find(binding->name); node != node_bindings_.end()) {
      if (!node->second) return std::nullopt;
      return *node->second == NodeLabel::content ? "node" : "layer";
    }
    if (relationship_bindings_.contains(binding->name)) return "relationship";
    // An unbound name ends up here too, but expression_at() has already deferred its failure, so
    // the answer has no effect.
    return "path";
  }
  if (const auto* property = std::get_if<Expression::Property>(&expression.value)) {
    const PropertyRef& ref = property->ref;
    if (const auto node = node_bindings_.find(ref.binding); node != node_bindings_.end()) {
      if (!node->second) return std::nullopt;
      return visible_property_type(*node->second, ref.property);
    }
    if (const auto relationship = relationship_bindings_.find(ref.binding);
        relationship != relationship_bindings_.end() && relationship->second) {
      return visible_property_type(*relationship->second, ref.property);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// The first item of known kind fixes the kind of the list, and every later known kind has to equal
// it. Nested lists count simply as "list" here and have their own elements checked by the
// recursion.
void Parser::check_homogeneous(const Expression& expression) {
  // Recursion stays within the depth limit: deeper expressions were replaced
  // by the recovery.
  if (const auto* list = std::get_if<Expression::List>(&expression.value)) {
    std::optional<std::string_view> fixed;
    for (const Expression& item : list->items) {
      const auto kind = kind_of(item);
      if (!kind) continue;
      if (!fixed) {
        fixed = kind;
      } else if (*kind != *fixed) {
        defer(QueryCode::query_type_mismatch, "query",
              fmt::format("a list cannot mix {} and {} elements", *fixed, *kind));
        // Leaves only the comparison; the nested items are still visited below.
        break;
      }
    }
    for (const Expression& item : list->items) check_homogeneous(item);
  } else if (const auto* record = std::get_if<Expression::Record>(&expression.value)) {
    for (const RecordField& field : record->fields) check_homogeneous(field.value);
  }
}

// Sorting goes by output column name alone, so a column returned as `b.x AS y` is ordered by y.
// The views in `columns` stay valid because the projection is complete.
bool Parser::order_clause() {
  std::unordered_set<std::string_view> columns;
  for (const Column& column : projection_.columns) columns.insert(column.name);
  do {
    const auto name = identifier();
    if (!name) return false;
    if (!columns.contains(*name)) {
      defer(QueryCode::dynamic_schema_forbidden, "query", fmt::format("ORDER BY `{}` is not an output column", *name));
    }
    Ordering ordering{.column = std::string(*name)};
    ordering.descending = eat_word("desc");
    // ASC is consumed but leaves no trace, since ascending is what a missing DESC means.
    if (!ordering.descending) eat_word("asc");
    if (eat_word("nulls")) {
      if (eat_word("first")) {
        // Only NULLS FIRST changes the flag; NULLS LAST and no NULLS at all leave it as Ordering
        // initialises it.
        ordering.nulls_last = false;
      } else if (!eat_word("last")) {
        return fail_syntax("expected FIRST or LAST after NULLS");
      }
    }
    orderings_.push_back(std::move(ordering));
  } while (eat_symbol(","));
  return true;
}

// A literal is checked here against the maximum; with a maximum of 8, LIMIT 8 passes and LIMIT 9
// is deferred. A parameter keeps only its name, because its value is not known while parsing.
// LIMIT 0 is accepted.
bool Parser::limit_clause() {
  if (at_kind(TokenKind::integer)) {
    const std::uint64_t rows = tokens_[position_++].value;
    if (rows > limits_.max_result_rows) {
      defer(QueryCode::row_limit_exceeded, "query.limit",
            fmt::format("LIMIT may not exceed {}", limits_.max_result_rows));
    }
    limit_ = LimitRows{rows};
    return true;
  }
  if (at_kind(TokenKind::parameter)) {
    limit_ = LimitParameter{std::string(tokens_[position_++].text)};
    return true;
  }
  return fail_syntax("LIMIT takes a nonnegative integer or a parameter");
}

// Called once, after a parse without failures, and leaves the parser's collections moved from.
QueryPlan Parser::assemble() {
  QueryPlan plan;
  std::unordered_set<std::string_view> membership_targets;
  // All targets of `contains` are gathered before any action is looked at, so the order of the
  // parts in the text does not matter.
  for (const PatternPart& part : parts_) {
    for (const RelationshipPlan& relationship : part.relationships) {
      if (relationship.relationship_type == RelationshipType::contains) membership_targets.insert(relationship.to);
    }
  }
  for (const PatternPart& part : parts_) {
    for (const RelationshipPlan& relationship : part.relationships) {
      const bool action = relationship.relationship_type == RelationshipType::expands ||
                          relationship.relationship_type == RelationshipType::references;
      // True when an expands or references relationship starts from a binding that some `contains`
      // relationship, in this part or another, leads to.
      if (action && membership_targets.contains(relationship.from)) plan.membership_feeds_action = true;
    }
  }
  // Moved only now, because both loops above read parts_ and the names in membership_targets point
  // into it.
  plan.parts = std::move(parts_);
  plan.predicates = std::move(predicates_);
  plan.projection = std::move(projection_);
  plan.orderings = std::move(orderings_);
  plan.limit = std::move(limit_);
  plan.max_joined_hops = max_joined_hops_;
  return plan;
}

}  // namespace

std::expected<QueryPlan, QueryError> parse(std::string_view query, const QueryLimits& limits) {
  // Checked before tokenizing, so the work on an oversized text ends here. The limit is in bytes
  // and inclusive: at the default, 8192 bytes pass and 8193 do not.
  if (query.size() > limits.query_bytes) {
    return std::unexpected(QueryError::make(QueryCode::query_bytes_exceeded, "query",
                                            fmt::format("query exceeds {} bytes", limits.query_bytes)));
  }
  auto tokens = query_parser::tokenize(query);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  // The parser keeps views into `query` while it runs, so the caller's text has to stay alive
  // until this returns; the names it puts into the plan are turned into strings first.
  return Parser(std::move(*tokens), limits).run();
}

}  // namespace vostrek::graph
