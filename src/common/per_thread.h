// Per-thread scratch that the request path reaches with one load.
//
// The engine is loaded as a shared library, where every access to an ordinary thread_local is a
// call into the dynamic linker (__tls_get_addr), and a request touches its per-thread scratch
// dozens of times. Here each kind of scratch is reached through one pointer in the static TLS
// block (initial-exec), and the scratch itself lives on the heap, made on the thread's first use
// and deleted at its exit.
//
// A module with initial-exec accesses is given its whole TLS block statically, out of the small
// reserve the loader keeps for libraries opened later; so the engine keeps nothing else in TLS:
// only these pointers, a few bytes of plain data and the list of what to delete at exit.
//
//   std::string& buf = PerThread<std::string, struct AnswerTag>::get();
//
// The tag tells apart two scratches of one type.
#pragma once

#include <memory>

// Whether memory freed on a thread may be kept there for reuse (the pools built on PerThread): not
// under AddressSanitizer, so that a use after free is still caught.
#if defined(__SANITIZE_ADDRESS__)
#define FH_KEEP_FREED_MEMORY 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FH_KEEP_FREED_MEMORY 0
#endif
#endif
#ifndef FH_KEEP_FREED_MEMORY
#define FH_KEEP_FREED_MEMORY 1
#endif

namespace fh::common {

namespace detail {
// Calls `drop(p)` when the calling thread exits, latest registration first (a drop that makes
// new scratch has it dropped too). False, with nothing registered, once the thread's drops have
// run: what is made after that (by a later destructor of the exiting thread) is left to the end
// of the process.
bool drop_at_thread_exit(void* p, void (*drop)(void*));
// Whether the calling thread's drops have run.
bool thread_scratch_dropped();
}  // namespace detail

template <class T, class Tag = T>
class PerThread {
 public:
  static T& get() {
    if (T* p = fast_) [[likely]] {
      return *p;
    }
    return first_use();
  }
  // The calling thread's scratch if it has been made, else nullptr; never allocates, so that a
  // destructor or a function that must not fail can use what is there and skip what is not.
  static T* existing() noexcept { return fast_; }

 private:
  [[gnu::noinline]] static T& first_use() {
    std::unique_ptr<T> p(new T{});
    detail::drop_at_thread_exit(p.get(), [](void* q) {
      fast_ = nullptr;  // a later use on this thread makes a new one
      delete static_cast<T*>(q);
    });
    fast_ = p.get();
    return *p.release();
  }

  [[gnu::tls_model("initial-exec")]] static inline thread_local T* fast_ = nullptr;
};

}  // namespace fh::common
