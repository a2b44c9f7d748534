// Parsed policies and policy sets.
//
// A Policy is parsed once into an immutable tree that evaluation walks; it is shared through
// std::shared_ptr<const Policy>, so "copying a parsed policy into another set" shares it. Policies
// and sets are safe to read from many threads; a set is not safe to modify while others read it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cedar/error.h"
#include "common/result.h"
#include "common/text.h"

namespace fh::cedar {

namespace detail {
struct PolicyAst;
}

enum class Effect : uint8_t { Permit, Forbid };

// A located parse error. line and column count from 1 (column in bytes).
struct ParseError {
  std::string message;
  uint32_t line = 0;
  uint32_t column = 0;
  // Display text: "{message} at line {line} column {column}".
  std::string to_string() const;
};

class Policy {
 public:
  const std::string& id() const { return id_; }
  Effect effect() const { return effect_; }
  // The value of the annotation with exactly this name; "" for an annotation written without a
  // value; nullopt when the policy has none.
  std::optional<std::string> annotation(std::string_view name) const;
  // All annotations, in ascending byte order of their names (names are unique).
  const std::vector<std::pair<std::string, std::string>>& annotations() const { return annotations_; }
  // The same parsed policy under another id (the tree is shared, not re-parsed).
  std::shared_ptr<const Policy> with_id(std::string id) const;

  const detail::PolicyAst& ast() const { return *ast_; }

  Policy(std::string id, Effect effect, std::vector<std::pair<std::string, std::string>> annotations,
         std::shared_ptr<const detail::PolicyAst> ast);

 private:
  std::string id_;
  Effect effect_;
  std::vector<std::pair<std::string, std::string>> annotations_;
  std::shared_ptr<const detail::PolicyAst> ast_;
};

// Parses exactly one static policy and gives it `id`. Templates (?principal / ?resource slots)
// are refused. Never throws; hostile input (deep nesting, huge literals) yields a ParseError.
common::Expected<std::shared_ptr<const Policy>, ParseError> parse_policy(std::string_view id,
                                                                         std::string_view text);

// Parses a text of zero or more policies, named "policy0", "policy1", ... in text order.
common::Expected<std::vector<std::shared_ptr<const Policy>>, ParseError> parse_policies(
    std::string_view text);

// A set of policies with unique ids, kept in insertion order.
class PolicySet {
 public:
  // Refuses an id the set already holds: an Error of kind PolicySet,
  // "duplicate template or policy id `{id}`". Changes nothing when it fails or throws.
  common::Expected<void, Error> add(std::shared_ptr<const Policy> policy);
  // Removes the policy with this id; returns whether it was held. Allocates nothing.
  bool remove(std::string_view id);
  bool contains(std::string_view id) const;
  // The policy with this id, or nullptr.
  std::shared_ptr<const Policy> find(std::string_view id) const;
  size_t size() const { return policies_.size(); }
  bool empty() const { return policies_.empty(); }
  // Visits the policies in insertion order.
  void for_each(const std::function<void(const Policy&)>& fn) const;
  const std::vector<std::shared_ptr<const Policy>>& policies() const { return policies_; }

  // A digest of one policy's scope, kept beside the policies in one contiguous array so that a
  // request can pass over the policies its scope rules out without reading their trees. For
  // each of principal, action and resource: `kind` None (no test), Uid (`==`: `hash` is the
  // uid's EntityUidHash) or Type (`is`: `hash` is the type name's hash). A differing hash rules
  // the policy out; an equal one decides nothing.
  // The digest also holds what evaluation then reads first: the effect and the tree.
  struct ScopeDigest {
    enum class Kind : uint8_t { None, Uid, Type };
    Kind kind[3] = {Kind::None, Kind::None, Kind::None};
    Effect effect = Effect::Permit;
    size_t hash[3] = {0, 0, 0};
    const detail::PolicyAst* ast = nullptr;
  };
  const std::vector<ScopeDigest>& scope_digests() const { return digests_; }

 private:
  std::vector<std::shared_ptr<const Policy>> policies_;
  std::vector<ScopeDigest> digests_;
  // Looked up without a copy of the id, so that remove() cannot fail.
  std::unordered_map<std::string, size_t, common::TextHash, std::equal_to<>> index_;
};

}  // namespace fh::cedar
