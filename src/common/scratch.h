// Storage kept from one call to the next (per-thread scratch, an engine's answer buffer), so that
// ordinary calls reuse it instead of allocating: kept only up to a modest size, so that one large
// call does not pin its room for the life of the thread or the engine.
#pragma once

#include <cstddef>

namespace fh::common {

// The most bytes one kept buffer may hold once its call has ended.
inline constexpr std::size_t KEEP_SCRATCH_BYTES = std::size_t{1} << 20;

// Whether the storage of `c` (a string or a vector; its own room, not what its elements own) is
// more than may be kept.
template <class C>
bool over_scratch_limit(const C& c) {
  return c.capacity() > KEEP_SCRATCH_BYTES / sizeof(typename C::value_type);
}

// At the end of a call: gives back the storage of `c`, leaving it empty, when it is more than may
// be kept; a smaller one is left as it is, contents included.
template <class C>
void trim_scratch(C& c) {
  if (over_scratch_limit(c)) C().swap(c);
}

// After a large call, once its storage is freed: has the C allocator give the operating system
// back the free pages it keeps. The allocator keeps what a call freed for its next requests, and
// a large call's many small blocks leave its arenas full of free pages that it never returns by
// itself. Walks every arena, so it is for the end of a large call only.
void return_freed_memory();

}  // namespace fh::common
