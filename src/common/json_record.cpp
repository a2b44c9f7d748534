#include "common/json_record.h"

#include <fmt/format.h>

#include "common/json_writer.h"
#include "common/text.h"

namespace fh::common::json {

std::string RecordError::display() const {
  if (!pos.known()) return message;
  return fmt::format("{} at line {} column {}", message, pos.line, pos.column);
}

namespace {

void append_debug_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const Utf8Char c = decode_utf8(s, i);
    if (!c.valid) {
      out.append("\\u{fffd}");
    } else if (!append_debug_escape(out, c.cp)) {
      out.append(s.substr(i, c.len));
    }
    i += c.len;
  }
  out.push_back('"');
}

void append_found(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(v.as_bool() ? "boolean `true`" : "boolean `false`"); return;
    case Kind::Int: out.append(fmt::format("integer `{}`", v.as_int())); return;
    case Kind::UInt: out.append(fmt::format("integer `{}`", v.as_uint())); return;
    case Kind::Double: {
      out.append("floating point `");
      const double d = v.as_double();
      if (std::isnan(d)) {
        out.append("NaN");
      } else if (std::isinf(d)) {
        out.append(d < 0 ? "-inf" : "inf");
      } else {
        write_double(out, d);
      }
      out.push_back('`');
      return;
    }
    case Kind::String:
      out.append("string ");
      append_debug_string(out, v.as_string());
      return;
    case Kind::Array: out.append("sequence"); return;
    case Kind::Object: out.append("map"); return;
  }
}

}  // namespace

std::string describe_found(const Value& v) {
  std::string out;
  append_found(out, v);
  return out;
}

Pos found_pos(const Value& v) {
  if (v.is_array() || v.is_object()) {
    Pos s = v.start_pos();
    if (s.known()) return Pos{s.line, s.column - 1};
  }
  return v.pos();
}

std::string one_of(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out.append(", ");
        out.push_back('`');
        out.append(names[i]);
        out.push_back('`');
      }
      return out;
    }
  }
}

namespace {

// "<head><what was found>, expected <expected>", at the found value's position.
RecordError found_error(std::string_view head, const Value& found, std::string_view expected) {
  std::string m(head);
  append_found(m, found);
  m.append(", expected ");
  m.append(expected);
  return RecordError{std::move(m), found_pos(found)};
}

}  // namespace

RecordError invalid_type(const Value& found, std::string_view expected) {
  return found_error("invalid type: ", found, expected);
}

RecordError invalid_type(std::string_view found_text, std::string_view expected, Pos pos) {
  return RecordError{fmt::format("invalid type: {}, expected {}", found_text, expected), pos};
}

RecordError invalid_value(const Value& found, std::string_view expected) {
  return found_error("invalid value: ", found, expected);
}

RecordError invalid_length(size_t n, std::string_view expected, Pos pos) {
  return RecordError{fmt::format("invalid length {}, expected {}", n, expected), pos};
}

RecordError unknown_variant(std::string_view name, std::span<const std::string_view> variants, Pos pos) {
  if (variants.empty()) return RecordError{fmt::format("unknown variant `{}`, there are no variants", name), pos};
  return RecordError{fmt::format("unknown variant `{}`, expected {}", name, one_of(variants)), pos};
}

RecordError unknown_field(std::string_view name, std::span<const std::string_view> fields, Pos pos) {
  if (fields.empty()) return RecordError{fmt::format("unknown field `{}`, there are no fields", name), pos};
  return RecordError{fmt::format("unknown field `{}`, expected {}", name, one_of(fields)), pos};
}

RecordError missing_field(std::string_view name, Pos pos) {
  return RecordError{fmt::format("missing field `{}`", name), pos};
}

RecordError duplicate_field(std::string_view name, Pos pos) {
  return RecordError{fmt::format("duplicate field `{}`", name), pos};
}

RecordError syntax_error(std::string_view message, Pos pos) { return RecordError{std::string(message), pos}; }

RecordError from_parse_error(ParseError e) { return RecordError{std::move(e.message), e.pos}; }

std::string struct_length_expectation(const StructSpec& spec) {
  const size_t m = spec.fields.size();
  return fmt::format("struct {} with {} element{}", spec.name, m, m == 1 ? "" : "s");
}

namespace detail {

size_t field_index(const StructSpec& spec, std::string_view key) {
  const size_t m = spec.fields.size();
  for (size_t i = 0; i < m; ++i)
    if (same_key(spec.fields[i], key)) return i;
  return m;
}

RecordError struct_type_error(const Value& v, const StructSpec& spec) {
  return invalid_type(v, fmt::format("struct {}", spec.name));
}

RecordError too_many_elements(const Array& a, const StructSpec& spec, ReadMode mode) {
  // A streaming reader stops after the last field and finds the next element where it expects
  // the closing bracket; from a value, the leftover elements are counted.
  if (mode == ReadMode::Text) return syntax_error("trailing characters", a[spec.fields.size()].start_pos());
  return invalid_length(a.size(), "fewer elements in array", {});
}

}  // namespace detail

// ---- leaves -------------------------------------------------------------------------------------

Expected<std::string, RecordError> read_string(const Value& v, std::string_view expected) {
  if (!v.is_string()) return unexpected(invalid_type(v, expected));
  return v.as_string();
}

Expected<std::string, RecordError> take_string(Value& v, std::string_view expected) {
  if (!v.is_string()) return unexpected(invalid_type(v, expected));
  return std::move(v.as_string());
}

Expected<std::string_view, RecordError> string_view_of(const Value& v, std::string_view expected) {
  if (!v.is_string()) return unexpected(invalid_type(v, expected));
  return std::string_view(v.as_string());
}

Expected<bool, RecordError> read_bool(const Value& v) {
  if (!v.is_bool()) return unexpected(invalid_type(v, EXPECT_BOOL));
  return v.as_bool();
}

namespace {
// An integer in [lo, hi]; a Double is a type error, an integer outside the range a value error.
template <class T>
Expected<T, RecordError> read_integer(const Value& v, int64_t lo, uint64_t hi, std::string_view expected) {
  if (v.is_int()) {
    const int64_t i = v.as_int();
    if (i < lo || (i >= 0 && uint64_t(i) > hi)) return unexpected(invalid_value(v, expected));
    return T(i);
  }
  if (v.is_uint()) {
    if (v.as_uint() > hi) return unexpected(invalid_value(v, expected));
    return T(v.as_uint());
  }
  return unexpected(invalid_type(v, expected));
}
}  // namespace

Expected<uint32_t, RecordError> read_u32(const Value& v) {
  return read_integer<uint32_t>(v, 0, UINT32_MAX, EXPECT_U32);
}
Expected<uint64_t, RecordError> read_u64(const Value& v) {
  return read_integer<uint64_t>(v, 0, UINT64_MAX, EXPECT_U64);
}
Expected<int64_t, RecordError> read_i64(const Value& v) {
  return read_integer<int64_t>(v, INT64_MIN, uint64_t(INT64_MAX), EXPECT_I64);
}

Expected<std::vector<std::string>, RecordError> read_string_list(const Value& v) {
  return read_list<std::string>(v, [](const Value& e) { return read_string(e); });
}

Expected<std::vector<std::string>, RecordError> take_string_list(Value& v) {
  return read_list<std::string>(v, [](Value& e) { return take_string(e); });
}

// ---- any values ---------------------------------------------------------------------------------

namespace {

bool has_duplicate_keys(const Object& o) {
  const size_t n = o.size();
  if (n > 16) {
    for (size_t i = 0; i < n; ++i)
      if (o.find(o.at(i).key) != &o.at(i).value) return true;  // find names the last one
    return false;
  }
  const Object::Entry* es = o.begin();
  for (size_t i = 1; i < n; ++i)
    for (size_t j = 0; j < i; ++j)
      if (same_key(es[i].key, es[j].key)) return true;
  return false;
}

// Makes the keys of every object in v unique: first place, last value. Values read from text nest
// at most MAX_DEPTH deep, which bounds the recursion.
void collapse_duplicates(Value& v) {
  if (v.is_array()) {
    for (Value& e : v.as_array()) collapse_duplicates(e);
    return;
  }
  if (!v.is_object()) return;
  Object& o = v.as_object();
  if (has_duplicate_keys(o)) {
    Object unique;
    for (Object::Entry& e : o) {
      if (Value* held = unique.find(e.key)) {
        *held = std::move(e.value);
      } else {
        unique.push_back(std::move(e.key), std::move(e.value), e.key_pos);
      }
    }
    o = std::move(unique);
  }
  for (Object::Entry& e : o) collapse_duplicates(e.value);
}

}  // namespace

Value read_any(const Value& v) {
  Value copy = v;
  collapse_duplicates(copy);
  return copy;
}

Value take_any(Value& v) {
  Value out = std::move(v);
  collapse_duplicates(out);
  return out;
}

}  // namespace fh::common::json
