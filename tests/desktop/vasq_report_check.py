"""Checks one host telemetry report as the service would read it.

    vasq_report_check.py CHECK PAYLOAD_FILE [ARGUMENT_JSON]

prints "ok" when the report passes CHECK, else the reason. Key order is read with
object_pairs_hook, so that a check sees the members in the order they were written."""
import json
import sys


def ordered(pairs):
    keys = [k for k, _ in pairs]
    if len(keys) != len(set(keys)):
        raise AssertionError("repeated key in %r" % keys)
    d = dict(pairs)
    d["__order__"] = keys
    return d


def order(obj):
    return obj["__order__"]


TOP = ["schema", "kind", "subtype", "app", "uptime_ms", "engine_running_ms", "vasq", "engine", "insert", "counters",
       "devices", "log"]


def check_layout(r, arg):
    want = [k for k in TOP if k != "insert" or arg.get("insert", True)]
    assert order(r) == want, order(r)
    assert r["schema"] == 1
    assert order(r["app"]) == ["build", "os", "os_version", "arch", "cpu", "ram_mb", "client"], order(r["app"])
    for key, value in arg.get("app", {}).items():
        assert r["app"][key] == value, (key, r["app"][key], value)
    assert order(r["log"]) == ["dropped", "truncated", "lines"], order(r["log"])
    for key, value in arg.get("top", {}).items():
        assert r[key] == value, (key, r[key], value)
    for section, keys in arg.get("keys", {}).items():
        assert order(r[section]) == keys, (section, order(r[section]))


def check_not_object(r, arg):
    for key in ("vasq", "engine", "counters", "devices"):
        assert order(r[key]) == [], (key, r[key])
    assert r["engine_running_ms"] == 0
    assert "insert" not in r


def check_fields(r, arg):
    for section, values in arg.items():
        obj = r[section]
        for key, value in values.items():
            if value is None:
                assert key not in obj, (section, key, obj.get(key))
            else:
                assert key in obj and obj[key] == value and type(obj[key]) is type(value), (section, key, obj.get(key), value)


def check_caps(r, arg):
    sources = r["engine"]["sources"]
    assert len(sources) == arg["sources"], len(sources)
    assert [s["channels"] for s in sources] == list(range(arg["sources"])), sources
    reasons = r["counters"]["restartsByReason"]
    assert order(reasons) == arg["reasons"], order(reasons)


def check_reasons(r, arg):
    reasons = r["counters"]["restartsByReason"]
    assert order(reasons) == arg["keys"], order(reasons)
    assert reasons["half"] == arg["half"], reasons["half"]


def check_log(r, arg):
    text = open(sys.argv[2], "rb").read()
    assert len(text) <= 131072, len(text)
    lines = r["log"]["lines"]
    assert len(lines) >= arg.get("minLines", 0), len(lines)
    times = [line["t"] for line in lines]
    assert times == sorted(times), "not oldest first"
    if "newest" in arg and lines:
        assert times[-1] == arg["newest"], (times[-1], arg["newest"])
    assert all(line["l"] == "I" for line in lines)
    assert all(order(line) == ["t", "l", "c", "m"] for line in lines)
    assert r["log"]["dropped"] == arg["ringLines"] - len(lines) + arg["ringDropped"], (r["log"]["dropped"], len(lines))
    assert r["log"]["truncated"] == arg.get("truncated", 0)
    for category in arg.get("categories", []):
        assert any(line["c"] == category for line in lines), category
    for message in arg.get("messages", []):
        assert any(line["m"] == message for line in lines), (message, [line["m"] for line in lines])
    for absent in arg.get("absent", []):
        assert absent.encode() not in text, absent


CHECKS = {"layout": check_layout, "notObject": check_not_object, "fields": check_fields, "caps": check_caps, "reasons": check_reasons,
          "log": check_log}

if __name__ == "__main__":
    try:
        report = json.loads(open(sys.argv[2], encoding="utf-8").read(), object_pairs_hook=ordered)
        CHECKS[sys.argv[1]](report, json.loads(sys.argv[3]) if len(sys.argv) > 3 else {})
        print("ok")
    except AssertionError as failure:
        print("failed: %s" % failure)
