#!/usr/bin/python3
"""Prototype lowpass filters of the complex QMF filterbank (64, 128 and 256 bands).

Writes core/filterbank/qmf_prototype_<bands>.h: the prototype of 10 * bands taps and the complex
twiddles of the analysis and synthesis kernels.

    tools/qmf_design/qmf_design.py            design the three prototypes and write the tables
    tools/qmf_design/qmf_design.py --check    check the committed tables (fast, no design)
    tools/qmf_design/qmf_design.py --verify   --check, then design again and compare

Needs Debian's python3-numpy and python3-scipy (scripts/deps design).

The design is a non-linear least-squares fit over the symmetric half of the prototype, with three
groups of residuals:
  - power complementarity of every polyphase column: for each n, the sum over a of
    h[a*M + n] * h[(a + 2k)*M + n] is 1 for k = 0 and 0 for k = 1..4. This makes analysis followed by
    synthesis a pure delay apart from the aliasing that the stop band leaves;
  - the amplitude response from 1.25*pi/M up (the stop band);
  - the reference taps below, which pin the shape of the filter.
The 64-band design starts from a windowed root-raised-cosine pulse; each larger one starts from the
previous result resampled, since all three sample the same continuous pulse.
"""

import argparse
import pathlib
import re
import sys

import numpy as np
import scipy.interpolate
import scipy.optimize

ROOT = pathlib.Path(__file__).resolve().parents[2]
TABLE_DIR = ROOT / "core" / "filterbank"
COMMAND = "/usr/bin/python3 tools/qmf_design/qmf_design.py"
BAND_COUNTS = (64, 128, 256)

# Reference taps that every design must meet: tap index -> value.
REFERENCE_TAPS = {
    64: {1: 0.00019903187, 64: 0.0031764607, 128: -0.0141203, 183: -0.0713477, 192: -0.066469,
         256: 0.35333094, 319: 0.86068225, 320: 0.8608481},
    128: {0: 0.00016299913, 128: 0.0031867, 384: -0.06619035, 512: 0.35616213, 639: 0.86083776,
          640: 0.86083776},
    256: {0: 0.00015704556, 512: -0.01423627, 1024: 0.3547456, 1279: 0.86084443, 1280: 0.86084443},
}

# Residual weights: polyphase power complementarity, stop band, reference taps. The stop band weight
# trades the stop band against the round-trip error; 1.0 gives about -64 dB and -84 dB at 64 bands.
COLUMN_WEIGHT = 1.0
STOP_WEIGHT = 1.0
TAP_WEIGHT = 10.0
STOP_EDGE = 1.25  # stop band start, in units of pi/M
LAGS = 5  # even lags 0, 2, 4, 6, 8 of each polyphase column

# What --check demands of a committed table.
LIMITS = {
    "tap_error": 5e-6,  # largest distance from a reference tap
    "energy": 1e-5,  # |sum(h^2)/M - 1|
    "stop_db": -60.0,  # largest stop band response, relative to DC
    "edge_db": (-3.1, -2.9),  # response at the band edge pi/(2M)
    "round_trip_db": {64: -80.0, 128: -85.0, 256: -88.0},  # residual of analysis + synthesis
    "gain_db": 0.01,  # |round-trip gain| in dB
    "design_match": 2e-5,  # --verify: largest tap difference between committed and redesigned
}


# ---------------------------------------------------------------------------------------------------
# Layout of a prototype: which free parameter each tap is.

class Layout:
    def __init__(self, bands):
        self.bands = bands
        self.taps = 10 * bands
        n = np.arange(self.taps)
        if bands == 64:
            # Symmetric about tap 320 with h[0] = 0: parameters are h[1..320].
            self.centre = self.taps / 2
            self.param_of_tap = np.where(n == 0, -1, np.minimum(n, self.taps - n) - 1)
            self.params = self.taps // 2
        else:
            # Symmetric about (taps - 1) / 2: parameters are h[0 .. taps/2 - 1].
            self.centre = (self.taps - 1) / 2
            self.param_of_tap = np.minimum(n, self.taps - 1 - n)
            self.params = self.taps // 2
        self.used = self.param_of_tap >= 0

    def expand(self, params):
        h = np.zeros(self.taps)
        h[self.used] = params[self.param_of_tap[self.used]]
        return h

    def fold(self, h):
        params = np.zeros(self.params)
        params[self.param_of_tap[self.used]] = h[self.used]
        return params

    def fold_columns(self, jac_taps):
        """Jacobian over taps (rows x taps) -> Jacobian over parameters."""
        out = np.zeros((jac_taps.shape[0], self.params))
        for t in np.nonzero(self.used)[0]:
            out[:, self.param_of_tap[t]] += jac_taps[:, t]
        return out


# ---------------------------------------------------------------------------------------------------
# Properties.

def column_correlations(h, bands):
    """c[n, k] = sum over a of h[a*M + n] * h[(a + 2k)*M + n], k = 0..LAGS-1."""
    cols = h.reshape(10, bands)
    return np.stack([np.sum(cols[: 10 - 2 * k] * cols[2 * k:], axis=0) for k in range(LAGS)], axis=1)


def response_db(h, points):
    """Amplitude response on [0, pi] relative to DC, in dB, and its frequencies."""
    spectrum = np.abs(np.fft.rfft(h, points * 2))
    freqs = np.arange(len(spectrum)) * np.pi / points
    return freqs, 20 * np.log10(np.maximum(spectrum / spectrum[0], 1e-30))


def twiddles(bands):
    n = np.arange(bands)
    offset = 0.0 if bands == 64 else 0.5
    return np.exp(-1j * np.pi * (n + offset) / (2 * bands))


def analysis(h, bands, x):
    """The core's analysis kernel, slot by slot, in double precision. x: whole slots of samples."""
    slots = len(x) // bands
    padded = np.concatenate([np.zeros(9 * bands), x])
    windows = np.lib.stride_tricks.sliding_window_view(padded, 10 * bands)[::bands][:slots]
    history = 0.5 * windows[:, ::-1]  # history[s, L] = x(t - L) / 2, t the newest sample of slot s
    signs = np.array([1, 1, -1, -1, 1, 1, -1, -1, 1, 1], dtype=float)[None, :, None]
    weighted = (history * h).reshape(slots, 10, bands) * signs
    odd = weighted[:, 1::2].sum(axis=1)
    even = weighted[:, 0::2].sum(axis=1)
    y = np.fft.fft((odd + 1j * even) * twiddles(bands), axis=1) / bands
    half = np.arange(bands // 2)
    out = np.empty((slots, bands), dtype=complex)
    out[:, 2 * half] = -y[:, half].imag - 1j * y[:, half].real
    out[:, 2 * half + 1] = -y[:, bands - 1 - half].imag + 1j * y[:, bands - 1 - half].real
    return out


def synthesis(h, bands, rows):
    """The core's synthesis kernel in double precision: rows (slots x bands) -> samples."""
    slots = rows.shape[0]
    half = np.arange(bands // 2)
    z = np.empty_like(rows)
    z[:, half] = 1j * rows[:, 2 * half]
    z[:, bands - 1 - half] = 1j * np.conj(rows[:, 2 * half + 1])
    w = np.fft.fft(z, axis=1) * twiddles(bands)
    parts = (w.real, w.imag)
    # The nine-stage state unrolled: stage j adds, j slots later, sign[j] * h[(9 - j)*M + n] times the
    # real part (j even) or the imaginary part (j odd) of the post-twiddled transform.
    sign = (1, -1, -1, 1, 1, -1, -1, 1, 1, -1)
    acc = np.zeros((slots, bands))
    n = np.arange(bands)
    for j in range(10):
        acc[j:] += sign[j] * h[(9 - j) * bands + n] * parts[j % 2][: slots - j]
    return (2 * acc)[:, ::-1].reshape(-1)


def round_trip(h, bands, slots=400, seed=1):
    """Residual (dB) and gain (dB) of analysis then synthesis over white noise, delay 9M."""
    x = np.random.default_rng(seed).standard_normal(slots * bands)
    y = synthesis(h, bands, analysis(h, bands, x))
    delay = 9 * bands
    settled = slice(12 * bands, None)
    ref = x[:-delay][settled]
    out = y[delay:][settled]
    residual_db = 10 * np.log10(np.sum((out - ref) ** 2) / np.sum(ref ** 2))
    gain_db = 10 * np.log10(np.sum(out * ref) ** 2 / np.sum(ref ** 2) ** 2)
    return residual_db, gain_db


def measure(h, bands):
    freqs, resp = response_db(h, 64 * len(h))
    stop = resp[freqs >= STOP_EDGE * np.pi / bands].max()
    at = lambda w: float(np.interp(w, freqs, resp))
    taps = REFERENCE_TAPS[bands]
    residual, gain = round_trip(h, bands)
    corr = column_correlations(h, bands)
    corr[:, 0] -= 1.0
    return {
        "tap_error": max(abs(h[i] - v) for i, v in taps.items()),
        "energy": abs(np.sum(h ** 2) / bands - 1.0),
        "sum_per_band": np.sum(h) / bands,
        "peak": h.max(),
        "column_error": np.abs(corr).max(),
        "stop_db": stop,
        "edge_db": at(np.pi / (2 * bands)),
        "next_band_db": at(np.pi / bands),
        "two_bands_db": at(2 * np.pi / bands),
        "round_trip_db": residual,
        "gain_db": gain,
    }


def report(bands, m):
    return (f"M={bands}: round trip {m['round_trip_db']:.1f} dB (gain {m['gain_db']:+.4f} dB), "
            f"stop band {m['stop_db']:.1f} dB, edge {m['edge_db']:.2f} dB, pi/M {m['next_band_db']:.1f} dB, "
            f"2pi/M {m['two_bands_db']:.1f} dB, taps within {m['tap_error']:.1e}, "
            f"columns within {m['column_error']:.1e}, sum {m['sum_per_band']:.5f}*M, peak {m['peak']:.6f}")


# ---------------------------------------------------------------------------------------------------
# Design.

def root_raised_cosine(t):
    """Root-raised-cosine pulse of roll-off 1, t in symbol periods: its spectrum ends at 1/T."""
    out = np.empty_like(t)
    for i, v in enumerate(t):
        if abs(v) < 1e-12:
            out[i] = 4 / np.pi
        elif abs(abs(4 * v) - 1) < 1e-9:
            out[i] = ((1 + 2 / np.pi) * np.sin(np.pi / 4) + (1 - 2 / np.pi) * np.cos(np.pi / 4)) / np.sqrt(2)
        else:
            out[i] = 4 * v * np.cos(2 * np.pi * v) / (np.pi * v * (1 - (4 * v) ** 2))
    return out


def start_point(layout, previous):
    bands, taps = layout.bands, layout.taps
    if previous is None:
        # The -3 dB point of a roll-off-1 pulse of period 2M lies at pi/(2M).
        t = (np.arange(taps) - layout.centre) / (2 * bands)
        h = root_raised_cosine(t) * np.kaiser(taps + 1, 6.0)[:taps]
    else:
        prev_bands = len(previous) // 10
        if prev_bands == 64:
            prev_t = np.arange(len(previous) + 1) / prev_bands
            prev_h = np.append(previous, 0.0)
        else:
            prev_t = (np.arange(len(previous)) + 0.5) / prev_bands
            prev_h = previous
        h = scipy.interpolate.CubicSpline(prev_t, prev_h)((np.arange(taps) + 0.5) / bands)
    h *= np.sqrt(bands / np.sum(h ** 2))
    return layout.fold(h)


def design(bands, previous=None):
    layout = Layout(bands)
    taps = layout.taps
    # Columns n and their mirrors carry the same conditions: keep one of each pair.
    mirror = (lambda n: (bands - n) % bands) if bands == 64 else (lambda n: bands - 1 - n)
    columns = np.array([n for n in range(bands) if n <= mirror(n)])

    # Stop band: the amplitude response about the centre is linear in the taps.
    stop_freqs = np.linspace(STOP_EDGE * np.pi / bands, np.pi, 20 * bands)
    dc_gain = 1.41356 * bands
    stop_rows = np.cos(np.outer(stop_freqs, np.arange(taps) - layout.centre)) / dc_gain
    stop_jac = STOP_WEIGHT / np.sqrt(20) * layout.fold_columns(stop_rows)
    # The stop band residuals are linear: a triangular factor with the same sum of squares replaces
    # the grid, which keeps the fit small.
    stop_jac = np.linalg.qr(stop_jac, mode="r")

    ref = REFERENCE_TAPS[bands]
    ref_taps = np.array(sorted(ref))
    ref_values = np.array([ref[i] for i in ref_taps])
    tap_jac = TAP_WEIGHT * layout.fold_columns(np.eye(taps)[ref_taps])

    target = np.zeros((len(columns), LAGS))
    target[:, 0] = 1.0

    def residuals(params):
        h = layout.expand(params)
        corr = column_correlations(h, bands)[columns]
        return np.concatenate([COLUMN_WEIGHT * (corr - target).ravel(), stop_jac @ params,
                               TAP_WEIGHT * (h[ref_taps] - ref_values)])

    # Tap index of polyphase entry (column, a), for the analytic Jacobian of the correlations.
    entry = np.arange(10)[None, :] * bands + columns[:, None]
    param_of_entry = layout.param_of_tap[entry]

    def jacobian(params):
        h = layout.expand(params)
        cols = h[entry]  # (columns, 10)
        jac = np.zeros((len(columns), LAGS, layout.params))
        rows = np.arange(len(columns))
        for k in range(LAGS):
            d = np.zeros_like(cols)
            d[:, : 10 - 2 * k] += cols[:, 2 * k:]
            d[:, 2 * k:] += cols[:, : 10 - 2 * k]
            for a in range(10):
                p = param_of_entry[:, a]
                ok = p >= 0
                np.add.at(jac[:, k], (rows[ok], p[ok]), d[ok, a])
        return np.vstack([COLUMN_WEIGHT * jac.reshape(-1, layout.params), stop_jac, tap_jac])

    fit = scipy.optimize.least_squares(residuals, start_point(layout, previous), jac=jacobian, method="lm",
                                       xtol=1e-15, ftol=1e-15, gtol=1e-15, max_nfev=200)
    h = layout.expand(fit.x)
    return h * np.sqrt(bands / np.sum(h ** 2))


def design_all():
    tables = {}
    previous = None
    for bands in BAND_COUNTS:
        previous = tables[bands] = design(bands, previous)
    return tables


# ---------------------------------------------------------------------------------------------------
# Table files.

def table_path(bands):
    return TABLE_DIR / f"qmf_prototype_{bands}.h"


def literal(v):
    text = "%.9g" % np.float32(v)
    if "e" not in text and "." not in text:
        text += ".0"
    return text + "f"


def write_table(bands, h):
    h32 = h.astype(np.float32)
    tw = twiddles(bands)
    lines = [
        f"// Made by `{COMMAND}`; do not edit.",
        "#pragma once",
        "",
        "#include <array>",
        "",
        "#include \"dsp/complex.h\"",
        "",
        "namespace zet {",
        "",
        f"// Prototype lowpass of the {bands}-band filterbank: {10 * bands} taps, sum of squares {bands},",
        ("// symmetric about tap 320 with h[0] = 0." if bands == 64
         else f"// symmetric about tap {(10 * bands - 1) / 2}."),
        "// clang-format off",
        f"inline constexpr std::array<float, {10 * bands}> qmf_prototype_{bands} = {{",
    ]
    for i in range(0, len(h32), 6):
        lines.append("    " + ", ".join(literal(v) for v in h32[i:i + 6]) + ",")
    lines += [
        "};",
        "// clang-format on",
        "",
        f"// Kernel twiddles e^(-i*pi*(n{'' if bands == 64 else ' + 1/2'})/{2 * bands}), n = 0 .. {bands - 1}.",
        "// clang-format off",
        f"inline constexpr std::array<cplx, {bands}> qmf_twiddle_{bands} = {{{{",
    ]
    for i in range(0, bands, 3):
        lines.append("    " + " ".join(f"{{{literal(v.real)}, {literal(v.imag)}}}," for v in tw[i:i + 3]))
    lines += ["}};", "// clang-format on", "", "}  // namespace zet", ""]
    table_path(bands).write_text("\n".join(lines))


def read_table(bands):
    text = table_path(bands).read_text()
    body = text.split(f"qmf_prototype_{bands} = {{", 1)[1].split("};", 1)[0]
    values = [float(v.rstrip("f")) for v in re.findall(r"[-+0-9.e]+f", body)]
    tw_body = text.split(f"qmf_twiddle_{bands} = {{{{", 1)[1].split("}};", 1)[0]
    tw = [float(v.rstrip("f")) for v in re.findall(r"[-+0-9.e]+f", tw_body)]
    first = text.splitlines()[0]
    return np.array(values), np.array(tw[0::2]) + 1j * np.array(tw[1::2]), first


# ---------------------------------------------------------------------------------------------------

def check(bands, h, tw, first_line):
    """Problems with one committed table, as a list of texts (empty: fine)."""
    problems = []
    if COMMAND not in first_line:
        problems.append("first line does not name the command")
    if len(h) != 10 * bands:
        return problems + [f"{len(h)} taps, want {10 * bands}"]
    if bands == 64:
        sym = h[1:] - h[1:][::-1]
        if h[0] != 0.0:
            problems.append("h[0] is not 0")
    else:
        sym = h - h[::-1]
    if np.any(sym != 0):
        problems.append("not symmetric")
    if len(tw) != bands or np.abs(tw - twiddles(bands).astype(np.complex64)).max() > 1e-7:
        problems.append("twiddles differ")
    m = measure(h, bands)
    print(report(bands, m))
    if m["tap_error"] > LIMITS["tap_error"]:
        problems.append(f"reference taps off by {m['tap_error']:.2e}")
    if m["energy"] > LIMITS["energy"]:
        problems.append(f"sum of squares off by {m['energy']:.2e}")
    if m["stop_db"] > LIMITS["stop_db"]:
        problems.append(f"stop band {m['stop_db']:.1f} dB")
    lo, hi = LIMITS["edge_db"]
    if not lo <= m["edge_db"] <= hi:
        problems.append(f"band edge {m['edge_db']:.2f} dB")
    if m["round_trip_db"] > LIMITS["round_trip_db"][bands]:
        problems.append(f"round trip {m['round_trip_db']:.1f} dB")
    if abs(m["gain_db"]) > LIMITS["gain_db"]:
        problems.append(f"round-trip gain {m['gain_db']:+.4f} dB")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--check", action="store_true", help="check the committed tables")
    mode.add_argument("--verify", action="store_true", help="check, then redesign and compare")
    args = parser.parse_args()

    if not (args.check or args.verify):
        for bands, h in design_all().items():
            write_table(bands, h)
            print(report(bands, measure(h.astype(np.float32).astype(float), bands)))
            print(f"wrote {table_path(bands).relative_to(ROOT)}")
        return 0

    failed = False
    committed = {}
    for bands in BAND_COUNTS:
        h, tw, first = read_table(bands)
        committed[bands] = h
        for p in check(bands, h, tw, first):
            print(f"M={bands}: {p}")
            failed = True
    if args.verify:
        for bands, h in design_all().items():
            diff = np.abs(h - committed[bands]).max() if len(h) == len(committed[bands]) else np.inf
            print(f"M={bands}: redesign differs by {diff:.1e}")
            if diff > LIMITS["design_match"]:
                print(f"M={bands}: committed table does not match the design")
                failed = True
    print("qmf_design: " + ("FAILED" if failed else "tables are sound"))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
