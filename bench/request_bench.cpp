// The request reader and the JSON value tree on the shape of a typical authorize call: a small
// request read from text, its context grown by the server's keys, then written out.
#include <string>

#include <benchmark/benchmark.h>

#include "apdp/models/request.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace {

using namespace fh::common::json;

// As Python's json.dumps writes it.
const std::string REQUEST =
    R"({"principal": "Agent::\"a-7f3e\"", "action": "Action::\"invoke\"", "resource": "Tool::\"web_search\"", )"
    R"("context": {"agent_name": "researcher", "trust_level": 3, "tool_name": "web_search", "risk_level": 2, )"
    R"("requires_approval": false, "source_ip": "10.1.2.3", "hour": 14, "labels": ["public", "internal"]}})";

void BM_DeserializeRequest(benchmark::State& state) {
  const auto now = fh::common::UtcDateTime::now();
  for (auto _ : state) {
    auto r = fh::apdp::AuthorizationRequest::deserialize(REQUEST, now);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_DeserializeRequest);

void BM_ParseRequestKeepAll(benchmark::State& state) {
  for (auto _ : state) {
    auto v = parse(REQUEST, ReadOptions{Duplicates::KeepAll});
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_ParseRequestKeepAll);

// The context as the server grows it: the caller's keys, then about a dozen of its own.
Value enriched_context() {
  Value ctx = *parse(REQUEST)->find("context");
  Object& o = ctx.as_object();
  o.reserve(o.size() + 16);
  o.insert_or_replace("execution_id", "5f0c3b9e-2d1a-4c8e-9b7f-3a6d2e1c0b9a");
  o.insert_or_replace("authority_class", "Constrained");
  o.insert_or_replace("intent_enforcement_mode", std::string("brownfield"));
  Object agent;
  agent.reserve(7);
  agent.push_back("last_anomaly_at", "1970-01-01T00:00:00+00:00");
  agent.push_back("anomaly_override", false);
  agent.push_back("authority_class", "Constrained");
  agent.push_back("intent_enforcement_mode", "brownfield");
  o.insert_or_replace("agent", std::move(agent));
  Object execution;
  execution.reserve(3);
  execution.push_back("intent_objective", std::string());
  execution.push_back("intent_provenance", "absent");
  execution.push_back("intent_declared", false);
  o.insert_or_replace("execution", std::move(execution));
  o.insert_or_replace("goal_alignment", "none");
  o.insert_or_replace("goal_drift_score", 0.0);
  o.insert_or_replace("context_enriched_by", "fh-apdp");
  return ctx;
}

void BM_EnrichContext(benchmark::State& state) {
  for (auto _ : state) {
    Value v = enriched_context();
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EnrichContext);

void BM_WriteEnrichedContext(benchmark::State& state) {
  const Value v = enriched_context();
  std::string out;
  for (auto _ : state) {
    out.clear();
    write(out, v);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_WriteEnrichedContext);

}  // namespace

BENCHMARK_MAIN();
