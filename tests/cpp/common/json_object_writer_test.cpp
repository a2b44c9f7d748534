#include "common/json_object_writer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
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

// One description of members, through either writer: the built value writes as the text does.
template <class Obj>
void describe(Obj& w) {
  w.string("s", "x\u00e9\"");
  w.u64("u", std::numeric_limits<uint64_t>::max());
  w.u64("small", 7);
  w.i64("i", -3);
  w.f64("f", 2.0);
  w.f64("inf", std::numeric_limits<double>::infinity());
  w.boolean("b", true);
  w.null("n");
  w.string_or_null("o", std::string("t"));
  w.value("v", Value(Array{Value(1), Value("y")}));
  {
    auto inner = w.object("obj");
    inner.string("k", "v");
    auto list = inner.array("list");
    list.string("e");
    list.value(Value(false));
    auto element = list.object();
    element.i64("z", 0);
  }
  w.array("empty");
}

// A failure while writing (memory running out in an append) leaves the scope by an exception. A
// writer whose closing bracket would then need a larger buffer writes none: the allocation could
// fail too, and a destructor that throws while another exception is in flight ends the process.
// Closing at the end of an ordinary scope inside the handler still happens.
TEST(JsonObjectWriter, ScopeLeftByAnExceptionAllocatesNothingToClose) {
  std::string out;
  out.reserve(64);
  try {
    ObjectWriter w(out);
    w.i64("a", 1);
    ArrayWriter list = w.array("l");
    list.raw(std::string(out.capacity() - out.size(), '1'));  // the first element: the buffer is now full
    ASSERT_EQ(out.size(), out.capacity());
    throw std::runtime_error("write failed");
  } catch (const std::runtime_error&) {
    EXPECT_EQ(out.size(), out.capacity());
    EXPECT_EQ(out.back(), '1');
    std::string inner;
    { ObjectWriter w(inner); }
    EXPECT_EQ(inner, "{}");
  }
}

TEST(JsonObjectBuilder, BuildsTheValueTheWriterWrites) {
  std::string text;
  {
    ObjectWriter w(text);
    describe(w);
  }
  Object built;
  {
    ObjectBuilder b(built);
    describe(b);
  }
  std::string from_value;
  write(from_value, Value(built));
  EXPECT_EQ(from_value, text);
  auto parsed = parse(text);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, Value(built));
}

TEST(JsonObjectWriter, RawMembersTakeTheirSeparatorFromThePlace) {
  std::string out;
  {
    ObjectWriter w(out);
    w.raw_members(",\"a\":1,\"b\":2");
    w.raw_members("");
    w.null("c");
    w.raw_members(",\"d\":[]");
  }
  EXPECT_EQ(out, "{\"a\":1,\"b\":2,\"c\":null,\"d\":[]}");
  // A prepared head already holds the opening and a first member.
  std::string head = "{\"p\":0";
  {
    ObjectWriter w(head, ObjectWriter::Continued{});
    w.raw_members(",\"e\":1");
    w.null("n");
  }
  EXPECT_EQ(head, "{\"p\":0,\"e\":1,\"n\":null}");
}

TEST(JsonObjectWriter, OpenObjectIsContinuedAndClosedLater) {
  std::string head;
  {
    ObjectWriter w(head);
    w.string("id", "p");
    w.leave_open();
  }
  EXPECT_EQ(head, "{\"id\":\"p\"");
  {
    ObjectWriter w(head, ObjectWriter::Continued{});
    w.null("n");
  }
  EXPECT_EQ(head, "{\"id\":\"p\",\"n\":null}");
}

// Members written alone and added later through raw_members give the text of writing them in place.
TEST(JsonObjectWriter, MembersOnlyTextJoinsAnObjectAsDirectMembers) {
  const std::string runtime_key = "q\"\n";
  auto members = [&](ObjectWriter& w) {
    w.value(runtime_key, Value(1));
    w.string("s", "v");
  };
  std::string direct;
  {
    ObjectWriter w(direct);
    w.null("first");
    members(w);
  }
  std::string tail;
  {
    ObjectWriter m(tail, ObjectWriter::Members{});
    members(m);
  }
  EXPECT_EQ(tail, ",\"q\\\"\\n\":1,\"s\":\"v\"");
  std::string joined;
  {
    ObjectWriter w(joined);
    w.null("first");
    w.raw_members(tail);
  }
  EXPECT_EQ(joined, direct);
  // As an object's only members, the first one's comma is dropped.
  std::string alone;
  {
    ObjectWriter w(alone);
    w.raw_members(tail);
  }
  EXPECT_EQ(alone, "{\"q\\\"\\n\":1,\"s\":\"v\"}");
}

}  // namespace
}  // namespace fh::common::json
