#include "common/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <new>
#include <system_error>

#if defined(FH_STACK_ASAN)
#include <sanitizer/common_interface_defs.h>
#endif

namespace fh::common {

namespace detail {

StackBounds::StackBounds() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;  // no bounds: every call switches
  void* addr = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
    low = reinterpret_cast<uintptr_t>(addr);  // above the guard page
    high = low + size;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace detail

namespace {

using detail::StackBounds;

// One with_stack call on an alternate stack. It lives at the top of the stack's own mapping, so
// the caller, short of stack already, spends little on the switch.
struct Switch {
  void (*fn)(void*);
  void* arg;
  std::exception_ptr error;
  ucontext_t caller{};
  ucontext_t callee{};
  Switch* outer;  // the call in progress further up this thread, if any
#if defined(FH_STACK_ASAN)
  const void* caller_bottom = nullptr;
  size_t caller_size = 0;
#endif
};

// A mapping of [guard page][stack ... Switch record].
class AltStack {
 public:
  AltStack() = default;
  explicit AltStack(size_t usable) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_ = (usable + sizeof(Switch) + page - 1) / page * page + page;
    void* p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK,
                   -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    base_ = static_cast<char*>(p);
    guard_ = page;
    if (mprotect(base_, page, PROT_NONE) != 0) {
      munmap(base_, size_);
      throw std::bad_alloc();
    }
  }
  AltStack(AltStack&& o) noexcept { *this = std::move(o); }
  AltStack& operator=(AltStack&& o) noexcept {
    std::swap(base_, o.base_);
    std::swap(size_, o.size_);
    std::swap(guard_, o.guard_);
    return *this;
  }
  ~AltStack() {
    if (base_ != nullptr) munmap(base_, size_);
  }

  // The stack below the Switch record.
  char* low() const { return base_ + guard_; }
  size_t usable() const { return base_ == nullptr ? 0 : size_ - guard_ - sizeof(Switch); }
  Switch* record() const { return reinterpret_cast<Switch*>(low() + usable()); }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  size_t guard_ = 0;
};

// The thread's spare alternate stack and the call running on one.
struct AltStacks {
  AltStack spare;
  Switch* current = nullptr;
};

// Entry of the alternate stack: runs the call, keeps what it throws, and goes back to the caller.
// It never returns: the context ends here and is made anew for the next call.
void run_switched() {
  Switch& s = *PerThread<AltStacks>::get().current;
#if defined(FH_STACK_ASAN)
  __sanitizer_finish_switch_fiber(nullptr, &s.caller_bottom, &s.caller_size);
#endif
  try {
    s.fn(s.arg);
  } catch (...) {
    s.error = std::current_exception();
  }
#if defined(FH_STACK_ASAN)
  // The alternate stack's frames end here: no fake stack to keep.
  __sanitizer_start_switch_fiber(nullptr, s.caller_bottom, s.caller_size);
#endif
  setcontext(&s.caller);
}

// Makes s.callee start run_switched on `stack`. Apart from the caller, since getcontext counts as
// returning twice for the compiler (it does not here: the context is only ever entered afresh).
[[gnu::noinline]] void make_context(Switch& s, const AltStack& stack) {
  if (getcontext(&s.callee) != 0) throw std::system_error(errno, std::generic_category(), "getcontext");
  s.callee.uc_stack.ss_sp = stack.low();
  s.callee.uc_stack.ss_size = stack.usable();
  s.callee.uc_link = nullptr;
  makecontext(&s.callee, run_switched, 0);
}

}  // namespace

namespace detail {

void run_on_alternate_stack(size_t need, void (*fn)(void*), void* arg) {
  AltStacks& stacks = PerThread<AltStacks>::get();
  // Twice the need, so that a with_stack call of the same need made inside runs in place.
  const size_t usable = 2 * need;
  AltStack stack = stacks.spare.usable() >= usable ? std::move(stacks.spare) : AltStack(usable);
  Switch* s = new (stack.record()) Switch{fn, arg, nullptr, {}, {}, stacks.current};
  make_context(*s, stack);

  StackBounds& bounds = PerThread<StackBounds>::get();
  const StackBounds caller_bounds = bounds;
  bounds.low = reinterpret_cast<uintptr_t>(stack.low());
  bounds.high = bounds.low + stack.usable();
  stacks.current = s;
#if defined(FH_STACK_ASAN)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, stack.low(), stack.usable());
#endif
  swapcontext(&s->caller, &s->callee);
#if defined(FH_STACK_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  stacks.current = s->outer;
  bounds = caller_bounds;

  std::exception_ptr error = std::move(s->error);
  s->~Switch();
  if (stacks.spare.usable() < stack.usable()) stacks.spare = std::move(stack);
  if (error) std::rethrow_exception(std::move(error));
}

}  // namespace detail

}  // namespace fh::common
