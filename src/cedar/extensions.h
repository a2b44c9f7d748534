// The extension set: the constructor functions and methods of the decimal, ipaddr, datetime and
// duration types. A closed set resolved at parse time; evaluation dispatches on an enum.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cedar/value.h"
#include "cedar/error.h"
#include "common/result.h"

namespace fh::cedar {

// Every built-in function and method the language knows.
enum class Builtin : uint8_t {
  // constructors, written as function calls
  Decimal, Ip, Datetime, Duration,
  // set and tag methods
  Contains, ContainsAll, ContainsAny, IsEmpty, HasTag, GetTag,
  // decimal methods
  LessThan, LessThanOrEqual, GreaterThan, GreaterThanOrEqual,
  // ipaddr methods
  IsIpv4, IsIpv6, IsLoopback, IsMulticast, IsInRange,
  // datetime methods
  Offset, DurationSince, ToDate, ToTime,
  // duration methods
  ToMilliseconds, ToSeconds, ToMinutes, ToHours, ToDays,
};

struct BuiltinInfo {
  Builtin id;
  const char* name;
  bool is_method;   // called as receiver.name(args) rather than name(args)
  uint8_t arity;    // arguments besides the receiver
};

// The process-wide extension set. Immutable after creation; thread-safe.
class Extensions {
 public:
  // Function-call style name ("decimal", "ip", "datetime", "duration"); nullptr when unknown.
  const BuiltinInfo* function(std::string_view name) const;
  // Method name ("contains", "lessThan", ...); nullptr when unknown.
  const BuiltinInfo* method(std::string_view name) const;
  const std::vector<BuiltinInfo>& all() const { return table_; }
  const BuiltinInfo& info(Builtin b) const { return table_[static_cast<size_t>(b)]; }

  // Calls a constructor on its string argument; fails with an Error of kind Extension whose text
  // names the problem.
  common::Expected<Value, Error> construct(Builtin ctor, std::string_view arg) const;

  Extensions();

 private:
  std::vector<BuiltinInfo> table_;
};

// Created once, on first use, and shared by the whole process.
const Extensions& all_extensions();

}  // namespace fh::cedar
