// PolicyEngine::authorize end to end (request text in, answer text out) on a typical request
// with 10 to 10,000 loaded policies: the path the Python method takes, without Python. Every
// loaded policy of the mix is selected, so the answer writer's share grows with the count
// (bytes/s is the answer's size over the time).
// The policy mix and the request are those of bench/authorize_bench.py.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "apdp/authz/authz_service.h"
#include "apdp/authz/policy_engine.h"

namespace {

using fh::apdp::PolicyEngine;

constexpr std::string_view REQUEST =
    R"({"principal": "Agent::\"agent-5\"", "action": "Action::\"read\"", "resource": "Tool::\"web_search\"", )"
    R"("context": {"tool_name": "web_search", "department": "research", "risk_level": 2}})";

std::string policy_code(int i) {
  switch (i % 5) {
    case 0:
      return fmt::format(
          R"(permit(principal == Agent::"agent-{}", action in [Action::"read", Action::"invoke"], resource is Tool);)",
          i);
    case 1:
      return fmt::format(
          "forbid(principal == Agent::\"agent-{}\", action == Action::\"invoke\", resource)\n"
          "  when {{ resource.risk_level >= {} }};",
          i, 3 + i % 3);
    case 2:
      return fmt::format(
          "permit(principal, action == Action::\"read\", resource == Tool::\"tool-{}\")\n"
          "  when {{ context.department == \"research\" }};",
          i);
    case 3:
      return fmt::format(
          "@enforcement_effect(\"observe\")\n"
          "forbid(principal == Agent::\"agent-{}\", action == Action::\"delete\", resource);",
          i);
    default:
      return fmt::format(
          "@obligate_max_items(\"{}\")\n@obligate_redact(\"email\")\n"
          "permit(principal == User::\"user-{}\", action == Action::\"read\", resource is Document);",
          10 + i, i);
  }
}

// A JSON string literal of `text` (quotes, backslashes and newlines escaped).
std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void BM_Authorize(benchmark::State& state) {
  auto created = PolicyEngine::create();
  if (!created) {
    state.SkipWithError(created.error().message.c_str());
    return;
  }
  std::unique_ptr<PolicyEngine> engine = std::move(*created);
  const int n = static_cast<int>(state.range(0));
  for (int i = 0; i < n; ++i) {
    auto added = engine->add_policy(fmt::format(R"({{"id": "policy-{:05}", "name": "policy {}", "code": {}}})", i, i,
                                                quoted(policy_code(i))));
    if (!added) {
      state.SkipWithError(added.error().message.c_str());
      return;
    }
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto answer = engine->authorize(REQUEST);
    if (!answer) {
      state.SkipWithError(answer.error().message.c_str());
      return;
    }
    bytes += answer->size();
    benchmark::DoNotOptimize(answer);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_Authorize)->Arg(10)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The resident set of the process in bytes, from /proc (0 where it cannot be read).
double resident_bytes() {
  long pages = 0;
  long resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// `n` requests whose critical-risk intent has a 10 KB objective, each answered with a Deny that
// queues an approval request: what the queue holds after them, and how far the process grew.
void BM_ApprovalQueueHeld(benchmark::State& state) {
  const auto n = state.range(0);
  const std::string request =
      R"({"principal": "Agent::\"agent-5\"", "action": "Action::\"invoke\"", "resource": "Tool::\"pay\"", )"
      R"("intent": {"objective": ")" +
      std::string(10 * 1024, 'o') + R"(", "category": "research", "risk_level": "critical"}})";
  for (auto _ : state) {
    auto created = PolicyEngine::create();
    if (!created) {
      state.SkipWithError(created.error().message.c_str());
      return;
    }
    std::unique_ptr<PolicyEngine> engine = std::move(*created);
    const double before = resident_bytes();
    for (int64_t i = 0; i < n; ++i) {
      auto answer = engine->authorize(request);
      if (!answer || answer->find("approval_request_id") == std::string_view::npos) {
        state.SkipWithError("no approval request queued");
        return;
      }
    }
    const auto& queued = engine->service().approvals().requests.get_unsynchronized();
    state.counters["entries_held"] = static_cast<double>(queued.size());
    state.counters["queue_MB"] = static_cast<double>(queued.bytes()) / 1e6;
    state.counters["rss_growth_MB"] = (resident_bytes() - before) / 1e6;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ApprovalQueueHeld)->Arg(5000)->Arg(10000)->Arg(30000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
