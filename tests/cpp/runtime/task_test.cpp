#include "runtime/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/runtime.h"

namespace fh::rt {
namespace {

Task<int> constant(int v) { co_return v; }

Task<int> add(int a, int b) {
  const int x = co_await constant(a);
  const int y = co_await constant(b);
  co_return x + y;
}

// A frame of about N bytes that holds a pattern across an await, so that a frame handed out twice
// or reused while live shows as a wrong sum.
template <size_t N>
Task<long> patterned(unsigned char seed, int depth) {
  unsigned char bytes[N];
  for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<unsigned char>(seed + i);
  long inner = depth > 0 ? co_await patterned<N>(static_cast<unsigned char>(seed + 1), depth - 1) : 0;
  long sum = 0;
  for (size_t i = 0; i < N; ++i) sum += bytes[i] == static_cast<unsigned char>(seed + i) ? 1 : -1000;
  co_return sum + inner;
}

// Frames of many sizes, nested deeper than the few kept per size, run over and over on two
// threads: every frame keeps its own contents while it lives.
TEST(Task, FramesKeepTheirContentsWhenReused) {
  auto run_all = [] {
    Runtime rt;
    long total = 0;
    for (int round = 0; round < 50; ++round) {
      total += rt.block_on(patterned<16>(1, 9)) + rt.block_on(patterned<700>(2, 9)) +
               rt.block_on(patterned<3000>(3, 9)) + rt.block_on(patterned<20000>(4, 2));
    }
    return total;
  };
  const long expected = 50 * (16 * 10 + 700 * 10 + 3000 * 10 + 20000 * 3);
  long other = 0;
  std::thread t([&] { other = run_all(); });
  EXPECT_EQ(run_all(), expected);
  t.join();
  EXPECT_EQ(other, expected);
}

TEST(Task, IsLazyAndProducesItsValue) {
  bool started = false;
  auto body = [](bool* flag) -> Task<std::string> {
    *flag = true;
    co_return std::string("done");
  };
  Task<std::string> t = body(&started);
  EXPECT_FALSE(started);
  Runtime rt;
  EXPECT_EQ(rt.block_on(std::move(t)), "done");
  EXPECT_TRUE(started);
  EXPECT_EQ(rt.block_on(add(2, 3)), 5);
}

TEST(Task, CarriesMoveOnlyResults) {
  auto make = []() -> Task<std::unique_ptr<int>> { co_return std::make_unique<int>(7); };
  auto outer = [](Task<std::unique_ptr<int>> inner) -> Task<int> {
    std::unique_ptr<int> p = co_await std::move(inner);
    co_return *p;
  };
  Runtime rt;
  EXPECT_EQ(rt.block_on(outer(make())), 7);
}

Task<void> fail_with(std::string msg) {
  throw std::runtime_error(msg);
  co_return;
}

Task<int> catches() {
  try {
    co_await fail_with("inner");
  } catch (const std::runtime_error& e) {
    co_return std::string(e.what()) == "inner" ? 1 : 2;
  }
  co_return 0;
}

TEST(Task, ExceptionsReachTheAwaiterAndBlockOn) {
  Runtime rt;
  EXPECT_EQ(rt.block_on(catches()), 1);
  EXPECT_THROW(rt.block_on(fail_with("top")), std::runtime_error);
  // The runtime stays usable after a task failed.
  EXPECT_EQ(rt.block_on(constant(4)), 4);
}

TEST(Task, EmptyTaskIsRefused) {
  Runtime rt;
  EXPECT_THROW(rt.block_on(Task<int>()), std::logic_error);
  auto awaits_empty = []() -> Task<void> { co_await Task<void>(); };
  EXPECT_THROW(rt.block_on(awaits_empty()), std::logic_error);
}

TEST(Task, AwaitingTheSameTaskTwiceIsAnError) {
  auto twice = []() -> Task<int> {
    Task<int> t = constant(3);
    const int a = co_await t;
    const int b = co_await t;
    co_return a + b;
  };
  Runtime rt;
  EXPECT_THROW(rt.block_on(twice()), std::logic_error);
}

// A million awaits of tasks that finish at once: without symmetric transfer each completion
// would resume its awaiter from inside the child's frame and the stack would overflow.
TEST(Task, LongAwaitLoopUsesConstantStack) {
  auto loop = [](int n) -> Task<long> {
    long sum = 0;
    for (int i = 0; i < n; ++i) sum += co_await constant(1);
    co_return sum;
  };
  Runtime rt;
  EXPECT_EQ(rt.block_on(loop(1'000'000)), 1'000'000);
}

Task<long> depth_chain(int n) {
  if (n == 0) co_return 0;
  co_return 1 + co_await depth_chain(n - 1);
}

TEST(Task, DeepRecursiveChainUsesConstantStack) {
  Runtime rt;
  EXPECT_EQ(rt.block_on(depth_chain(200'000)), 200'000);
}

Task<void> throw_at_depth(int n) {
  if (n == 0) throw std::out_of_range("bottom");
  co_await throw_at_depth(n - 1);
}

TEST(Task, ExceptionUnwindsThroughDeepChain) {
  Runtime rt;
  EXPECT_THROW(rt.block_on(throw_at_depth(100'000)), std::out_of_range);
}

TEST(Task, DestroyingAnUnstartedTaskRunsNothingAndFreesArguments) {
  auto counter = std::make_shared<int>(0);
  {
    auto body = [](std::shared_ptr<int> c) -> Task<void> {
      ++*c;
      co_return;
    };
    Task<void> t = body(counter);
    EXPECT_EQ(counter.use_count(), 2);
  }
  EXPECT_EQ(*counter, 0);
  EXPECT_EQ(counter.use_count(), 1);
}

}  // namespace
}  // namespace fh::rt
