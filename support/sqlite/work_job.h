#pragma once
// A store's work as a job of its write road, and the typed answer taken back
// out of it: all a store's `write<T>` and `read<T>` templates need, without
// the road itself (write_road.h) or Asio's reactor.
//
//   road::Captured<T> out;
//   auto job = road::capture_into<T, Error>(out, work);
//   ... run the job on the road; on success:
//   return road::release<T, Error>(out);
#include <any>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace vostrek::sqlite {

class Session;

// A work's own refusal (the store's error), opaque to the road. Not a bare
// std::any, which takes any copyable value: asked whether it takes the
// expected holding it, clang finds that question depending on itself.
class WorkRefusal {
 public:
  WorkRefusal() = default;

  template <class Error>
  static WorkRefusal of(Error error) {
    WorkRefusal refusal;
    refusal.error_ = std::move(error);
    return refusal;
  }

  // The store's error it was made of.
  template <class Error>
  Error take() && {
    return std::any_cast<Error>(std::move(error_));
  }

 private:
  std::any error_;
};
using WorkResult = std::expected<void, WorkRefusal>;
using WorkJob = std::function<WorkResult(Session&)>;

// Whether the road may run a write's job again from its start, in a new
// transaction. Allowed only for a job whose every effect is on its session
// and on the answer it captures (no captured value moved out, nothing done
// outside the database), so that a second run leaves what one run would.
// A group made only of such writes runs without a savepoint for each, and
// again with them only when one of its writes refuses.
enum class Rerun { forbidden, allowed };

namespace road {

// Where the job leaves the value of its work.
template <class T>
using Captured = std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>;

// `work` (Session& to std::expected<T, Error>) as a job of the road: its
// value goes to `out`, its refusal travels opaque. Both must outlive the job.
template <class T, class Error, class Work>
WorkJob capture_into(Captured<T>& out, Work& work) {
  return [&out, &work](Session& session) -> WorkResult {
    std::expected<T, Error> result = work(session);
    if (!result) return std::unexpected(WorkRefusal::of(std::move(result.error())));
    if constexpr (std::is_void_v<T>) {
      out.emplace(true);
    } else {
      out.emplace(std::move(*result));
    }
    return {};
  };
}

template <class T, class Error>
std::expected<T, Error> release(Captured<T>& out) {
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*out);
  }
}

}  // namespace road

}  // namespace vostrek::sqlite
