#!/usr/bin/python3
"""room_measure position --upload (as tools/room_calibration.sh runs it) against a service
that answers without saying anything usable, never ends a wait, or lies: the stand-in
service (standin_account), reached directly or through the tampering front. Each row reads
what the person sees (the run's words and its exit status), how long the run went on
after the fault, the requests that were sent and what the calibrations folder keeps:

  - the submit answered 200 with an empty body, {} or half an object: the run ends on the
    page's queue failure, without claiming the measurement saved, and no job is followed;
  - the submit answered with a job id that leaves its path segment ("..", "/", "%2F"):
    the page's queue failure, and no request (socket, status, download) for that job;
  - a submit the service reads and never answers: the run ends at its wait's bound;
  - a job the service keeps running (--hold-jobs): the run ends at its wait's bound;
  - a job socket that is accepted and never answers: the run ends at its wait's bound;
  - a job socket closed with 1011, or sent a frame that breaks the protocol, its
    connection then held: the run goes on through the status resync to the calibration;
    with the resync refused, it ends saying so in words;
  - another job's "completed" on the job's socket: ignored (and said), the job followed
    to its own end;
  - the job's calibration answered with another calibration's archive under the job's
    calibration id: nothing kept, and the run says the service sent another calibration;
  - the job's calibration sent whole but announced longer, the line held: the run ends at
    its wait's bound, keeping nothing.

Every wait of a run (the submit, the job's socket and its status resync, the calibration's
download with its attempts) ends by one deadline, --service-wait after it first asks the
service for something: no row's run goes on past it by more than a margin far shorter
than a second wait. The rows run three at a time.

    room_measure_service_faults_test.py <repository> <build folder> [FAULT... | hold-jobs]
"""
import concurrent.futures
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

repository, build = sys.argv[1], sys.argv[2]
room_measure = os.path.join(build, "src/wizard/tools/room_measure")
standin = os.path.join(build, "tests/support/standin_account")
front = os.path.join(build, "tests/support/tampering_front")
MEASUREMENT = "m-simulated-room"
SUBMIT = f"/api/measurements/{MEASUREMENT}/submit"
CALIBRATION_ID = "5e1d7a30-9c2b-4f6e-8a41-3b7c0d9e2f58"
OTHER_ID = "0a1b2c3d-5a3e-4c1b-9d00-00000000c0de"
WAIT_S = 15
WAITED = f"the {WAIT_S}.0 s wait for the service"
# What the run may take past its one wait for the service, its teardown included: far less
# than a second wait, so a step that waits on its own bound after the others fails the row.
PAST_WAIT_S = 10
NOT_CONFIRMED = ("Could not queue calibration job. The service did not confirm that your measurement was saved: "
                 "press Retry to send it again, or Back.")
SAVED_NO_JOB = "room_measure: no calibration job was queued: Could not queue calibration job. Your measurement has been saved."
SAVED = "calibration saved"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


# name, the front's fault (None: the stand-in directly), the stand-in's options, what the
# run says last on standard error (SAVED: it saves the calibration and exits 0)
ROWS = [
    ("submit answered 200 with an empty body", "empty", [], f"room_measure: no calibration job was queued: {NOT_CONFIRMED}"),
    ("submit answered 200 with {}", "object", [], f"room_measure: no calibration job was queued: {NOT_CONFIRMED}"),
    ("submit answered 200 with half an object", "half", [], f"room_measure: no calibration job was queued: {NOT_CONFIRMED}"),
    ("a job id climbing out with ..", "jobid-dots", [], SAVED_NO_JOB),
    ("a job id holding /", "jobid-slash", [], SAVED_NO_JOB),
    ("a job id holding %2F", "jobid-escaped", [], SAVED_NO_JOB),
    ("a submit held unanswered", "silent-submit", [], f"room_measure: the upload was not submitted within {WAITED}"),
    ("a job held running", None, ["--hold-jobs"],
     f"room_measure: the job did not end within {WAITED}: its last status was processing"),
    ("a silent job socket", "silent", [], f"room_measure: the job socket answered nothing within {WAITED}"),
    ("a close 1011 with the connection held", "close1011", [], SAVED),
    ("a malformed frame with the connection held", "badframe", [], SAVED),
    ("a close 1011 whose resync is refused", "close1011", ["--answer-once", "GET", "/api/jobs/job-1", "409"],
     "room_measure: the service closed the job socket (close code 1011) but kept its connection open; "
     "the job's status could not be followed: the service refused to tell the job's status"),
    ("another job's completion on the socket", "otherjob", [], SAVED),
    ("the job's calibration announced longer, the line held", "held", [],
     f"room_measure: the calibration's download did not end within {WAITED}"),
    ("another calibration under the job's calibration id", "othercal", [],
     "room_measure: Failed to download calibration file: the service sent another calibration "
     f"({OTHER_ID}, not {CALIBRATION_ID})"),
]


def first_line(process, what):
    line = process.stdout.readline()
    if not line.startswith("http://127.0.0.1:"):
        raise RuntimeError(f"{what} gave no address: {line!r}")
    return line.strip()


def read(path):
    return open(path).read() if os.path.exists(path) else ""


def run_row(name, fault, options, said):
    """Runs one row; returns what it tells (its failures go to `failures`)."""
    told = [f"room_measure_service_faults: {name}"]
    try:
        run_row_telling(name, fault, options, said, told)
    except Exception as error:  # a row that breaks fails, and the others still run
        failures.append(f"{name}: {error!r}")
    return told


def run_row_telling(name, fault, options, said, told):
    scratch = tempfile.mkdtemp(prefix="room-faults-")
    home = os.path.join(scratch, "home")
    os.makedirs(os.path.join(home, "Documents"))
    env = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "REZOVERIZO_SERVICE_URL")}
    env.update(HOME=home, XDG_CONFIG_HOME=f"{home}/.config", XDG_DATA_HOME=f"{home}/.local/share",
               XDG_CACHE_HOME=f"{home}/.cache", XDG_STATE_HOME=f"{home}/.local/state",
               REZOVERIZO_SIMULATED_AUDIO="src/wizard/tools/two_loudspeaker_room.json")

    def sample(folder, uuid, gain, delay):
        return subprocess.run(["/usr/bin/python3", "tools/make_sample_calibration.py", f"{scratch}/{folder}",
                               "--gain-db", gain, "--delay", delay, "--uuid", uuid],
                              cwd=repository, capture_output=True, text=True, check=True).stdout.strip()

    calibration = sample("service", CALIBRATION_ID, "-4", "16")
    other = sample("other", OTHER_ID, "-6", "24")
    request_log = os.path.join(scratch, "requests.log")
    front_log = os.path.join(scratch, "front.err")
    service = subprocess.Popen([standin, "--measurement", MEASUREMENT, "--job-calibration", CALIBRATION_ID, calibration,
                                "--calibration", OTHER_ID, other, *options, "--email", "listener@example.com", "--sign-in",
                                "--request-log", request_log],
                               cwd=repository, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=open(os.path.join(scratch, "standin.err"), "w"), text=True)
    tamper = None
    faulted_at = None
    try:
        address = first_line(service, "the stand-in")
        if fault is not None:
            tamper = subprocess.Popen([front, address, fault, OTHER_ID], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=open(front_log, "w"), text=True)
            address = first_line(tamper, "the front")
        env["REZOVERIZO_SERVICE_URL"] = address
        run = subprocess.Popen([room_measure, "position", "--upload", "--service-wait", str(WAIT_S)], cwd=repository,
                               env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        # The moment the front began its fault on the job socket: the run's wait after it
        # is read from there. The outer bound only keeps a broken run from holding the
        # suite: every wait of the run has its own, far shorter one.
        started = time.monotonic()
        # The run's first request (the measurement's creation, which starts its upload) is
        # where its one wait for the service begins.
        serving_at = None
        while run.poll() is None and time.monotonic() - started < 1200:
            if serving_at is None and read(request_log).strip():
                serving_at = time.monotonic()
            if faulted_at is None and fault in ("close1011", "badframe", "otherjob", "held") and \
                    (f"{fault} GET /api/jobs/ws/job-1 " in read(front_log)
                     or f"{fault} GET /api/jobs/job-1/calibration held after" in read(front_log)):
                faulted_at = time.monotonic()
            time.sleep(0.1)
        if run.poll() is None:
            run.kill()
        out, err = run.communicate()
        ended_at = time.monotonic()
        last = err.strip().splitlines()[-1] if err.strip() else ""
        said_last = last if run.returncode != 0 else (out.strip().splitlines() or [""])[-1]
        served = ended_at - (serving_at or started)
        told.append(f"  exit {run.returncode}, {ended_at - started:.1f} s, {served:.1f} s of them with the service: {said_last}")
        check(serving_at is not None, f"{name}: the run asked the service for nothing")
        check(served <= WAIT_S + PAST_WAIT_S,
              f"{name}: the run went on {served:.1f} s after its first request, past its {WAIT_S} s wait for the service")
        for line in out.splitlines():
            if line.startswith("room_measure: ignored ") or line.startswith("room_measure: calibration job "):
                told.append(f"  {line}")
        if said == SAVED:
            check(run.returncode == 0, f"{name}: the run ended with {run.returncode}: {err[-2000:]}")
            check(f"room_measure: {SAVED}: " in out, f"{name}: the calibration is saved: {out}")
        else:
            check(run.returncode == 1, f"{name}: the run ended with {run.returncode}: {err[-2000:]}")
            check(last == said, f"{name}: the run's last words: {last!r}, not {said!r}")
            check(f"room_measure: {SAVED}" not in out, f"{name}: no calibration is claimed: {out}")
        check("_error" not in last and "parse_error" not in last, f"{name}: no reason code in the words: {last!r}")
        check("Your measurement has been saved" not in out + err or "--hold-jobs" in options or said == SAVED_NO_JOB,
              f"{name}: the save is not claimed: {err}")
        if fault in ("close1011", "badframe", "otherjob", "held"):
            check(faulted_at is not None, f"{name}: the front began its fault: {read(front_log)}")
    finally:
        if tamper is not None:
            tamper.stdin.close()
            tamper.wait(timeout=60)
        service.stdin.close()
        answered = service.stdout.read().splitlines()
        service.wait(timeout=60)
    front_text = read(front_log)
    requests = read(request_log).splitlines()
    sockets = [line for line in answered if line.startswith("WS ")]
    downloads = [r for r in requests if r.startswith("GET /api/jobs/job-1/calibration")]
    kept = sorted(glob.glob(os.path.join(home, "Documents/RezovErizo/Calibrations/*")))
    if said == SAVED:
        check(len(kept) == 1 and open(kept[0], "rb").read() == open(calibration, "rb").read(),
              f"{name}: the job's calibration is kept, byte for byte: {kept}")
        check(len(downloads) == 1, f"{name}: the calibration is asked for once, once the job ended: {downloads}")
    else:
        check(not kept, f"{name}: nothing is kept: {kept}")
    if fault in ("empty", "object", "half", "jobid-dots", "jobid-slash", "jobid-escaped"):
        # The front answered the one submit itself; nothing else asked for a job.
        check(front_text.count(f"{fault} POST {SUBMIT} ended after") == 1, f"{name}: one submit, answered by the front: {front_text}")
        check(not any(r.startswith(f"POST {SUBMIT}") for r in requests), f"{name}: the stand-in got no submit: {requests}")
        check(not sockets and not any("/api/jobs/" in r or "/calibrations" in r for r in requests),
              f"{name}: no job followed: {answered} {requests}")
        check("/api/jobs/" not in front_text and "calibrations" not in front_text.replace(f"{fault} POST {SUBMIT}", ""),
              f"{name}: nothing sent for that job: {front_text}")
    elif fault == "silent-submit":
        check(front_text.count(f"silent-submit POST {SUBMIT} held after 0 bytes") == 1,
              f"{name}: one submit, held by the front: {front_text}")
        check(not any(r.startswith(f"POST {SUBMIT}") for r in requests), f"{name}: the stand-in got no submit: {requests}")
        check(not sockets and not any("/api/jobs/" in r for r in requests), f"{name}: no job followed: {answered} {requests}")
    elif fault == "silent":
        check(front_text.count("silent GET /api/jobs/ws/job-1 held after 0 bytes") == 1,
              f"{name}: one job socket, held silent: {front_text}")
        check(sum(r.startswith(f"POST {SUBMIT}") for r in requests) == 1, f"{name}: one submit: {requests}")
    elif fault in ("close1011", "badframe"):
        check(front_text.count(f"{fault} GET /api/jobs/ws/job-1 held after ") == 1, f"{name}: one job socket, held: {front_text}")
        check(any(r == "GET /api/jobs/job-1" for r in requests), f"{name}: the job's status was asked: {requests}")
    elif fault == "otherjob":
        check(front_text.count("otherjob GET /api/jobs/ws/job-1 held after ") == 1, f"{name}: one job socket: {front_text}")
        check("room_measure: ignored a job socket message about another job (job job-999 completed)" in out,
              f"{name}: the other job's message is said to be ignored: {out}")
    elif fault == "held":
        check(front_text.count("held GET /api/jobs/job-1/calibration held after ") == 1,
              f"{name}: one download held by the front: {front_text}")
    elif fault == "othercal":
        check(front_text.count("othercal GET /api/jobs/job-1/calibration ended after ") == 1,
              f"{name}: one download, answered by the front: {front_text}")
    else:
        check(sum(r.startswith(f"POST {SUBMIT}") for r in requests) == 1, f"{name}: one submit: {requests}")
        check(any(s.startswith("WS /api/jobs/ws/job-1 authenticated") for s in sockets), f"{name}: the job's socket: {answered}")
        check(not downloads, f"{name}: nothing downloaded: {requests}")
    shutil.rmtree(scratch, ignore_errors=True)


chosen = sys.argv[3:]
rows = [row for row in ROWS if not chosen or row[1] in chosen or (row[1] is None and "hold-jobs" in chosen)]
# The rows run side by side (each with its own home, stand-in and front): a row mostly
# waits for its room to play and for its service.
with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
    for told in pool.map(lambda row: run_row(*row), rows):
        print("\n".join(told), flush=True)

for failure in failures:
    print("FAILED:", failure)
sys.exit(1 if failures else 0)
