#pragma once
// The one statement a coroutine writes to await a result and hand its error
// up. It names the awaited call before the co_await, the shape g++ 12
// compiles right whatever temporaries the call's arguments make.
//
//   VOSTREK_CO_TRY(thread, get_thread(service, id));                  // same error type
//   VOSTREK_CO_TRY(rows, store.read_rows(id), ProductError::from);   // converted
//   use(*thread, *rows);
//
// `name` is the awaited std::expected, holding a value after the statement;
// `convert`, when given, is applied to the moved error. The call's
// temporaries end before the co_await, where the coroutine first runs: one
// that takes a reference must be handed what outlives the statement.
#include <expected>
#include <utility>

#define VOSTREK_CO_TRY(name, call, ...)           \
  auto name##_awaited = call;                     \
  auto name = co_await std::move(name##_awaited); \
  if (!name) co_return std::unexpected(__VA_ARGS__(std::move(name).error()))
