// What g++ 12 does with the temporaries of a co_await's full-expression:
// each case awaits one shape and ends with "end" on standard output, or
// dies under AddressSanitizer (a double free, a free of a pointer into the
// coroutine frame, a read after free) at every optimisation level.
//
//   g++ -std=c++23 -O2 -fsanitize=address,undefined shapes.cpp -o shapes && ./shapes 7
//
// The tag at each case's awaiting line says what it shows, and what the
// coroutine check makes of it (run.sh and check_coroutines_test.sh hold
// both): "hazard" is miscompiled and refused; "unseen" is miscompiled and not
// seen by the text check; "safe" is compiled right and allowed; "refused" is
// compiled right but refused by the check's simple rule.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../support/async/co_try.h"

namespace asio = boost::asio;
using asio::awaitable;

// Long enough that every copy owns heap memory.
std::string text(char c) { return std::string(40, c); }

struct Plain {
  std::string a = text('a');
  std::string b;
};
struct Policy {
  std::string digest;
  std::vector<std::string> contracts;
};
// The shape of a model failure's details: texts and optional records.
struct Details {
  std::string category;
  std::string selection;
  std::optional<std::string> execution;
  std::optional<Policy> policy;
};
struct Failure {
  long id = 0;
  std::optional<Policy> policy;
  std::string name;
};
// Not an aggregate: built by its constructor.
struct Wrapped {
  explicit Wrapped(std::string v) : value(std::move(v)) {}
  std::string value;
};

Plain make_plain() { return Plain{text('p'), text('q')}; }

awaitable<std::size_t> take(std::string s) { co_return s.size(); }
awaitable<std::string> echo(std::string s) { co_return s; }
awaitable<std::size_t> take_plain(Plain p) { co_return p.a.size() + p.b.size(); }
awaitable<std::size_t> take_ref(const Plain& p) { co_return p.a.size(); }
awaitable<std::size_t> take_details(std::string message, Details d) { co_return message.size() + d.category.size(); }
awaitable<std::size_t> take_wrapped(Wrapped w) { co_return w.value.size(); }
awaitable<std::size_t> take_two(std::string s, Plain p) { co_return s.size() + p.a.size() + p.b.size(); }
awaitable<std::size_t> take_fn(std::function<std::size_t()> f) { co_return f(); }
awaitable<std::size_t> take_failure(Failure f) { co_return f.name.size() + (f.policy ? f.policy->digest.size() : 0); }
awaitable<std::size_t> pass_failure(Failure f) {
  auto passing = take_failure(std::move(f));
  co_return co_await std::move(passing);
}
awaitable<std::size_t> braced_default(std::string s, Plain p = {}) {  // refused: a braced default argument
  co_return s.size() + p.a.size();
}
awaitable<std::size_t> value_default(std::string s, Plain p = Plain()) { co_return s.size() + p.a.size(); }

awaitable<std::expected<std::size_t, std::string>> take_or_fail(std::string s, Plain p) {
  if (s.empty()) co_return std::unexpected(p.a);
  co_return s.size() + p.b.size();
}
std::string wrap_error(std::string e) { return "wrapped: " + e; }
awaitable<std::expected<std::size_t, std::string>> tried(bool cond, std::string a, bool convert) {
  if (convert) {
    VOSTREK_CO_TRY(n, take_or_fail(cond ? a : "x: " + a, {a, a}), wrap_error);
    co_return *n;
  }
  VOSTREK_CO_TRY(n, take_or_fail(cond ? std::string() : "x: " + a, Plain{a, a}));
  co_return *n + 1;
}

awaitable<std::size_t> shape(int which, bool cond, std::string a) {
  const std::optional<Policy> policy = Policy{text('d'), {text('c')}};
  std::size_t n = 0;
  switch (which) {
    case 1:
      n = co_await take(cond ? a : "x: " + a);  // hazard: a conditional of class type as an argument
      break;
    case 2:
      n = co_await take((cond ? a : text('b')) + "!");  // hazard: a conditional inside an argument
      break;
    case 3:
      n = (cond ? a : text('b')).size() + co_await take(a);  // hazard: a conditional beside the co_await
      break;
    case 4: {
      const std::string r = cond ? co_await echo(a) : text('b');  // hazard: a co_await inside a conditional
      n = r.size();
      break;
    }
    case 5:
      n = co_await (cond ? take(a) : take(text('b')));  // hazard: a conditional choosing the awaitable
      break;
    case 6:
      n = co_await take_plain({a, a});  // hazard: an aggregate from braces
      break;
    case 7:
      n = co_await take_details(
          a, {.category = "model_unavailable", .selection = a, .policy = policy});  // hazard: designated initialisers
      break;
    case 8:
      n = co_await take_plain(Plain{a, a});  // hazard: a typed aggregate from braces
      break;
    case 9:
      n = co_await take_plain({});  // hazard: an aggregate from empty braces
      break;
    case 10:
      n = co_await take_ref(Plain{a, a});  // hazard: an aggregate bound to a reference parameter
      break;
    case 11:
      n = co_await take_fn([a] { return a.size(); });  // hazard: a lambda capturing by value
      break;
    case 12:
      n = co_await braced_default(a);  // hazard: a braced default argument (refused at its declaration)
      break;
    case 13:
      n = co_await take_plain(Plain(a, a));  // unseen: an aggregate from parentheses reads as a constructor call
      break;
    case 14:
      n = co_await take("x: " + a);  // safe: a concatenated string is a call's result
      break;
    case 15:
      n = co_await take_plain(make_plain());  // safe: a call's result passed on
      break;
    case 16:
      n = co_await take(std::string(a));  // safe: a functional cast
      break;
    case 17: {
      auto pending = take(cond ? a : "x: " + a);  // safe: the call named before the co_await
      n = co_await std::move(pending);
      break;
    }
    case 18: {
      Details details{.category = "model_unavailable", .selection = a, .policy = policy};  // safe: the aggregate named
      n = co_await take_details(a, std::move(details));
      break;
    }
    case 19: {
      Failure failure{.id = 1, .policy = policy, .name = a};
      n = co_await pass_failure(std::move(failure));  // safe: a by-value parameter moved down a chain
      break;
    }
    case 20:
      n = co_await value_default(a);  // safe: a value-initialised default argument
      break;
    case 21: {
      const auto length = [&a] { return a.size(); };
      n = co_await take_fn(length);  // safe: a lambda capturing by reference
      break;
    }
    case 22: {
      const std::string b = text('b');
      n = co_await take(cond ? a : b);  // refused: a conditional of two lvalues makes no temporary
      break;
    }
    case 23:
      n = co_await take_wrapped(Wrapped{a});  // refused: braces calling a constructor make no aggregate
      break;
    case 24: {
      auto pending = tried(cond, a, which == 24);  // safe: the statement macro names the call with its temporaries
      const auto tried_n = co_await std::move(pending);
      n = tried_n ? *tried_n : tried_n.error().size();
      break;
    }
    case 25: {
      auto pending = tried(cond, a, false);  // safe: the statement macro passing the error on unconverted
      const auto tried_n = co_await std::move(pending);
      n = tried_n ? *tried_n : tried_n.error().size();
      break;
    }
    case 26: {
      const Plain held{a, a};
      const Plain* ptr = &held;
      n = co_await take_two(ptr->a, Plain{a, a});  // hazard: a typed aggregate after a member access through `->`
      break;
    }
    case 27: {
      const Plain held{a, a};
      const Plain* ptr = &held;
      n = co_await take_details(
          ptr->a, Details{.category = "model_unavailable", .selection = a});  // hazard: designated, after `->`
      break;
    }
    default:
      std::fprintf(stderr, "no case %d\n", which);
      std::exit(2);
  }
  co_return n;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: shapes CASE\n");
    return 2;
  }
  asio::io_context io;
  const int which = std::atoi(argv[1]);
  for (const bool cond : {false, true}) {
    asio::co_spawn(io, shape(which, cond, text('x')), [](std::exception_ptr, std::size_t) {});
    io.run();
    io.restart();
  }
  std::puts("end");
  return 0;
}
