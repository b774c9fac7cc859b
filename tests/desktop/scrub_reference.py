#!/usr/bin/env python3
"""Reference outputs of the telemetry scrubber's rules, computed with Python's re on bytes.

Writes a JSON array of {"in": text, "out": text} for a generated ASCII corpus. The rules are
applied as the host applies them: the "Bearer" and URL query rules first, then the identifier
rules, the secret rules and the home-path rules, each rule as a replace-all in order, skipped
when its lower-case prefilter is absent from the lower-cased text.

    scrub_reference.py OUT.json [COUNT] [SEED]
"""
import json
import random
import re
import sys

I = re.IGNORECASE

IDENTIFIER = [
    (rb"\{0\.0\.[0-9]\.[0-9A-Fa-f]{8}\}(\.\{[0-9A-Fa-f-]{0,36}\}?)?", 0, rb"<endpoint-id>", b"{0.0."),
    (rb"\{[0-9A-Fa-f]{8}-[0-9A-Fa-f-]{0,27}\}?", 0, rb"<guid>", b"-"),
    (rb"[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{1,4}(-[0-9A-Fa-f]{0,12}){0,2}", 0, rb"<guid>", b"-"),
    (rb"AppleUSBAudioEngine:[^:\r\n\"'<>]{0,128}:[^:\r\n\"'<>]{0,128}:[^:\s\"'<>]*(:[0-9,]*)?", I, rb"<coreaudio-uid>",
     b"appleusbaudioengine:"),
    (rb"AppleUSBAudioEngine:[^\s\"'<>)\]]*", I, rb"<coreaudio-uid>", b"appleusbaudioengine:"),
    (rb"(alsa|bluez)_(output|input|card|sink|source)\.[^\s\"'<>)\]]*", I, rb"<node-name>", b"_"),
    (rb"AppleFWAudioEngineGUID:[^\s\"'<>)\]]*", I, rb"<coreaudio-uid>", b"applefwaudioengineguid:"),
    (rb"\b([0-9A-Fa-f]{2}[-:]){5}[0-9A-Fa-f]{2}\b", 0, rb"<mac>", b""),
    (rb"\b(0x)?(?=[0-9A-Fa-f]*[A-Fa-f])(?=[0-9A-Fa-f]*[0-9])[0-9A-Fa-f]{12,}\b", 0, rb"<hex-id>", b""),
]


def member(name):
    return (rb'"' + name + rb'"\s*:\s*"[^"]*"?', I, rb'"' + name + rb'":"[REDACTED]"', b'"' + name + b'"')


SECRET = [member(n) for n in (b"refresh_token", b"access_token", b"device_code", b"user_code", b"email", b"password",
                              b"id_token", b"token", b"client_secret")] + [
    (rb"Bearer\s+[A-Za-z0-9\-_\.~+/]+=*", I, rb"Bearer [REDACTED]", b"bearer"),
    (rb"([?&])(refresh_token|access_token|id_token|password|token|code)=([^&\s\"#]+)", I, rb"\1\2=[REDACTED]", b"="),
    (rb"\b[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*", 0, rb"[REDACTED_EMAIL]", b"@"),
]

HOME = [
    (rb"[A-Za-z]:[\\/]+Users[\\/]+[^\\/\"'<>|\r\n:*?]+(?=[\\/])", I, rb"<home>", b"users"),
    (rb"[A-Za-z]:[\\/]+Users[\\/]+[^\\/\s\"'<>|:*?]+", I, rb"<home>", b"users"),
    (rb"(^|[^A-Za-z0-9_.:-])[\\/]+Users[\\/]+[^\\/\s\"'<>|:*?]+", I, rb"\1<home>", b"users"),
    (rb"(^|[^A-Za-z0-9_.:-])[\\/]+home[\\/]+[^\\/\s\"'<>|:*?]+", I, rb"\1<home>", b"home"),
]

ORDER = SECRET[9:11] + IDENTIFIER + SECRET + HOME


def scrub(text):
    for pattern, flags, replacement, prefilter in ORDER:
        if prefilter and prefilter not in text.lower():
            continue
        text = re.sub(pattern, replacement, text, flags=flags)
    return text


FRAGMENTS = [
    "{0.0.1.00000000}", "{0.0.0.deadBEEF}.{", "}", "{", "0123abcd-", "-", "ab12", "9f3c", "0x", "0X",
    "AppleUSBAudioEngine:", "appleusbaudioengine:", "AppleFWAudioEngineGUID:", ":", "::", "1,2", ",",
    "alsa_output.", "BLUEZ_source.", "alsa_card", "bluez_", "_sink.", "aa:bb:cc:dd:ee:ff", "01-23-45-67-89-AB",
    "deadbeef", "DEADBEEF0123", "1234567890123", "abcdef12345", "abcdef123456", "cafe", "42", "g", "_",
    "\"access_token\"", "\"token\"", "\"email\"", "\"password\" : ", "\"user_code\":", "\"client_secret\"", "\"",
    " : ", ":", "\"x\"", "Bearer ", "bearer\t", "BEARER", "v1-1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed.SIG", "==",
    "?", "&", "?code=", "&token=", "&tokens=", "?access_token=", "password=", "=", "#", "a.b@example.com", "@",
    "x@y", "me+tag@mail-host.org", "/Users/", "/users/", "\\Users\\", "C:", "C:\\Users\\", "c:/users/", "/home/",
    "/HOME/", "/usr/home/", "home", "Users", "alice", "bob", "Music", "file.wav", "/", "\\", " ", "\t", "\n", "\r",
    ".", "'", "<", ">", "(", ")", "]", "[", "|", "*", "x", "Z", "0", "7", "e", "F", "%", "+", "~",
]


def corpus(count, seed):
    rng = random.Random(seed)
    texts = []
    for _ in range(count):
        parts = [rng.choice(FRAGMENTS) for _ in range(rng.randint(1, 14))]
        texts.append("".join(parts))
    return texts


def main():
    out = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 4000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 20261229
    rows = [{"in": t, "out": scrub(t.encode("ascii")).decode("ascii")} for t in corpus(count, seed)]
    with open(out, "w", encoding="ascii") as f:
        json.dump(rows, f)


if __name__ == "__main__":
    main()
