#!/usr/bin/python3
"""The diagnostic scrubber's rules as Python `re` patterns on bytes, applied in order
with their needles: the reference the linear scanners are checked against.

Usage: scrub_oracle.py IN OUT. IN holds one base64 text per line; OUT gets the scrubbed
texts in the same form."""
import base64
import re
import sys

I = re.IGNORECASE


def member(name):
    return (re.compile(rb'"' + name + rb'"\s*:\s*"[^"]*"?', I), b'"' + name + b'":"[REDACTED]"', b'"' + name + b'"')


SECRET_RULES = [member(n) for n in (b"refresh_token", b"access_token", b"device_code", b"user_code", b"email",
                                    b"password", b"id_token", b"token", b"client_secret")] + [
    (re.compile(rb'Bearer\s+[A-Za-z0-9\-_\.~+/]+=*', I), b"Bearer [REDACTED]", b"bearer"),
    (re.compile(rb'([?&])(refresh_token|access_token|id_token|password|token|code)=([^&\s\"#]+)', I),
     rb'\1\2=[REDACTED]', b"="),
    (re.compile(rb'\b[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*'), b"[REDACTED_EMAIL]", b"@"),
]

HOME_RULES = [
    (re.compile(rb'[A-Za-z]:[\\/]+Users[\\/]+[^\\/"\'<>|\r\n:*?]+(?=[\\/])', I), b"<home>", b"users"),
    (re.compile(rb'[A-Za-z]:[\\/]+Users[\\/]+[^\\/\s"\'<>|:*?]+', I), b"<home>", b"users"),
    (re.compile(rb'(^|[^A-Za-z0-9_.:-])[\\/]+Users[\\/]+[^\\/\s"\'<>|:*?]+', I), rb'\1<home>', b"users"),
    (re.compile(rb'(^|[^A-Za-z0-9_.:-])[\\/]+home[\\/]+[^\\/\s"\'<>|:*?]+', I), rb'\1<home>', b"home"),
]


def lower_ascii(data):
    return data.translate(bytes.maketrans(b"ABCDEFGHIJKLMNOPQRSTUVWXYZ", b"abcdefghijklmnopqrstuvwxyz"))


def apply(text, rules):
    lowered = lower_ascii(text)
    for pattern, replacement, needle in rules:
        if needle and needle not in lowered:
            continue
        result = pattern.sub(replacement, text)
        if result != text:
            text = result
            lowered = lower_ascii(text)
    return text


def main():
    with open(sys.argv[1], "rb") as source, open(sys.argv[2], "wb") as sink:
        for line in source.read().splitlines():
            text = base64.b64decode(line)
            sink.write(base64.b64encode(apply(apply(text, SECRET_RULES), HOME_RULES)) + b"\n")


if __name__ == "__main__":
    main()
