// Run handles and the registry of a spawn tree: the live handles with their current scopes, the
// record of every invalidation, the root handles and the sets and flags that decide how doubtful
// or unknown handles are answered.
//
// The registry is shared by reference and needs no outer lock. Every operation locks one shard of
// one map at a time and never holds a lock across a call to another operation or a suspension
// point, so concurrent callers may observe intermediate states (a sever half done, a narrowing
// half applied); each operation's comment says how it answers them. The asynchronous operations
// complete on their first step and never fail; the tasks they return refer to the registry, which
// must outlive them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "apdp/models/scope.h"
#include "apdp/subagent_attenuation/sharded_map.h"
#include "common/result.h"
#include "common/time.h"
#include "common/uuid.h"
#include "runtime/task.h"

namespace fh::apdp {

using common::Uuid;

enum class InvalidationReason : uint8_t {
  ScopeAttenuationViolation = 0,
  OutOfScopeToolCall = 1,
  TimeBudgetExceeded = 2,
  ParentHandleInvalidated = 3,
  CrossTenantSpawnForbidden = 4,
  OperatorKill = 5,
  SeverSubtree = 6,
};

// "scope_attenuation_violation", ..., "sever_subtree".
std::string_view as_str(InvalidationReason reason);

// Seconds and nanoseconds of a run's start, kept with the handle; nothing here reads it.
struct RunStartStamp {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  friend bool operator==(const RunStartStamp&, const RunStartStamp&) = default;
};

struct RunHandle {
  Uuid id;
  Uuid parent_id;  // a root handle is its own parent
  Uuid agent_id;   // the agent the handle was issued to
  Uuid delegator_agent_id;
  std::string delegator_ref;
  std::optional<Uuid> delegator_ref_uuid;
  GrantedScope scope;
  // Carried with the record, read by nothing in this registry.
  std::optional<std::string> label;
  RunStartStamp started{};

  // delegator_ref_uuid, else delegator_ref parsed as a UUID (any accepted text form), else none.
  std::optional<Uuid> delegator_uuid() const;

  friend bool operator==(const RunHandle&, const RunHandle&) = default;
};

struct HandleInvalidation {
  common::UtcDateTime at;
  InvalidationReason reason;
  friend bool operator==(const HandleInvalidation&, const HandleInvalidation&) = default;
};

// The record a sever leaves under its root. Invalidations here cannot fail, so `complete` is
// always set in records this registry writes.
struct SeverRecord {
  std::vector<Uuid> descendants;  // in invalidation order
  bool complete = false;
  friend bool operator==(const SeverRecord&, const SeverRecord&) = default;
};

// The answer about one id. Live carries a copy owned by the caller.
struct HandleLive {
  RunHandle handle;
};
struct HandleInvalidated {
  common::UtcDateTime at;
  InvalidationReason reason;
};
struct HandleUnavailable {};
struct HandleNotFound {};
using HandleState = std::variant<HandleLive, HandleInvalidated, HandleUnavailable, HandleNotFound>;

struct AncestorLink {
  std::string delegator_ref;
  Uuid delegator_agent_id;
  std::optional<Uuid> delegator_ref_uuid;
  friend bool operator==(const AncestorLink&, const AncestorLink&) = default;
};

// ancestors(): the links, nearest first, or Unavailable when the walk met an unavailable handle.
using AncestryResult = common::Expected<std::vector<AncestorLink>, HandleUnavailable>;

struct SeverOutcome {
  enum class Tag : uint8_t { Severed = 0, NotFound = 1, LogWriteFailed = 2 };
  Tag tag = Tag::NotFound;
  bool replayed = false;  // Severed: answered from an earlier complete record
  size_t count = 0;       // Severed: descendants in the record
  friend bool operator==(const SeverOutcome&, const SeverOutcome&) = default;
};

struct AttenuateOutcome {
  enum class Tag : uint8_t { Narrowed = 0, Missing = 1, NotOwner = 2, NotSubset = 3,
                             NoAuthorityRemoved = 4 };
  Tag tag = Tag::Missing;
  size_t count = 0;                  // Narrowed: descendants re-narrowed or invalidated
  std::optional<GrantedScope> scope;  // Narrowed: copy of the new scope
};

// True when every tool, resource matcher text and intent of `a` is among those of `b` (an empty
// list in `b` admits only an empty list in `a`), and a's max_depth and time_budget_seconds are at
// most b's. Deadline, parent handle and depth are not compared.
bool scope_is_subset(const GrantedScope& a, const GrantedScope& b);

// What a registry starts with. No operation adds handles, roots, agent entries or flags later.
struct RunHandleContents {
  std::vector<RunHandle> handles;
  std::vector<std::pair<Uuid, std::vector<Uuid>>> agent_handles;
  std::vector<Uuid> root_handles;
  std::vector<Uuid> unavailable_handles;
  std::vector<Uuid> handle_required_agents;
  bool unknown_is_unavailable = false;
  // Clear until the creator says its governance state is loaded: agent requests fail closed.
  bool governance_ready = false;
};

namespace detail {
// The rule that settles a lookup racing an invalidation: an id seen in `handles` or
// `invalidated` by the first probe that handle_state then reports NotFound has vanished between
// the probes and is answered Unavailable.
HandleState settle_lookup(bool seen_by_first_probe, HandleState state);
}  // namespace detail

class RunHandleRegistry {
 public:
  explicit RunHandleRegistry(RunHandleContents contents = {});
  RunHandleRegistry(const RunHandleRegistry&) = delete;
  RunHandleRegistry& operator=(const RunHandleRegistry&) = delete;

  bool governance_ready() const { return governance_ready_; }
  bool unknown_is_unavailable() const { return unknown_is_unavailable_; }

  // --- reads ---

  // Invalidated, else Unavailable (listed as unavailable), else Live (a copy), else Unavailable
  // or NotFound for an unknown id depending on unknown_is_unavailable.
  HandleState handle_state(const Uuid& id) const;
  // handle_state, except that an id seen live or invalidated by a first probe and then reported
  // NotFound answers Unavailable. Completes on its first step.
  rt::Task<HandleState> lookup(Uuid id) const;
  bool has_handle_scope(const Uuid& id) const { return handle_scopes_.contains(id); }
  bool is_root_handle(const Uuid& id) const { return root_handles_.contains(id); }
  // Whether the agent must present a run handle: it holds a non-empty set of handles, or is
  // listed as requiring one.
  bool agent_requires_handle(const Uuid& agent) const;
  // Delegators from the presented handle towards its root, nearest first, at most 64 lookups;
  // each delegator agent listed once. The root contributes no link.
  rt::Task<AncestryResult> ancestors(Uuid start) const;

  // Snapshots for callers and tests.
  std::optional<HandleInvalidation> invalidation(const Uuid& id) const { return invalidated_.get(id); }
  std::optional<std::pair<Uuid, Uuid>> retired_parent(const Uuid& id) const {
    return retired_parents_.get(id);
  }
  std::optional<GrantedScope> handle_scope(const Uuid& id) const { return handle_scopes_.get(id); }
  std::optional<SeverRecord> sever_record(const Uuid& id) const { return sever_records_.get(id); }
  size_t live_count() const { return handles_.size(); }

  // --- changes ---

  // Removes the live handle (remembering its delegator and agent) and records the invalidation
  // unless one is recorded; an id that was never live is recorded too. Idempotent.
  rt::Task<void> invalidate(Uuid id, InvalidationReason reason);
  // Replaces a live handle's scope without any test, and always records it as the id's scope.
  rt::Task<void> set_scope(Uuid id, GrantedScope scope);
  // Live descendants of root, breadth-first; root itself never included.
  std::vector<Uuid> descendants(const Uuid& root) const;
  // Brings every live descendant of `target` within `parent_scope` and returns how many were
  // changed. A child whose resources or intents still restrict but share nothing with the
  // parent's restricting list cannot be narrowed without becoming unrestricted: it is severed
  // (invalidated with its live subtree) instead, and it and every handle below it are counted.
  // `visited` (never null) holds the ids already handled and must outlive the task.
  rt::Task<size_t> narrow_descendants(Uuid target, GrantedScope parent_scope,
                                      std::unordered_set<Uuid>* visited);
  // Invalidates the root's live descendants (breadth-first) and then the root, leaving a record
  // that answers every later sever of the same root.
  rt::Task<SeverOutcome> sever_subtree(Uuid root);
  // Severs the subtree of every live handle issued to or delegated by the agent; returns the
  // number of Severed outcomes.
  rt::Task<size_t> sever_agent_subtrees(Uuid agent);
  // Narrows a presented handle owned by `agent` to `new_scope`, which must be a subset that takes
  // something away (and must not empty a restricting resource or intent list), then narrows its
  // descendants.
  rt::Task<AttenuateOutcome> attenuate(Uuid target, Uuid agent, GrantedScope new_scope);

 private:
  // Narrows one child's scope to `parent`; nullopt when that would turn a restricting resource
  // or intent list into an empty (unrestricted) one.
  static std::optional<GrantedScope> narrowed_scope(const GrantedScope& current,
                                                    const GrantedScope& parent);
  void invalidate_now(const Uuid& id, InvalidationReason reason);

  ShardedMap<Uuid, RunHandle> handles_;
  ShardedMap<Uuid, std::vector<Uuid>> agent_handles_;
  ShardedMap<Uuid, HandleInvalidation> invalidated_;
  ShardedMap<Uuid, std::pair<Uuid, Uuid>> retired_parents_;
  ShardedMap<Uuid, GrantedScope> handle_scopes_;
  ShardedSet<Uuid> root_handles_;
  ShardedMap<Uuid, SeverRecord> sever_records_;
  ShardedSet<Uuid> unavailable_handles_;
  ShardedSet<Uuid> handle_required_agents_;
  bool unknown_is_unavailable_ = false;
  bool governance_ready_ = false;
};

}  // namespace fh::apdp
