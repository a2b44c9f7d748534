// Running checks on threads with small stacks. A stack overflow ends the process, so the checks
// run in a child (a death test): an overflow fails the test instead of ending the test binary.
//
//   TEST(Reader, LimitsOnSmallStacks) {
//     EXPECT_PASSES_ON_STACK(fh::stack_test::SMALL_STACK, check_limits);  // the EXPECTs of check_limits
//     EXPECT_PASSES_WITHIN_BUDGET(check_limits);  // ... and its stack use within CALL_STACK_BUDGET
//   }
#pragma once

#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>

#include "common/stack.h"

namespace fh::stack_test {

// The stack that thread pools commonly give their threads, 128 KiB, scaled like this build's
// frames (a sanitized build's deep calls take several times more).
inline constexpr size_t SMALL_STACK = size_t{128} * 1024 * common::STACK_FRAME_SCALE;

// Runs fn on a new thread with a stack of `bytes` and waits for it.
inline void run_on_thread(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, bytes);
  pthread_t thread;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  if (pthread_create(&thread, &attr, body, const_cast<std::function<void()>*>(&fn)) != 0) std::abort();
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
}

// The stack fn uses below the caller's frame, found by filling the free stack with a pattern and
// looking for the lowest byte changed. Call it first thing on a fresh thread whose stack is not
// yet used, so that the sanitizers have nothing recorded about it.
[[gnu::noinline, gnu::no_sanitize_address]] inline size_t stack_used(const std::function<void()>& fn) {
  constexpr unsigned char PATTERN = 0xA5;
  const auto top = reinterpret_cast<uintptr_t>(__builtin_frame_address(0)) - 1024;  // below this frame
  volatile unsigned char* const low = reinterpret_cast<unsigned char*>(top - common::stack_room() + 1024);
  volatile unsigned char* const high = reinterpret_cast<unsigned char*>(top);
  for (volatile unsigned char* p = low; p < high; ++p) *p = PATTERN;
  fn();
  volatile unsigned char* p = low;
  while (p < high && *p == PATTERN) ++p;
  return static_cast<size_t>(high - p);
}

// The body of a death test: runs fn on a thread with a stack of `bytes` and exits 0 when the test
// has no failure then (fn's own EXPECTs included), 1 otherwise.
[[noreturn]] inline void exit_after(size_t bytes, const std::function<void()>& fn) {
  run_on_thread(bytes, fn);
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

}  // namespace fh::stack_test

// Fails when `fn` crashes or fails an expectation on a thread with a stack of `bytes`.
#define EXPECT_PASSES_ON_STACK(bytes, fn)                                                          \
  do {                                                                                             \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                                \
    EXPECT_EXIT(::fh::stack_test::exit_after((bytes), (fn)), ::testing::ExitedWithCode(0), "");        \
  } while (0)

// Fails when `fn`, run in place on a thread with room to spare, fails an expectation or uses more
// stack than common::CALL_STACK_BUDGET, the room below which its calls move to a larger stack.
#define EXPECT_PASSES_WITHIN_BUDGET(fn)                                                            \
  EXPECT_PASSES_ON_STACK(2 * ::fh::common::CALL_STACK_BUDGET, [&] {                                \
    EXPECT_LE(::fh::stack_test::stack_used(fn), ::fh::common::CALL_STACK_BUDGET);                     \
  })
