#include "runtime/runtime.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

#include "common/per_thread.h"

namespace fh::rt {

namespace {

// Initial-exec: one load instead of a call into the dynamic linker per access (the engine is a
// shared library); a pointer takes a few bytes of the static TLS block.
[[gnu::tls_model("initial-exec")]] thread_local Runtime* t_current = nullptr;

#if FH_KEEP_FREED_MEMORY
// Freed frames by size class (multiples of GRAIN bytes up to CLASSES * GRAIN), a few of each,
// freed when their thread exits.
struct FramePool {
  static constexpr std::size_t GRAIN = 256;
  static constexpr std::size_t CLASSES = 32;
  static constexpr uint32_t KEEP = 4;
  void* heads[CLASSES] = {};
  uint32_t counts[CLASSES] = {};
  // A pool made after the thread's scratch was dropped (for a frame a later destructor frees)
  // keeps nothing, as nothing would free it.
  uint32_t keep = common::detail::thread_scratch_dropped() ? 0 : KEEP;

  FramePool() = default;
  FramePool(const FramePool&) = delete;
  FramePool& operator=(const FramePool&) = delete;
  ~FramePool() {
    for (void* p : heads) {
      while (p != nullptr) {
        void* next = *static_cast<void**>(p);
        ::operator delete(p);
        p = next;
      }
    }
  }
};

std::size_t frame_class(std::size_t n) { return (n - 1) / FramePool::GRAIN; }
#endif

}  // namespace

namespace detail {

#if FH_KEEP_FREED_MEMORY
void* frame_alloc(std::size_t n) {
  const std::size_t c = frame_class(n);
  if (c >= FramePool::CLASSES) return ::operator new(n);
  FramePool& pool = common::PerThread<FramePool>::get();
  if (void* p = pool.heads[c]) {
    pool.heads[c] = *static_cast<void**>(p);
    --pool.counts[c];
    return p;
  }
  // The whole class, so that the frame can serve any other of its class later.
  return ::operator new((c + 1) * FramePool::GRAIN);
}

// Never makes the pool: a frame may be freed on a thread that has none, and freeing must not fail.
void frame_free(void* p, std::size_t n) noexcept {
  const std::size_t c = frame_class(n);
  FramePool* pool = common::PerThread<FramePool>::existing();
  if (c < FramePool::CLASSES && pool != nullptr && pool->counts[c] < pool->keep) {
    *static_cast<void**>(p) = pool->heads[c];
    pool->heads[c] = p;
    ++pool->counts[c];
    return;
  }
  ::operator delete(p);
}
#else
void* frame_alloc(std::size_t n) { return ::operator new(n); }
void frame_free(void* p, std::size_t) noexcept { ::operator delete(p); }
#endif

}  // namespace detail

namespace {

// Owns a spawned task: reports its end (and any escaped exception) to the runtime and frees its
// own frame when the task finishes.
struct SpawnWrapper {
  struct promise_type {
    Runtime* runtime;
    std::exception_ptr error;

    promise_type(Runtime& rt, Task<void>&) noexcept : runtime(&rt) {}
    SpawnWrapper get_return_object() noexcept {
      return {std::coroutine_handle<promise_type>::from_promise(*this)};
    }
    std::suspend_always initial_suspend() const noexcept { return {}; }

    struct Final {
      bool await_ready() const noexcept { return false; }
      void await_suspend(std::coroutine_handle<promise_type> h) const noexcept {
        h.promise().runtime->spawned_finished(h, std::move(h.promise().error));
        h.destroy();
      }
      void await_resume() const noexcept {}
    };
    Final final_suspend() const noexcept { return {}; }
    void return_void() const noexcept {}
    void unhandled_exception() noexcept { error = std::current_exception(); }
  };
  std::coroutine_handle<promise_type> handle;
};

SpawnWrapper run_spawned(Runtime& /*rt*/, Task<void> task) { co_await std::move(task); }

// Restores the thread's current runtime and the driving flag however drive() ends.
class DriveScope {
 public:
  DriveScope(Runtime* rt, bool& driving) : prev_(t_current), driving_(driving) {
    t_current = rt;
    driving_ = true;
  }
  ~DriveScope() {
    t_current = prev_;
    driving_ = false;
  }
  DriveScope(const DriveScope&) = delete;
  DriveScope& operator=(const DriveScope&) = delete;

 private:
  Runtime* prev_;
  bool& driving_;
};

}  // namespace

Runtime::Runtime() = default;

Runtime::~Runtime() {
  // Destroying a frame may release locks, which queues other coroutines here; the queue is
  // dropped afterwards without resuming anything.
  while (!spawned_.empty()) {
    void* addr = *spawned_.begin();
    spawned_.erase(spawned_.begin());
    std::coroutine_handle<>::from_address(addr).destroy();
  }
  ready_.clear();
}

Runtime* Runtime::current() noexcept { return t_current; }

void Runtime::schedule(std::coroutine_handle<> h) { ready_.push_back(h); }

void Runtime::spawn(Task<void> task) {
  if (!task.valid()) throw std::logic_error("spawn: empty task");
  SpawnWrapper w = run_spawned(*this, std::move(task));
  spawned_.insert(w.handle.address());
  ready_.push_back(w.handle);
}

void Runtime::spawned_finished(std::coroutine_handle<> h, std::exception_ptr error) noexcept {
  spawned_.erase(h.address());
  if (error) {
    try {
      spawn_errors_.push_back(std::move(error));
    } catch (...) {
      // Out of memory while recording a failure: the task has ended either way.
    }
  }
}

std::vector<std::exception_ptr> Runtime::take_spawn_errors() { return std::exchange(spawn_errors_, {}); }

void Runtime::drive(std::coroutine_handle<> root) {
  if (driving_) throw std::logic_error("block_on: nested call on the same runtime");
  DriveScope scope(this, driving_);
  ready_.push_back(root);
  while (!root.done()) {
    if (ready_.empty()) {
      throw std::logic_error("block_on: the task waits for something that can never happen");
    }
    std::coroutine_handle<> h = ready_.front();
    ready_.pop_front();
    detail::run_trampoline(h);
  }
}

}  // namespace fh::rt
