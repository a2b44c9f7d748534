#include "runtime/rwlock.h"

#include <cassert>

#include "runtime/runtime.h"
#include "runtime/task.h"

namespace fh::rt {

AsyncRwLock::~AsyncRwLock() { assert(!writer_ && readers_ == 0 && head_ == nullptr); }

bool AsyncRwLock::can_acquire(bool exclusive) const noexcept {
  // Anyone already waiting goes first.
  if (head_ != nullptr) return false;
  return exclusive ? (!writer_ && readers_ == 0) : !writer_;
}

bool AsyncRwLock::try_acquire_node(Waiter& w) noexcept {
  if (!can_acquire(w.exclusive)) return false;
  if (w.exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  w.state = State::Granted;
  return true;
}

std::optional<AsyncRwLock::ReadGuard> AsyncRwLock::try_read() {
  if (!can_acquire(false)) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<AsyncRwLock::WriteGuard> AsyncRwLock::try_write() {
  if (!can_acquire(true)) return std::nullopt;
  writer_ = true;
  return WriteGuard(this);
}

void AsyncRwLock::enqueue(Waiter& w, std::coroutine_handle<> h) noexcept {
  w.handle = h;
  w.runtime = Runtime::current();
  w.state = State::Queued;
  w.prev = tail_;
  w.next = nullptr;
  if (tail_ != nullptr) {
    tail_->next = &w;
  } else {
    head_ = &w;
  }
  tail_ = &w;
  ++waiting_;
}

void AsyncRwLock::unlink(Waiter& w) noexcept {
  if (w.prev != nullptr) {
    w.prev->next = w.next;
  } else {
    head_ = w.next;
  }
  if (w.next != nullptr) {
    w.next->prev = w.prev;
  } else {
    tail_ = w.prev;
  }
  w.prev = w.next = nullptr;
  --waiting_;
}

void AsyncRwLock::abandon(Waiter& w) noexcept {
  switch (w.state) {
    case State::Queued:
      // A departing writer may have been all that held back the readers behind it.
      unlink(w);
      w.state = State::Idle;
      hand_over();
      break;
    case State::Granted:
      // Handed the lock but destroyed before resuming: give the hold back.
      w.state = State::Idle;
      release(w.exclusive);
      break;
    case State::Idle:
    case State::Taken:
      break;
  }
}

void AsyncRwLock::release(bool exclusive) noexcept {
  if (exclusive) {
    assert(writer_);
    writer_ = false;
  } else {
    assert(readers_ > 0);
    --readers_;
  }
  hand_over();
}

void AsyncRwLock::hand_over() noexcept {
  // First grant (the lock state changes before anyone runs), then wake, so that a coroutine
  // resumed inline finds the lock consistent. Granted waiters are chained through `next`.
  Waiter* granted_head = nullptr;
  Waiter* granted_tail = nullptr;
  while (head_ != nullptr) {
    Waiter* w = head_;
    if (w->exclusive) {
      if (writer_ || readers_ > 0) break;
      writer_ = true;
    } else {
      if (writer_) break;
      ++readers_;
    }
    unlink(*w);
    w->state = State::Granted;
    if (granted_tail != nullptr) {
      granted_tail->next = w;
    } else {
      granted_head = w;
    }
    granted_tail = w;
    if (w->exclusive) break;
  }
  for (Waiter* w = granted_head; w != nullptr;) {
    Waiter* next = w->next;
    w->next = nullptr;
    std::coroutine_handle<> h = w->handle;
    bool queued = false;
    if (w->runtime != nullptr) {
      try {
        w->runtime->schedule(h);
        queued = true;
      } catch (...) {
        // No room to queue it (out of memory): it runs now instead, as without a runtime.
      }
    }
    if (!queued) detail::run_trampoline(h);
    w = next;
  }
}

}  // namespace fh::rt
