// Fuzzes the JSON readers of the policy-language layer: the input is read as JSON and then as a
// context, an attribute value, an entity list and a schema. No input may crash or hang, and every
// error text is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cedar/cedar.h"
#include "common/json_reader.h"
#include "check_text.h"

using namespace fh::cedar;
namespace json = fh::common::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = json::parse(text, json::ReadOptions{json::Duplicates::KeepAll});
  if (!doc) {
    check_text(doc.error().display());
    return 0;
  }
  auto check = [](const auto& r) {
    if (!r) check_text(r.error().text());
  };
  check(context_from_json(*doc));
  check(value_from_json(*doc));
  auto schema = Schema::from_json(*doc);
  check(schema);
  check(entities_from_json(*doc, nullptr));
  if (schema) {
    check(entities_from_json(*doc, &*schema));
    for (const ActionDecl* a : schema->actions()) check(context_from_json(*doc, &*schema, &a->uid));
  }
  return 0;
}
