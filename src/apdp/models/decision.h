// The decision as the answer and its decision event state it.
#pragma once

#include <string_view>

#include "cedar/decision.h"

namespace fh::apdp {

using cedar::Decision;
using cedar::as_str;

// The text an answer states for its decision: the label of the containment that decided
// ("Terminate", "Quarantine", "SeverSubtree", "Revoke"; with a Deny) when there is one, else the
// decision's own text.
constexpr std::string_view stated_decision(Decision decision, std::string_view containment_label) {
  return containment_label.empty() ? as_str(decision) : containment_label;
}

}  // namespace fh::apdp
