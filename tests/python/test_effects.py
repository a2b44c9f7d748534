"""Enforcement effects after a Cedar Deny, as a caller sees them: the observe downgrade and its
refusal, escalate records, containment decisions, attenuate without a run-handle registry, the
approval gate, the rule that a Deny made by intent validation is never lifted, and the forbids
that errored or that the pre-selection passed over, which act as they declare."""
import pytest

import fernhollow_engine
from conftest import UUID4, add, authorize, request, results_by_id

AGENT_ID = "6f1c1f0e-3b3a-4c7e-9a51-0d9b8c7a6e5f"
AGENT = f'Agent::"{AGENT_ID}"'
HANDLE = "0b7e3f4c-2a1d-4e5f-8a9b-1c2d3e4f5a6b"

PERMIT_ALL = "permit(principal, action, resource);"
FORBID_ALL = "forbid(principal, action, resource);"


def effect(name, code=FORBID_ALL, extra=""):
    return f'@enforcement_effect("{name}")\n{extra}{code}'


def downgraded(policy):
    return (f"Cedar Deny downgraded to Allow (monitor mode) by policy {policy} "
            "(enforcement_effect=observe)")


def observed(policy):
    return f"Agent action observed (monitor mode) by policy {policy} (enforcement_effect=observe)"


def no_permit(policy):
    return (f"no permit grants this request, so policy {policy} is not the sole reason for the "
            "Cedar Deny; downgrade to Allow refused (fail-closed)")


def observation(policy):
    return {"effect": "observe", "class": "allow_downgrade", "policy_id": policy,
            "reason": observed(policy)}


# ------------------------------------------------------------------------------------------------
# Observe (monitor mode)

def test_observe_downgrades_to_allow_with_the_granting_permits_and_their_obligations(engine):
    add(engine, '@obligate_redact("ssn")\n' + PERMIT_ALL, "grant", "Grants reads")
    # The comment gives the permit a principal scope that the pre-selection does not pick for this
    # request; the permit still grants it.
    add(engine, '// principal::"x"\n@obligate_max_items("3")\n' + PERMIT_ALL, "hidden", "Hidden grant")
    add(engine, effect("observe"), "watch", "Watch everything")
    out = authorize(engine, request(principal=AGENT))

    assert out["decision"] == "Allow"
    assert out["reason"] == downgraded("watch")
    details = out["details"]
    assert details["obligations"] == {"redact": ["ssn"], "max_items": 3}
    assert details["enforcement"] == {
        "effect": "observe", "class": "allow_downgrade", "severity": 0, "policy_id": "watch",
        "reason": downgraded("watch"), "observations": [observation("watch")]}
    assert list(details)[-2:] == ["obligations", "enforcement"]

    assert "hidden" not in details["policies_evaluated"]
    results = results_by_id(out)
    assert results["grant"]["obligations"] == {"redact": ["ssn"]}
    assert details["policy_results"][-1] == {
        "policy_id": "hidden", "policy_name": "Hidden grant", "applicable": False,
        "decision": "Allow",
        "reason": "Permit satisfied; Cedar Deny downgraded to Allow by a monitor-mode forbid",
        "evaluation_time_ms": 0, "obligations": {"max_items": 3}}


def test_observe_without_a_granting_permit_keeps_the_deny(engine):
    add(engine, 'permit(principal, action == Action::"write", resource);', "writes-only")
    add(engine, effect("observe"), "watch")
    out = authorize(engine, request(principal=AGENT))
    assert out["decision"] == "Deny"
    assert out["reason"] == f"Downgrade to Allow refused (no_granting_permit): {no_permit('watch')}"
    enforcement = out["details"]["enforcement"]
    assert list(enforcement) == ["effect", "class", "severity", "policy_id", "reason", "detail",
                                 "observations"]
    assert enforcement["class"] == "downgrade_refused"
    assert enforcement["reason"] == "no_granting_permit"
    assert enforcement["detail"] == no_permit("watch")
    assert "obligations" not in out["details"]


@pytest.mark.parametrize("permit, reason, keys", [
    (True, "Policy evaluation completed", ["observations"]),
    (False, f"Downgrade to Allow refused (no_granting_permit): {no_permit('watch')}",
     ["effect", "class", "severity", "policy_id", "reason", "detail", "observations"]),
])
def test_observe_beside_a_plain_forbid_never_lifts_the_deny(engine, permit, reason, keys):
    if permit:
        add(engine, '@obligate_redact("ssn")\n' + PERMIT_ALL, "grant")
    add(engine, effect("observe"), "watch")
    add(engine, FORBID_ALL, "plain")
    out = authorize(engine, request(principal=AGENT))
    assert out["decision"] == "Deny"
    assert out["reason"] == reason
    assert list(out["details"]["enforcement"]) == keys
    assert out["details"]["enforcement"]["observations"] == [observation("watch")]
    assert "obligations" not in out["details"]
    assert all("obligations" not in r for r in out["details"]["policy_results"])


@pytest.mark.parametrize("forbid", [
    # Text that the pre-selection reads as a scope reference no request matches: Cedar finds the
    # forbid determining, but the answer lists no entry for it.
    'forbid(principal, action, resource == Tool::"subresource::x");',
    '// owner: principal::"ops"\nforbid(principal, action, resource);',
])
def test_observe_never_lifts_a_deny_that_an_unlisted_forbid_also_made(engine, forbid):
    add(engine, PERMIT_ALL, "grant")
    add(engine, effect("observe"), "watch")
    add(engine, forbid, "block")
    out = authorize(engine, request(principal=AGENT, resource='Tool::"subresource::x"'))
    assert "block" not in out["details"]["policies_evaluated"]
    assert out["decision"] == "Deny"
    assert out["reason"] == "Policy evaluation completed"
    assert out["details"]["enforcement"] == {"observations": [observation("watch")]}


def test_a_cedar_allow_runs_no_effect(engine):
    add(engine, PERMIT_ALL, "grant")
    add(engine, effect("terminate", 'forbid(principal, action == Action::"delete", resource);'), "t")
    out = authorize(engine, request(principal=AGENT))
    assert out["decision"] == "Allow"
    assert "enforcement" not in out["details"]


# ------------------------------------------------------------------------------------------------
# Escalate

def test_escalate_records_are_sorted_by_id_and_the_deny_stands(engine):
    add(engine, effect("escalate"), "esc-b")
    add(engine, effect("escalate"), "esc-a")
    add(engine, effect("observe"), "watch")
    out = authorize(engine, request(principal=AGENT))
    assert out["decision"] == "Deny"
    assert out["reason"].startswith("Downgrade to Allow refused (no_granting_permit): ")
    enforcement = out["details"]["enforcement"]
    assert list(enforcement) == ["side_effects", "escalations", "effect", "class", "severity",
                                 "policy_id", "reason", "detail", "observations"]

    def escalated(p):
        return f"Agent action escalated to SOC/HITL by policy {p} (enforcement_effect=escalate)"
    assert enforcement["side_effects"] == [
        {"effect": "escalate", "class": "side_effect", "policy_id": p, "reason": escalated(p)}
        for p in ("esc-a", "esc-b")]
    assert enforcement["escalations"] == [{"policy_id": p, "reason": escalated(p)}
                                          for p in ("esc-a", "esc-b")]


def test_escalate_keeps_the_deny_even_when_a_permit_grants(engine):
    add(engine, PERMIT_ALL, "grant")
    add(engine, effect("escalate"), "esc")
    out = authorize(engine, request(principal=AGENT))
    assert out["decision"] == "Deny"
    assert out["reason"] == "Policy evaluation completed"
    assert list(out["details"]["enforcement"]) == ["side_effects", "escalations"]


# ------------------------------------------------------------------------------------------------
# Containment

SEVERED_NOT = ("Sub-agent spawn tree sever requested by policy {} but NOT performed server-side "
               "(no_run_handle_store); run denied and kill signal issued")


@pytest.mark.parametrize("name, label, message, severity, lift, extra", [
    ("terminate", "Terminate", "Execution terminated by policy c", 1, False, {}),
    ("quarantine", "Quarantine", "Agent quarantined by policy c (anomaly_score=0.000)", 2, True, {}),
    ("sever_subtree", "SeverSubtree", SEVERED_NOT.format("c"), 3, False,
     {"severed": False, "descendants_severed": 0, "root_run_handle_id": HANDLE,
      "sever_failure": "no_run_handle_store"}),
    ("revoke", "Revoke", "Agent trust revoked by policy c (enforcement_effect=revoke)", 4, True, {}),
])
def test_containment_decides_the_answer(engine, name, label, message, severity, lift, extra):
    add(engine, PERMIT_ALL, "grant")
    add(engine, effect(name), "c")
    out = authorize(engine, request(principal=AGENT,
                                    context={"tenant_id": "default", "run_handle_id": HANDLE}))
    assert out["decision"] == label
    assert out["reason"] == message
    reason_code = "policy_terminate" if name == "terminate" else name
    assert out["details"]["enforcement"] == {
        "effect": name, "severity": severity, "reason": reason_code, "lift_required": lift,
        "policy_id": "c", **extra}
    assert "obligations" not in out["details"]
    if name == "quarantine":
        assert out["details"]["quarantine"] == {
            "reason": "Quarantine forbid policy c fired", "anomaly_score": 0,
            "contributing_features": [], "model_version": None, "policy_id": "c"}
        assert list(out["details"])[-2:] == ["quarantine", "enforcement"]
    else:
        assert "quarantine" not in out["details"]


def test_sever_without_a_presented_handle_names_no_root(engine):
    add(engine, effect("sever_subtree"), "sev")
    out = authorize(engine, request(principal=AGENT, context={"run_handle_id": "not-a-uuid"}))
    assert out["decision"] == "SeverSubtree"
    assert "root_run_handle_id" not in out["details"]["enforcement"]
    assert out["details"]["enforcement"]["sever_failure"] == "no_run_handle_store"


@pytest.mark.parametrize("policies, winner, label", [
    ([("t", "terminate"), ("r", "revoke")], "r", "Revoke"),
    ([("q2", "quarantine"), ("q1", "quarantine")], "q1", "Quarantine"),
    ([("s", "sever_subtree"), ("q", "quarantine"), ("t", "terminate")], "s", "SeverSubtree"),
    ([("gate", "require_approval"), ("watch", "observe"), ("t", "terminate")], "t", "Terminate"),
])
def test_the_most_severe_containment_wins(engine, policies, winner, label):
    add(engine, PERMIT_ALL, "grant")
    for policy_id, name in policies:
        add(engine, effect(name), policy_id)
    out = authorize(engine, request(principal=AGENT))
    assert out["decision"] == label
    assert out["details"]["enforcement"]["policy_id"] == winner
    assert "approval_request_id" not in out["details"]


# ------------------------------------------------------------------------------------------------
# Attenuate (this module builds no run-handle registry)

@pytest.mark.parametrize("target, message", [
    ('@attenuate_drop_tools("shell")\n', "attenuate with no run handle to narrow"),
    ('@attenuate_to("read_only")\n', "attenuate with no run handle to narrow"),
    ("", "attenuate declared without a parseable narrowed-scope target"),
])
def test_attenuate_without_a_registry_keeps_the_deny(engine, target, message):
    add(engine, PERMIT_ALL, "grant")
    add(engine, effect("attenuate", extra=target), "att")
    out = authorize(engine, request(principal=AGENT, context={"run_handle_id": HANDLE}))
    assert out["decision"] == "Deny"
    assert out["reason"] == "Policy evaluation completed"
    assert out["details"]["enforcement"] == {"attenuations": [
        {"effect": "attenuate", "class": "allow_downgrade", "policy_id": "att", "reason": message,
         "narrowed": False, "descendants_affected": 0}]}


# ------------------------------------------------------------------------------------------------
# Approval gate

def test_require_approval_queues_a_new_request_each_time(engine):
    gate = "Action gated for human approval by policy gate (enforcement_effect=require_approval)"
    add(engine, PERMIT_ALL, "grant")
    add(engine, effect("require_approval"), "gate")
    add(engine, effect("observe"), "watch")
    ids = set()
    for _ in range(2):
        out = authorize(engine, request(principal=AGENT))
        assert out["decision"] == "Deny"
        assert out["reason"] == gate
        details = out["details"]
        assert list(details)[-3:] == ["escalation_required", "approval_request_id", "enforcement"]
        assert details["escalation_required"] is True
        assert details["approval_request_id"].startswith("appr_")
        assert UUID4.match(details["approval_request_id"][5:])
        ids.add(details["approval_request_id"])
        assert details["enforcement"] == {
            "effect": "require_approval", "class": "gate", "severity": 0, "policy_id": "gate",
            "reason": gate, "observations": [observation("watch")]}
    assert len(ids) == 2


def test_approval_gate_is_not_applied_when_another_forbid_stands(engine):
    add(engine, effect("require_approval"), "gate")
    add(engine, FORBID_ALL, "plain")
    out = authorize(engine, request(principal=AGENT))
    assert out["decision"] == "Deny"
    assert out["reason"] == "Policy evaluation completed"
    assert "approval_request_id" not in out["details"]
    assert "enforcement" not in out["details"]


# ------------------------------------------------------------------------------------------------
# A Deny made by intent validation is never lifted to an Allow

# Valid apart from the justification its category requires.
UNJUSTIFIED = {"objective": "read the logs", "category": "system_administration",
               "risk_level": "low"}
INTENT_FAILED = ("Intent validation failed: Category 'system_administration' requires "
                 "justification")


def test_an_intent_deny_is_not_downgraded_by_observe(engine):
    add(engine, '@obligate_redact("ssn")\n' + PERMIT_ALL, "grant")
    add(engine, effect("observe"), "watch")
    out = authorize(engine, request(principal=AGENT, intent=UNJUSTIFIED))
    assert out["decision"] == "Deny"
    assert out["reason"] == INTENT_FAILED
    assert out["intent_validation"]["valid"] is False
    # The observe record still applies; no downgrade is offered.
    assert out["details"]["enforcement"] == {"observations": [observation("watch")]}
    assert "obligations" not in out["details"]
    assert all("obligations" not in r for r in out["details"]["policy_results"])


def test_a_valid_intent_is_still_downgraded(engine):
    add(engine, PERMIT_ALL, "grant")
    add(engine, effect("observe"), "watch")
    intent = dict(UNJUSTIFIED, justification="nightly audit")
    out = authorize(engine, request(principal=AGENT, intent=intent))
    assert out["intent_validation"]["valid"] is True
    assert out["decision"] == "Allow"
    assert out["reason"] == downgraded("watch")


@pytest.mark.parametrize("policies, decision, reason, approval", [
    # No permit grants: the refusal is recorded, the reason stays the intent's.
    ([("watch", effect("observe"))], "Deny", INTENT_FAILED, False),
    # Containment still decides.
    ([("grant", PERMIT_ALL), ("watch", effect("observe")), ("t", effect("terminate"))],
     "Terminate", "Execution terminated by policy t", False),
    # The gate still queues an approval request; the reason stays the intent's.
    ([("grant", PERMIT_ALL), ("watch", effect("observe")), ("gate", effect("require_approval"))],
     "Deny", INTENT_FAILED, True),
])
def test_an_intent_deny_still_gets_its_other_effects(engine, policies, decision, reason, approval):
    for policy_id, code in policies:
        add(engine, code, policy_id)
    out = authorize(engine, request(principal=AGENT, intent=UNJUSTIFIED))
    assert out["decision"] == decision
    assert out["reason"] == reason
    assert ("approval_request_id" in out["details"]) is approval
    enforcement = out["details"]["enforcement"]
    assert enforcement["observations"] == [observation("watch")]
    assert enforcement.get("class") != "allow_downgrade"


def test_an_intent_deny_keeps_its_escalations(engine):
    add(engine, PERMIT_ALL, "grant")
    add(engine, effect("escalate"), "esc")
    out = authorize(engine, request(principal=AGENT, intent=UNJUSTIFIED))
    assert out["reason"] == INTENT_FAILED
    assert [e["policy_id"] for e in out["details"]["enforcement"]["escalations"]] == ["esc"]


# ------------------------------------------------------------------------------------------------
# Forbids that errored, and forbids the pre-selection passed over, act as they declare

# Conditions that raise an error when evaluated, one of each kind.
ERRORS = {
    "missing context key": "context.stop",
    "missing attribute": "resource.nope",
    "bad ip()": 'ip("x.y") == ip("1.2.3.4")',
    "overflow": "9223372036854775807 + 1 > 0",
}
# Text that the pre-selection reads as scope references no request matches.
HIDDEN = {
    "literal": lambda effect_name: effect(effect_name, 'forbid(principal, action, resource) '
                                                       'when { "principal::\\"zz\\"" != "" };'),
    "comment": lambda effect_name: effect(effect_name, extra='// owner: principal::"ops"\n'),
}
CONTAINED = {"terminate": ("Terminate", "Execution terminated by policy {}"),
             "quarantine": ("Quarantine", None),
             "sever_subtree": ("SeverSubtree", None),
             "revoke": ("Revoke", "Agent trust revoked by policy {} (enforcement_effect=revoke)")}


def errored_refusal(errored, watch="watch"):
    return (f"policy {errored} raised an error when evaluated and counts as a forbid that applies, "
            f"so policy {watch} is not the sole reason for the Cedar Deny; downgrade to Allow "
            "refused (fail-closed)")


def decide(policies, **kwargs):
    """The answer of a fresh engine holding `policies` (id, code) to an agent's request."""
    engine = fernhollow_engine.PolicyEngine()
    for policy_id, code in policies:
        add(engine, code, policy_id)
    return authorize(engine, request(principal=AGENT, **kwargs))


@pytest.mark.parametrize("error", ERRORS.values(), ids=list(ERRORS))
@pytest.mark.parametrize("name", [None, "escalate", "require_approval", "attenuate", *CONTAINED])
def test_an_observe_forbid_never_lifts_the_deny_of_a_forbid_that_errored(name, error):
    code = f"forbid(principal, action, resource) when {{ {error} }};"
    errored = ("err", effect(name, code) if name else code)
    without = decide([("grant", PERMIT_ALL), errored])
    out = decide([("grant", PERMIT_ALL), ("watch", effect("observe")), errored])

    # The effects come out as they do without the observe forbid.
    assert out["decision"] == without["decision"] != "Allow"
    assert ("approval_request_id" in out["details"]) is (name == "require_approval")
    enforcement = out["details"]["enforcement"]
    assert enforcement["observations"] == [observation("watch")]
    if name in CONTAINED:
        assert out["decision"] == CONTAINED[name][0]
        assert out["reason"] == without["reason"]
        assert enforcement["policy_id"] == "err"
    elif name == "require_approval":
        assert out["reason"] == without["reason"] == (
            "Action gated for human approval by policy err (enforcement_effect=require_approval)")
    elif name == "attenuate":
        # Counted as an attenuate forbid: its narrowing fails here, which keeps the Deny.
        assert out["reason"] == without["reason"] == "Policy evaluation completed"
        assert [a["policy_id"] for a in enforcement["attenuations"]] == ["err"]
    else:
        assert out["reason"] == f"Downgrade to Allow refused (forbid_errored): {errored_refusal('err')}"
        assert enforcement["class"] == "downgrade_refused"
        assert enforcement["reason"] == "forbid_errored"
    if name == "escalate":
        assert [e["policy_id"] for e in enforcement["escalations"]] == ["err"]
    # The details list the policies as before: the errored forbid is not among those that applied.
    assert results_by_id(out)["err"]["applicable"] is False


def test_a_forbid_that_errored_contains_and_gates_beside_a_plain_forbid_and_without_a_permit():
    terminate = ("err", effect("terminate", "forbid(principal, action, resource) when { context.stop };"))
    gate = ("gate", effect("require_approval", "forbid(principal, action, resource) when { context.stop };"))
    for policies in ([("grant", PERMIT_ALL), ("plain", FORBID_ALL), terminate], [terminate],
                     [("watch", effect("observe")), terminate]):
        out = decide(policies)
        assert (out["decision"], out["reason"]) == ("Terminate", "Execution terminated by policy err")
    out = decide([("watch", effect("observe")), ("grant", PERMIT_ALL), gate])
    assert out["decision"] == "Deny" and "approval_request_id" in out["details"]


@pytest.mark.parametrize("hidden", HIDDEN.values(), ids=list(HIDDEN))
@pytest.mark.parametrize("name", CONTAINED)
def test_a_containment_forbid_the_preselection_skipped_still_contains(hidden, name):
    out = decide([("grant", PERMIT_ALL), ("c", hidden(name))])
    assert "c" not in out["details"]["policies_evaluated"]
    assert out["decision"] == CONTAINED[name][0]
    assert out["details"]["enforcement"]["policy_id"] == "c"
    if CONTAINED[name][1]:
        assert out["reason"] == CONTAINED[name][1].format("c")


@pytest.mark.parametrize("hidden", HIDDEN.values(), ids=list(HIDDEN))
def test_a_skipped_forbid_escalates_and_gates_but_a_skipped_observe_lifts_nothing(hidden):
    out = decide([("grant", PERMIT_ALL), ("esc", hidden("escalate"))])
    assert (out["decision"], out["reason"]) == ("Deny", "Policy evaluation completed")
    assert [e["policy_id"] for e in out["details"]["enforcement"]["escalations"]] == ["esc"]

    out = decide([("grant", PERMIT_ALL), ("gate", hidden("require_approval"))])
    assert out["decision"] == "Deny"
    assert out["reason"] == "Action gated for human approval by policy gate (enforcement_effect=require_approval)"
    assert out["details"]["approval_request_id"].startswith("appr_")

    out = decide([("grant", PERMIT_ALL), ("watch", hidden("observe"))])
    assert (out["decision"], out["reason"]) == ("Deny", "Policy evaluation completed")
    assert "enforcement" not in out["details"]
