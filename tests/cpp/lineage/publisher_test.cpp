#include "lineage/publisher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <thread>

#include "runtime/runtime.h"

namespace fh::lineage {
namespace {

LineageEvent decision() {
  return LineageEvent::policy_decision("t", "a", "p", "act", "r", apdp::Decision::Deny);
}

TEST(LogPublisher, CountsEveryEventThroughEmitAndPublish) {
  auto log = std::make_shared<LogPublisher>();
  std::shared_ptr<LineagePublisher> publisher = log;
  rt::Runtime runtime;
  EXPECT_EQ(log->published(), 0u);
  EXPECT_EQ(publisher->name(), "log");

  const auto event = decision();
  EXPECT_TRUE(runtime.block_on(publisher->emit(event)).has_value());
  EXPECT_EQ(log->published(), 1u);
  runtime.block_on(publisher->publish(event));
  EXPECT_EQ(log->published(), 2u);

  // A payload with NaN is still written (as null) and counted.
  auto q = LineageEvent::create(LineageEventKind::ExecutionQuarantined, "t", "a");
  std::get<ExecutionQuarantined>(q.payload.value).anomaly_score = std::nan("");
  EXPECT_TRUE(runtime.block_on(publisher->emit(q)).has_value());
  EXPECT_EQ(log->published(), 3u);

  // Every kind goes through.
  for (size_t i = 0; i < LINEAGE_EVENT_KIND_COUNT; ++i) {
    auto e = LineageEvent::create(static_cast<LineageEventKind>(i), "t", "a");
    EXPECT_TRUE(runtime.block_on(publisher->emit(e)).has_value());
  }
  EXPECT_EQ(log->published(), 3u + LINEAGE_EVENT_KIND_COUNT);
}

TEST(LogPublisher, PublishCompletesOnFirstStep) {
  LogPublisher log;
  const auto event = decision();
  auto task = log.emit(event);
  task.handle().resume();
  EXPECT_TRUE(task.done());
  EXPECT_EQ(log.published(), 1u);
}

TEST(LogPublisher, IndependentAndExactAcrossThreads) {
  LogPublisher a;
  LogPublisher b;
  const auto event = decision();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      rt::Runtime runtime;
      for (int i = 0; i < 250; ++i) (void)runtime.block_on(a.emit(event));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(a.published(), 1000u);
  EXPECT_EQ(b.published(), 0u);
}

TEST(RecordingPublisher, KeepsEventsAndPayloadJson) {
  RecordingPublisher rec;
  rt::Runtime runtime;
  const auto d = decision();
  auto s = LineageEvent::create(LineageEventKind::ScopeViolationObserved, "t", "a");
  (void)runtime.block_on(rec.emit(d));
  runtime.block_on(rec.publish(s));
  ASSERT_EQ(rec.count(), 2u);
  EXPECT_EQ(rec.kinds(), (std::vector<LineageEventKind>{LineageEventKind::PolicyDecisionMade,
                                                        LineageEventKind::ScopeViolationObserved}));
  const auto records = rec.records();
  EXPECT_EQ(records[0].event.id, d.id);
  EXPECT_EQ(records[0].payload_json, d.payload.to_json());
  rec.clear();
  EXPECT_EQ(rec.count(), 0u);
}

}  // namespace
}  // namespace fh::lineage
