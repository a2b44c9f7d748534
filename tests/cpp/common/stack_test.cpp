#include "common/stack.h"

#include <sys/mman.h>
#include <ucontext.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "small_stack.h"

namespace fh::common {
namespace {

using fh::stack_test::SMALL_STACK;

constexpr size_t NEED = CALL_STACK_BUDGET;

// Uses about `bytes` of stack (the recursion is not a tail call, so every frame stays).
[[gnu::noinline]] size_t use_stack(size_t bytes) {
  volatile char block[1024];
  block[0] = static_cast<char>(bytes);
  if (bytes <= sizeof block) return static_cast<size_t>(block[0]);
  return use_stack(bytes - sizeof block) + static_cast<size_t>(block[0]);
}

uintptr_t frame() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

thread_local int thread_marker = 0;

struct Thrown {
  std::string what;
};

TEST(WithStack, RunsInPlaceWhenTheThreadHasRoom) {
  ASSERT_GE(stack_room(), NEED);
  const uintptr_t outer = frame();
  uintptr_t inner = 0;
  const int answer = with_stack(NEED, [&] {
    inner = frame();
    return 42;
  });
  EXPECT_EQ(answer, 42);
  EXPECT_LE(inner, outer);
  EXPECT_LT(outer - inner, 4096u);
}

// On a small thread the call runs elsewhere with the room asked for, still on the same thread, and
// what it returns or throws reaches the caller; the thread's own bounds are back afterwards.
TEST(WithStack, SmallThreadRunsOnALargerStack) {
  EXPECT_PASSES_ON_STACK(SMALL_STACK, [] {
    const size_t room_before = stack_room();
    EXPECT_GT(room_before, 0u);
    EXPECT_LT(room_before, NEED);
    const pthread_t self = pthread_self();
    int* marker = &thread_marker;

    size_t room_inside = 0;
    auto got = with_stack(NEED, [&] {
      room_inside = stack_room();
      use_stack(NEED * 3 / 4);
      const bool same_thread = pthread_equal(self, pthread_self()) && marker == &thread_marker;
      return std::make_unique<std::string>(same_thread ? "same thread" : "another thread");
    });
    EXPECT_GE(room_inside, NEED);
    EXPECT_EQ(*got, "same thread");

    try {
      with_stack(NEED, []() -> int { throw Thrown{"from below"}; });
      ADD_FAILURE() << "nothing thrown";
    } catch (const Thrown& e) {
      EXPECT_EQ(e.what, "from below");
    }
    EXPECT_EQ(stack_room(), room_before);
  });
}

// A call made on the larger stack runs in place when the room suffices and moves on once more when
// it does not.
TEST(WithStack, NestedCalls) {
  EXPECT_PASSES_ON_STACK(SMALL_STACK, [] {
    with_stack(NEED, [&] {
      const uintptr_t outer = frame();
      with_stack(NEED, [&] { EXPECT_LT(outer - frame(), 4096u) << "the nested call of the same need moved"; });
      with_stack(2 * NEED, [&] {
        EXPECT_GE(stack_room(), 2 * NEED);
        use_stack(NEED * 3 / 2);
      });
    });
  });
}

// Code running on a stack of its own (a coroutine library's) has no known room: the call moves.
TEST(WithStack, UnknownStackMoves) {
  constexpr size_t FOREIGN = 64 * 1024;
  void* mem = mmap(nullptr, FOREIGN, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  static ucontext_t main_ctx, foreign_ctx;
  static size_t room_outside, room_inside;
  getcontext(&foreign_ctx);
  foreign_ctx.uc_stack.ss_sp = mem;
  foreign_ctx.uc_stack.ss_size = FOREIGN;
  foreign_ctx.uc_link = &main_ctx;
  makecontext(&foreign_ctx, [] {
    room_outside = stack_room();
    with_stack(NEED, [] { room_inside = stack_room(); });
  }, 0);
  swapcontext(&main_ctx, &foreign_ctx);
  munmap(mem, FOREIGN);
  EXPECT_EQ(room_outside, 0u);
  EXPECT_GE(room_inside, NEED);
}

}  // namespace
}  // namespace fh::common
