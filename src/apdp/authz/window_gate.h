// Keyed window gates: bounded limiters for repeated warnings. Each admits a key at most once per
// window and remembers at most `capacity` keys. Three process-wide gates serve every engine
// object; their callers drop the answer, so a gate's only effect is its own memory.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <functional>
#include <unordered_map>

#include "common/text.h"
#include "common/time.h"

namespace fh::apdp {

// Monotonic time as the span since a fixed origin, so that tests can move it. Implementations
// must be safe to call from any thread.
class MonotonicClock {
 public:
  virtual ~MonotonicClock() = default;
  virtual common::Duration now() const = 0;
};

// The operating system's monotonic clock, measured from the first reading in the process.
class SystemMonotonicClock final : public MonotonicClock {
 public:
  common::Duration now() const override;
  static std::shared_ptr<const MonotonicClock> shared();
};

// A monotonic clock that moves only when told to. Thread-safe.
class ManualMonotonicClock final : public MonotonicClock {
 public:
  common::Duration now() const override;
  void advance(common::Duration d);

 private:
  mutable std::mutex mu_;
  common::Duration now_;
};

constexpr common::Duration WARN_WINDOW = common::Duration::seconds(300);

class KeyedWindowGate {
 public:
  KeyedWindowGate(size_t capacity, common::Duration window,
                  std::shared_ptr<const MonotonicClock> clock = SystemMonotonicClock::shared());

  // True when the key is admitted now (its instant is recorded): a key admitted less than one
  // window ago is refused; a new key meeting a full gate first purges every entry at least one
  // window old and is refused when the gate is still full. Thread-safe; never fails.
  bool check(std::string_view key);

  size_t size() const;

 private:
  size_t capacity_;
  common::Duration window_;
  std::shared_ptr<const MonotonicClock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, common::Duration, common::TextHash, std::equal_to<>> seen_;
};

constexpr size_t USER_STORE_GATE_CAPACITY = 4;
constexpr size_t CONTEXT_KEY_GATE_CAPACITY = 64;
constexpr size_t UNRESOLVED_AGENT_GATE_CAPACITY = 512;

// The three process-wide gates, built on first use.
KeyedWindowGate& user_store_warn_gate();        // key "user_store"
KeyedWindowGate& stripped_key_warn_gate();      // key: the stripped reserved context key
KeyedWindowGate& unresolved_agent_warn_gate();  // key: the trimmed, cut agent id

}  // namespace fh::apdp
