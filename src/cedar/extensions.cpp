/*
 * Holds one table of the built-in extension names, pairing each Builtin with its spelling, a flag
 * that says whether it is called as a method, and the number listed with it. function and method
 * look a name up by a linear scan, each matching only entries of its own kind. construct sends the
 * four constructor builtins to the matching parser and wraps the parsed value in a Value, passing
 * parse errors through unchanged. all_extensions hands out one shared instance.
 */
#include "cedar/extensions.h"

namespace fh::cedar {

// The four constructors are the only entries whose method flag is false, so they are the only
// names function can find.
Extensions::Extensions()
    : table_{
          {Builtin::Decimal, "decimal", false, 1},
          {Builtin::Ip, "ip", false, 1},
          {Builtin::Datetime, "datetime", false, 1},
          {Builtin::Duration, "duration", false, 1},
          {Builtin::Contains, "contains", true, 1},
          {Builtin::ContainsAll, "containsAll", true, 1},
          {Builtin::ContainsAny, "containsAny", true, 1},
          {Builtin::IsEmpty, "isEmpty", true, 0},
          {Builtin::HasTag, "hasTag", true, 1},
          {Builtin::GetTag, "getTag", true, 1},
          {Builtin::LessThan, "lessThan", true, 1},
          {Builtin::LessThanOrEqual, "lessThanOrEqual", true, 1},
          {Builtin::GreaterThan, "greaterThan", true, 1},
          {Builtin::GreaterThanOrEqual, "greaterThanOrEqual", true, 1},
          {Builtin::IsIpv4, "isIpv4", true, 0},
          {Builtin::IsIpv6, "isIpv6", true, 0},
          {Builtin::IsLoopback, "isLoopback", true, 0},
          {Builtin::IsMulticast, "isMulticast", true, 0},
          {Builtin::IsInRange, "isInRange", true, 1},
          {Builtin::Offset, "offset", true, 1},
          {Builtin::DurationSince, "durationSince", true, 1},
          {Builtin::ToDate, "toDate", true, 0},
          {Builtin::ToTime, "toTime", true, 0},
          {Builtin::ToMilliseconds, "toMilliseconds", true, 0},
          {Builtin::ToSeconds, "toSeconds", true, 0},
          {Builtin::ToMinutes, "toMinutes", true, 0},
          {Builtin::ToHours, "toHours", true, 0},
          {Builtin::ToDays, "toDays", true, 0},
      } {}

const BuiltinInfo* Extensions::function(std::string_view name) const {
  for (const auto& b : table_) {
    // The returned pointer points into table_ and stays valid as long as this Extensions object
    // does.
    if (!b.is_method && name == b.name) return &b;
  }
  return nullptr;
}

const BuiltinInfo* Extensions::method(std::string_view name) const {
  for (const auto& b : table_) {
    // A constructor name such as "decimal" returns nullptr here, because its entry is not a
    // method.
    if (b.is_method && name == b.name) return &b;
  }
  return nullptr;
}

common::Expected<Value, Error> Extensions::construct(Builtin ctor, std::string_view arg) const {
  // A generic lambda, so the same code serves all four parser result types: errors move out
  // unchanged, and a success is wrapped in an ExtensionValue.
  auto wrap = [](auto parsed) -> common::Expected<Value, Error> {
    if (!parsed) return common::unexpected(std::move(parsed).error());
    return Value(ExtensionValue(*parsed));
  };
  switch (ctor) {
    case Builtin::Decimal: return wrap(Decimal::parse(arg));
    case Builtin::Ip: return wrap(IpAddr::parse(arg));
    case Builtin::Datetime: return wrap(DateTime::parse(arg));
    case Builtin::Duration: return wrap(Duration::parse(arg));
    // Any other builtin, such as Contains, is refused with an Extension error instead of being
    // parsed.
    default: return failure(Error::Kind::Extension, std::string("not an extension constructor"));
  }
}

const Extensions& all_extensions() {
  // A function-local static: created once, on first use, thread-safely.
  static const Extensions extensions;
  // The instance lives until the program ends, so pointers returned by function and method stay
  // valid.
  return extensions;
}

}  // namespace fh::cedar
