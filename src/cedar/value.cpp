#include "cedar/value.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "cedar/lexer.h"

namespace fh::cedar {

std::string_view EntityTypeName::basename() const {
  auto pos = name_.rfind("::");
  return pos == std::string::npos ? std::string_view(name_) : std::string_view(name_).substr(pos + 2);
}

std::string_view EntityTypeName::namespace_part() const {
  auto pos = name_.rfind("::");
  return pos == std::string::npos ? std::string_view() : std::string_view(name_).substr(0, pos);
}

common::Expected<EntityTypeName, Error> parse_entity_type_name(std::string_view text) {
  if (text.empty()) return failure(Error::Kind::Name, std::string("empty entity type name"));
  size_t start = 0;
  while (true) {
    size_t end = text.find("::", start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? end : end - start);
    if (!is_identifier_text(part)) {
      return failure(Error::Kind::Name,
                     fmt::format("invalid entity type name `{}`: `{}` is not an identifier", text, part));
    }
    if (is_reserved_word(part)) {
      return failure(Error::Kind::Name,
                     fmt::format("invalid entity type name `{}`: `{}` is a reserved word", text, part));
    }
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  return EntityTypeName(std::string(text));
}

std::string EntityUid::to_string() const {
  return type.str() + "::" + quote_string(id);
}

size_t EntityUidHash::operator()(const EntityUid& uid) const noexcept {
  return of(std::hash<std::string>()(uid.type.str()), uid.id);
}

size_t EntityUidHash::of(size_t type_hash, std::string_view id) noexcept {
  const size_t h = type_hash;
  return h ^ (std::hash<std::string_view>()(id) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

Value::Value(std::string s) : rep_(std::make_shared<const std::string>(std::move(s))) {}
Value::Value(EntityUid uid) : rep_(std::make_shared<const EntityUid>(std::move(uid))) {}
Value::Value(ExtensionValue ext) : rep_(std::make_shared<const ExtensionValue>(ext)) {}

Value Value::set(std::vector<Value> elems) {
  std::sort(elems.begin(), elems.end(),
            [](const Value& a, const Value& b) { return compare(a, b) < 0; });
  elems.erase(std::unique(elems.begin(), elems.end()), elems.end());
  return Value(Rep(std::make_shared<const SetElems>(std::move(elems))));
}

Value Value::string_set(const std::vector<std::string>& elems) {
  std::vector<Value> vals;
  vals.reserve(elems.size());
  for (const auto& s : elems) vals.emplace_back(s);
  return set(std::move(vals));
}

Value Value::record(std::vector<std::pair<std::string, Value>> entries) {
  if (entries.empty()) return empty_record();  // records are immutable, so one empty one serves all
  // A stable sort keeps the given order among equal keys, so the last one given survives below.
  // Records are small as a rule: an insertion sort needs no scratch buffer, unlike stable_sort.
  // Byte order; keys that differ in their first byte (most) are settled without a library call.
  const auto key_less = [](const auto& a, const auto& b) {
    const std::string& x = a.first;
    const std::string& y = b.first;
    if (!x.empty() && !y.empty() && x[0] != y[0]) {
      return static_cast<unsigned char>(x[0]) < static_cast<unsigned char>(y[0]);
    }
    return x < y;
  };
  if (entries.size() <= 16) {
    // Each entry out of place is lifted once and the greater ones shifted up behind it.
    for (size_t i = 1; i < entries.size(); ++i) {
      if (!key_less(entries[i], entries[i - 1])) continue;
      auto lifted = std::move(entries[i]);
      size_t j = i;
      for (; j > 0 && key_less(lifted, entries[j - 1]); --j) entries[j] = std::move(entries[j - 1]);
      entries[j] = std::move(lifted);
    }
  } else {
    std::stable_sort(entries.begin(), entries.end(), key_less);
  }
  // Duplicates folded in place, so the sorted vector itself becomes the record.
  size_t kept = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (kept > 0 && entries[kept - 1].first == entries[i].first) {
      entries[kept - 1].second = std::move(entries[i].second);
    } else {
      if (kept != i) entries[kept] = std::move(entries[i]);
      ++kept;
    }
  }
  entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end());
  return Value(Rep(std::make_shared<const RecordEntries>(std::move(entries))));
}

Value Value::sorted_record(RecordEntries entries) {
  if (entries.empty()) return empty_record();
  return Value(Rep(std::make_shared<const RecordEntries>(std::move(entries))));
}

Value Value::empty_record() {
  static const Value empty(Rep(std::make_shared<const RecordEntries>()));
  return empty;
}

Value Value::entity_ref(const EntityUid& uid) {
  // Aliasing constructor with an empty owner: points at uid, owns nothing.
  return Value(Rep(std::shared_ptr<const EntityUid>(std::shared_ptr<const EntityUid>(), &uid)));
}

Value Value::string_ref(const std::string& s) {
  return Value(Rep(std::shared_ptr<const std::string>(std::shared_ptr<const std::string>(), &s)));
}

const Value* Value::record_find(std::string_view key) const {
  const auto& r = as_record();
  // Records are small as a rule: a scan that compares lengths first touches the bytes of only
  // the keys that could match, which beats a binary search of byte-order comparisons.
  if (r.size() <= 16) {
    for (const auto& e : r) {
      if (detail::same_text(e.first, key)) {
        return &e.second;
      }
    }
    return nullptr;
  }
  auto it = std::lower_bound(r.begin(), r.end(), key,
                             [](const auto& e, std::string_view k) { return e.first < k; });
  if (it == r.end() || it->first != key) return nullptr;
  return &it->second;
}

bool Value::set_contains(const Value& v) const {
  const auto& s = as_set();
  // Small sets: equality tests reject on kind or length before comparing any bytes.
  if (s.size() <= 8) {
    for (const auto& e : s) {
      if (e == v) return true;
    }
    return false;
  }
  auto it = std::lower_bound(s.begin(), s.end(), v,
                             [](const Value& a, const Value& b) { return compare(a, b) < 0; });
  return it != s.end() && *it == v;
}

namespace {

std::strong_ordering compare_ext(const ExtensionValue& a, const ExtensionValue& b) {
  if (a.index() != b.index()) return a.index() <=> b.index();
  switch (a.index()) {
    case 0: return std::get<0>(a).raw() <=> std::get<0>(b).raw();
    case 1: {
      const auto& x = std::get<1>(a);
      const auto& y = std::get<1>(b);
      if (x.is_ipv4() != y.is_ipv4()) return x.is_ipv4() ? std::strong_ordering::less : std::strong_ordering::greater;
      if (auto c = x.bytes() <=> y.bytes(); c != 0) return c;
      return x.prefix_len() <=> y.prefix_len();
    }
    case 2: return std::get<2>(a).millis() <=> std::get<2>(b).millis();
    default: return std::get<3>(a).to_milliseconds() <=> std::get<3>(b).to_milliseconds();
  }
}

}  // namespace

std::strong_ordering compare(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return a.kind() <=> b.kind();
  switch (a.kind()) {
    case ValueKind::Bool: return a.as_bool() <=> b.as_bool();
    case ValueKind::Long: return a.as_long() <=> b.as_long();
    case ValueKind::String: return a.as_string().compare(b.as_string()) <=> 0;
    case ValueKind::Entity: return a.as_entity() <=> b.as_entity();
    case ValueKind::Set: {
      const auto& x = a.as_set();
      const auto& y = b.as_set();
      if (&x == &y) return std::strong_ordering::equal;
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (auto c = compare(x[i], y[i]); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case ValueKind::Record: {
      const auto& x = a.as_record();
      const auto& y = b.as_record();
      if (&x == &y) return std::strong_ordering::equal;
      for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
        if (auto c = x[i].first.compare(y[i].first) <=> 0; c != 0) return c;
        if (auto c = compare(x[i].second, y[i].second); c != 0) return c;
      }
      return x.size() <=> y.size();
    }
    case ValueKind::Extension: return compare_ext(a.as_extension(), b.as_extension());
  }
  return std::strong_ordering::equal;
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::Bool: return a.as_bool() == b.as_bool();
    case ValueKind::Long: return a.as_long() == b.as_long();
    case ValueKind::String: return detail::same_text(a.as_string(), b.as_string());
    case ValueKind::Entity: return a.as_entity() == b.as_entity();
    default: return compare(a, b) == 0;
  }
}

const char* extension_type_name(const ExtensionValue& ext) {
  switch (ext.index()) {
    case 0: return "decimal";
    case 1: return "ipaddr";
    case 2: return "datetime";
    default: return "duration";
  }
}

std::string Value::type_name() const {
  switch (kind()) {
    case ValueKind::Bool: return "bool";
    case ValueKind::Long: return "long";
    case ValueKind::String: return "string";
    case ValueKind::Entity: return "entity";
    case ValueKind::Set: return "set";
    case ValueKind::Record: return "record";
    case ValueKind::Extension: return extension_type_name(as_extension());
  }
  return "value";
}

std::string Value::to_string() const {
  switch (kind()) {
    case ValueKind::Bool: return as_bool() ? "true" : "false";
    case ValueKind::Long: return std::to_string(as_long());
    case ValueKind::String: return quote_string(as_string());
    case ValueKind::Entity: return as_entity().to_string();
    case ValueKind::Set: {
      std::string out = "[";
      bool first = true;
      for (const auto& v : as_set()) {
        if (!first) out += ", ";
        first = false;
        out += v.to_string();
      }
      return out + "]";
    }
    case ValueKind::Record: {
      std::string out = "{";
      bool first = true;
      for (const auto& [k, v] : as_record()) {
        if (!first) out += ", ";
        first = false;
        out += quote_string(k) + ": " + v.to_string();
      }
      return out + "}";
    }
    case ValueKind::Extension: {
      const auto& e = as_extension();
      switch (e.index()) {
        case 0: return "decimal(\"" + std::get<0>(e).to_string() + "\")";
        case 1: return "ip(\"" + std::get<1>(e).to_string() + "\")";
        case 2: return "datetime(\"" + std::get<2>(e).to_string() + "\")";
        default: return "duration(\"" + std::get<3>(e).to_string() + "\")";
      }
    }
  }
  return "";
}

}  // namespace fh::cedar
