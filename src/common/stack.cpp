#include "common/stack.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <exception>
#include <new>

#if !defined(__x86_64__) && !defined(__aarch64__)
#include <ucontext.h>

#include <cerrno>
#include <system_error>
#endif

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
  // The first stack pointer: the record's address, rounded down as calls need it.
  void* top() const { return reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(record()) & ~uintptr_t{15}); }

 private:
  char* base_ = nullptr;
  size_t size_ = 0;
  size_t guard_ = 0;
};

// The body of the call on the alternate stack: runs it and keeps what it throws, so that no
// exception unwinds past the switch.
void run_switched(void* p) noexcept {
  Switch& s = *static_cast<Switch*>(p);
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
}

}  // namespace

// fh_call_on_stack(top, fn, arg): calls fn(arg) with the stack pointer at `top` (16-byte aligned) and
// returns on the caller's stack. A plain call on another stack: the callee keeps the registers
// the calling convention says it keeps, the frame pointer among them, which holds the caller's
// stack pointer meanwhile; nothing else is saved and no signal mask is touched (which is what
// makes swapcontext cost microseconds).
#if defined(__x86_64__) || defined(__aarch64__)
extern "C" void fh_call_on_stack(void* top, void (*fn)(void*), void* arg);
// The symbol around an architecture's body; local to the module.
#define FH_CALL_ON_STACK_ASM(type, body)                                                       \
  asm(".text\n.p2align 4\n.globl fh_call_on_stack\n.hidden fh_call_on_stack\n"                \
      ".type fh_call_on_stack, " type "\nfh_call_on_stack:\n.cfi_startproc\n" body             \
      ".cfi_endproc\n.size fh_call_on_stack, .-fh_call_on_stack\n")
#if defined(__x86_64__)
FH_CALL_ON_STACK_ASM("@function",
                     "pushq %rbp\n"
                     ".cfi_def_cfa_offset 16\n"
                     ".cfi_offset %rbp, -16\n"
                     "movq %rsp, %rbp\n"
                     ".cfi_def_cfa_register %rbp\n"
                     "movq %rdi, %rsp\n"
                     "movq %rdx, %rdi\n"
                     "callq *%rsi\n"
                     "movq %rbp, %rsp\n"
                     "popq %rbp\n"
                     ".cfi_def_cfa %rsp, 8\n"
                     "ret\n");
#else
FH_CALL_ON_STACK_ASM("%function",
                     "stp x29, x30, [sp, #-16]!\n"
                     ".cfi_def_cfa_offset 16\n"
                     ".cfi_offset x29, -16\n"
                     ".cfi_offset x30, -8\n"
                     "mov x29, sp\n"
                     ".cfi_def_cfa_register x29\n"
                     "mov sp, x0\n"
                     "mov x0, x2\n"
                     "blr x1\n"
                     "mov sp, x29\n"
                     ".cfi_def_cfa_register sp\n"
                     "ldp x29, x30, [sp], #16\n"
                     ".cfi_def_cfa_offset 0\n"
                     ".cfi_restore x29\n"
                     ".cfi_restore x30\n"
                     "ret\n");
#endif
#undef FH_CALL_ON_STACK_ASM
#else
// Elsewhere through the C library's contexts, which also save and restore the signal mask.
namespace {
struct UcontextCall {
  void (*fn)(void*);
  void* arg;
  ucontext_t caller{};
};
// The call starting on this thread, set just before the switch.
struct UcontextSlot {
  UcontextCall* call = nullptr;
};
void ucontext_entry() {
  UcontextCall& c = *PerThread<UcontextSlot>::get().call;
  c.fn(c.arg);
  setcontext(&c.caller);
}
}  // namespace
void fh_call_on_stack(void* top, void (*fn)(void*), void* arg) {
  // The bounds are already the alternate stack's.
  const StackBounds& b = PerThread<StackBounds>::get();
  UcontextCall call{fn, arg};
  ucontext_t callee{};
  if (getcontext(&callee) != 0) throw std::system_error(errno, std::generic_category(), "getcontext");
  callee.uc_stack.ss_sp = reinterpret_cast<void*>(b.low);
  callee.uc_stack.ss_size = static_cast<size_t>(reinterpret_cast<uintptr_t>(top) - b.low);
  callee.uc_link = nullptr;
  makecontext(&callee, ucontext_entry, 0);
  PerThread<UcontextSlot>::get().call = &call;
  swapcontext(&call.caller, &callee);
}
#endif

namespace detail {

void run_on_alternate_stack(size_t need, void (*fn)(void*), void* arg) {
  // The thread's spare alternate stack: taken for the call, and put back after it when no larger
  // one was put back meanwhile.
  AltStack& spare = PerThread<AltStack, struct SpareStackTag>::get();
  // Twice the need, so that a with_stack call of the same need made inside runs in place.
  const size_t usable = 2 * need;
  AltStack stack = spare.usable() >= usable ? std::move(spare) : AltStack(usable);
  Switch* s = new (stack.record()) Switch{fn, arg, nullptr};

  StackBounds& bounds = PerThread<StackBounds>::get();
  const StackBounds caller_bounds = bounds;
  bounds.low = reinterpret_cast<uintptr_t>(stack.low());
  bounds.high = bounds.low + stack.usable();
#if defined(FH_STACK_ASAN)
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, stack.low(), stack.usable());
#endif
  fh_call_on_stack(stack.top(), run_switched, s);
#if defined(FH_STACK_ASAN)
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  bounds = caller_bounds;

  std::exception_ptr error = std::move(s->error);
  s->~Switch();
  if (spare.usable() < stack.usable()) spare = std::move(stack);
  if (error) std::rethrow_exception(std::move(error));
}

}  // namespace detail

}  // namespace fh::common
