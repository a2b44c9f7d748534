#include "common/per_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace fh::common {
namespace {

std::atomic<int> live{0};

struct Counted {
  Counted() { ++live; }
  ~Counted() { --live; }
  int uses = 0;
};

// Each thread has its own scratch, kept between uses and deleted when the thread exits; a tag
// makes another scratch of the same type.
TEST(PerThread, OnePerThreadAndTagKeptBetweenUsesDeletedAtExit) {
  Counted& mine = PerThread<Counted>::get();
  ++mine.uses;
  EXPECT_EQ(&PerThread<Counted>::get(), &mine);
  Counted& other = PerThread<Counted, struct OtherTag>::get();
  EXPECT_NE(&other, &mine);
  const int before = live.load();

  std::thread t([&] {
    Counted& theirs = PerThread<Counted>::get();
    EXPECT_NE(&theirs, &mine);
    EXPECT_EQ(theirs.uses, 0);
    ++theirs.uses;
    EXPECT_EQ(PerThread<Counted>::get().uses, 1);
    EXPECT_EQ(live.load(), before + 1);
  });
  t.join();

  EXPECT_EQ(live.load(), before);
  EXPECT_EQ(PerThread<Counted>::get().uses, 1);
}

}  // namespace
}  // namespace fh::common
