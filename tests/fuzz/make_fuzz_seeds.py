#!/usr/bin/env python3
"""Seed corpora of the fuzz targets of outside input, one folder per target, written
as the programs write these files (keys and layouts of the snapshot store, the engine
preferences, the sign-in record, redirect records), plus the calibration fixtures for
the listing reader.

usage: make_fuzz_seeds.py OUTPUT_FOLDER CALIBRATION_FIXTURE_FOLDER
"""
import json
import os
import struct
import shutil
import subprocess
import sys

EQ = {"all": {"masterDb": -3.0, "bands": [{"type": "peak", "f": 1000.0, "g": 2.5, "q": 1.4}]},
      "activeTabId": "all", "tabs": [{"id": "t1", "name": "Front", "channels": [0, 1]}]}
MUTE_SOLO = {"im": [0, 3], "is": [], "om": [1], "os": []}

SNAPSHOTS = {
    "version": 1, "revision": 12, "writerNonce": "5f0c9a",
    "settings": {"keepInMemory": True, "hostParamMode": 1, "constantLatency": False,
                 "slimParsedConfigs": True, "shareMemory": True},
    "slots": {
        "1": {"empty": False, "name": "Movies", "colorIndex": 2,
              "calPath": "/home/u/Documents/RezovErizo/Calibrations/calibration_0a1b2c3d_20240305_141500.tessaly-recipe",
              "calFileUuid": "0a1b2c3d-0000-4000-8000-000000000001", "calibrationId": "0a1b2c3d",
              "calDisplayName": "Living room", "eqJson": json.dumps(EQ), "volumeDb": -12.5,
              "recallVolume": True, "volumeMode": 1, "loudnessOffsetDb": 0.5, "savedVolumeOffsetDb": -1.0,
              "refLoudnessDb": -80.0, "loudnessGroup": "den", "measurementId": "m-7",
              "muteSoloJson": json.dumps(MUTE_SOLO), "muteSoloMode": 1},
        "2": {"empty": True},
    },
}

LINKED = {
    "revision": 4, "writerNonce": "a1b2", "syncOn": True, "present": True,
    "identity": {"path": "/home/u/Documents/RezovErizo/Calibrations/calibration_0a1b2c3d_20240305_141500.tessaly-recipe",
                 "fileName": "Living room", "fileUuid": "0a1b2c3d-0000-4000-8000-000000000001",
                 "calibrationId": "0a1b2c3d"},
    "dimAmountDb": -20.0, "dim": False, "bypass": False, "mute": False, "volumeDb": -10.0, "gainLimit": True,
    "userEQ": json.dumps(EQ), "activeSlot": 1, "recallSeq": "42", "identityAtSeq": "0a1b2c3d", "volumeAtSeq": -5,
    "eqAtSeq": json.dumps(EQ),
}

ENGINE_PREFS = {
    "version": 1, "remember": True, "clockKeepAlive": False, "fullscreenGuard": True,
    "cells": {"48000_512_2x2": {"engine": "cpu", "q": 0, "targetMs": 10.6},
              "44100_256_8x8": {"engine": "gpu", "device": "pocl", "deviceName": "PoCL", "q": 2, "hybridMode": 1}},
}

AUTH = {"accessToken": "at-1", "refreshToken": "rt-1", "expiryTime": 1893456000000,
        "userEmail": "u@example.com", "userName": "U"}

REDIRECT = {"to": "calibration_0a1b2c3d_v2_20261221_120000.tessaly-recipe",
            "from_uuid": "0a1b2c3d-0000-4000-8000-000000000000", "to_uuid": "ab12-cd",
            "calibration_id": "0a1b2c3d", "written": "2024-03-05T14:15:00.123+01:00"}

ADDRESSES = [
    (b"https://api.rezoverizo.com/api/auth/device/code", b"/api/auth/device/token"),
    (b"http://127.0.0.1:8080/a/b?c=d#e", b"https://cdn.example/x?sig=1"),
    (b"https://[::1]:443/p", b"//other.example/q"),
    (b"https://user@h.example:8443/x", b"../y"),
]


def compressed_int(n):
    """OutputStream::writeCompressedInt."""
    magnitude = abs(n)
    data = magnitude.to_bytes(4, "little").rstrip(b"\x00")
    return bytes([len(data) | (0x80 if n < 0 else 0)]) + data


def var(value):
    """juce::var::writeToStream."""
    if isinstance(value, bool):
        return compressed_int(1) + bytes([2 if value else 3])
    if isinstance(value, int):
        return compressed_int(5) + b"\x01" + value.to_bytes(4, "little", signed=True)
    if isinstance(value, float):
        return compressed_int(9) + b"\x04" + struct.pack("<d", value)
    if isinstance(value, bytes):
        return compressed_int(1 + len(value)) + b"\x08" + value
    if isinstance(value, list):
        items = compressed_int(len(value)) + b"".join(var(v) for v in value)
        return compressed_int(1 + len(items)) + b"\x07" + items
    text = value.encode("utf-8") + b"\x00"
    return compressed_int(1 + len(text)) + b"\x05" + text


def value_tree(type_name, properties, children=()):
    """juce::ValueTree::writeToStream."""
    out = type_name.encode("utf-8") + b"\x00" + compressed_int(len(properties))
    for name, value in properties.items():
        out += name.encode("utf-8") + b"\x00" + var(value)
    out += compressed_int(len(children))
    return out + b"".join(children)


SAVED_STATE = value_tree("RezovErizoState", {
    "stateVersion": 2, "volume": 0.8, "bypass": False, "gainLimit": True, "dim": False, "dimAmountDb": -20.0,
    "uiZoom": 1.0, "userEQ": json.dumps(EQ), "snapshotActiveSlot": 1,
    "meterInputDisplayOverrides": json.dumps(["L", "R"]), "meterInputMute": json.dumps([0, 3]),
    "npzConfigPath": "/home/u/Documents/RezovErizo/Calibrations/calibration_0a1b2c3d_20240305_141500.tessaly-recipe",
    "npzFileName": "Living room", "npzFileUuid": "0a1b2c3d-0000-4000-8000-000000000001",
    "npzCalibrationId": "0a1b2c3d", "npzEmbeddedData": b"TSLY\x03", "extra": [1, "two", 3.0, [True]],
}, [value_tree("AutoLoadSettings", {"enabled": True, "loadOnStartup": True, "checkForUpdates": False,
                                    "updateCheckInterval": 60000})])


def write(folder, name, data):
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))


def encrypted(plain):
    """AES-256-CBC with the fuzz target's all-zero key and IV, as auth.dat is written."""
    try:
        return subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", "00" * 32, "-iv", "00" * 16],
                              input=plain, capture_output=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return None


ROOM = {
    "devices": [{"name": "Box", "uid": "box", "transport": "usb ", "inputChannels": 1, "outputChannels": 2,
                 "rates": [[44100, 48000]], "nominalRate": 48000, "bufferSizes": [64, 1024], "inputLatency": 12,
                 "outputLatency": 20, "driftPpm": -3.5, "defaultInput": True, "defaultOutput": True}],
    "paths": [{"output": "box", "outputChannel": 1, "input": "box", "inputChannel": 0,
               "impulseResponse": [0.0, 0.5, -0.25], "delayFrames": 40, "gain": 0.8}],
    "noise": [{"input": "box", "inputChannel": 0, "level": 0.001, "seed": 9}],
}

MANIFEST = {
    "version": 1, "measurementId": "m1", "baseUrl": "https://service.example", "userEmailHash": "ab12",
    "createdAtIso": "2026-01-02T03:04:05.000Z", "updatedAtIso": "2026-01-02T03:04:06.000Z", "wizardVersion": "1.0.0341",
    "files": [{"localPath": "/home/a/.cache/RezovErizo/s/000000.wav", "serverBasename": "000000", "positionId": "p1",
               "channelName": "Left", "sizeBytes": 123456, "mtimeMs": 1703123456789, "uploaded": False}],
}


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    out, fixtures = sys.argv[1], sys.argv[2]
    if os.path.isdir(out):
        shutil.rmtree(out)

    documents = {"snapshots": SNAPSHOTS, "linked": LINKED, "prefs": ENGINE_PREFS, "eq": EQ, "auth": AUTH}
    for name, document in documents.items():
        write(os.path.join(out, "strict_json"), name + ".json", json.dumps(document, indent=2))
    write(os.path.join(out, "strict_json"), "redaction.json",
          json.dumps({"recipe_keys": [{"ct": "1", "iv": "2", "key": "3", "mac": "4"}], "recipe_key": "k"}))

    store = os.path.join(out, "snapshot_store")
    write(store, "snapshots.json", json.dumps(SNAPSHOTS, indent=2).replace("\n", "\r\n"))
    write(store, "linked_state.json", json.dumps(LINKED, indent=2).replace("\n", "\r\n"))
    write(store, "snapshots.rev", "12 5f0c9a")

    write(os.path.join(out, "engine_prefs"), "engine_prefs.json", json.dumps(ENGINE_PREFS, indent=2))

    record = json.dumps(AUTH).encode("utf-8")
    write(os.path.join(out, "auth_file"), "record", b"\x00" + record)
    cipher = encrypted(record)
    if cipher is not None:
        write(os.path.join(out, "auth_file"), "auth.dat", b"\x01" + cipher)

    listing = os.path.join(out, "calibration_listing")
    os.makedirs(listing)
    for name in ("listing/meta.npz", "recipe_v3.tessaly-recipe", "recipe_v1.tessaly-recipe",
                 "fuzz_seeds/structured_compressed.npz"):
        shutil.copy(os.path.join(fixtures, name), os.path.join(listing, os.path.basename(name)))
    write(listing, "redirect", b"QRRD\x01" + json.dumps(REDIRECT).encode("utf-8"))

    write(os.path.join(out, "saved_state"), "state.bin", SAVED_STATE)

    for i, (request, location) in enumerate(ADDRESSES):
        write(os.path.join(out, "service_address"), "address_%d" % i, request + b"\x00" + location)

    rooms = os.path.join(out, "simulated_room")
    os.makedirs(rooms)
    shutil.copy(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src", "wizard", "tools",
                             "two_loudspeaker_room.json"), os.path.join(rooms, "two_loudspeaker_room.json"))
    write(rooms, "small.json", json.dumps(ROOM))
    placed = dict(ROOM, paths=[], placement="nearfield-1",
                  placements={"seat": ROOM["paths"], "nearfield-1": [dict(ROOM["paths"][0], delayFrames=2, gain=3.5)]})
    write(rooms, "placements.json", json.dumps(placed))

    write(os.path.join(out, "pending_manifest"), "pending-upload.json",
          json.dumps(MANIFEST, indent=2).replace("\n", "\r\n"))


if __name__ == "__main__":
    main()
