#include "common/per_thread.h"

#include <utility>
#include <vector>

namespace fh::common::detail {

namespace {

[[gnu::tls_model("initial-exec")]] thread_local bool drops_ran = false;

struct Drops {
  std::vector<std::pair<void*, void (*)(void*)>> list;
  ~Drops() {
    while (!list.empty()) {
      auto [p, drop] = list.back();
      list.pop_back();
      drop(p);
    }
    drops_ran = true;
  }
};

}  // namespace

bool thread_scratch_dropped() { return drops_ran; }

bool drop_at_thread_exit(void* p, void (*drop)(void*)) {
  if (drops_ran) return false;
  thread_local Drops drops;
  drops.list.emplace_back(p, drop);
  return true;
}

}  // namespace fh::common::detail
