#include <gtest/gtest.h>

#include <memory>

#include "apdp/authz/window_gate.h"

namespace fh::apdp {
namespace {

using common::Duration;

class Gate : public ::testing::Test {
 protected:
  std::shared_ptr<ManualMonotonicClock> clock = std::make_shared<ManualMonotonicClock>();
};

TEST_F(Gate, AdmitsAKeyOncePerWindow) {
  KeyedWindowGate gate(4, WARN_WINDOW, clock);
  EXPECT_TRUE(gate.check("user_store"));
  clock->advance(Duration::seconds(299));
  EXPECT_FALSE(gate.check("user_store"));
  clock->advance(Duration::nanoseconds(999'999'999));
  EXPECT_FALSE(gate.check("user_store")) << "a refusal leaves the admission time unchanged";
  clock->advance(Duration::nanoseconds(1));
  EXPECT_TRUE(gate.check("user_store")) << "exactly one window later";
  EXPECT_FALSE(gate.check("user_store"));
}

TEST_F(Gate, FullGateRefusesNewKeysUntilEntriesAgeOut) {
  KeyedWindowGate gate(2, WARN_WINDOW, clock);
  EXPECT_TRUE(gate.check("a"));
  clock->advance(Duration::seconds(100));
  EXPECT_TRUE(gate.check("b"));
  EXPECT_FALSE(gate.check("c"));
  EXPECT_EQ(gate.size(), 2u) << "a refused key is not remembered";
  clock->advance(Duration::seconds(200));  // a is 300 s old, b 200 s
  EXPECT_TRUE(gate.check("c")) << "purges a and admits c";
  EXPECT_EQ(gate.size(), 2u);
  EXPECT_FALSE(gate.check("a")) << "b and c are young";
  clock->advance(Duration::seconds(100));  // b is 300 s old
  EXPECT_TRUE(gate.check("b")) << "a known key ages out in place, full gate or not";
  EXPECT_EQ(gate.size(), 2u);
}

TEST_F(Gate, CapacityZeroRefusesEverything) {
  KeyedWindowGate gate(0, WARN_WINDOW, clock);
  EXPECT_FALSE(gate.check("x"));
  clock->advance(Duration::seconds(1000));
  EXPECT_FALSE(gate.check("x"));
}

TEST(ProcessGates, ShareTheirMemoryAcrossEveryCaller) {
  const std::string key = "gate-test-key-only-this-test-uses";
  EXPECT_TRUE(unresolved_agent_warn_gate().check(key));
  EXPECT_FALSE(unresolved_agent_warn_gate().check(key));
  EXPECT_TRUE(stripped_key_warn_gate().check(key)) << "each gate has its own memory";
}

}  // namespace
}  // namespace fh::apdp
