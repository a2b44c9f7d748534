// The error the policy-language layer returns from its set-up calls (schema, entities, context,
// names, extension literals, requests, policy sets). Parse errors of policy text keep their own
// type with a position (ParseError in policy.h); evaluation errors are results of evaluation.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>

#include "common/result.h"

namespace fh::cedar {

class Error {
 public:
  // What failed, for callers that act on the kind; the text says why and is never parsed.
  enum class Kind : uint8_t {
    Name,       // not a valid entity type name
    Extension,  // a malformed or out-of-range extension literal (decimal, ip, datetime, duration)
    Value,      // a JSON value that is no language value, or a value not of its declared type
    Schema,     // the schema JSON
    Entity,     // entity data: JSON form, hierarchy, conformance to the schema
    Context,    // the request context: JSON form, conformance to a declared type
    Request,    // a request that its schema does not allow
    PolicySet,  // a policy a set refuses (a held id)
  };

  Error(Kind kind, std::string text) : text_(std::move(text)), kind_(kind) {}

  Kind kind() const { return kind_; }
  // The message, worded for people: "duplicate template or policy id `p1`".
  const std::string& text() const { return text_; }

  friend bool operator==(const Error&, const Error&) = default;
  // So test assertions can stream an error as they would its text.
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << e.text_; }

 private:
  std::string text_;
  Kind kind_;
};

// The failure side of an Expected<T, Error>.
inline common::Unexpected<Error> failure(Error::Kind kind, std::string text) {
  return common::unexpected(Error(kind, std::move(text)));
}

}  // namespace fh::cedar
