// Inputs whose cost could grow faster than their size. Each case doubles its input; the
// per-element rate (items/s) staying flat shows the cost is linear in it.
#include <benchmark/benchmark.h>

#include <string>

#include "cedar/cedar.h"
#include "common/json_reader.h"

using namespace fh::cedar;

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

}  // namespace

BENCHMARK_MAIN();
