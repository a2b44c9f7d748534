// The body of cedar-check, shared with the fuzz target that reads the same documents (so a
// fuzzer finding replays as is through cedar-check and the reference).
//
// Input: {"policies": "<text>", "entities": [...], "schema": <schema or null>, "requests":
// [{"principal": {"type", "id"}, "action": ..., "resource": ..., "context": {...}}]}. Policy ids
// are policy0, policy1, ... in text order. Output per request: {"decision": "Allow"|"Deny",
// "determining": [...], "errors": [...]} with sorted ids, or {"error": "<message>"} when the
// inputs are refused. When the document itself (policies, entities, schema) is refused, every
// request line carries that error. With a schema, entities are checked against it and each
// request is validated (declared action, principal and resource types it applies to, context
// conforming to its context type).
#pragma once

#include <algorithm>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "cedar/cedar.h"
#include "common/json_reader.h"
#include "common/json_writer.h"

namespace fh::cedar_check {

using namespace fh::cedar;
namespace json = fh::common::json;
using namespace fh::cedar;


inline std::string error_line(const std::string& message) {
  std::string out = "{\"error\":";
  json::write_escaped_string(out, message);
  return out + "}";
}

inline std::string ids_json(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::string out = "[";
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    json::write_escaped_string(out, ids[i]);
  }
  return out + "]";
}

inline std::string run_request(const json::Value& rq, const PolicySet& set, const Entities& entities,
                        const Schema* schema) {
  if (!rq.is_object()) return error_line("request must be a JSON object");
  Request req;
  const char* roles[] = {"principal", "action", "resource"};
  EntityUid* slots[] = {&req.principal, &req.action, &req.resource};
  for (int i = 0; i < 3; ++i) {
    const json::Value* v = rq.find(roles[i]);
    if (!v) return error_line(std::string("request: missing `") + roles[i] + "`");
    auto uid = entity_uid_from_json(*v);
    if (!uid) return error_line(std::string("request ") + roles[i] + ": " + uid.error().text());
    *slots[i] = std::move(uid).value();
  }
  const json::Value* ctx = rq.find("context");
  json::Value empty{json::Object()};
  auto context = context_from_json(ctx && !ctx->is_null() ? *ctx : empty, schema, schema ? &req.action : nullptr);
  if (!context) return error_line(context.error().text());
  req.context = std::move(context).value();
  if (schema) {
    if (auto ok = validate_request(req, *schema); !ok) return error_line(ok.error().text());
  }
  AuthorizationResult r = is_authorized(req, set, entities);
  std::vector<std::string> errs;
  for (const auto& e : r.errors) errs.push_back(e.policy_id);
  return std::string("{\"decision\":\"") + (r.decision == Decision::Allow ? "Allow" : "Deny") +
         "\",\"determining\":" + ids_json(r.determining) + ",\"errors\":" + ids_json(errs) + "}";
}

// Runs one input document, writing one line per request to `out`.
inline int run(const std::string& text, std::ostream& out) {
  auto doc = json::parse(text, json::ReadOptions{json::Duplicates::KeepAll});
  if (!doc) {
    out << error_line("input: " + doc.error().display()) << "\n";
    return 0;
  }
  const json::Value* requests = doc->find("requests");
  size_t n_requests = requests && requests->is_array() ? requests->as_array().size() : 1;
  auto refuse_all = [&](const std::string& message) {
    for (size_t i = 0; i < std::max<size_t>(n_requests, 1); ++i) out << error_line(message) << "\n";
    return 0;
  };
  if (!doc->is_object()) return refuse_all("input must be a JSON object");
  if (!requests || !requests->is_array()) return refuse_all("`requests` must be an array");

  std::optional<Schema> schema;
  if (const json::Value* sj = doc->find("schema"); sj && !sj->is_null()) {
    auto s = Schema::from_json(*sj);
    if (!s) return refuse_all("schema: " + s.error().text());
    schema = std::move(s).value();
  }
  const json::Value* pj = doc->find("policies");
  std::string policy_text = pj && pj->is_string() ? pj->as_string() : "";
  if (pj && !pj->is_string() && !pj->is_null()) return refuse_all("`policies` must be a string");
  auto policies = parse_policies(policy_text);
  if (!policies) return refuse_all("policies: " + policies.error().to_string());
  PolicySet set;
  for (auto& p : *policies) {
    if (auto ok = set.add(p); !ok) return refuse_all(ok.error().text());
  }
  json::Value no_entities{json::Array()};
  const json::Value* ej = doc->find("entities");
  auto entities = entities_from_json(ej && !ej->is_null() ? *ej : no_entities, schema ? &*schema : nullptr);
  if (!entities) return refuse_all("entities: " + entities.error().text());

  for (const auto& rq : requests->as_array()) {
    out << run_request(rq, set, *entities, schema ? &*schema : nullptr) << "\n";
  }
  return 0;
}


}  // namespace fh::cedar_check
