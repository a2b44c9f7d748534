// Task<T>: a lazy, move-only coroutine that produces a T (or nothing, for Task<void>).
//
// A task does nothing until it is awaited (co_await) or driven by Runtime::block_on. Awaiting
// starts it by symmetric transfer, and when it finishes control transfers straight back to the
// awaiter, so arbitrarily long chains of awaits use constant stack. The transfer goes through a
// per-thread trampoline rather than a returned coroutine_handle: g++ turns the latter into a real
// tail call only when optimising, and debug or sanitizer builds would overflow the stack. An exception that escapes the
// task body is stored and rethrown from the co_await (or from block_on).
//
// Coroutine parameters should be taken by value: a reference parameter dangles once the
// caller's temporary is gone, because the body runs later.
//
// Not thread-safe: a task is awaited once, from one thread.
#pragma once

#include <coroutine>
#include <cstddef>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace fh::rt {

template <class T = void>
class Task;

namespace detail {

// The trampoline: run_trampoline resumes a coroutine and then whichever coroutine it handed
// control to with transfer_to while suspending, and so on, in a loop on one stack frame.
// Initial-exec, as the runtime's current pointer is.
[[gnu::tls_model("initial-exec")]] inline thread_local std::coroutine_handle<>* t_trampoline_slot = nullptr;

inline void run_trampoline(std::coroutine_handle<> h) {
  struct Restore {
    std::coroutine_handle<>* prev;
    ~Restore() { t_trampoline_slot = prev; }
  };
  std::coroutine_handle<> slot;
  Restore restore{std::exchange(t_trampoline_slot, &slot)};
  while (h) {
    slot = {};
    h.resume();
    h = slot;
  }
}

// Called from await_suspend only: the suspending coroutine hands control to h.
inline void transfer_to(std::coroutine_handle<> h) {
  if (t_trampoline_slot != nullptr) {
    *t_trampoline_slot = h;
  } else {
    run_trampoline(h);
  }
}

// Frames of coroutines: kept per thread by size when freed, for the next ones of that size. A
// request runs a handful of tasks whose frames are a few kilobytes, past what the allocator keeps
// at hand.
void* frame_alloc(std::size_t n);
void frame_free(void* p, std::size_t n) noexcept;

struct PromiseBase {
  static void* operator new(std::size_t n) { return frame_alloc(n); }
  static void operator delete(void* p, std::size_t n) noexcept { frame_free(p, n); }

  std::coroutine_handle<> continuation;
  std::exception_ptr error;
  bool taken = false;

  struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    template <class P>
    void await_suspend(std::coroutine_handle<P> h) const noexcept {
      if (std::coroutine_handle<> next = h.promise().continuation) transfer_to(next);
    }
    void await_resume() const noexcept {}
  };

  std::suspend_always initial_suspend() const noexcept { return {}; }
  FinalAwaiter final_suspend() const noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }

  void check_take() {
    if (taken) throw std::logic_error("Task result taken twice");
    taken = true;
    if (error) std::rethrow_exception(error);
  }
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;

  Task<T> get_return_object() noexcept;

  template <class U = T>
    requires std::is_constructible_v<T, U&&>
  void return_value(U&& v) {
    value.emplace(std::forward<U>(v));
  }

  T take() {
    check_take();
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() const noexcept {}
  void take() { check_take(); }
};

}  // namespace detail

template <class T>
class [[nodiscard]] Task {
 public:
  static_assert(!std::is_reference_v<T>, "Task<T&> is not supported; return a value or pointer");
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  // An empty task; awaiting it throws std::logic_error.
  Task() noexcept = default;
  explicit Task(Handle h) noexcept : h_(h) {}
  Task(Task&& other) noexcept : h_(std::exchange(other.h_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  // Destroying a task that has not finished destroys its frame (and the tasks it awaits).
  ~Task() { reset(); }

  bool valid() const noexcept { return static_cast<bool>(h_); }
  bool done() const noexcept { return h_ && h_.done(); }

  struct Awaiter {
    Handle h;
    bool await_ready() const noexcept { return !h || h.done(); }
    void await_suspend(std::coroutine_handle<> awaiting) const noexcept {
      h.promise().continuation = awaiting;
      detail::transfer_to(h);
    }
    T await_resume() const {
      if (!h) throw std::logic_error("awaiting an empty Task");
      return h.promise().take();
    }
  };

  Awaiter operator co_await() && noexcept { return Awaiter{h_}; }
  Awaiter operator co_await() & noexcept { return Awaiter{h_}; }

  // For the runtime: the coroutine handle, still owned by this task.
  Handle handle() const noexcept { return h_; }

 private:
  void reset() noexcept {
    if (h_) {
      h_.destroy();
      h_ = {};
    }
  }

  Handle h_{};
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

}  // namespace fh::rt
