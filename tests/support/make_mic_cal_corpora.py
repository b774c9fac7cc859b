#!/usr/bin/python3
"""Writes corpora for the wizard page's calibration-file reader into one JSON file.

The expected numbers are Python's own float() of the very field texts written, and the
character classes (decimal digits of every script, the other digits, the blanks) come
from unicodedata and str.isspace, so the page's reader is checked against an independent
reading rather than against itself.

  make_mic_cal_corpora.py OUT.json [SEED]

Corpora:
  numbers  - single fields: {text, value}; value is float(text) as "inf"/"-inf"/"nan" or a
             number, or None when float() refuses the text.
  opening  - {char, opens}: whether a line beginning with the character (then "0 1")
             opens data: every decimal digit and every other digit of the Basic
             Multilingual Plane does, other numeric characters do not.
  files    - {name, text, freq, gain, phase, sens_factor_db, umik_model}: whole files in
             many layouts with the readings a user means.
"""

import json
import math
import random
import sys
import unicodedata

BMP = range(0x10000)


def float_or_none(text):
    try:
        value = float(text)
    except ValueError:
        return None
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    return value


def decimal_zeros():
    """The zero of every script's decimal digits, ASCII first."""
    zeros = [c for c in range(0x110000) if unicodedata.decimal(chr(c), None) == 0]
    return sorted(zeros, key=lambda c: (c != 0x30, c))


def blanks():
    return [chr(c) for c in range(0x110000) if chr(c).isspace()]


def in_script(text, zero):
    return "".join(chr(zero + int(ch)) if "0" <= ch <= "9" else ch for ch in text)


NUMBER_SHAPES = [
    "0", "7", "-0.25", "+12.5", "1_000.5", "1__0", "_1", "1_", "1_.5", "1._5", "1e_5",
    "1e5", "1E-3", "2.5e+2", ".5", "-.5", "5.", ".", "e5", "1e", "1.2.3", "--1", "+-1",
    "inf", "-Infinity", "+INF", "nan", "-NaN", "infinit", "nanx", "0x10", "1,5", "1 000",
    "12 ", " 12", "1e400", "-1e400", "4.9e-324", "0.1", "123456789012345678901234567890",
    "3.14159265358979323846", "1_2_3.4_5e1_0", "",
]


def numbers_corpus():
    cases = []
    spaces = blanks()
    zeros = decimal_zeros()
    for shape in NUMBER_SHAPES:
        cases.append(shape)
        for zero in zeros:
            if zero != 0x30:
                cases.append(in_script(shape, zero))
    for blank in spaces:
        cases.append(blank + "20.5" + blank)
        cases.append("2" + blank + "0")
    # Other digits look like digits but are no part of a number.
    for c in BMP:
        ch = chr(c)
        if unicodedata.digit(ch, None) is not None and unicodedata.decimal(ch, None) is None:
            cases.append("1" + ch)
    # Mixed scripts within one number are still one number to float().
    cases.append(in_script("12", 0x660) + "." + in_script("5", 0x966))
    return [{"text": text, "value": float_or_none(text)} for text in cases]


def opening_corpus():
    cases = []
    for c in BMP:
        ch = chr(c)
        if unicodedata.category(ch) in ("Cs",):
            continue
        if unicodedata.digit(ch, None) is not None:
            cases.append({"char": ch, "opens": True})
        elif unicodedata.numeric(ch, None) is not None:
            cases.append({"char": ch, "opens": False})
    return cases


LINE_BREAKS = ["\n", "\r\n", "\r", "\v", "\f", "\x1c", "\x1d", "\x1e", "\x85", "\u2028", "\u2029"]


def number_text(rng, low, high, places):
    return f"{rng.uniform(low, high):.{places}f}"


def grouped_dot(text):
    whole, _, fraction = text.partition(".")
    return f"{int(whole):,}" + ("." + fraction if fraction else "")


def grouped_dc(text, separator):
    whole, _, fraction = text.partition(".")
    return f"{int(whole):,}".replace(",", separator) + ("," + fraction if fraction else "")


def make_file(rng, index, zeros, spaces):
    """One file and the readings meant; each layout is one a user would recognise."""
    layout = rng.choice([
        ("semi", "dot"), ("semi", "dc"), ("tab", "dot"), ("tab", "dc"), ("pipe", "dot"),
        ("pipe", "dc"), ("comma-ws", "dot"), ("ws", "dot"), ("ws", "dc"), ("comma", "dot"),
    ])
    delimiter, convention = layout
    points = rng.randint(2, 40)
    with_phase = rng.random() < 0.4
    # Digit grouping only with ASCII digits, the blank-grouped decimal comma only with two
    # columns (with three, a blank inside the frequency makes an equally long row).
    grouping = rng.random() < 0.35 and not (delimiter == "ws" and convention == "dc" and with_phase)
    zero = 0x30 if grouping or rng.random() < 0.6 else rng.choice(zeros)
    units = delimiter != "comma" and rng.random() < 0.3
    quoted = delimiter in ("comma", "semi") and (rng.random() < 0.4 or (grouping and delimiter == "comma"))
    khz = units and not grouping and rng.random() < 0.3

    # Grouped files keep some frequencies below 1000: with every one grouped, the blanks
    # of "1 234,5" could as well separate columns.
    freqs = sorted(rng.sample(range(10, 1000), 1) + rng.sample(range(1000, 40000), points - 1))
    rows = []
    for f in freqs:
        # A grouped frequency carries a fraction, so that "1,234" is not also 1.234.
        freq = f"{f}.{rng.randint(0, 9)}" if grouping or rng.random() < 0.5 else str(f)
        if khz:
            freq = f"{f / 1000:g}"
        gain = number_text(rng, -20, 20, rng.randint(1, 3))
        phase = number_text(rng, -180, 180, 2)
        rows.append([freq, gain, phase] if with_phase else [freq, gain])
    if rng.random() < 0.3:
        rows.reverse()

    expected = []
    lines = []
    header = []
    sens = None
    model = None
    if rng.random() < 0.5:
        sens = round(rng.uniform(-5, 5), 2)
        serial = rng.choice("78") + "".join(rng.choice("0123456789") for _ in range(6))
        model = 1 if serial[0] == "7" else 2
        header.append(f'"Sens Factor ={sens}dB, SERNO: {serial}"')
    header.append(rng.choice(["* Frequency response", "# freq gain", "Freq(Hz) dB", "! measured 2024"]))

    for row in rows:
        values = []
        fields = []
        for column, plain in enumerate(row):
            # What the user means is float() of the plain dot form, in the file's digits.
            value = float(in_script(plain, zero))
            if column == 0 and khz:
                value *= 1000
            written = plain
            if column == 0 and grouping and float(plain) >= 1000:
                if convention == "dot":
                    written = grouped_dot(plain)
                elif delimiter == "ws":
                    written = grouped_dc(plain, rng.choice([" ", "\u00a0", "\u202f"]))
                else:
                    written = grouped_dc(plain, ".")
            elif convention == "dc":
                written = plain.replace(".", ",")
            written = in_script(written, zero)
            if units:
                unit = ["kHz" if khz else rng.choice(["Hz", "hz", " Hz"]),
                        rng.choice(["dB", " dB", "dBSPL", "dB SPL", "dBFS"]),
                        rng.choice(["deg", "\u00b0", " deg"])][column]
                written += unit
            if quoted:
                written = '"' + written + '"'
            values.append(value)
            fields.append(written)
        expected.append(values)
        if delimiter == "semi":
            line = ";".join(fields)
        elif delimiter == "tab":
            line = "\t".join(fields)
        elif delimiter == "pipe":
            line = "|".join(fields)
        elif delimiter == "comma-ws":
            line = ", ".join(fields)
        elif delimiter == "comma":
            line = ",".join(fields)
        else:
            line = "".join(f + (rng.choice(spaces) * rng.randint(1, 2) if k < len(fields) - 1 else "")
                           for k, f in enumerate(fields))
        if rng.random() < 0.15:
            line += rng.choice(["  // checked", " # note"])
        lines.append(rng.choice(["", " ", "\t", "\u3000"]) + line)

    breaks = rng.choice([["\n"], ["\r\n"], LINE_BREAKS])
    text = ("\ufeff" if rng.random() < 0.2 else "")
    for line in header + lines:
        text += line + rng.choice(breaks)
    expected.sort(key=lambda values: values[0])
    return {
        "name": f"file-{index:03d}-{delimiter}-{convention}" + ("-grouped" if grouping else "") + ("-khz" if khz else ""),
        "text": text,
        "freq": [v[0] for v in expected],
        "gain": [v[1] for v in expected],
        "phase": [v[2] for v in expected] if with_phase else None,
        "sens_factor_db": sens,
        "umik_model": model,
    }


def files_corpus(seed):
    rng = random.Random(seed)
    zeros = [z for z in decimal_zeros() if z != 0x30]
    # Blanks inside a white-space separated line; line breaks among them split lines.
    spaces = [b for b in blanks() if b not in LINE_BREAKS and b != "\n"]
    return [make_file(rng, index, zeros, spaces) for index in range(300)]


def main():
    out = sys.argv[1]
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 20240601
    corpora = {
        "unicode_version": unicodedata.unidata_version,
        "numbers": numbers_corpus(),
        "opening": opening_corpus(),
        "files": files_corpus(seed),
    }
    with open(out, "w", encoding="utf-8") as handle:
        json.dump(corpora, handle, ensure_ascii=False)


if __name__ == "__main__":
    main()
