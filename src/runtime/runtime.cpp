#include "runtime/runtime.h"

#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace fh::rt {

namespace {

// Initial-exec: one load instead of a call into the dynamic linker per access (the engine is a
// shared library); a pointer takes a few bytes of the static TLS block.
[[gnu::tls_model("initial-exec")]] thread_local Runtime* t_current = nullptr;

#if defined(__SANITIZE_ADDRESS__)
#define FH_FRAME_POOL 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FH_FRAME_POOL 0
#endif
#endif
#ifndef FH_FRAME_POOL
#define FH_FRAME_POOL 1
#endif

#if FH_FRAME_POOL
// Freed frames by size class (multiples of GRAIN bytes up to CLASSES * GRAIN), a few of each. The
// pool is reached through one initial-exec pointer (the engine is a shared library, where an
// ordinary thread_local costs a call into the dynamic linker per access) and lives on the heap,
// freed when its thread exits; frames freed after that go straight to the allocator.
struct FramePool {
  static constexpr std::size_t GRAIN = 256;
  static constexpr std::size_t CLASSES = 32;
  static constexpr uint32_t KEEP = 4;
  void* heads[CLASSES] = {};
  uint32_t counts[CLASSES] = {};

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
[[gnu::tls_model("initial-exec")]] thread_local FramePool* t_frames = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool t_frames_closed = false;

struct FramePoolOwner {
  ~FramePoolOwner() {
    delete t_frames;
    t_frames = nullptr;
    t_frames_closed = true;
  }
};

[[gnu::noinline]] FramePool* open_frame_pool() {
  if (t_frames_closed) return nullptr;
  thread_local FramePoolOwner owner;
  t_frames = new FramePool;
  return t_frames;
}

std::size_t frame_class(std::size_t n) { return (n - 1) / FramePool::GRAIN; }
#endif

}  // namespace

namespace detail {

#if FH_FRAME_POOL
void* frame_alloc(std::size_t n) {
  const std::size_t c = frame_class(n);
  if (c >= FramePool::CLASSES) return ::operator new(n);
  if (FramePool* pool = t_frames; pool != nullptr) {
    if (void* p = pool->heads[c]) {
      pool->heads[c] = *static_cast<void**>(p);
      --pool->counts[c];
      return p;
    }
  }
  // The whole class, so that the frame can serve any other of its class later.
  return ::operator new((c + 1) * FramePool::GRAIN);
}

void frame_free(void* p, std::size_t n) noexcept {
  const std::size_t c = frame_class(n);
  if (c < FramePool::CLASSES) {
    FramePool* pool = t_frames;
    if (pool == nullptr) pool = open_frame_pool();
    if (pool != nullptr && pool->counts[c] < FramePool::KEEP) {
      *static_cast<void**>(p) = pool->heads[c];
      pool->heads[c] = p;
      ++pool->counts[c];
      return;
    }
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
