#!/usr/bin/python3
"""The README's stand-in service (standin_account --measurement) serves the stored side of
the account as a program, to a client that speaks to it over HTTP as the wizard does: a
measurement made, uploaded and listed with the meta it saved, its recordings downloaded,
the recovery checks and trim, the job lifecycle (the lock while a job runs, released by
its completion or its cancel), a resume's record, the removal of a speaker, a fork, the
delete, the commands of its standard input (storage full, held jobs, an answer given
once, the service gone and back, held uploads), a measurement an earlier run left uploading,
the service killed and started again at its port for the home signed in to it, and on a
store (--store), what it held listed and served again after a kill.

    standin_library_test.py STANDIN_ACCOUNT
"""
import base64
import gzip
import hashlib
import io
import json
import os
import queue
import socket
import subprocess
import sys
import tempfile
import struct
import threading
import urllib.error
import urllib.request
import wave


def fail(message):
    print("standin_library_test: " + message, file=sys.stderr)
    sys.exit(1)


def check(condition, message):
    if not condition:
        fail(message)


def recording(rate=48000, frames=480):
    """A short mono WAV, gzip-compressed as the wizard uploads it."""
    raw = io.BytesIO()
    with wave.open(raw, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(b"\x01\x00" * frames)
    return gzip.compress(raw.getvalue())


class JobSocket:
    """A job's socket as the page opens it: the upgrade, the auth frame, then its frames."""

    def __init__(self, base, job, token):
        host, port = base[len("http://"):].split(":")
        self.connection = socket.create_connection((host, int(port)), timeout=60)
        key = base64.b64encode(os.urandom(16)).decode()
        self.connection.sendall(("GET /api/jobs/ws/%s HTTP/1.1\r\nHost: %s:%s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n" % (job, host, port, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            more = self.connection.recv(1)
            check(more, "the job socket closed during its upgrade")
            head += more
        check(head.startswith(b"HTTP/1.1 101"), "the job socket was not upgraded: %s" % head[:100])
        self.send(json.dumps({"type": "auth", "token": token}))

    def send(self, text):
        data = text.encode()
        mask = os.urandom(4)
        self.connection.sendall(bytes([0x81, 0x80 | len(data)]) + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(data)))

    def exact(self, count):
        data = b""
        while len(data) < count:
            more = self.connection.recv(count - len(data))
            if not more:
                raise ConnectionError("the job socket closed")
            data += more
        return data

    def status(self, timeout=60):
        """The next status frame's JSON; socket.timeout when none comes in time."""
        self.connection.settimeout(timeout)
        first, length = self.exact(2)
        length &= 0x7F
        if length == 126:
            length = struct.unpack(">H", self.exact(2))[0]
        elif length == 127:
            length = struct.unpack(">Q", self.exact(8))[0]
        payload = self.exact(length)
        check(first & 0x0F == 1, "the job socket sent a frame of kind %d" % (first & 0x0F))
        return json.loads(payload)

    def close(self):
        self.connection.close()


class Standin:
    def __init__(self, program, scratch, more=()):
        calibration = os.path.join(scratch, "calibration.tessaly-recipe")
        with open(calibration, "wb") as out:
            out.write(b"calibration bytes")
        self.process = subprocess.Popen(
            [program, "--measurement", "m1", "--job-calibration", "cal-1", calibration, *more],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, HOME=scratch))
        self.base = self.process.stdout.readline().strip()
        check(self.base.startswith("http://127.0.0.1:"), "the stand-in gave no address: " + self.base)
        self.errors = queue.Queue()
        threading.Thread(target=self.read_errors, daemon=True).start()
        self.token = ""

    def read_errors(self):
        for line in self.process.stderr:
            self.errors.put(line.rstrip("\n"))

    def command(self, line):
        """Sends one command and waits until the stand-in says it was done."""
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()
        while True:
            said = self.errors.get(timeout=120)
            if said == "standin_account: done: " + line:
                return
            check(said != "standin_account: not understood: " + line, "command not understood: " + line)

    def request(self, method, path, body=None, headers=None):
        """(status, body bytes, headers) of one request with the account's token."""
        data = json.dumps(body).encode() if isinstance(body, (dict, list)) else body
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if self.token:
            request.add_header("Authorization", "Bearer " + self.token)
        if isinstance(body, (dict, list)):
            request.add_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            request.add_header(name, value)
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, answer.read(), answer.headers
        except urllib.error.HTTPError as error:
            return error.code, error.read(), error.headers

    def json(self, method, path, body=None, status=200):
        got, data, _ = self.request(method, path, body)
        check(got == status, "%s %s answered %d, not %d: %s" % (method, path, got, status, data[:300]))
        return json.loads(data) if data else None

    def sign_in(self):
        code = self.json("POST", "/api/auth/device/code", {})
        tokens = self.json("POST", "/api/auth/device/token", {"device_code": code["device_code"]})
        self.token = tokens["access_token"]

    def upload(self, measurement, key, data):
        status, body, _ = self.request("PUT", "/api/measurements/%s/files/%s" % (measurement, key), data, {
            "X-Upload-Offset": "0", "X-Upload-Length": str(len(data)),
            "X-Content-SHA256": hashlib.sha256(data).hexdigest(), "Content-Type": "application/octet-stream"})
        check(200 <= status < 300, "the upload of %s answered %d: %s" % (key, status, body[:200]))

    def finish(self):
        self.process.stdin.close()
        code = self.process.wait(timeout=120)
        check(code == 0, "the stand-in ended with %d" % code)


def main():
    with tempfile.TemporaryDirectory() as scratch:
        standin = Standin(sys.argv[1], scratch)
        check(standin.request("GET", "/api/measurements/")[0] == 401, "the list answered without a token")
        standin.sign_in()
        check(standin.json("GET", "/api/measurements/") == [], "a new account lists measurements")

        # A measurement made, uploaded and saved as the wizard does it.
        check(standin.json("POST", "/api/measurements/", {})["measurement_id"] == "m1", "the first measurement is not m1")
        files = {"000000.wav": recording(), "000001.wav": recording(), "001000.wav": recording()}
        for key, data in files.items():
            standin.upload("m1", key, data)
        meta = {"measurement_name": "Den", "speaker_names": ["L", "R"], "speaker_channels": [0, 1], "sampling_rate": 48000}
        standin.json("PATCH", "/api/measurements/m1/meta", {"meta": meta})
        listed = standin.json("GET", "/api/measurements/")
        check([row["measurement_id"] for row in listed] == ["m1"], "the list is %s" % listed)
        check(listed[0]["meta"]["measurement_name"] == "Den", "the list holds not the saved meta: %s" % listed)
        print("checked: the measurement is listed with the meta it saved")
        status, data, _ = standin.request("GET", "/api/measurements/m1/files/000001.wav/download")
        check(status == 200 and data == gzip.decompress(files["000001.wav"]), "the recording's download answered %d" % status)
        check(standin.request("GET", "/api/measurements/m1/files/009009.wav/download")[0] == 404, "a missing recording downloaded")
        print("checked: its recordings are downloaded as they were before their upload's compression")

        # The recovery checks find the last position incomplete and trim it.
        check(standin.json("GET", "/api/measurements/m1/recovery-first-wav-sample-rate") == {"sample_rate_hz": 48000},
              "the first recording's rate is not read")
        verdict = standin.json("POST", "/api/measurements/m1/recovery-wav-speaker-check", {"num_speakers": 2})
        check(verdict == {"aligned": False, "wav_count": 3, "remainder": 1}, "the speaker check said %s" % verdict)
        trimmed = standin.json("POST", "/api/measurements/m1/recovery-trim-incomplete-position-wavs", {"num_speakers": 2})
        check(trimmed == {"existing_file_count": 2, "removed": 1, "remaining_wav_filenames": ["000000.wav", "000001.wav"]},
              "the trim answered %s" % trimmed)
        check(standin.json("POST", "/api/measurements/m1/recovery-wav-speaker-check", {"num_speakers": 2})["aligned"],
              "the trimmed recordings are not whole positions")
        print("checked: the recovery checks and the trim")

        # A job holds the measurement until it completes.
        job = standin.json("POST", "/api/measurements/m1/submit", {"meta": dict(meta, calibration_name="Evening")})["job_id"]
        check(job == "job-1", "the first job is %s" % job)
        check(standin.json("GET", "/api/measurements/")[0]["meta"]["calibration_name"] == "Evening",
              "the submitted meta is not kept")
        locked = standin.json("POST", "/api/measurements/m1/reopen-for-resume", {}, status=409)
        check(locked["detail"]["code"] == "calib_lock_held", "the lock answer is %s" % locked)
        check(standin.json("GET", "/api/jobs/job-1")["status"] == "processing", "the job does not run first")
        check(standin.json("GET", "/api/jobs/job-1")["status"] == "completed", "the job does not complete")
        status, data, headers = standin.request("GET", "/api/jobs/job-1/calibration")
        check(status == 200 and data == b"calibration bytes" and headers["X-Velko-Calibration-Id"] == "cal-1",
              "the job's calibration answered %d" % status)
        check([(row["calibration_id"], row["name"]) for row in standin.json("GET", "/api/calibrations/")] == [("cal-1", "Evening")],
              "the job's calibration is not listed under the name it was given: %s" % standin.json("GET", "/api/calibrations/"))
        check(standin.request("GET", "/api/calibrations/cal-1/download")[1] == b"calibration bytes", "cal-1 is not downloaded")
        record = standin.json("POST", "/api/measurements/m1/reopen-for-resume", {})
        check(record["measurement_id"] == "m1" and record["existing_file_count"] == 2 and record["meta"]["measurement_name"] == "Den",
              "the resume's record is %s" % record)
        check(record["positions"] == [{"index": 1, "type": "main", "wav_filenames": ["000000.wav", "000001.wav"]}],
              "the resume's positions are %s" % record["positions"])
        print("checked: a job locks the measurement until it completes; the resume answers its record")

        # A running job is cancelled, which releases the lock too.
        standin.json("POST", "/api/measurements/m1/finalize-resume", {})
        standin.command("hold-jobs")
        job = standin.json("POST", "/api/measurements/m1/create-calibration", {})["job_id"]
        check(job == "job-2", "the second job is %s" % job)
        for _ in range(3):
            check(standin.json("GET", "/api/jobs/job-2")["status"] == "processing", "a held job does not keep running")
        standin.json("POST", "/api/measurements/m1/reopen-for-resume", {}, status=409)
        check(standin.request("DELETE", "/api/jobs/job-2")[0] == 204, "the cancel is not taken")
        check(standin.request("DELETE", "/api/jobs/job-2")[0] == 404, "a second cancel is taken")
        check(standin.json("GET", "/api/jobs/job-2")["status"] == "cancelled", "the cancelled job does not say so")
        standin.json("POST", "/api/measurements/m1/reopen-for-resume", {})
        standin.command("hold-jobs off")
        print("checked: a running job is cancelled and releases the lock")

        # Held again after a release: the job's socket holds too, until the next release,
        # and the calibration takes the name its request gave.
        standin.json("POST", "/api/measurements/m1/finalize-resume", {})
        for turn in (1, 2):
            standin.command("hold-jobs")
            job = standin.json("POST", "/api/measurements/m1/create-calibration", {"meta": {"calibration_name": "Late %d" % turn}})["job_id"]
            follower = JobSocket(standin.base, job, standin.token)
            check(follower.status()["status"] == "processing", "turn %d: the held job's socket does not run first" % turn)
            try:
                said = follower.status(timeout=3)
                fail("turn %d: the held job's socket went on: %s" % (turn, said))
            except socket.timeout:
                pass
            check(standin.json("GET", "/api/jobs/" + job)["status"] == "processing", "turn %d: the held job completed" % turn)
            check(standin.request("GET", "/api/jobs/%s/calibration" % job)[0] == 409, "turn %d: a held job's calibration answered" % turn)
            standin.command("hold-jobs off")
            while True:
                said = follower.status()
                if said["status"] == "completed":
                    break
                check(said["status"] == "processing", "turn %d: the released socket said %s" % (turn, said))
            follower.close()
            check(standin.request("GET", "/api/jobs/%s/calibration" % job)[0] == 200, "turn %d: the released job's calibration" % turn)
            names = [row["name"] for row in standin.json("GET", "/api/calibrations/")]
            check(names[-1] == "Late %d" % turn, "turn %d: the calibrations are named %s" % (turn, names))
        print("checked: jobs are held and released again, each time, on their sockets too; calibrations carry their names")

        # A speaker removed: its recordings and its place in the meta go.
        mismatch = standin.json("POST", "/api/measurements/m1/remove-speaker",
                                {"compact_index": 1, "physical_channel": 1, "speaker_count_before": 3}, status=409)
        check(mismatch["detail"]["code"] == "speaker_count_mismatch", "a stale count answered %s" % mismatch)
        removed = standin.json("POST", "/api/measurements/m1/remove-speaker",
                               {"compact_index": 1, "physical_channel": 1, "speaker_count_before": 2, "speaker_name": "R"})
        check(removed["speaker_count"] == 1 and removed["counts"]["deleted"] == 1, "the removal answered %s" % removed)
        stored = standin.json("GET", "/api/measurements/m1")
        check(stored["meta"]["speaker_channels"] == [0] and stored["meta"]["speaker_names"] == ["L"], "the meta after: %s" % stored)
        check(standin.json("GET", "/api/measurements/m1/upload-wav-manifest")["wav_filenames"] == ["000000.wav"],
              "the removed speaker's recording is still held")
        print("checked: a speaker is removed from the stored measurement")

        # A fork makes a second measurement with the first one's meta and recordings.
        operation = standin.json("POST", "/api/measurements/m1/clone-session", {"mode": "fork"})["operation_id"]
        check(operation, "the fork gave no operation")
        listed = standin.json("GET", "/api/measurements/")
        check([row["measurement_id"] for row in listed] == ["m1", "m1-2"], "after the fork the list is %s" % listed)
        check(listed[1]["meta"]["speaker_channels"] == [0], "the clone's meta is %s" % listed[1]["meta"])
        check(standin.request("GET", "/api/measurements/m1-2/files/000000.wav/download")[1] == gzip.decompress(files["000000.wav"]),
              "the clone holds not the recordings")
        print("checked: a fork clones the measurement")

        # Storage full, and back.
        standin.command("storage-full")
        quota = standin.json("GET", "/api/measurements/quota")
        check(quota["measurements"]["used"] == quota["measurements"]["limit"], "the quota is not full: %s" % quota)
        check(quota["calibrations"]["used"] == quota["calibrations"]["limit"], "the quota is not full: %s" % quota)
        check(quota["measurements"]["used"] == 2 and quota["calibrations"]["used"] == 3, "the full quota counts %s" % quota)
        check(standin.request("DELETE", "/api/calibrations/cal-1")[0] == 204, "the calibration's delete is not taken")
        quota = standin.json("GET", "/api/measurements/quota")
        check(quota["calibrations"]["used"] == 2 and quota["calibrations"]["limit"] == 3, "a delete made no room: %s" % quota)
        standin.command("storage-full off")
        quota = standin.json("GET", "/api/measurements/quota")
        check(quota["measurements"]["used"] == 2 and quota["calibrations"]["used"] == 2, "the quota counts %s" % quota)
        check(quota["measurements"]["limit"] == 10 and quota["calibrations"]["limit"] == 10, "the limits are %s" % quota)
        print("checked: the storage quota set full and counted")

        # An error answered once on request.
        standin.command("answer GET /api/measurements/ 503 {\"detail\": \"down for a moment\"}")
        status, data, _ = standin.request("GET", "/api/measurements/")
        check(status == 503 and b"down for a moment" in data, "the requested error answered %d" % status)
        standin.json("GET", "/api/measurements/")
        print("checked: an error answered once on request")

        # The delete: the measurement and what it held are gone.
        check(standin.request("DELETE", "/api/measurements/m1-2")[0] == 204, "the delete is not taken")
        check(standin.request("GET", "/api/measurements/m1-2")[0] == 404, "the deleted measurement answers")
        check(standin.request("GET", "/api/measurements/m1-2/files/000000.wav/download")[0] == 404, "its recording answers")
        check([row["measurement_id"] for row in standin.json("GET", "/api/measurements/")] == ["m1"], "the delete is listed")
        print("checked: a deleted measurement is gone")

        # The service gone from the network, and back.
        standin.command("offline")
        try:
            answer = standin.request("GET", "/api/health")
            fail("the service answered while offline: %d" % answer[0])
        except (urllib.error.URLError, ConnectionError, OSError):
            pass
        standin.command("offline off")
        check(standin.json("GET", "/api/health")["status"] == "healthy", "the service is not back")
        print("checked: the service goes offline and comes back")

        # Uploads held unanswered until they are let go, the rest of the service answering.
        standin.command("hold-uploads")
        answered = queue.Queue()
        threading.Thread(target=lambda: answered.put(standin.upload("m1", "000002.wav", recording())), daemon=True).start()
        while True:
            said = standin.errors.get(timeout=120)
            if said == "standin_account: holding upload PUT /api/measurements/m1/files/000002.wav":
                break
        check(standin.json("GET", "/api/health")["status"] == "healthy", "the service does not answer beside a held upload")
        check(answered.empty(), "the held upload was answered")
        standin.command("hold-uploads off")
        answered.get(timeout=120)
        check("000002.wav" in standin.json("GET", "/api/measurements/m1/upload-wav-manifest")["wav_filenames"],
              "the upload let go is not stored")
        print("checked: an upload is held unanswered until the uploads are let go")
        standin.finish()

        # A measurement an earlier run left uploading is held from the start; the wizard's
        # own still take their names.
        standin = Standin(sys.argv[1], scratch, ["--uploading", "m-left"])
        standin.sign_in()
        record = standin.json("GET", "/api/measurements/m-left")
        check(record["measurement_id"] == "m-left" and record["upload_status"] == "uploading", "the held measurement: %s" % record)
        check([row["measurement_id"] for row in standin.json("GET", "/api/measurements/")] == ["m-left"], "the held one is not listed")
        check(standin.json("POST", "/api/measurements/", {})["measurement_id"] == "m1", "the first one made is not m1")
        standin.upload("m-left", "000001.wav", recording())
        check(standin.json("GET", "/api/measurements/m-left/upload-wav-manifest") is not None, "its recordings are not listed")
        standin.finish()
        print("checked: a measurement left uploading is held")

        # Killed, and started again at its port for the home signed in to it: the home's
        # tokens still work there.
        first = Standin(sys.argv[1], scratch, ["--sign-in"])
        first.sign_in()  # the device flow hands out the tokens the sign-in file holds
        port = first.base.rsplit(":", 1)[1]
        first.process.kill()
        first.process.wait(timeout=120)
        again = Standin(sys.argv[1], scratch, ["--keep-sign-in", "--port", port])
        check(again.base == first.base, "started again at %s, not %s" % (again.base, first.base))
        again.token = first.token
        check(again.request("GET", "/api/measurements/")[0] == 200, "the home's token is refused after the start again")
        again.finish()
        print("checked: started again at its port, the home stays signed in")

        # On a store, killed and started again: what it held is listed and served again, the
        # calibrations with their groups, and new measurements take names of their own.
        store = os.path.join(scratch, "store")
        first = Standin(sys.argv[1], scratch, ["--store", store])
        first.sign_in()
        check(first.json("POST", "/api/measurements/", {})["measurement_id"] == "m1", "the first one on the store is not m1")
        first.upload("m1", "000000.wav", recording())
        groups = {"speaker_groups": [[0], [1]], "is_lfe_group": [False, False], "group_names": ["Left", "Right"]}
        first.json("PATCH", "/api/measurements/m1/meta", {"meta": meta})
        first.json("POST", "/api/measurements/m1/submit", {"meta": dict(meta, **groups)})
        first.json("GET", "/api/jobs/job-1")
        first.json("GET", "/api/jobs/job-1")
        check(first.request("GET", "/api/jobs/job-1/calibration")[0] == 200, "the job's calibration is not made")
        # A second job is running (held) when the service is killed.
        first.command("hold-jobs")
        check(first.json("POST", "/api/measurements/m1/create-calibration", {"meta": {"calibration_name": "Night"}})["job_id"] == "job-2",
              "the second job on the store is not job-2")
        first.json("POST", "/api/measurements/", {})
        first.process.kill()
        first.process.wait(timeout=120)
        check(not [name for _, _, names in os.walk(store) for name in names if name.endswith(".part")], "a half-written file stays")
        again = Standin(sys.argv[1], scratch, ["--store", store])
        again.token = first.token
        again.sign_in()
        listed = again.json("GET", "/api/measurements/")
        check([row["measurement_id"] for row in listed] == ["m1", "m1-2"], "after the start again the list is %s" % listed)
        check(listed[0]["meta"]["measurement_name"] == "Den", "the stored meta is %s" % listed[0]["meta"])
        status, data, _ = again.request("GET", "/api/measurements/m1/files/000000.wav/download")
        check(status == 200 and data == gzip.decompress(recording()), "the stored recording answered %d" % status)
        check([row["calibration_id"] for row in again.json("GET", "/api/calibrations/")] == ["cal-1"], "the calibration is not listed")
        check(again.request("GET", "/api/calibrations/cal-1/download")[1] == b"calibration bytes", "cal-1 is not downloaded")
        kept = again.json("GET", "/api/measurements/m1/resume-calibrations")
        check([(row["calibration_id"], row["speaker_groups"], row["group_names"]) for row in kept] == [("cal-1", [[0], [1]], ["Left", "Right"])],
              "the calibrations of the measurement are %s" % kept)
        check(again.json("POST", "/api/measurements/", {})["measurement_id"] == "m1-3", "a new one takes a name it held")
        # The jobs outlive the kill: the finished one stays finished, the running one runs
        # on and still holds its measurement, and the next job takes a name of its own.
        check(again.json("GET", "/api/jobs/job-1")["status"] == "completed", "the finished job is not kept")
        check(again.json("GET", "/api/jobs/job-2")["status"] == "processing", "the running job is not kept")
        again.json("POST", "/api/measurements/m1/reopen-for-resume", {}, status=409)
        check(again.json("GET", "/api/jobs/job-2")["status"] == "completed", "the kept job does not complete")
        check(again.request("GET", "/api/jobs/job-2/calibration")[0] == 200, "the kept job's calibration is not made")
        check([row["name"] for row in again.json("GET", "/api/calibrations/")] == ["Den", "Night"],
              "the calibrations after the start again are %s" % again.json("GET", "/api/calibrations/"))
        again.json("POST", "/api/measurements/m1/finalize-resume", {})
        check(again.json("POST", "/api/measurements/m1/create-calibration", {})["job_id"] == "job-3", "a new job takes a kept job's name")
        again.json("GET", "/api/jobs/job-3")
        again.json("GET", "/api/jobs/job-3")
        again.json("POST", "/api/measurements/m1/reopen-for-resume", {})
        check(again.request("DELETE", "/api/measurements/m1-2")[0] == 204, "the delete is not taken")
        again.finish()
        third = Standin(sys.argv[1], scratch, ["--store", store])
        third.token = first.token
        third.sign_in()
        check([row["measurement_id"] for row in third.json("GET", "/api/measurements/")] == ["m1", "m1-3"], "the delete is not kept")
        third.finish()
        print("checked: on a store, what the service held outlives a kill")
    print("standin_library_test: passed")


if __name__ == "__main__":
    main()
