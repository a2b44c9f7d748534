// Enough stack for calls that recurse over their input, on any thread.
//
// The nesting limits of the readers, the parser and the evaluator bound their recursion, but a
// call at those limits needs more stack than a small thread has (thread pools often give 128 KiB).
// with_stack(need, f) calls f directly when the calling thread has `need` bytes of stack left,
// which costs one load and two compares; otherwise it runs f on an alternate stack of the thread,
// mapped on first need with a guard page below it, kept for the next such call and unmapped when
// the thread exits.
//
//   auto parsed = common::with_call_stack([&] { return parse(text); });
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/per_thread.h"

#if defined(__SANITIZE_ADDRESS__)
#define FH_STACK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FH_STACK_ASAN 1
#endif
#endif

namespace fh::common {

// How much larger than an optimised build's the frames of this build are: sanitizers pad every
// frame with red zones, and unoptimised code keeps every temporary in its own slot.
#if defined(FH_STACK_ASAN)
inline constexpr size_t STACK_FRAME_SCALE = 8;
#elif !defined(__OPTIMIZE__)
inline constexpr size_t STACK_FRAME_SCALE = 3;
#else
inline constexpr size_t STACK_FRAME_SCALE = 1;
#endif

// The stack one call into the engine may use at its deepest, with its limits reached: an
// optimised build measured about 220 KB for the parser at its nesting limit (the deepest path),
// 180 KB for the schema reader, 120 KB for the evaluator and 70 KB for the value readers. Every
// entry point whose recursion follows its input runs through with_stack(CALL_STACK_BUDGET, ...).
inline constexpr size_t CALL_STACK_BUDGET = size_t{384} * 1024 * STACK_FRAME_SCALE;

namespace detail {

// The bounds of the stack the calling thread runs on now: the one it was started with, or the
// alternate stack of a with_stack call in progress.
struct StackBounds {
  StackBounds();
  uintptr_t low = 0;   // lowest usable address
  uintptr_t high = 0;  // one past the highest
};

// Runs fn(arg) on an alternate stack with `need` bytes free (and room for one more with_stack
// call of the same need inside it); rethrows what fn throws. Throws std::bad_alloc when no stack
// can be mapped.
void run_on_alternate_stack(size_t need, void (*fn)(void*), void* arg);

}  // namespace detail

// Bytes of stack left below the caller's frame; 0 when the caller runs on a stack other than the
// thread's own or an alternate one of this file (a coroutine library's, say).
[[gnu::always_inline]] inline size_t stack_room() {
  const detail::StackBounds& b = PerThread<detail::StackBounds>::get();
  const auto sp = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  return sp > b.low && sp <= b.high ? sp - b.low : 0;
}

// Calls f() with at least `need` bytes of stack and returns its result; what f throws reaches the
// caller. f runs on the calling thread either way (its thread-locals are the caller's), so it
// must not switch stacks itself, and must not call into an interpreter that checks its own stack
// bounds (Python's C API): keep conversions of arguments and results outside.
template <class F>
std::invoke_result_t<F&> with_stack(size_t need, F&& f) {
  using R = std::invoke_result_t<F&>;
  if (stack_room() >= need) [[likely]] return f();
  std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> out;
  auto call = [&] {
    if constexpr (std::is_void_v<R>) {
      f();
    } else {
      out.emplace(f());
    }
  };
  detail::run_on_alternate_stack(need, [](void* p) { (*static_cast<decltype(call)*>(p))(); }, &call);
  if constexpr (!std::is_void_v<R>) return std::move(*out);
}

// with_stack for an entry point of the engine: CALL_STACK_BUDGET bytes.
template <class F>
std::invoke_result_t<F&> with_call_stack(F&& f) {
  return with_stack(CALL_STACK_BUDGET, std::forward<F>(f));
}

}  // namespace fh::common
