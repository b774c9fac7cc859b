#!/usr/bin/python3
"""room_measure position --upload (as tools/room_calibration.sh runs it) against a service
that answers without saying anything usable, or never ends a wait: the stand-in service
(standin_account), reached directly or through the tampering front. Each row reads what
the person sees (the run's words and its exit status) and the requests that were sent:

  - the submit answered 200 with an empty body, {} or half an object: the run ends on the
    page's queue failure, without claiming the measurement saved, and no job is followed;
  - a job the service keeps running (--hold-jobs): the run ends at its wait's bound;
  - a job socket that is accepted and never answers: the run ends at its wait's bound.

    room_measure_service_faults_test.py <repository> <build folder> [ROW...]
"""
import os
import shutil
import subprocess
import sys
import tempfile

repository, build = sys.argv[1], sys.argv[2]
room_measure = os.path.join(build, "src/wizard/tools/room_measure")
standin = os.path.join(build, "tests/support/standin_account")
front = os.path.join(build, "tests/support/tampering_front")
MEASUREMENT = "m-simulated-room"
SUBMIT = f"/api/measurements/{MEASUREMENT}/submit"
WAIT_S = 15
NOT_CONFIRMED = ("Could not queue calibration job. The service did not confirm that your measurement was saved: "
                 "press Retry to send it again, or Back.")

# name, the front's fault (None: the stand-in directly), the stand-in's options, what the run says last
ROWS = [
    ("submit answered 200 with an empty body", "empty", [], f"room_measure: no calibration job was queued: {NOT_CONFIRMED}"),
    ("submit answered 200 with {}", "object", [], f"room_measure: no calibration job was queued: {NOT_CONFIRMED}"),
    ("submit answered 200 with half an object", "half", [], f"room_measure: no calibration job was queued: {NOT_CONFIRMED}"),
    ("a job held running", None, ["--hold-jobs"],
     f"room_measure: the job did not end within {WAIT_S}.0 s: its last status was processing"),
    ("a silent job socket", "silent", [], f"room_measure: the job socket answered nothing within {WAIT_S}.0 s"),
]
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def first_line(process, what):
    line = process.stdout.readline()
    if not line.startswith("http://127.0.0.1:"):
        raise RuntimeError(f"{what} gave no address: {line!r}")
    return line.strip()


def run_row(name, fault, options, said):
    scratch = tempfile.mkdtemp(prefix="room-faults-")
    home = os.path.join(scratch, "home")
    os.makedirs(os.path.join(home, "Documents"))
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "REZOVERIZO_SERVICE_URL")}
    env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CACHE_HOME=f"{home}/.cache", XDG_STATE_HOME=f"{home}/.local/state",
               REZOVERIZO_SIMULATED_AUDIO="src/wizard/tools/two_loudspeaker_room.json")
    calibration_id = "5e1d7a30-9c2b-4f6e-8a41-3b7c0d9e2f58"
    calibration = subprocess.run(["/usr/bin/python3", "tools/make_sample_calibration.py", f"{scratch}/service",
                                  "--gain-db", "-4", "--delay", "16", "--uuid", calibration_id],
                                 cwd=repository, capture_output=True, text=True, check=True).stdout.strip()
    request_log = os.path.join(scratch, "requests.log")
    service = subprocess.Popen([standin, "--measurement", MEASUREMENT, "--job-calibration", calibration_id, calibration,
                                *options, "--email", "listener@example.com", "--sign-in", "--request-log", request_log],
                               cwd=repository, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=open(os.path.join(scratch, "standin.err"), "w"), text=True)
    tamper = None
    try:
        address = first_line(service, "the stand-in")
        if fault is not None:
            tamper = subprocess.Popen([front, address, fault], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=open(os.path.join(scratch, "front.err"), "w"), text=True)
            address = first_line(tamper, "the front")
        env["REZOVERIZO_SERVICE_URL"] = address
        # The outer bound only keeps a broken run from holding the suite: every wait of the
        # run has its own, far shorter one.
        done = subprocess.run([room_measure, "position", "--upload", "--service-wait", str(WAIT_S)], cwd=repository,
                              env=env, capture_output=True, text=True, timeout=1200)
        last = done.stderr.strip().splitlines()[-1] if done.stderr.strip() else ""
        check(done.returncode == 1, f"{name}: the run ended with {done.returncode}: {done.stderr[-2000:]}")
        check(last == said, f"{name}: the run's last words: {last!r}, not {said!r}")
        check("room_measure: calibration saved" not in done.stdout, f"{name}: no calibration is claimed: {done.stdout}")
        check("Your measurement has been saved" not in done.stdout + done.stderr or "--hold-jobs" in options,
              f"{name}: the save is not claimed: {done.stderr}")
    finally:
        if tamper is not None:
            tamper.stdin.close()
            tamper.wait(timeout=60)
        service.stdin.close()
        answered = service.stdout.read().splitlines()
        service.wait(timeout=60)
    front_log = open(os.path.join(scratch, "front.err")).read() if fault is not None else ""
    requests = open(request_log).read().splitlines() if os.path.exists(request_log) else []
    sockets = [line for line in answered if line.startswith("WS ")]
    if fault in ("empty", "object", "half"):
        # The front answered the one submit itself; nothing else asked for a job.
        check(front_log.count(f"{fault} POST {SUBMIT} ended after") == 1, f"{name}: one submit, answered by the front: {front_log}")
        check(not any(r.startswith(f"POST {SUBMIT}") for r in requests), f"{name}: the stand-in got no submit: {requests}")
        check(not sockets and not any("/api/jobs/" in r for r in requests), f"{name}: no job followed: {answered}")
    elif fault == "silent":
        check(front_log.count("silent GET /api/jobs/ws/job-1 held after 0 bytes") == 1,
              f"{name}: one job socket, held silent: {front_log}")
        check(sum(r.startswith(f"POST {SUBMIT}") for r in requests) == 1, f"{name}: one submit: {requests}")
    else:
        check(sum(r.startswith(f"POST {SUBMIT}") for r in requests) == 1, f"{name}: one submit: {requests}")
        check(any(s.startswith("WS /api/jobs/ws/job-1 authenticated") for s in sockets), f"{name}: the job's socket: {answered}")
        check(not any("/calibration" in r and r.startswith("GET /api/jobs/") for r in requests),
              f"{name}: nothing downloaded: {requests}")
    shutil.rmtree(scratch, ignore_errors=True)


chosen = sys.argv[3:]
for row in ROWS:
    if not chosen or row[1] in chosen or (row[1] is None and "held" in chosen):
        print(f"room_measure_service_faults: {row[0]}", flush=True)
        run_row(*row)

for failure in failures:
    print("FAILED:", failure)
sys.exit(1 if failures else 0)
