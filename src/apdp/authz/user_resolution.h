// The user lookup cache: user lookups by (tenant text, user id), kept briefly so that repeated
// principals spare the user store. Bounded; the keys first inserted are evicted first.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include "apdp/storage/user_store.h"
#include "common/time.h"

namespace fh::apdp {

constexpr common::Duration USER_FOUND_TTL = common::Duration::seconds(30);
constexpr common::Duration USER_MISSING_TTL = common::Duration::seconds(5);
constexpr size_t USER_CACHE_CAPACITY = 4096;

class UserLookupCache {
 public:
  using Key = std::pair<std::string, std::string>;  // (tenant text, user id), both as given

  // A miss (nullopt), a cached user, or a cached absence (an empty inner optional). Entries answer
  // until `now` reaches their expiry; an expired entry stays until replaced or evicted.
  std::optional<std::optional<User>> get(const Key& key, common::Duration now) const;
  // Stores the user (30 s) or its absence (5 s) from `now`. A replaced key keeps its place in
  // the eviction order; beyond the capacity, the keys first inserted go, fresh or not. A key
  // longer than common::KEEP_SCRATCH_BYTES is not stored: a request's large text is not kept.
  void put(Key key, std::optional<User> user, common::Duration now);

  size_t size() const;

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const {
      std::hash<std::string> h;
      return h(k.first) * 31 + h(k.second);
    }
  };
  struct Entry {
    common::Duration expires;
    std::optional<User> user;
  };

  mutable std::mutex mu_;
  std::deque<Key> order_;
  std::unordered_map<Key, Entry, KeyHash> map_;
};

}  // namespace fh::apdp
