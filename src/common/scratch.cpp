/*
 * On glibc, releases free heap pages to the system; elsewhere nothing.
 */
#include "common/scratch.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace fh::common {

void return_freed_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace fh::common
