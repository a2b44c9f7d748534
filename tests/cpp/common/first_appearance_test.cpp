#include "common/first_appearance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace fh::common {
namespace {

// Forty names, taken with repeats both while the list is short and once it is long, come out
// once each in order of first appearance; add() refuses exactly the repeats.
TEST(FirstAppearance, KeepsTheFirstOfEachName) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("n" + std::to_string(i));
  std::vector<std::string> input = {"n0", "n1", "n0", "n2", "n1"};
  for (int i = 3; i < 40; ++i) {
    input.push_back(names[i]);
    if (i % 7 == 0) input.push_back(names[i / 7]);
  }
  input.insert(input.end(), {"n39", "n0", "n17", ""});
  names.push_back("");

  FirstAppearance taken;
  EXPECT_TRUE(taken.empty());
  std::vector<std::string> first;
  for (const std::string& name : input) {
    bool is_new = std::find(first.begin(), first.end(), name) == first.end();
    EXPECT_EQ(taken.add(name), is_new) << name;
    if (is_new) first.push_back(name);
  }
  EXPECT_FALSE(taken.empty());
  EXPECT_EQ(taken.strings(), names);
}

}  // namespace
}  // namespace fh::common
