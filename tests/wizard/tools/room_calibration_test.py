#!/usr/bin/python3
"""The README's runs of tools/room_calibration.sh with the programs of a build folder: the
simulated room's measurement uploaded, calibrated and its calibration downloaded (the
file holds the bytes the service sent); and a killed upload offered and resumed by the
next run; and a calibration the stand-in's job computes from the uploads, which lines
the loudspeakers up.

    room_calibration_test.py <repository> <build folder> whole|killed|aligned
"""
import json
import os
import re
import subprocess
import sys

repository, build, which = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []
MEASUREMENT = "/api/measurements/m-simulated-room"


def check(condition, what):
    if not condition:
        failures.append(what)


def run(*options):
    env = dict(os.environ)
    env.pop("REZOVERIZO_SERVICE_URL", None)
    done = subprocess.run([os.path.join(repository, "tools/room_calibration.sh"), "--build", build, *options],
                          cwd=repository, env=env, capture_output=True, text=True, timeout=1500)
    return done.returncode, done.stdout, done.stderr


def line_after(out, prefix):
    """The rest of the first line that begins with prefix; None when there is none."""
    for line in out.splitlines():
        if line.startswith(prefix):
            return line[len(prefix):]
    return None


def answered(out):
    """The stand-in's requests as the run lists them: {request: count}."""
    text = line_after(out, "room_calibration: the stand-in service answered: ") or ""
    counts = {}
    for item in text.split(", "):
        m = re.fullmatch(r"(.*?)(?: \(x(\d+)\))?", item)
        counts[m.group(1)] = int(m.group(2) or 1)
    return counts


if which == "whole":
    status, out, err = run()
    check(status == 0, f"the run ended with {status}: {err}")
    uploaded = line_after(out, "room_measure: uploaded ")
    check(uploaded is not None and "to measurement m-simulated-room: " in uploaded, f"no upload line: {out}")
    names = (uploaded or "").split(": ", 1)[-1].split(", ")
    check("000000.wav" in names and "000001.wav" in names, f"both loudspeakers' recordings went up: {names}")
    check(line_after(out, "room_measure: calibration job job-1: ") == "processing 25%, processing 75%, completed",
          f"the job's statuses: {out}")
    saved = line_after(out, "room_measure: calibration saved: ") or ""
    check(re.search(r"/Documents/RezovErizo/Calibrations/calibration_5e1d7a30_\d{8}_\d{6}\.tessaly-recipe$", saved),
          f"the calibration's file: {saved}")
    check(line_after(out, "room_calibration: " + os.path.basename(saved) + " holds the bytes the service sent") == "",
          f"the downloaded file equals the served body: {out}")
    requests = answered(out)
    for request in ["POST /api/measurements/", f"PUT {MEASUREMENT}/files/000000.wav", f"PUT {MEASUREMENT}/files/000001.wav",
                    f"PATCH {MEASUREMENT}/meta", f"POST {MEASUREMENT}/submit", "WS /api/jobs/ws/job-1 authenticated 5"]:
        check(request in requests, f"the service was asked {request}: {requests}")
    check(requests.get("POST /api/measurements/") == 1, f"one create: {requests}")
    check(requests.get(f"POST {MEASUREMENT}/submit") == 1, f"one submit: {requests}")
    check(requests.get("GET /api/jobs/job-1/calibration") == 1, f"one calibration download: {requests}")

elif which == "aligned":
    status, out, err = run("--aligned")
    check(status == 0, f"the run ended with {status}: {out[-2000:]} {err}")
    check(line_after(out, "room_measure: calibration job job-1: ") == "processing 25%, processing 75%, completed",
          f"the job's statuses: {out}")
    saved = line_after(out, "room_measure: calibration saved: ") or ""
    check(line_after(out, "room_calibration: " + os.path.basename(saved) + " holds the bytes the service sent") == "",
          f"the downloaded file is the one the job computed: {out}")
    check(re.search(r"^room_calibration: the job found loudspeaker 1 at arrival 721 samples", out, re.M),
          f"the job found the second loudspeaker 721 samples after the first: {out}")
    for k in (0, 1):
        check(re.search(rf"^room_calibration: loudspeaker {k}: arrival \d+ -> 1769 samples", out, re.M),
              f"loudspeaker {k} arrives with the latest after correction: {out}")
    check("after correction every arrival is within 1 sample" in out, f"the loudspeakers line up: {out}")

elif which == "killed":
    status, out, err = run("--killed-upload")
    check(status == 0, f"the run ended with {status}: {err}")
    check(re.search(r"^room_calibration: killed room_measure \(SIGKILL\) while the service stalled the upload of 000001\.wav",
                    out, re.M), f"the first run was killed at the stall: {out}")
    offer_text = line_after(out, "room_measure: offered interrupted upload: ")
    check(offer_text is not None, f"no offer: {out}")
    if offer_text is not None:
        offer = json.loads(offer_text)
        check(list(offer) == ["measurementId", "fileCount", "uploadedCount", "staleCount", "totalBytes", "createdAtIso",
                              "localFolder"], f"the offer's keys in order: {list(offer)}")
        check(offer["measurementId"] == "m-simulated-room", f"the offered measurement: {offer}")
        check(offer["uploadedCount"] >= 1 and offer["fileCount"] >= 1 and offer["staleCount"] == 0, f"the offer's counts: {offer}")
    resumed = line_after(out, "room_measure: resumed, sent ")
    check(resumed is not None, f"no resume line: {out}")
    # The run lists the uploads it saw complete while the session ran (it polls them); what
    # went is the service's request log, below.
    sent = (resumed or "").split(": ", 1)[-1].split(", ")
    check("000000.wav" not in sent, f"the stored recording was not sent again: {sent}")
    check(line_after(out, "room_measure: saved_without_calibration; pending-upload.json removed") == "",
          f"saved without a calibration, its manifest gone: {out}")
    requests = answered(out)
    check(requests.get(f"PUT {MEASUREMENT}/files/000000.wav") == 1, f"the stored recording went once: {requests}")
    check(requests.get(f"PUT {MEASUREMENT}/files/000001.wav") == 2, f"the stalled one went again: {requests}")
    check(requests.get(f"POST {MEASUREMENT}/submit") == 1, f"one submit, the resumed one: {requests}")
    check(f"GET {MEASUREMENT}/upload-wav-manifest" in requests, f"the resume asked for the held recordings: {requests}")
    check("GET /api/jobs/job-1/calibration" not in requests, f"no calibration without a job: {requests}")

else:
    failures.append(f"unknown run {which}")

for failure in failures:
    print("FAILED:", failure)
sys.exit(1 if failures else 0)
