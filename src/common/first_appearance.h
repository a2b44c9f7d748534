// Names taken once each, in order of first appearance, in time linear in their number.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace fh::common {

// Holds views: what is added must outlive the object. Not thread-safe.
class FirstAppearance {
 public:
  // Takes `name` unless it was taken before; false when it was.
  bool add(std::string_view name) {
    if (seen_.empty()) {
      // A short list is scanned: the usual few names cost no hash set.
      if (std::find(names_.begin(), names_.end(), name) != names_.end()) return false;
      names_.push_back(name);
      if (names_.size() > SCAN_LIMIT) seen_.insert(names_.begin(), names_.end());
      return true;
    }
    if (!seen_.insert(name).second) return false;
    names_.push_back(name);
    return true;
  }

  bool empty() const { return names_.empty(); }

  // Copies of the names taken, in order.
  std::vector<std::string> strings() const { return {names_.begin(), names_.end()}; }

 private:
  static constexpr size_t SCAN_LIMIT = 16;
  std::vector<std::string_view> names_;
  std::unordered_set<std::string_view> seen_;
};

}  // namespace fh::common
