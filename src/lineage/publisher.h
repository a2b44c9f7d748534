// Where lineage events go. Holders keep a publisher as std::shared_ptr<LineagePublisher>.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "lineage/event.h"
#include "runtime/task.h"

namespace fh::lineage {

struct LineagePublishError {
  std::string message;
};

using EmitResult = common::Expected<void, LineagePublishError>;

class LineagePublisher {
 public:
  virtual ~LineagePublisher() = default;

  // Hands one borrowed event to the implementation. The event must outlive the returned task.
  virtual rt::Task<void> publish(const LineageEvent& event) = 0;
  // A static text naming the implementation.
  virtual std::string_view name() const = 0;
  // Whether publish reads the event's contents. A publisher that does not is told of each event
  // with note_unread() instead, so that callers need not build events nobody reads.
  virtual bool reads_events() const { return true; }
  virtual void note_unread() {}
  // Publishes the event and reports success once publish has finished. Implementations do not
  // override it. The event must outlive the returned task.
  rt::Task<EmitResult> emit(const LineageEvent& event);
};

// The in-process publisher: serialises each payload to JSON in memory, counts the event and
// keeps nothing else. publish completes on its first step. Thread-safe: the count is one atomic.
class LogPublisher final : public LineagePublisher {
 public:
  rt::Task<void> publish(const LineageEvent& event) override;
  std::string_view name() const override { return "log"; }
  // It only counts: nothing of the event is kept or read beyond that.
  bool reads_events() const override { return false; }
  void note_unread() override { published_.fetch_add(1, std::memory_order_relaxed); }

  // Events handed to publish (directly or through emit) or noted unread, whether or not their
  // payload could be written.
  uint64_t published() const { return published_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> published_{0};
};

// A publisher for tests: keeps a copy of every event with its payload JSON. Thread-safe.
class RecordingPublisher final : public LineagePublisher {
 public:
  struct Record {
    LineageEvent event;
    std::string payload_json;
  };

  rt::Task<void> publish(const LineageEvent& event) override;
  std::string_view name() const override { return "recording"; }

  std::vector<Record> records() const;
  std::vector<LineageEventKind> kinds() const;
  size_t count() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

}  // namespace fh::lineage
