#include <algorithm>

#include <fmt/format.h>

#include "cedar/authorizer.h"

namespace fh::cedar {

common::Expected<void, Error> validate_request(const Request& request, const Schema& schema) {
  const ActionDecl* a = schema.action(request.action);
  if (!a) {
    return failure(Error::Kind::Request, fmt::format("request's action `{}` is not declared in the schema",
                                                     request.action.to_string()));
  }
  auto check = [&](const EntityUid& uid, const std::vector<EntityTypeName>& allowed,
                   const char* role) -> common::Expected<void, Error> {
    if (std::find(allowed.begin(), allowed.end(), uid.type) == allowed.end()) {
      return failure(Error::Kind::Request, fmt::format("{} type `{}` is not valid for the action `{}`", role,
                                                       uid.type.str(), request.action.to_string()));
    }
    const EntityTypeDecl* d = schema.entity_type(uid.type);
    if (d && d->enum_ids &&
        std::find(d->enum_ids->begin(), d->enum_ids->end(), uid.id) == d->enum_ids->end()) {
      return failure(Error::Kind::Request,
                     fmt::format("{} `{}` is not a member of its enumerated type", role, uid.to_string()));
    }
    return {};
  };
  if (auto r = check(request.principal, a->principal_types, "principal"); !r) return r;
  if (auto r = check(request.resource, a->resource_types, "resource"); !r) return r;
  if (a->context) {
    if (auto r = check_value_type(request.context.value(), *a->context, &schema); !r) {
      return failure(Error::Kind::Request, fmt::format("request's context: {}", r.error().text()));
    }
  }
  return {};
}

}  // namespace fh::cedar
