"""The request stages as a caller sees them: the enriched context Cedar decides on, the keys only
the server may set, intent validation and the human-approval gate."""
import json
from datetime import datetime, timedelta, timezone

import pytest

from conftest import PERMIT_READ, UUID4, add, authorize, request

AGENT_OBJECT = {"anomaly_score": 0, "quarantined": False,
                "last_anomaly_at": "1970-01-01T00:00:00+00:00", "anomaly_override": False,
                "authority_class": "Constrained", "intent_enforcement_mode": "brownfield"}
NO_INTENT = {"intent_objective": "", "intent_provenance": "absent", "intent_declared": False}


def context_of(engine, **kwargs):
    return authorize(engine, request(**kwargs))["details"]["context"]


# --- context enrichment -------------------------------------------------------------------------

def test_empty_context_of_a_user_gains_the_server_keys_in_order(engine):
    ctx = context_of(engine, principal='User::"alice"', context={}, execution_id="exec-1")
    assert list(ctx.items()) == [
        ("execution_id", "exec-1"),
        ("intent_enforcement_mode", "brownfield"),
        ("agent", AGENT_OBJECT),
        ("execution", NO_INTENT),
        ("context_enriched_by", "fh-apdp"),
    ]
    assert list(ctx["agent"]) == list(AGENT_OBJECT)


def test_every_conditional_key_of_an_agent_request_with_an_intent(engine):
    out = authorize(engine, request(
        principal='Agent::"a1"', context={"x": 1}, parent_execution_id="exec-parent",
        session_id="s-1", intent={"objective": "look it up", "category": {"custom": "ops"}}))
    ctx = out["details"]["context"]
    assert list(ctx) == ["x", "execution_id", "parent_execution_id", "execution_depth", "session_id",
                         "authority_class", "intent_enforcement_mode", "agent", "execution",
                         "intent_category", "intent_aligned", "context_enriched_by"]
    assert ctx["execution_id"] == out["execution_id"]
    assert ctx["execution_id"].startswith("exec_") and UUID4.match(ctx["execution_id"][5:])
    assert ctx["parent_execution_id"] == "exec-parent"
    assert ctx["execution_depth"] == 1
    assert ctx["authority_class"] == "Constrained"
    assert ctx["execution"] == {"intent_objective": "look it up", "intent_provenance": "declared",
                                "intent_declared": True}
    assert ctx["intent_category"] == "custom:ops"
    assert ctx["intent_aligned"] is True


def test_empty_parent_execution_id_has_depth_zero(engine):
    ctx = context_of(engine, context={}, parent_execution_id="")
    assert (ctx["parent_execution_id"], ctx["execution_depth"]) == ("", 0)


@pytest.mark.parametrize("context", [None, [1, 2], "text", 7, True])
def test_a_context_that_is_no_object_passes_unchanged(engine, context):
    req = request()
    if context is None:
        del req["context"]
    else:
        req["context"] = context
    assert authorize(engine, req)["details"]["context"] == context


@pytest.mark.parametrize("given, kept", [
    # The last key takes the place of a removed one.
    ({"trust_level": 5, "x": 1}, ["x"]),
    ({"a": 1, "trust_level": 2, "b": 3, "c": 4}, ["a", "c", "b"]),
    # A null value is removed all the same.
    ({"a": 1, "trust_state": None, "b": 2}, ["a", "b"]),
    # Several reserved keys, each swap moving a later key forward.
    ({"app": 1, "a": 2, "trust_level": 3, "b": 4, "subject": 5, "c": 6, "agent_trust_level": 7},
     ["b", "a", "c"]),
    # Letter case matters: these are not reserved.
    ({"Trust_Level": 1, "APP": 2}, ["Trust_Level", "APP"]),
])
def test_reserved_keys_are_stripped_by_swap(engine, given, kept):
    ctx = context_of(engine, principal='User::"alice"', context=given)
    assert list(ctx)[:len(kept)] == kept
    assert list(ctx)[len(kept)] == "execution_id"


def test_caller_values_of_server_keys_never_survive(engine):
    forged = {"agent": {"quarantined": True}, "execution": "mine", "app": "x", "execution_id": "forged",
              "session_id": "forged", "authority_class": "Root", "intent_aligned": True,
              "context_enriched_by": "me", "delegation_scope": {}, "goal_max_actions": 9}
    ctx = context_of(engine, principal='User::"alice"', context=forged, execution_id="exec-real")
    assert ctx == {"execution_id": "exec-real", "intent_enforcement_mode": "brownfield",
                   "agent": AGENT_OBJECT, "execution": NO_INTENT, "context_enriched_by": "fh-apdp"}


# A caller's copy of a key the server writes would decide as if the server had written it: a policy
# on the intent's category would grant without any intent, and so without its validation or gate.
def test_a_caller_cannot_forge_the_intent_category(engine):
    add(engine, 'permit(principal, action, resource) when { context.intent_category == "financial_operation" };')
    out = authorize(engine, request(context={"intent_category": "financial_operation"}))
    assert out["decision"] == "Deny"
    assert "intent_category" not in out["details"]["context"]
    pay = {"objective": "pay", "category": "financial_operation", "justification": "j"}
    out = authorize(engine, request(context={}, intent=pay))
    assert out["decision"] == "Deny"
    assert out["reason"] == "Intent requires human approval before proceeding"


def test_the_server_intent_category_wins_over_a_caller_copy(engine):
    add(engine, 'permit(principal, action, resource) when { context.intent_category == "research" };')
    out = authorize(engine, request(context={"intent_category": "financial_operation", "x": 1},
                                    intent={"objective": "find papers", "category": "research"}))
    assert out["decision"] == "Allow"
    keys = list(out["details"]["context"])
    assert keys.count("intent_category") == 1
    assert out["details"]["context"]["intent_category"] == "research"


def test_no_key_the_server_writes_can_be_set_by_a_caller(engine):
    """Every key of the fullest enriched context a Python caller can get, forged by the caller, is
    replaced by the server's value or removed: the context is the same as without the forgery."""
    def fullest(context):
        return context_of(engine, principal='Agent::"a1"', context=context, execution_id="exec-1",
                          parent_execution_id="exec-parent", session_id="s-1",
                          intent={"objective": "look it up", "category": "research"})
    server = fullest({})
    # The goal facts need a goal store, which a Python caller has not got; their keys are forged too.
    forged_keys = list(server) + ["allowed_intent_categories", "goal_max_actions", "goal_action_count",
                                  "delegation_scope", "subject"]
    for forged in [{"forged": True}, None, "forged", 7]:
        ctx = fullest({k: forged for k in forged_keys})
        assert list(ctx.items()) == list(server.items()), forged


def test_cedar_decides_on_the_enriched_context(engine):
    add(engine, 'permit(principal, action == Action::"read", resource)\n'
                '  when { context.agent.authority_class == "Constrained" && context.intent_category == "research" };',
        "enriched")
    add(engine, 'forbid(principal, action, resource) when { context has trust_level };', "forged-trust")
    research = {"objective": "find papers", "category": "research"}
    out = authorize(engine, request(context={"trust_level": 99}, intent=research))
    assert out["decision"] == "Allow"
    assert [r["policy_id"] for r in out["details"]["policy_results"] if r["applicable"]] == ["enriched"]
    out = authorize(engine, request(intent={"objective": "write", "category": "code_generation"}))
    assert out["decision"] == "Deny"


def test_a_caller_cannot_pose_as_another_execution(engine):
    add(engine, 'permit(principal, action, resource) when { context.execution_id == "exec-admin" };')
    assert authorize(engine, request(context={"execution_id": "exec-admin"}))["decision"] == "Deny"
    assert authorize(engine, request(execution_id="exec-admin"))["decision"] == "Allow"


# --- intent validation --------------------------------------------------------------------------

def validation_of(engine, intent, **kwargs):
    return authorize(engine, request(intent=intent, **kwargs))


@pytest.mark.parametrize("intent, errors", [
    ({"objective": "  ", "category": "research"}, ["Intent objective cannot be empty"]),
    ({"objective": "o", "category": "system_administration"},
     ["Category 'system_administration' requires justification"]),
    ({"objective": "o", "category": "research", "parent_intent_id": "  "},
     ["Parent intent ID cannot be empty when specified"]),
    ({"objective": " ", "category": "security_compliance", "parent_intent_id": ""},
     ["Intent objective cannot be empty", "Category 'security_compliance' requires justification",
      "Parent intent ID cannot be empty when specified"]),
])
def test_failing_checks_deny_with_their_reasons_in_order(engine, intent, errors):
    add(engine, PERMIT_READ)
    out = validation_of(engine, intent)
    iv = out["intent_validation"]
    assert (iv["valid"], iv["errors"], iv["capability_matched"]) == (False, errors, True)
    assert out["decision"] == "Deny"
    assert out["reason"] == "Intent validation failed: " + ", ".join(errors)


def test_expired_intent_reports_only_the_expiry(engine):
    add(engine, PERMIT_READ)
    past = (datetime.now(timezone.utc) - timedelta(seconds=5)).isoformat()
    out = validation_of(engine, {"objective": "", "category": "financial_operation", "expires_at": past,
                                 "risk_level": "critical"})
    assert out["intent_validation"] == {
        "valid": False, "action_aligned": True, "resource_aligned": True, "capability_matched": True,
        "expired": True, "requires_approval": False, "errors": ["Intent has expired"], "warnings": []}
    assert out["reason"] == "Intent validation failed: Intent has expired"
    future = (datetime.now(timezone.utc) + timedelta(hours=1)).isoformat()
    out = validation_of(engine, {"objective": "o", "category": "research", "expires_at": future})
    assert out["intent_validation"]["expired"] is False
    assert out["decision"] == "Allow"


@pytest.mark.parametrize("action, resource, intent_extra, action_ok, resource_ok", [
    ('Action::"read"', 'Document::"q3"', {}, True, True),
    ('Action::"Read"', 'Document::"q3"', {}, False, True),
    ('Tool::Action::"search"', 'doc-1', {}, True, False),
    ('search', 'Database', {}, True, True),
    ('Action::"read"', 'Document::"q3"', {"expected_actions": ["Action::\"list\""],
                                           "expected_resources": ['Document::"q3"']}, False, True),
])
def test_alignment_warnings(engine, action, resource, intent_extra, action_ok, resource_ok):
    add(engine, 'permit(principal, action, resource);')
    intent = dict({"objective": "quarterly numbers", "category": "research"}, **intent_extra)
    out = validation_of(engine, intent, action=action, resource=resource)
    iv = out["intent_validation"]
    assert (iv["action_aligned"], iv["resource_aligned"], iv["valid"]) == (action_ok, resource_ok, True)
    expected = []
    if not action_ok:
        expected.append(f"Action '{action}' may not align with declared intent objective: 'quarterly numbers'")
    if not resource_ok:
        expected.append(f"Resource '{resource}' may not align with declared intent")
    assert iv["warnings"] == expected
    assert out["decision"] == "Allow"
    assert out["reason"] == ("Policy evaluation completed" if action_ok
                             else "Policy evaluation completed (intent alignment warning)")
    assert out["details"]["context"]["intent_aligned"] is action_ok


# --- the human-approval gate --------------------------------------------------------------------

APPROVAL_REASON = "Intent requires human approval before proceeding"


@pytest.mark.parametrize("intent, errors", [
    ({"objective": "pay", "category": "financial_operation", "risk_level": "low"},
     ["Category 'financial_operation' requires justification",
      "Intent with category 'financial_operation' and risk level 'Low' requires human approval"]),
    ({"objective": "scan", "category": "research", "risk_level": "critical"},
     ["Intent with category 'research' and risk level 'Critical' requires human approval"]),
    # human_approved only silences the error: the queue still gates the request.
    ({"objective": "scan", "category": "research", "risk_level": "critical", "human_approved": True,
      "approval_token": "appr_not-in-the-queue"}, []),
])
def test_an_intent_that_needs_approval_is_denied_with_a_new_request(engine, intent, errors):
    add(engine, 'permit(principal, action, resource);')
    req = request(intent=intent, request_id="r-1", session_id="s-1")
    first, second = authorize(engine, req), authorize(engine, req)
    for out in (first, second):
        assert list(out) == ["decision", "reason", "request_id", "timestamp", "details", "error",
                             "intent_validation"]
        assert (out["decision"], out["reason"], out["request_id"]) == ("Deny", APPROVAL_REASON, "r-1")
        details = out["details"]
        assert list(details) == ["principal", "action", "resource", "intent", "evaluation_time_ms",
                                 "escalation_required", "approval_request_id"]
        assert details["intent"] == {"objective": intent["objective"],
                                     "category": intent["category"],
                                     "risk_level": intent["risk_level"].capitalize()}
        assert details["escalation_required"] is True
        assert details["approval_request_id"].startswith("appr_")
        assert UUID4.match(details["approval_request_id"][5:])
        iv = out["intent_validation"]
        assert (iv["requires_approval"], iv["errors"]) == (True, errors)
    assert first["details"]["approval_request_id"] != second["details"]["approval_request_id"]


def test_escalation_deny_echoes_the_request_execution_id(engine):
    intent = {"objective": "pay", "category": "financial_operation", "justification": ""}
    out = authorize(engine, request(intent=intent, execution_id="exec-7"))
    assert out["execution_id"] == "exec-7"
    assert out["intent_validation"]["errors"] == [
        "Intent with category 'financial_operation' and risk level 'Medium' requires human approval"]


def test_no_approval_needed_no_gate_even_with_a_token(engine):
    add(engine, PERMIT_READ)
    out = authorize(engine, request(intent={"objective": "o", "category": "research",
                                            "approval_token": "appr_x"}))
    assert out["decision"] == "Allow"
    assert "escalation_required" not in out["details"]
