// CedarEngine::evaluate_request (selection, Cedar evaluation over the compiled policies and the
// details entries) on a typical request with 10 to 10,000 loaded policies, and add_policy with as
// many already loaded. Evaluation should grow no worse than linearly with the number of
// policies; one more load should not grow at all.
#include <benchmark/benchmark.h>

#include <optional>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "apdp/policy/cedar_engine.h"
#include "common/json_reader.h"
#include "runtime/runtime.h"

namespace {

using fh::apdp::CedarEngine;
using fh::apdp::Policy;

// A mix of what deployments load: exact grants, context conditions, attribute forbids and
// obligated permits over entity types.
std::string policy_text(int i) {
  switch (i % 4) {
    case 0:
      return fmt::format(R"(permit(principal == Agent::"agent-{0}", action == Action::"invoke", resource == Tool::"tool-{0}");)", i);
    case 1:
      return fmt::format(R"(permit(principal, action == Action::"read", resource) when {{ context.region == "eu-{}" }};)", i);
    case 2:
      return fmt::format(
          R"(forbid(principal, action, resource) when {{ principal.trust_level < 0 && resource.risk_level > {} }};)", i);
    default:
      return fmt::format(
          R"(@obligate_redact("ssn,email") permit(principal is Agent, action in [Action::"read", Action::"invoke"], resource is Tool) when {{ resource.risk_level <= {} && context.environment == "prod" }};)",
          i);
  }
}

fh::common::json::Value parse(std::string_view text) {
  auto v = fh::common::json::parse(text);
  if (!v) throw std::runtime_error("bad benchmark JSON");
  return std::move(*v);
}

Policy policy(int i) {
  Policy p;
  p.id = fmt::format("policy-{:05}", i);
  p.name = p.id;
  p.code = policy_text(i);
  return p;
}

// An engine with policies 0..n-1 loaded, or nullopt (the state then carries the error).
std::optional<CedarEngine> loaded_engine(fh::rt::Runtime& runtime, int n, benchmark::State& state) {
  auto created = CedarEngine::create();
  if (!created) {
    state.SkipWithError("engine construction failed");
    return std::nullopt;
  }
  for (int i = 0; i < n; ++i) {
    auto r = runtime.block_on(created->add_policy(policy(i)));
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return std::nullopt;
    }
  }
  return std::move(*created);
}

void BM_EvaluateRequest(benchmark::State& state) {
  fh::rt::Runtime runtime;
  const int n = static_cast<int>(state.range(0));
  auto loaded = loaded_engine(runtime, n, state);
  if (!loaded) return;
  CedarEngine& engine = *loaded;
  const auto context = parse(
      R"({"region": "eu-1", "environment": "prod", "tool_name": "search", "risk_level": 2,
          "requires_approval": false, "tenant_id": "default", "session_id": "s-1"})");
  const auto principal_attrs = parse(
      R"({"agent_name": "agent-7", "trust_level": 3, "trust_state": "trusted", "authority_class": "Constrained",
          "capabilities": ["search", "summarize"], "allowed_tools": ["search"], "tenant_id": "default"})");
  for (auto _ : state) {
    auto result = runtime.block_on(
        engine.evaluate_request(R"(Agent::"agent-7")", R"(Action::"invoke")", R"(Tool::"search")", context,
                                principal_attrs));
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetComplexityN(n);
}

BENCHMARK(BM_EvaluateRequest)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// One add_policy (and its removal, so that the count stays put) with n policies loaded.
void BM_AddPolicy(benchmark::State& state) {
  fh::rt::Runtime runtime;
  const int n = static_cast<int>(state.range(0));
  auto loaded = loaded_engine(runtime, n, state);
  if (!loaded) return;
  CedarEngine& engine = *loaded;
  for (auto _ : state) {
    auto added = runtime.block_on(engine.add_policy(policy(n)));
    benchmark::DoNotOptimize(added);
    state.PauseTiming();
    (void)runtime.block_on(engine.remove_policy(fmt::format("policy-{:05}", n)));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddPolicy)->Arg(10)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
