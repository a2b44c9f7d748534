#include "apdp/authz/window_gate.h"

#include <utility>

namespace fh::apdp {

namespace {

// Elapsed time from `then` to `now`, zero when the clock reads earlier.
common::Duration saturating_since(common::Duration now, common::Duration then) {
  auto d = now.checked_sub(then);
  if (!d || d->is_negative()) return common::Duration();
  return *d;
}

}  // namespace

common::Duration SystemMonotonicClock::now() const {
  static const common::MonotonicInstant origin = common::MonotonicInstant::now();
  return common::MonotonicInstant::now().saturating_duration_since(origin);
}

std::shared_ptr<const MonotonicClock> SystemMonotonicClock::shared() {
  static const auto clock = std::make_shared<const SystemMonotonicClock>();
  return clock;
}

common::Duration ManualMonotonicClock::now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void ManualMonotonicClock::advance(common::Duration d) {
  std::lock_guard lock(mu_);
  if (auto next = now_.checked_add(d)) now_ = *next;
}

KeyedWindowGate::KeyedWindowGate(size_t capacity, common::Duration window,
                                 std::shared_ptr<const MonotonicClock> clock)
    : capacity_(capacity), window_(window), clock_(std::move(clock)) {}

bool KeyedWindowGate::check(std::string_view key) {
  const common::Duration now = clock_->now();
  std::lock_guard lock(mu_);
  if (auto it = seen_.find(key); it != seen_.end()) {
    // A known key is refreshed in place once it has aged out, full gate or not.
    if (saturating_since(now, it->second) < window_) return false;
    it->second = now;
    return true;
  }
  if (seen_.size() >= capacity_) {
    std::erase_if(seen_, [&](const auto& entry) { return saturating_since(now, entry.second) >= window_; });
    if (seen_.size() >= capacity_) return false;
  }
  seen_.emplace(std::string(key), now);
  return true;
}

size_t KeyedWindowGate::size() const {
  std::lock_guard lock(mu_);
  return seen_.size();
}

KeyedWindowGate& user_store_warn_gate() {
  static KeyedWindowGate gate(USER_STORE_GATE_CAPACITY, WARN_WINDOW);
  return gate;
}

KeyedWindowGate& stripped_key_warn_gate() {
  static KeyedWindowGate gate(CONTEXT_KEY_GATE_CAPACITY, WARN_WINDOW);
  return gate;
}

KeyedWindowGate& unresolved_agent_warn_gate() {
  static KeyedWindowGate gate(UNRESOLVED_AGENT_GATE_CAPACITY, WARN_WINDOW);
  return gate;
}

}  // namespace fh::apdp
