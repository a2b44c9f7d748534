"""Seeded random policy sets against the fail-closed rule of the enforcement effects.

Each case loads a few permits and forbids (plain, observe, attenuate, escalate, approval gate and
containment; conditions that apply, do not apply or raise an error; some with text that the
pre-selection reads as scope references no request matches, so that Cedar decides on forbids the
details do not list) and asks with or without an intent. The expected answer is worked out here
from what each policy declares, without the engine's dispatcher, and every answer is checked for
the only ways to an Allow:
- a Cedar Allow (a permit applies, no forbid applies or errors) that intent validation lets stand;
- or: every forbid that applies or errors is an observe forbid the details list, a permit alone
  grants, and intent validation did not deny.
A forbid that errors counts as one that applies, whichever other policies match."""
import os
import random

from conftest import add, authorize, request

import fernhollow_engine as fe

SEED = int(os.environ.get("FH_RANDOM_SEED", "20261213"))
CASES = int(os.environ.get("FH_RANDOM_CASES", "600"))

AGENT = 'Agent::"6f1c1f0e-3b3a-4c7e-9a51-0d9b8c7a6e5f"'
EFFECTS = [None, "observe", "attenuate", "escalate", "require_approval",
           "terminate", "quarantine", "sever_subtree", "revoke"]
CONTAINMENT = {"terminate": (1, "Terminate"), "quarantine": (2, "Quarantine"),
               "sever_subtree": (3, "SeverSubtree"), "revoke": (4, "Revoke")}
# Conditions by outcome; an error of each kind the evaluator raises.
APPLIES = ["true", 'context.tool_name == "web_search"']
NOT_APPLIES = ['context.tool_name == "other"', "1 > 2"]
ERRORS = ["context.stop", "resource.nope", 'ip("x.y") == ip("1.2.3.4")',
          "9223372036854775807 + 1 > 0", 'decimal("1.0") < 3']
CONDITIONS = {"applies": APPLIES, "not": NOT_APPLIES, "errors": ERRORS}
# Scope-like text that keeps a forbid out of the pre-selection.
HIDDEN_LITERAL = '"principal::\\"zz\\"" != "" && '
HIDDEN_COMMENT = '// owner: principal::"ops"\n'

VALID_INTENT = {"objective": "look it up", "category": "research", "risk_level": "low"}
UNJUSTIFIED = {"objective": "read the logs", "category": "system_administration",
               "risk_level": "low"}
NEEDS_APPROVAL = {"objective": "scan", "category": "research", "risk_level": "critical"}
INTENTS = {"none": None, "valid": VALID_INTENT, "invalid": UNJUSTIFIED, "approval": NEEDS_APPROVAL}


def make_policy(rng, kind):
    outcome = rng.choice(list(CONDITIONS))
    condition = rng.choice(CONDITIONS[outcome])
    hidden = rng.choice([None, None, "literal", "comment"]) if kind == "forbid" else None
    effect = rng.choice(EFFECTS) if kind == "forbid" else None
    if hidden == "literal":
        condition = HIDDEN_LITERAL + condition
    code = f"{kind}(principal, action, resource) when {{ {condition} }};"
    if effect:
        code = f'@enforcement_effect("{effect}")\n{code}'
    if hidden == "comment":
        code = HIDDEN_COMMENT + code
    return {"kind": kind, "outcome": outcome, "effect": effect, "listed": hidden is None,
            "code": code}


def expected(policies, intent):
    """(decision, whether an approval request is made) from the policies' declarations alone."""
    if intent == "approval":
        return "Deny", True
    intent_denies = intent == "invalid"
    permits = any(p["kind"] == "permit" and p["outcome"] == "applies" for p in policies)
    counted = [p for p in policies if p["kind"] == "forbid" and p["outcome"] != "not"]
    if not counted:
        return ("Allow" if permits and not intent_denies else "Deny"), False
    contained = [CONTAINMENT[p["effect"]] for p in counted if p["effect"] in CONTAINMENT]
    if contained:
        return max(contained)[1], False
    # A listed attenuate forbid keeps the Deny when its narrowing fails, as it always does here;
    # without a granting permit the refused downgrade skips the narrowing, and the gate decides.
    if any(p["effect"] in (None, "escalate")
           or (p["effect"] == "observe" and not p["listed"])
           or (p["effect"] == "attenuate" and (permits or not p["listed"])) for p in counted):
        return "Deny", False
    if any(p["effect"] == "require_approval" for p in counted):
        return "Deny", True
    return ("Allow" if permits and not intent_denies else "Deny"), False


def allow_is_permitted(policies, intent):
    """The fail-closed invariant: the only ways to an Allow."""
    if intent in ("invalid", "approval"):
        return False
    permits = any(p["kind"] == "permit" and p["outcome"] == "applies" for p in policies)
    counted = [p for p in policies if p["kind"] == "forbid" and p["outcome"] != "not"]
    return permits and all(p["effect"] == "observe" and p["listed"] for p in counted)


def cases():
    rng = random.Random(SEED)
    for n in range(CASES):
        policies = [make_policy(rng, "permit") for _ in range(rng.randint(0, 2))]
        policies += [make_policy(rng, "forbid") for _ in range(rng.randint(1, 4))]
        rng.shuffle(policies)
        yield n, policies, rng.choice(list(INTENTS))


def test_every_answer_keeps_the_fail_closed_rule():
    failures = []
    for n, policies, intent in cases():
        engine = fe.PolicyEngine()
        for i, p in enumerate(policies):
            add(engine, p["code"], f"p{i}")
        extra = {"intent": INTENTS[intent]} if INTENTS[intent] else {}
        out = authorize(engine, request(principal=AGENT, **extra))
        decision = out["decision"]
        approval = "approval_request_id" in out["details"]
        if decision == "Allow" and not allow_is_permitted(policies, intent):
            failures.append((n, "Allow against the fail-closed rule", policies, intent, out["reason"]))
        elif (decision, approval) != expected(policies, intent):
            failures.append((n, (decision, approval), expected(policies, intent), policies, intent,
                             out["reason"]))
    assert not failures, f"seed {SEED}: {len(failures)} of {CASES} cases, first: {failures[0]}"

