// Running code on threads with small stacks. A stack overflow ends the process, so checks run in
// a child (a death test) and the test fails, instead of the whole test binary.
#pragma once

#include <alloca.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/stack.h"

namespace fh::testing {

// The stack that thread pools commonly give their threads.
inline constexpr size_t SMALL_STACK = 128 * 1024;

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

// Calls fn with `room` bytes of stack left (the caller must have more): what runs in place then
// is held to that much.
[[gnu::noinline]] inline void call_with_room(size_t room, const std::function<void()>& fn) {
  volatile char* below = static_cast<char*>(alloca(common::stack_room() - room));
  below[0] = 0;
  fn();
}

// The body of a death test: runs `check` on a thread with a stack of `bytes` and exits 0 when it
// returns no complaint, 1 after printing the complaint otherwise.
[[noreturn]] inline void exit_after_check(size_t bytes, const std::function<std::string()>& check) {
  std::string complaint;
  run_on_thread(bytes, [&] { complaint = check(); });
  if (!complaint.empty()) std::fprintf(stderr, "%s\n", complaint.c_str());
  std::_Exit(complaint.empty() ? 0 : 1);
}

}  // namespace fh::testing

// Fails unless `check` (std::string(), empty when satisfied) completes on a thread with a stack of
// `bytes`, in a child process, without a complaint.
#define EXPECT_CHECK_ON_STACK(bytes, check)                                                 \
  do {                                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                                         \
    EXPECT_EXIT(::fh::testing::exit_after_check((bytes), (check)), ::testing::ExitedWithCode(0), ""); \
  } while (0)
