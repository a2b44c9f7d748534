"""add_policy: defaults, the reader and record errors, the engine's refusals."""
import json

import pytest

from conftest import FORBID_DELETE, PERMIT_READ, POSITION, UUID4, add, authorize, results_by_id

SCHEMA = "policy does not match schema: "
SYNTAX = "add_policy failed: Policy syntax error: "


def loaded_ids(engine):
    return authorize(engine)["details"]["policies_evaluated"]


def test_minimal_record_loads_and_returns_none(engine):
    assert engine.add_policy(json.dumps({"name": "reads", "code": PERMIT_READ})) is None
    ids = loaded_ids(engine)
    assert len(ids) == 1 and UUID4.match(ids[0])
    assert authorize(engine)["decision"] == "Allow"


def test_generated_ids_differ(engine):
    for _ in range(2):
        engine.add_policy(json.dumps({"name": "same", "code": PERMIT_READ}))
    ids = loaded_ids(engine)
    assert len(ids) == 2 and ids[0] != ids[1]
    assert all(UUID4.match(i) for i in ids)


@pytest.mark.parametrize("record", [
    {"name": "inactive", "code": PERMIT_READ, "active": False},
    {"name": "half-dated", "code": PERMIT_READ, "created_at": "2020-01-01T00:00:00Z"},
    {"name": "dated", "code": PERMIT_READ, "created_at": "2024-03-01T12:00:00+01:00",
     "updated_at": "2024-03-02 12:00:00Z", "active": True, "description": None,
     "metadata": {"team": "research"}},
    {"name": "owned", "code": PERMIT_READ, "owner": "alice"},
])
def test_records_that_load(engine, record):
    assert engine.add_policy(json.dumps(record)) is None
    assert len(loaded_ids(engine)) == 1


def test_array_form_gets_no_defaults_but_loads_when_complete(engine):
    record = ["arr-1", "array form", PERMIT_READ, None, True, "2024-01-01T00:00:00Z",
              "2024-01-01T00:00:00Z", None]
    assert engine.add_policy(json.dumps(record)) is None
    assert loaded_ids(engine) == ["arr-1"]


def test_name_given_twice_keeps_the_last(engine):
    engine.add_policy('{"id": "twice", "name": "first", "name": "second", "code": %s}'
                      % json.dumps(PERMIT_READ))
    assert results_by_id(authorize(engine))["twice"]["policy_name"] == "second"


@pytest.mark.parametrize("text, message", [
    ("5", SCHEMA + "invalid type: integer `5`, expected struct Policy"),
    ('"permit"', SCHEMA + 'invalid type: string "permit", expected struct Policy'),
    ("[]", SCHEMA + "invalid length 1, expected struct Policy with 8 elements"),
    (json.dumps(["i", "n", PERMIT_READ]),
     SCHEMA + "invalid length 4, expected struct Policy with 8 elements"),
    (json.dumps(["i", "n", PERMIT_READ, None, True, "2024-01-01T00:00:00Z",
                 "2024-01-01T00:00:00Z", None, 9]),
     SCHEMA + "invalid length 9, expected fewer elements in array"),
    ("{}", SCHEMA + "missing field `name`"),
    ('{"name": "n"}', SCHEMA + "missing field `code`"),
    ('{"name": "n", "code": "c", "active": null}',
     SCHEMA + "invalid type: null, expected a boolean"),
    ('{"name": "n", "code": "c", "active": "yes"}',
     SCHEMA + 'invalid type: string "yes", expected a boolean'),
    ('{"name": "n", "code": "c", "id": null}', SCHEMA + "invalid type: null, expected a string"),
    ('{"name": 3, "code": "c"}', SCHEMA + "invalid type: integer `3`, expected a string"),
    ('{"name": "n", "code": "c", "created_at": null}',
     SCHEMA + "invalid type: null, expected an RFC 3339 formatted date and time string"),
])
def test_record_errors(engine, text, message):
    with pytest.raises(ValueError) as info:
        engine.add_policy(text)
    assert str(info.value) == message
    assert loaded_ids(engine) == []


def test_unparsable_time_text_is_a_record_error(engine):
    with pytest.raises(ValueError) as info:
        engine.add_policy('{"name": "n", "code": "c", "updated_at": "yesterday"}')
    assert str(info.value).startswith(SCHEMA)
    assert not POSITION.search(str(info.value))


def nested(levels):
    value = {}
    for _ in range(levels - 1):
        value = {"k": value}
    return value


@pytest.mark.parametrize("text, prefix", [
    ("{", "invalid policy JSON: EOF while parsing"),
    ('{"name": "n", "code": "c"} x', "invalid policy JSON: trailing characters"),
    ('{"name": "n", "code": "c",}', "invalid policy JSON: "),
    (json.dumps({"name": "n", "code": PERMIT_READ, "metadata": nested(127)}),
     "invalid policy JSON: recursion limit exceeded"),
])
def test_text_errors(engine, text, prefix):
    with pytest.raises(ValueError) as info:
        engine.add_policy(text)
    assert str(info.value).startswith(prefix)
    assert POSITION.search(str(info.value))


def test_empty_text(engine):
    with pytest.raises(ValueError) as info:
        engine.add_policy("")
    assert str(info.value) == "invalid policy JSON: EOF while parsing a value at line 1 column 0"


def test_metadata_at_the_nesting_limit_loads(engine):
    add(engine, PERMIT_READ, "deep", metadata=nested(126))
    assert loaded_ids(engine) == ["deep"]


MALFORMED = ("{}policy {} rejected: malformed @{}(\"{}\"): expected {} "
             "(a malformed obligation is never silently dropped)")
MAX_ITEMS = "a decimal integer in 1..=4294967295 (ASCII digits only)"
LOG_VALUES = "exactly `true` or `false`"
REDACT = "a comma-separated list with at least one non-empty field name"
FORBID_OBLIGED = (SYNTAX + "policy {} rejected: @obligate_* annotations are only valid on a "
                  "permit; a forbid can never produce an Allow to obligate")


@pytest.mark.parametrize("annotations, annotation, value, expected", [
    ('@obligate_max_items("0")', "obligate_max_items", "0", MAX_ITEMS),
    ('@obligate_max_items("+5")', "obligate_max_items", "+5", MAX_ITEMS),
    ('@obligate_max_items("1.5")', "obligate_max_items", "1.5", MAX_ITEMS),
    ('@obligate_max_items("4294967296")', "obligate_max_items", "4294967296", MAX_ITEMS),
    ('@obligate_max_items("")', "obligate_max_items", "", MAX_ITEMS),
    ('@obligate_log_values("True")', "obligate_log_values", "True", LOG_VALUES),
    ('@obligate_redact(" , ,")', "obligate_redact", " , ,", REDACT),
    ('@obligate_("x")', "obligate_", "x", "a non-empty obligation name after `obligate_`"),
    # Annotations are examined in name order; the first malformed one is reported.
    ('@obligate_max_items("zero")\n@obligate_log_values("yes")', "obligate_log_values", "yes",
     LOG_VALUES),
])
def test_malformed_obligations_refuse_the_policy(engine, annotations, annotation, value, expected):
    code = annotations + "\n" + PERMIT_READ
    with pytest.raises(RuntimeError) as info:
        engine.add_policy(json.dumps({"id": "p-bad", "name": "bad", "code": code}))
    assert str(info.value) == MALFORMED.format(SYNTAX, "p-bad", annotation, value, expected)
    assert loaded_ids(engine) == []


@pytest.mark.parametrize("annotation", ['@obligate_max_items("10")', '@obligate_region("eu")'])
def test_obligation_on_a_forbid_is_refused(engine, annotation):
    with pytest.raises(RuntimeError) as info:
        engine.add_policy(json.dumps({"id": "f-1", "name": "f", "code": annotation + "\n" +
                                      FORBID_DELETE}))
    assert str(info.value) == FORBID_OBLIGED.format("f-1")
    assert loaded_ids(engine) == []


def test_malformed_obligation_on_a_forbid_reports_the_malformed_value(engine):
    with pytest.raises(RuntimeError) as info:
        engine.add_policy(json.dumps({"id": "f-2", "name": "f", "code":
                                      '@obligate_max_items("0")\n' + FORBID_DELETE}))
    assert str(info.value) == MALFORMED.format(SYNTAX, "f-2", "obligate_max_items", "0", MAX_ITEMS)


@pytest.mark.parametrize("code", [
    "permit(principal, action, resource",
    "allow everything",
    "",
    PERMIT_READ + "\n" + FORBID_DELETE,
])
def test_cedar_text_that_is_not_one_policy(engine, code):
    with pytest.raises(RuntimeError) as info:
        engine.add_policy(json.dumps({"id": "broken", "name": "broken", "code": code}))
    assert str(info.value).startswith(SYNTAX + "Policy syntax error: ")
    assert loaded_ids(engine) == []


# Texts built from the policy around a character of several bytes show it whole.
@pytest.mark.parametrize("condition, shown", [
    ('"\\\u00e9" == ""', "invalid escape `\\\u00e9`"),
    ('"\\\u30a2" == ""', "invalid escape `\\\u30a2`"),
    ('"\\\U0001f600" == ""', "invalid escape `\\\U0001f600`"),
    ('context.s like "a\\\u00fc*"', "invalid escape `\\\u00fc`"),
    ('"' + "\u00e9\u30a2" * 200 + '\\\U0001f600" == ""', "invalid escape `\\\U0001f600`"),
    ('{"\u00e9": 1, "\u00e9": 2} == {}', "duplicate key `\u00e9` in record literal"),
], ids=["two-byte escape", "three-byte escape", "four-byte escape", "pattern escape",
        "after long multi-byte text", "duplicate key"])
def test_parse_errors_show_whole_characters(engine, condition, shown):
    code = "permit(principal, action, resource) when { %s };" % condition
    with pytest.raises(RuntimeError) as info:
        engine.add_policy(json.dumps({"id": "bad", "name": "bad", "code": code}))
    assert str(info.value).startswith(SYNTAX + "Policy syntax error: " + shown + " at line 1 column ")
    assert loaded_ids(engine) == []


def test_refused_duplicate_id_leaves_the_first_in_force(engine):
    first = '@enforcement_effect("observe")\n@obligate_max_items("5")\n' + PERMIT_READ
    second = '@obligate_max_items("9")\n' + PERMIT_READ
    add(engine, first, "dup", "first")
    with pytest.raises(RuntimeError) as info:
        engine.add_policy(json.dumps({"id": "dup", "name": "second", "code": second}))
    assert str(info.value).startswith(SYNTAX + "Failed to add policy to set: ")
    assert "dup" in str(info.value)

    out = authorize(engine)
    assert out["decision"] == "Allow"
    assert out["details"]["policies_evaluated"] == ["dup"]
    entry = out["details"]["policy_results"][0]
    assert entry["policy_name"] == "first"
    assert entry["enforcement_effect"] == "observe"
    assert entry["obligations"] == {"max_items": 5}
    assert out["details"]["obligations"] == {"max_items": 5}


def test_refused_duplicate_forbid_does_not_replace_a_permit(engine):
    add(engine, PERMIT_READ, "rule")
    with pytest.raises(RuntimeError):
        engine.add_policy(json.dumps({"id": "rule", "name": "rule", "code":
                                      'forbid(principal, action, resource);'}))
    assert authorize(engine)["decision"] == "Allow"


def test_same_text_under_two_ids_loads_twice(engine):
    add(engine, PERMIT_READ, "copy-1")
    add(engine, PERMIT_READ, "copy-2")
    out = authorize(engine)
    assert out["details"]["policies_evaluated"] == ["copy-1", "copy-2"]
    assert all(r["applicable"] for r in out["details"]["policy_results"])


def test_effect_annotation_shows_in_results(engine):
    add(engine, '@enforcement_effect("observe")\n' + PERMIT_READ, "observed")
    add(engine, '@enforcement_effect("Observe")\n' + PERMIT_READ, "unrecognised")
    results = results_by_id(authorize(engine))
    assert results["observed"]["enforcement_effect"] == "observe"
    assert "enforcement_effect" not in results["unrecognised"]


def test_result_keys_with_effect_and_obligations(engine):
    add(engine, '@enforcement_effect("escalate")\n@obligate_max_items("3")\n' + PERMIT_READ,
        "full", "Full entry")
    entry = authorize(engine)["details"]["policy_results"][0]
    assert list(entry) == ["policy_id", "policy_name", "applicable", "decision", "reason",
                           "evaluation_time_ms", "enforcement_effect", "obligations"]
    assert entry["enforcement_effect"] == "escalate"
