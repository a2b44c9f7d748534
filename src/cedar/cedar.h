// The policy-language layer: everything a caller needs.
//
//   auto p = parse_policy("p1", "permit(principal, action, resource);");   // ParseError on failure
//   PolicySet set; set.add(*p);                                           // refuses a held id
//   auto schema = Schema::from_json(json);
//   auto entities = Entities::create({Entity(uid, attrs)}, &*schema);
//   auto ctx = context_from_json(json_object);
//   auto result = is_authorized(Request{principal, action, resource, *ctx}, set, *entities);
//
// Set-up calls other than the parser fail with a cedar::Error: a kind and the text to show.
#pragma once

#include "cedar/authorizer.h"
#include "cedar/entities.h"
#include "cedar/error.h"
#include "cedar/extensions.h"
#include "cedar/policy.h"
#include "cedar/schema.h"
#include "cedar/value.h"
