#include "apdp/models/request.h"

#include <array>

#include "apdp/models/record_readers.h"
#include "common/json_record.h"
#include "common/json_writer.h"

namespace fh::apdp {

namespace json = common::json;
using detail::RecordResult;
using json::Value;

namespace {

constexpr std::array<std::string_view, 11> REQUEST_FIELDS = {
    "principal", "action",       "resource",            "context",    "request_id",        "timestamp",
    "intent",    "execution_id", "parent_execution_id", "session_id", "enforcement_point",
};
constexpr json::StructSpec REQUEST_SPEC{"AuthorizationRequest", REQUEST_FIELDS, json::required_fields({0, 1, 2})};

RecordResult<std::optional<std::string>> optional_text(Value& v) {
  return json::read_optional<std::string>(v, [](Value& x) { return json::take_string(x); });
}

RecordResult<AuthorizationRequest> read_request(Value& v, json::ReadMode mode, const common::UtcDateTime& now) {
  AuthorizationRequest r;
  bool has_timestamp = false;
  auto given = json::read_struct(v, REQUEST_SPEC, mode, [&](size_t i, Value& f) -> RecordResult<void> {
    switch (i) {
      case 0: return json::assign(r.principal, json::take_string(f));
      case 1: return json::assign(r.action, json::take_string(f));
      case 2: return json::assign(r.resource, json::take_string(f));
      case 3: r.context = json::take_any(f); return {};
      case 4: return json::assign(r.request_id, optional_text(f));
      case 5: has_timestamp = true; return json::assign(r.timestamp, detail::read_datetime(f));
      case 6: return json::assign(r.intent, detail::read_intent(f, mode));
      case 7: return json::assign(r.execution_id, optional_text(f));
      case 8: return json::assign(r.parent_execution_id, optional_text(f));
      case 9: return json::assign(r.session_id, optional_text(f));
      case 10: r.enforcement_point = json::take_any(f); return {};  // a present null counts as set
    }
    return {};
  });
  if (!given) return common::unexpected(std::move(given).error());
  if (!has_timestamp) r.timestamp = now;
  return r;
}

}  // namespace

ReadResult<AuthorizationRequest> AuthorizationRequest::deserialize(std::string_view text) {
  return deserialize(text, common::UtcDateTime::now());
}

ReadResult<AuthorizationRequest> AuthorizationRequest::deserialize(std::string_view text, common::UtcDateTime now) {
  auto r = json::read_text<AuthorizationRequest>(
      text, [&](Value& v, json::ReadMode mode) { return read_request(v, mode, now); });
  if (!r) return common::unexpected(ReadError::from(std::move(r).error()));
  return std::move(*r);
}

namespace {

void write_time(json::ObjectWriter& w, json::Key key, const common::UtcDateTime& t) {
  std::string& out = w.key(key);
  out.push_back('"');
  t.append_rfc3339_z(out);
  out.push_back('"');
}

}  // namespace

std::string AuthorizationResponse::to_json() const {
  std::string out;
  out.reserve(256);
  write_json(out, [this](std::string& o) { json::write(o, details); });
  return out;
}

void AuthorizationResponse::write_members_before_details(json::ObjectWriter& w) const {
  w.string("decision", stated_decision(decision, containment_label));
  w.string("reason", reason);
  w.string("request_id", request_id);
  write_time(w, "timestamp", timestamp);
}

void AuthorizationResponse::write_members_after_details(json::ObjectWriter& w) const {
  w.string_or_null("error", error);
  if (intent_validation) {
    const IntentValidation& iv = *intent_validation;
    json::ObjectWriter o = w.object("intent_validation");
    o.boolean("valid", iv.valid);
    o.boolean("action_aligned", iv.action_aligned);
    o.boolean("resource_aligned", iv.resource_aligned);
    o.boolean("capability_matched", iv.capability_matched);
    o.boolean("expired", iv.expired);
    o.boolean("requires_approval", iv.requires_approval);
    json::write_string_array(o.key("errors"), iv.errors);
    json::write_string_array(o.key("warnings"), iv.warnings);
  }
  if (execution_id) w.string("execution_id", *execution_id);
}

}  // namespace fh::apdp
