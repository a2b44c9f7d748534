// An asynchronous read-write lock for coroutines, and RwLock<T>, a value guarded by one.
//
// Waiters are served strictly in arrival order: a writer that waits blocks every reader that
// arrives after it, and consecutive waiting readers are admitted together. On release the lock
// is handed over: the next waiters own it before they are resumed, so no newcomer can overtake
// them. Waiting coroutines are resumed through the runtime they suspended on (or directly, when
// they suspended outside any runtime).
//
// Single-threaded, like the runtime: one lock is used from one thread at a time. Guards are
// move-only and release on destruction. Destroying a coroutine frame while it waits (or after
// the lock was handed to it but before it resumed) gives its place or its hold back.
#pragma once

#include <coroutine>
#include <cstddef>
#include <optional>
#include <utility>

namespace fh::rt {

class Runtime;

class AsyncRwLock {
  // A waiting (or just granted) acquirer, linked into the lock's FIFO queue; it lives inside the
  // awaitable, in the waiting coroutine's frame.
  enum class State : unsigned char { Idle, Queued, Granted, Taken };
  struct Waiter {
    AsyncRwLock* lock = nullptr;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::coroutine_handle<> handle;
    Runtime* runtime = nullptr;
    bool exclusive = false;
    State state = State::Idle;
  };

 public:
  AsyncRwLock() = default;
  // The lock must not be held or waited on when destroyed (asserted).
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  template <bool Exclusive>
  class [[nodiscard]] Guard {
   public:
    Guard() noexcept = default;
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        lock_ = std::exchange(other.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    // Releases early; a no-op on an empty or already released guard.
    void unlock() noexcept {
      if (lock_) std::exchange(lock_, nullptr)->release(Exclusive);
    }
    bool owns_lock() const noexcept { return lock_ != nullptr; }

   private:
    friend class AsyncRwLock;
    explicit Guard(AsyncRwLock* l) noexcept : lock_(l) {}
    AsyncRwLock* lock_ = nullptr;
  };
  using ReadGuard = Guard<false>;
  using WriteGuard = Guard<true>;

  // The awaitable of read() / write(). Not movable: it lives in the awaiting coroutine's frame.
  template <bool Exclusive>
  class [[nodiscard]] Acquire {
   public:
    explicit Acquire(AsyncRwLock& lock) noexcept { node_.lock = &lock; node_.exclusive = Exclusive; }
    Acquire(const Acquire&) = delete;
    Acquire& operator=(const Acquire&) = delete;
    ~Acquire() { node_.lock->abandon(node_); }

    bool await_ready() noexcept { return node_.lock->try_acquire_node(node_); }
    void await_suspend(std::coroutine_handle<> h) noexcept { node_.lock->enqueue(node_, h); }
    Guard<Exclusive> await_resume() noexcept {
      node_.state = State::Taken;
      return Guard<Exclusive>(node_.lock);
    }

   private:
    Waiter node_;
  };
  using ReadAcquire = Acquire<false>;
  using WriteAcquire = Acquire<true>;

  // co_await lock.read() / co_await lock.write() yield a guard.
  ReadAcquire read() noexcept { return ReadAcquire(*this); }
  WriteAcquire write() noexcept { return WriteAcquire(*this); }

  // Acquire without waiting; fails when the lock is held incompatibly or anyone is waiting.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  size_t reader_count() const noexcept { return readers_; }
  bool write_locked() const noexcept { return writer_; }
  size_t waiter_count() const noexcept { return waiting_; }

 private:
  bool can_acquire(bool exclusive) const noexcept;
  bool try_acquire_node(Waiter& w) noexcept;
  void enqueue(Waiter& w, std::coroutine_handle<> h) noexcept;
  void unlink(Waiter& w) noexcept;
  void abandon(Waiter& w) noexcept;
  void release(bool exclusive) noexcept;
  void hand_over() noexcept;

  size_t readers_ = 0;
  bool writer_ = false;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
  size_t waiting_ = 0;
};

// A T guarded by an AsyncRwLock: co_await value.read() gives shared const access, co_await
// value.write() exclusive mutable access, both for the lifetime of the guard.
template <class T>
class RwLock {
 public:
  template <class... Args>
  explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

  class ReadGuard {
   public:
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_; }
    void unlock() noexcept { guard_.unlock(); }

   private:
    friend class RwLock;
    ReadGuard(AsyncRwLock::ReadGuard g, const T* v) noexcept : guard_(std::move(g)), value_(v) {}
    AsyncRwLock::ReadGuard guard_;
    const T* value_;
  };

  class WriteGuard {
   public:
    T& operator*() const noexcept { return *value_; }
    T* operator->() const noexcept { return value_; }
    void unlock() noexcept { guard_.unlock(); }

   private:
    friend class RwLock;
    WriteGuard(AsyncRwLock::WriteGuard g, T* v) noexcept : guard_(std::move(g)), value_(v) {}
    AsyncRwLock::WriteGuard guard_;
    T* value_;
  };

  class [[nodiscard]] ReadAcquire : public AsyncRwLock::ReadAcquire {
   public:
    ReadAcquire(AsyncRwLock& l, const T* v) noexcept : AsyncRwLock::ReadAcquire(l), value_(v) {}
    ReadGuard await_resume() noexcept {
      return ReadGuard(AsyncRwLock::ReadAcquire::await_resume(), value_);
    }

   private:
    const T* value_;
  };

  class [[nodiscard]] WriteAcquire : public AsyncRwLock::WriteAcquire {
   public:
    WriteAcquire(AsyncRwLock& l, T* v) noexcept : AsyncRwLock::WriteAcquire(l), value_(v) {}
    WriteGuard await_resume() noexcept {
      return WriteGuard(AsyncRwLock::WriteAcquire::await_resume(), value_);
    }

   private:
    T* value_;
  };

  ReadAcquire read() noexcept { return ReadAcquire(lock_, &value_); }
  WriteAcquire write() noexcept { return WriteAcquire(lock_, &value_); }

  std::optional<ReadGuard> try_read() {
    if (auto g = lock_.try_read()) return ReadGuard(std::move(*g), &value_);
    return std::nullopt;
  }
  std::optional<WriteGuard> try_write() {
    if (auto g = lock_.try_write()) return WriteGuard(std::move(*g), &value_);
    return std::nullopt;
  }

  // Unsynchronised access, for set-up and tear-down when no coroutine can hold the lock.
  T& get_unsynchronized() noexcept { return value_; }
  const T& get_unsynchronized() const noexcept { return value_; }

 private:
  AsyncRwLock lock_;
  T value_;
};

}  // namespace fh::rt
