// Fuzzes the policy parser and, for texts that parse, the evaluator: no input may crash, hang or
// overflow the stack, and every error text is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cedar/cedar.h"
#include "check_text.h"

using namespace fh::cedar;

namespace {

const Entities& fixture_entities() {
  static const Entities entities = [] {
    EntityUid alice{EntityTypeName("User"), "alice"};
    EntityUid group{EntityTypeName("Group"), "g"};
    Entity a(alice, {{"age", Value(30)}, {"name", Value("Alice")}, {"roles", Value::string_set({"x"})},
                     {"rec", Value::record({{"k", Value(1)}})}},
             {group}, {{"t", Value("v")}});
    Entity g(group, {}, {alice});  // a cycle on purpose
    auto e = Entities::create({a, g});
    return e ? *e : Entities();
  }();
  return entities;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policies = parse_policies(text);
  if (!policies) {
    check_text(policies.error().to_string());
    return 0;
  }
  PolicySet set;
  for (auto& p : *policies) {
    if (auto added = set.add(p); !added) check_text(added.error().text());
  }
  Request req{EntityUid{EntityTypeName("User"), "alice"}, EntityUid{EntityTypeName("Action"), "view"},
              EntityUid{EntityTypeName("Doc"), "d"},
              Context(Value::record({{"n", Value(5)}, {"s", Value("str")}}))};
  for (const auto& e : is_authorized(req, set, fixture_entities()).errors) check_text(e.message());
  return 0;
}
