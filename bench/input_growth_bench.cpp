// Inputs whose cost could grow faster than their size. Each case doubles its input; the
// per-element rate (items/s) staying flat shows the cost is linear in it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "apdp/authz/policy_engine.h"
#include "cedar/cedar.h"
#include "common/json_reader.h"

using namespace fh::cedar;
using fh::apdp::PolicyEngine;

namespace {

std::shared_ptr<const Policy> policy(const std::string& text) {
  auto p = parse_policy("p", text);
  if (!p) throw std::runtime_error(p.error().to_string());
  return *p;
}

Request request(std::string principal_id, Context context = {}) {
  return Request{EntityUid{EntityTypeName("User"), std::move(principal_id)},
                 EntityUid{EntityTypeName("Action"), "read"}, EntityUid{EntityTypeName("Doc"), "d"},
                 std::move(context)};
}

// Times `call`, counting `items` elements of input per call.
template <class F>
void time_calls(benchmark::State& state, int64_t items, F call) {
  for (auto _ : state) {
    auto r = call();
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * items);
}

void time_authorize(benchmark::State& state, const Request& req, const PolicySet& set, const Entities& entities,
                    int64_t items) {
  time_calls(state, items, [&] { return is_authorized(req, set, entities); });
}

// `n` fields numbered from 0, each holding its number: `k0: 0, k1: 1, ...` with the keys quoted
// by `quote` and the parts joined by `colon` and `comma`.
std::string numbered_fields(int64_t n, const char* quote, const char* colon, const char* comma) {
  std::string text;
  for (int64_t i = 0; i < n; ++i) {
    text += (i ? comma : "") + std::string(quote) + "k" + std::to_string(i) + quote + colon + std::to_string(i);
  }
  return text;
}

// 1,000 policies each failing to read an attribute of a principal whose id is `n` bytes long.
void BM_FailedAttributeReadPerIdByte(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  PolicySet set;
  for (int i = 0; i < 1000; ++i) {
    (void)set.add(policy("permit(principal, action, resource) when { principal.x == " + std::to_string(i) + " };")
                      ->with_id("p" + std::to_string(i)));
  }
  Request req = request(std::string(n, 'a'));
  auto entities = Entities::create({Entity(req.principal, {})});
  time_authorize(state, req, set, *entities, static_cast<int64_t>(n));
}
BENCHMARK(BM_FailedAttributeReadPerIdByte)->Arg(1 << 19)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// Parsing a record literal of `n` fields.
void BM_RecordLiteralPerField(benchmark::State& state) {
  const auto n = state.range(0);
  std::string text = "permit(principal, action, resource) when { {" + numbered_fields(n, "", ": ", ", ") + "}.k0 == 0 };";
  time_calls(state, n, [&] { return parse_policy("p", text); });
}
BENCHMARK(BM_RecordLiteralPerField)->Arg(45000)->Arg(90000)->Unit(benchmark::kMillisecond);

// `like "*a…ab*"` with a literal of n/10 bytes against a string of `n` bytes of "a".
void BM_LikePerStringByte(benchmark::State& state) {
  const auto n = static_cast<size_t>(state.range(0));
  auto p = policy("permit(principal, action, resource) when { context.s like \"*" + std::string(n / 10, 'a') + "b*\" };");
  PolicySet set;
  (void)set.add(p);
  Request req = request("u", Context(Value::record({{"s", Value(std::string(n, 'a'))}})));
  time_authorize(state, req, set, Entities(), static_cast<int64_t>(n));
}
BENCHMARK(BM_LikePerStringByte)->Arg(1 << 19)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

// A context of `n` keys, from JSON text to the language's record.
void BM_ContextPerKey(benchmark::State& state) {
  const auto n = state.range(0);
  std::string text = "{" + numbered_fields(n, "\"", ":", ",") + "}";
  time_calls(state, n, [&] { return context_from_json(*fh::common::json::parse(text)); });
}
BENCHMARK(BM_ContextPerKey)->Arg(500000)->Arg(1000000)->Unit(benchmark::kMillisecond);

// `context.a == context.b` on two equal records of `n` fields each.
void BM_RecordEqualsPerField(benchmark::State& state) {
  const auto n = state.range(0);
  std::vector<std::pair<std::string, Value>> a, b;
  for (int64_t i = 0; i < n; ++i) {
    a.emplace_back("k" + std::to_string(i), Value(static_cast<long long>(i)));
    b.emplace_back("k" + std::to_string(i), Value(static_cast<long long>(i)));
  }
  PolicySet set;
  (void)set.add(policy("permit(principal, action, resource) when { context.a == context.b };"));
  Request req = request("u", Context(Value::record({{"a", Value::record(a)}, {"b", Value::record(b)}})));
  time_authorize(state, req, set, Entities(), n);
}
BENCHMARK(BM_RecordEqualsPerField)->Arg(50000)->Arg(100000)->Unit(benchmark::kMillisecond);

// Adding `n` policies to a set one by one.
void BM_PolicySetAddPerPolicy(benchmark::State& state) {
  const auto n = state.range(0);
  auto p = policy("permit(principal, action, resource);");
  std::vector<std::shared_ptr<const Policy>> policies;
  for (int64_t i = 0; i < n; ++i) policies.push_back(p->with_id("policy-" + std::to_string(i * 7919 % n)));
  time_calls(state, n, [&] {
    PolicySet set;
    for (const auto& q : policies) (void)set.add(q);
    return set;
  });
}
BENCHMARK(BM_PolicySetAddPerPolicy)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The engine cases go through PolicyEngine (request text in, answer text out), as the Python
// methods do. Every policy they load applies to this request.
constexpr std::string_view ENGINE_REQUEST =
    R"({"principal": "Agent::\"a\"", "action": "Action::\"read\"", "resource": "Tool::\"t\"", "context": {}})";
constexpr std::string_view PERMIT_ALL = "permit(principal, action, resource);";
constexpr std::string_view OBSERVE_FORBID = R"(@enforcement_effect(\"observe\") forbid(principal, action, resource);)";

// A new engine; nullptr once `state` is marked skipped.
std::unique_ptr<PolicyEngine> new_engine(benchmark::State& state) {
  auto created = PolicyEngine::create();
  if (!created) {
    state.SkipWithError(created.error().message.c_str());
    return nullptr;
  }
  return std::move(*created);
}

// Loads `code` under `id`; the code's quotes are written escaped for JSON (`\"`). False once
// `state` is marked skipped.
bool load(benchmark::State& state, PolicyEngine& engine, int64_t id, std::string_view code) {
  auto added = engine.add_policy(fmt::format(R"({{"id": "p{}", "name": "p", "code": "{}"}})", id, code));
  if (!added) state.SkipWithError(added.error().message.c_str());
  return added.has_value();
}

// Times authorizing ENGINE_REQUEST against an engine holding `first` once, then `rest` `n` times.
void time_engine_authorize(benchmark::State& state, std::string_view first, std::string_view rest, int64_t n,
                           int64_t items) {
  auto engine = new_engine(state);
  if (!engine || !load(state, *engine, 0, first)) return;
  for (int64_t i = 1; i <= n; ++i) {
    if (!load(state, *engine, i, rest)) return;
  }
  time_calls(state, items, [&] { return engine->authorize(ENGINE_REQUEST); });
}

// One permit and `n` observe forbids, all applying.
void BM_ObserveForbidsPerForbid(benchmark::State& state) {
  time_engine_authorize(state, PERMIT_ALL, OBSERVE_FORBID, state.range(0), state.range(0));
}
BENCHMARK(BM_ObserveForbidsPerForbid)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One observe forbid and `n` granting permits.
void BM_GrantingPermitsPerPermit(benchmark::State& state) {
  time_engine_authorize(state, OBSERVE_FORBID, PERMIT_ALL, state.range(0), state.range(0));
}
BENCHMARK(BM_GrantingPermitsPerPermit)->Arg(2500)->Arg(5000)->Arg(10000)->Unit(benchmark::kMillisecond);

// An Allow granted by one permit redacting `n` distinct fields.
void BM_RedactPerField(benchmark::State& state) {
  const auto n = state.range(0);
  std::string fields;
  for (int64_t i = 0; i < n; ++i) fields += (i ? ", f" : "f") + std::to_string(i);
  time_engine_authorize(state, fmt::format(R"(@obligate_redact(\"{}\") {})", fields, PERMIT_ALL), "", 0, n);
}
BENCHMARK(BM_RedactPerField)->Arg(8192)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);

// add_policy of one policy with `n` annotations, their names in no particular order, into a new
// engine (made outside the timing).
void BM_AnnotationsPerAnnotation(benchmark::State& state) {
  const auto n = state.range(0);
  std::string code;
  for (int64_t i = 0; i < n; ++i) code += fmt::format(R"(@a{}(\"v{}\") )", i * 7919 % n, i);
  code += PERMIT_ALL;
  std::unique_ptr<PolicyEngine> engine;
  for (auto _ : state) {
    state.PauseTiming();
    engine = new_engine(state);
    state.ResumeTiming();
    if (!engine || !load(state, *engine, 0, code)) break;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_AnnotationsPerAnnotation)->Arg(8192)->Arg(16384)->Arg(32768)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
