#include "apdp/authz/approvals.h"

#include <openssl/sha.h>

#include <utility>

#include "common/uuid.h"

namespace fh::apdp {

namespace {

void append_field(std::string& bytes, std::string_view field) {
  uint64_t n = field.size();
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>(n >> (8 * i)));
  bytes.append(field);
}

}  // namespace

std::string request_fingerprint(std::string_view principal, std::string_view action, std::string_view resource,
                                std::optional<std::string_view> objective, std::optional<std::string_view> tenant) {
  std::string bytes;
  append_field(bytes, principal);
  append_field(bytes, action);
  append_field(bytes, resource);
  append_field(bytes, objective.value_or(std::string_view()));
  append_field(bytes, tenant.value_or(std::string_view()));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * SHA256_DIGEST_LENGTH);
  for (unsigned char b : digest) {
    out.push_back(HEX[b >> 4]);
    out.push_back(HEX[b & 0xf]);
  }
  return out;
}

rt::Task<std::optional<ApprovalRequest>> ApprovalQueue::lookup_approval(std::string token, std::string fingerprint) {
  auto guard = co_await requests.write();
  auto it = guard->find(token);
  if (it == guard->end()) co_return std::nullopt;
  ApprovalRequest& entry = it->second;
  if (entry.status != ApprovalStatus::Approved || entry.consumed || entry.request_fingerprint != fingerprint) {
    co_return std::nullopt;
  }
  entry.consumed = true;
  co_return entry;
}

rt::Task<std::string> ApprovalQueue::create_request(std::string principal, std::string action, std::string resource,
                                                    std::string reason, std::string fingerprint,
                                                    std::optional<std::string> execution_id,
                                                    std::optional<std::string> session_id,
                                                    common::json::Value intent) {
  ApprovalRequest entry;
  entry.id = "appr_" + common::Uuid::new_v4().to_string();
  entry.requested_by = principal;
  entry.principal = std::move(principal);
  entry.action = std::move(action);
  entry.resource = std::move(resource);
  entry.reason = std::move(reason);
  entry.request_fingerprint = std::move(fingerprint);
  entry.execution_id = std::move(execution_id);
  entry.session_id = std::move(session_id);
  entry.intent = std::move(intent);
  entry.created_at = common::UtcDateTime::now();
  std::string id = entry.id;
  auto guard = co_await requests.write();
  guard->insert_or_assign(id, std::move(entry));
  co_return id;
}

}  // namespace fh::apdp
