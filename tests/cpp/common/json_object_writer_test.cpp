#include "common/json_object_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "common/json_reader.h"

namespace fh::common::json {
namespace {

TEST(JsonObjectWriter, MembersInCallOrderWithOneSeparatorEach) {
  std::string out;
  {
    ObjectWriter w(out);
    w.string("s", "a\"b\n");
    w.u64("u", std::numeric_limits<uint64_t>::max());
    w.i64("i", std::numeric_limits<int64_t>::min());
    w.f64("f", 0.5);
    w.f64("nan", std::nan(""));
    w.boolean("b", false);
    w.null("n");
    w.string_or_null("absent", std::nullopt);
    w.raw("r", "[1]");
    {
      ObjectWriter inner(w.key("o"));
      inner.i64("zero", 0);
    }
    ArrayWriter a(w.key("a"));
    a.string("x");
    a.value(Value(Array{Value(1), Value(nullptr)}));
    a.close();
    a.close();  // closing twice writes nothing more
    w.value("v", Value(Object{}));
  }
  EXPECT_EQ(out,
            "{\"s\":\"a\\\"b\\n\",\"u\":18446744073709551615,\"i\":-9223372036854775808,\"f\":0.5,"
            "\"nan\":null,\"b\":false,\"n\":null,\"absent\":null,\"r\":[1],\"o\":{\"zero\":0},"
            "\"a\":[\"x\",[1,null]],\"v\":{}}");
  EXPECT_TRUE(parse(out).has_value());
}

TEST(JsonObjectWriter, EmptyContainersAndStringLists) {
  std::string out;
  { ObjectWriter w(out); }
  write_string_array(out, std::vector<std::string>{});
  write_string_array(out, std::vector<std::string>{"a", "\x01"});
  EXPECT_EQ(out, "{}[][\"a\",\"\\u0001\"]");
}

}  // namespace
}  // namespace fh::common::json
