/*
 * Keeps the state shared by copies of a RequestContext, and the lookups on a Request. Each call to
 * cancellation_slot adds a signal to the shared list; mark_client_gone sets the flag and emits on
 * the signals gathered so far. One mutex guards both flag and list.
 */
#include "support/http/request.h"

#include <list>
#include <mutex>
#include <vector>

namespace vostrek::http {

namespace detail {

struct ClientWatch {
  std::mutex mutex;
  bool gone = false;
  // A list keeps the signals where they are while slots point into them.
  std::list<boost::asio::cancellation_signal> signals;
};

}  // namespace detail

RequestContext::RequestContext() : watch_(std::make_shared<detail::ClientWatch>()) {}

bool RequestContext::client_gone() const noexcept {
  std::lock_guard lock(watch_->mutex);
  return watch_->gone;
}

boost::asio::cancellation_slot RequestContext::cancellation_slot() {
  std::lock_guard lock(watch_->mutex);
  return watch_->signals.emplace_back().slot();
}

void RequestContext::mark_client_gone() {
  std::vector<boost::asio::cancellation_signal*> signals;
  {
    std::lock_guard lock(watch_->mutex);
    // A second call stops here, so no signal is emitted twice.
    if (watch_->gone) return;
    watch_->gone = true;
    // The pointers stay good after the unlock because nothing here erases from the list, and
    // adding to it moves no element.
    for (auto& signal : watch_->signals) signals.push_back(&signal);
  }
  // Cancellation handlers run outside the mutex: they may ask for new slots.
  for (auto* signal : signals) signal->emit(boost::asio::cancellation_type::terminal);
}

bool iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    // Only A to Z are folded; other bytes must match exactly.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

// Unlike header names, parameter names are case-sensitive.
const PathParam* Request::param(std::string_view name) const {
  for (const PathParam& p : params) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace vostrek::http
