// The selection order (complexity, then id in byte order) must hold for any ids: shared prefixes,
// ids that are prefixes of others, zero bytes and bytes above 0x7f.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "apdp/policy/cedar_engine.h"

namespace fh::apdp {
namespace {

TEST(SelectionOrderTest, MatchesComplexityThenByteOrder) {
  std::mt19937 rng(5);
  const std::string prefixes[] = {"", "policy-00", "p", std::string("x\0y", 3), "\xff\xfe"};
  const char alphabet[] = {'\0', '\x01', '0', '1', '9', 'a', 'z', '\x7f', '\x80', '\xff'};
  for (int round = 0; round < 200; ++round) {
    std::vector<const CompiledPolicy*> entries;
    LoadedPolicies loaded;
    const std::string& prefix = prefixes[round % std::size(prefixes)];
    const int count = 1 + int(rng() % 60);
    for (int i = 0; i < count; ++i) {
      std::string id = prefix;
      const int len = int(rng() % 12);
      for (int k = 0; k < len; ++k) id += alphabet[rng() % std::size(alphabet)];
      if (loaded.find(id) != nullptr) continue;
      auto p = std::make_shared<CompiledPolicy>();
      p->record.id = id;
      p->profile.policy_id = id;
      p->profile.complexity = uint8_t(1 + rng() % (round % 3 == 0 ? 1 : 3));
      entries.push_back(p.get());
      loaded.insert(std::move(p));
    }
    std::vector<const CompiledPolicy*> selected;
    select_into(loaded, "p", "a", "r", common::json::Value(), selected);
    ASSERT_EQ(selected.size(), entries.size());
    std::vector<const CompiledPolicy*> want;
    for (const CompiledPolicy* p : entries) want.push_back(p);
    std::sort(want.begin(), want.end(), [](const CompiledPolicy* a, const CompiledPolicy* b) {
      return a->profile.complexity != b->profile.complexity ? a->profile.complexity < b->profile.complexity
                                                            : a->id() < b->id();
    });
    ASSERT_EQ(selected, want) << "round " << round;
    EXPECT_EQ(first_selected(loaded, "p", "a", "r", common::json::Value()), want.front());
  }
}

}  // namespace
}  // namespace fh::apdp
