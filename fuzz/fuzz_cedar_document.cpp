// Fuzzes the whole policy-language layer on cedar-check's input documents: policies, entities,
// schema and requests read, validated and decided together. An input that crashes or hangs here
// is also a document that cedar-check and the reference authorizer read, so a finding can be
// compared with the reference as it stands.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "../tests/tools/cedar_check_run.h"
#include "check_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::ostringstream out;
  (void)fh::cedar_check::run(std::string(reinterpret_cast<const char*>(data), size), out);
  // The output carries every error text the document provoked.
  check_text(out.str());
  return 0;
}
