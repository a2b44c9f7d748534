#include "apdp/policy/entity_builder.h"

#include <array>
#include <charconv>
#include <optional>
#include <span>

#include "apdp/policy/messages.h"

namespace fh::apdp {
namespace {

enum class Kind : uint8_t { Text, Integer, Boolean, TextSet };
enum class Default : uint8_t { None, EntityId, One, False, EmptySet, AuthorityClass, ConnectHost, ConnectPort };

}  // namespace

struct AttributeRow {
  std::string_view key;
  std::string_view attribute;
  Kind kind;
  Default fallback;
};

namespace {

using common::json::Value;
using Row = AttributeRow;

// Each table lists its rows by attribute name in byte order, each attribute once, so that the
// attributes come out as a record keeps them (checked below).
constexpr Row AGENT[] = {
    {"allowed_tools", "allowed_tools", Kind::TextSet, Default::EmptySet},
    {"authority_class", "authority_class", Kind::Text, Default::AuthorityClass},
    {"capabilities", "capabilities", Kind::TextSet, Default::EmptySet},
    {"max_tokens", "max_tokens", Kind::Integer, Default::None},
    {"model", "model", Kind::Text, Default::None},
    {"agent_name", "name", Kind::Text, Default::EntityId},
    {"owner", "owner", Kind::Text, Default::None},
    {"provider", "provider", Kind::Text, Default::None},
    {"tenant_id", "tenant_id", Kind::Text, Default::None},
    {"trust_level", "trust_level", Kind::Integer, Default::One},
    {"trust_state", "trust_state", Kind::Text, Default::None},
};
constexpr Row TOOL[] = {
    {"tool_category", "category", Kind::Text, Default::None},
    {"tool_description", "description", Kind::Text, Default::None},
    {"tool_name", "name", Kind::Text, Default::EntityId},
    {"requires_approval", "requires_approval", Kind::Boolean, Default::False},
    {"risk_level", "risk_level", Kind::Integer, Default::One},
    {"tenant_id", "tenant_id", Kind::Text, Default::None},
};
constexpr Row USER[] = {
    {"department", "department", Kind::Text, Default::None},
    {"email", "email", Kind::Text, Default::None},
    {"tenant_id", "tenant_id", Kind::Text, Default::None},
};
constexpr Row BOT_SERVICE[] = {
    {"name", "name", Kind::Text, Default::EntityId},
    {"owner", "owner", Kind::Text, Default::None},
    {"tenant_id", "tenant_id", Kind::Text, Default::None},
    {"trust_level", "trust_level", Kind::Integer, Default::None},
};
constexpr Row API[] = {
    {"api_name", "name", Kind::Text, Default::None},
    {"rate_limit", "rate_limit", Kind::Integer, Default::None},
    {"tenant_id", "tenant_id", Kind::Text, Default::None},
    {"api_version", "version", Kind::Text, Default::None},
};
constexpr Row MODEL[] = {
    {"model_max_tokens", "max_tokens", Kind::Integer, Default::None},
    {"model_name", "name", Kind::Text, Default::None},
    {"model_provider", "provider", Kind::Text, Default::None},
    {"tenant_id", "tenant_id", Kind::Text, Default::None},
};
constexpr Row DOCUMENT_FILE[] = {
    {"classification", "classification", Kind::Text, Default::None},
    {"resource_name", "name", Kind::Text, Default::None},
    {"resource_owner", "owner", Kind::Text, Default::None},
    {"tenant_id", "tenant_id", Kind::Text, Default::None},
};
constexpr Row CONVERSATION_MEMORY[] = {
    {"conversation_owner", "owner", Kind::Text, Default::None},
    {"tenant_id", "tenant_id", Kind::Text, Default::None},
};
constexpr Row CONNECT[] = {
    {"connect_host", "host", Kind::Text, Default::ConnectHost},
    {"connect_is_ip_literal", "is_ip_literal", Kind::Boolean, Default::None},
    {"connect_port", "port", Kind::Integer, Default::ConnectPort},
    {"connect_resolved_ip", "resolved_ip", Kind::Text, Default::None},
    {"connect_scheme", "scheme", Kind::Text, Default::None},
};
constexpr Row FALLBACK[] = {
    {"tenant_id", "tenant_id", Kind::Text, Default::None},
};

template <size_t N>
constexpr bool attributes_ascend(const Row (&rows)[N]) {
  for (size_t i = 1; i < N; ++i) {
    if (!(rows[i - 1].attribute < rows[i].attribute)) return false;
  }
  return true;
}
static_assert(attributes_ascend(AGENT) && attributes_ascend(TOOL) && attributes_ascend(USER) &&
              attributes_ascend(BOT_SERVICE) && attributes_ascend(API) && attributes_ascend(MODEL) &&
              attributes_ascend(DOCUMENT_FILE) && attributes_ascend(CONVERSATION_MEMORY) &&
              attributes_ascend(CONNECT) && attributes_ascend(FALLBACK));

struct Table {
  std::span<const Row> rows;
  // The type is one named here, each a plain identifier: a valid entity type name as it stands.
  bool named;
};

Table table_for(std::string_view type) {
  if (type == "Agent") return {AGENT, true};
  if (type == "Tool") return {TOOL, true};
  if (type == "User") return {USER, true};
  if (type == "Bot" || type == "Service") return {BOT_SERVICE, true};
  if (type == "API") return {API, true};
  if (type == "Model") return {MODEL, true};
  if (type == "Document" || type == "File") return {DOCUMENT_FILE, true};
  if (type == "Conversation" || type == "Memory") return {CONVERSATION_MEMORY, true};
  if (type == "Connect") return {CONNECT, true};
  return {FALLBACK, false};
}

// The value under `key` when it has the row's kind.
std::optional<AttrValue> read(const Value& source, std::string_view key, Kind kind) {
  const Value* v = source.find(key);  // nullptr for a source that is not an object
  if (!v) return std::nullopt;
  switch (kind) {
    case Kind::Text:
      if (v->is_string()) return AttrValue(std::in_place_type<std::string>, v->as_string());
      break;
    case Kind::Integer:
      if (v->is_int()) return AttrValue(std::in_place_type<int64_t>, v->as_int());
      break;
    case Kind::Boolean:
      if (v->is_bool()) return AttrValue(std::in_place_type<bool>, v->as_bool());
      break;
    case Kind::TextSet:
      if (v->is_array()) return AttrValue(std::in_place_type<std::vector<std::string>>, string_set_expr(v->as_array()));
      break;
  }
  return std::nullopt;
}

// A Connect id is host:port, split at its last colon.
std::string connect_host(std::string_view id) {
  size_t colon = id.rfind(':');
  if (colon == std::string_view::npos) return "unknown";
  return std::string(id.substr(0, colon));
}

int64_t connect_port(std::string_view id) {
  size_t colon = id.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view p = id.substr(colon + 1);
  // One optional sign, then one or more ASCII digits.
  bool signed_part = !p.empty() && (p.front() == '+' || p.front() == '-');
  std::string_view digits = signed_part ? p.substr(1) : p;
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  if (p.front() == '+') p.remove_prefix(1);  // from_chars takes "-" but not "+"
  int64_t n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  if (ec != std::errc() || end != p.data() + p.size()) return 0;
  return n;
}

std::optional<AttrValue> default_value(Default d, std::string_view id) {
  switch (d) {
    case Default::None: return std::nullopt;
    case Default::EntityId: return AttrValue(std::in_place_type<std::string>, id);
    case Default::One: return AttrValue(std::in_place_type<int64_t>, 1);
    case Default::False: return AttrValue(std::in_place_type<bool>, false);
    case Default::EmptySet: return AttrValue(std::in_place_type<std::vector<std::string>>);
    case Default::AuthorityClass: return AttrValue(std::in_place_type<std::string>, DEFAULT_AUTHORITY_CLASS);
    case Default::ConnectHost: return AttrValue(std::in_place_type<std::string>, connect_host(id));
    case Default::ConnectPort: return AttrValue(std::in_place_type<int64_t>, connect_port(id));
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> string_set_expr(const common::json::Array& elements) {
  std::vector<std::string> out;
  for (const auto& e : elements) {
    if (e.is_string()) out.push_back(e.as_string());
  }
  return out;
}

AttributeMap entity_attributes(std::string_view type_name, std::string_view entity_id, const Value& source) {
  AttributeMap attrs;
  for (const Row& row : table_for(type_name).rows) {
    auto v = read(source, row.key, row.kind);
    if (!v) v = default_value(row.fallback, entity_id);
    if (v) attrs.insert_or_assign(std::string(row.attribute), std::move(*v));
  }
  return attrs;
}

cedar::Value to_cedar_value(const AttrValue& v) {
  return std::visit(
      [](const auto& x) -> cedar::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          return cedar::Value::string_set(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return cedar::Value(static_cast<long long>(x));
        } else {
          return cedar::Value(x);
        }
      },
      v);
}

namespace {

constexpr size_t MOST_ROWS = EntitySource::MOST_KEYS;
static_assert(std::size(AGENT) <= MOST_ROWS && std::size(TOOL) <= MOST_ROWS && std::size(USER) <= MOST_ROWS &&
              std::size(BOT_SERVICE) <= MOST_ROWS && std::size(API) <= MOST_ROWS && std::size(MODEL) <= MOST_ROWS &&
              std::size(DOCUMENT_FILE) <= MOST_ROWS && std::size(CONVERSATION_MEMORY) <= MOST_ROWS &&
              std::size(CONNECT) <= MOST_ROWS && std::size(FALLBACK) <= MOST_ROWS);

// The value under each row's key in `source` as Value::find gives it (the last of equal keys), or
// nullptr (for every row of a source that is not an object). An entity's usual source is small:
// one pass over its entries, comparing the few rows' keys by length first, touches each entry once.
void find_keys(const Value& source, std::span<const Row> rows, std::array<const Value*, MOST_ROWS>& found) {
  constexpr size_t SMALL = 16;
  found.fill(nullptr);
  if (!source.is_object()) return;
  const auto& o = source.as_object();
  if (o.size() > SMALL) {
    for (size_t i = 0; i < rows.size(); ++i) found[i] = o.find(rows[i].key);
    return;
  }
  const common::json::Object::Entry* first = o.begin();
  for (const common::json::Object::Entry* e = o.end(); e != first;) {
    --e;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!found[i] && cedar::detail::same_text(e->key, rows[i].key)) found[i] = &e->value;
    }
  }
}

// The attribute of `row` as a Cedar value, from the source's value `v` (nullptr when absent) or
// defaulted: the value to_cedar_value gives for what entity_attributes takes, without the
// intermediate map. With `borrow`, strings are not copied but point into the source.
std::optional<cedar::Value> cedar_attribute(const Row& row, const Value* v, std::string_view id, bool borrow) {
  const auto text = [borrow](const std::string& s) { return borrow ? cedar::Value::string_ref(s) : cedar::Value(s); };
  if (v) {
    switch (row.kind) {
      case Kind::Text:
        if (v->is_string()) return text(v->as_string());
        break;
      case Kind::Integer:
        if (v->is_int()) return cedar::Value(static_cast<long long>(v->as_int()));
        break;
      case Kind::Boolean:
        if (v->is_bool()) return cedar::Value(v->as_bool());
        break;
      case Kind::TextSet:
        if (v->is_array()) {
          std::vector<cedar::Value> elems;
          elems.reserve(v->as_array().size());
          for (const auto& e : v->as_array()) {
            if (e.is_string()) elems.push_back(text(e.as_string()));
          }
          return cedar::Value::set(std::move(elems));
        }
        break;
    }
  }
  // Defaults that do not depend on the id are made once: values are immutable, and a copy shares
  // its payload.
  switch (row.fallback) {
    case Default::EmptySet: {
      static const cedar::Value EMPTY_SET = cedar::Value::set({});
      return EMPTY_SET;
    }
    case Default::AuthorityClass: {
      static const cedar::Value AUTHORITY_CLASS{DEFAULT_AUTHORITY_CLASS};
      return AUTHORITY_CLASS;
    }
    default: {
      auto d = default_value(row.fallback, id);
      if (!d) return std::nullopt;
      return to_cedar_value(*d);
    }
  }
}

}  // namespace

EntitySource::EntitySource(std::string_view entity_id, std::string_view type_name, const Value& source)
    : id_(entity_id), type_name_(type_name) {
  const Table table = table_for(type_name);
  rows_ = table.rows.data();
  count_ = static_cast<uint8_t>(table.rows.size());
  named_ = table.named;
  find_keys(source, table.rows, values_);
}

Result<cedar::Entity> build_entity(const EntitySource& source, bool borrow) {
  cedar::EntityUid uid;
  if (source.named_) {
    uid.type = cedar::EntityTypeName(std::string(source.type_name_));
  } else {
    auto type = cedar::parse_entity_type_name(source.type_name_);
    if (!type) {
      return unexpected(msg::invalid_entity_type(source.type_name_, type.error().text()));
    }
    uid.type = std::move(*type);
  }
  uid.id = source.id_;
  const std::span<const Row> rows(source.rows_, source.count_);
  cedar::RecordEntries cedar_attrs;
  cedar_attrs.reserve(rows.size());
  // In row order, which is the record's order.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (auto v = cedar_attribute(rows[i], source.values_[i], source.id_, borrow)) {
      cedar_attrs.emplace_back(rows[i].attribute, std::move(*v));
    }
  }
  // Attribute values are literals, so creating the entity cannot fail.
  return cedar::Entity::with_record(std::move(uid), cedar::Value::sorted_record(std::move(cedar_attrs)));
}

Result<cedar::Entity> build_entity(std::string_view entity_id, std::string_view type_name, const Value& source) {
  return build_entity(EntitySource(entity_id, type_name, source), false);
}

Result<cedar::Entity> build_entity_borrowing(std::string_view entity_id, std::string_view type_name,
                                             const Value& source) {
  return build_entity(EntitySource(entity_id, type_name, source), true);
}

}  // namespace fh::apdp
