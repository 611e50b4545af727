#!/usr/bin/python3
"""Draws the figures of docs/ from the measurements of core-plots.

    /usr/bin/python3 tools/docs_plots.py <csv directory> <png directory>

scripts/plots builds core-plots, runs it and then this script.
"""
import csv
import sys
from collections import defaultdict
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

RATES = (48000, 96000, 192000)
RATE_COLOURS = {48000: "tab:blue", 96000: "tab:orange", 192000: "tab:green"}


def read(directory, name):
    with open(Path(directory) / name, newline="") as f:
        rows = list(csv.DictReader(f))
    columns = defaultdict(list)
    for row in rows:
        for key, value in row.items():
            columns[key].append(value)
    return columns


def numbers(values):
    return np.array([float(v) for v in values])


def filterbank(src, dst):
    response = read(src, "filterbank.csv")
    impulse = read(src, "filterbank_impulse.csv")
    rate = numbers(response["rate"])
    hz = numbers(response["frequency_hz"])
    gain = numbers(response["gain_db"])
    delay = numbers(response["delay_frames"])
    residual = numbers(response["residual_db"])
    irate = numbers(impulse["rate"])
    iframe = numbers(impulse["frame"])
    ivalue = numbers(impulse["value"])

    fig, axes = plt.subplots(2, 2, figsize=(11, 7.5))
    (ax_gain, ax_residual), (ax_delay, ax_impulse) = axes
    for r in RATES:
        sel = rate == r
        colour = RATE_COLOURS[r]
        label = f"{r // 1000} kHz"
        ax_gain.semilogx(hz[sel], gain[sel], color=colour, label=label)
        ax_residual.semilogx(hz[sel], residual[sel], color=colour, label=label)
        ax_delay.semilogx(hz[sel], delay[sel] / r * 1000.0, color=colour,
                          label=f"{label}: {delay[sel].mean():.0f} frames")
        isel = irate == r
        magnitude = 20 * np.log10(np.maximum(np.abs(ivalue[isel]), 1e-9))
        ax_impulse.plot(iframe[isel] / r * 1000.0, magnitude, color=colour, label=label, linewidth=0.8)
    ax_gain.set_ylim(-0.01, 0.01)
    ax_gain.set_ylabel("gain (dB)")
    ax_gain.set_title("Round trip: gain of a -20 dBFS tone")
    ax_residual.set_ylim(-120, -40)
    ax_residual.set_ylabel("residual (dB re tone)")
    ax_residual.set_title("Round trip: everything that is not the tone")
    ax_delay.set_ylim(20.8, 21.8)
    ax_delay.set_ylabel("delay (ms)")
    ax_delay.set_title("Round trip: delay of the tone")
    for ax in (ax_gain, ax_residual, ax_delay):
        ax.set_xlabel("frequency (Hz)")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(loc="lower left" if ax is not ax_delay else "upper left", fontsize=8)
    ax_impulse.set_xlim(0, 2 * 21.333)
    ax_impulse.set_ylim(-160, 5)
    ax_impulse.set_xlabel("time after the input impulse (ms)")
    ax_impulse.set_ylabel("|output / input| (dB)")
    ax_impulse.set_title("Round trip: impulse response")
    ax_impulse.grid(True, alpha=0.3)
    ax_impulse.legend(fontsize=8)
    fig.suptitle("Filterbank round trip (QMF and hybrid analysis and synthesis, every feature off)")
    fig.tight_layout()
    fig.savefig(Path(dst) / "filterbank_response.png", dpi=100)
    plt.close(fig)


def leveller(src, dst):
    static = read(src, "leveller_static.csv")
    trace = read(src, "leveller_trace.csv")
    amount = numbers(static["amount"])
    level_in = numbers(static["input_db"])
    level_out = numbers(static["output_db"])

    fig, (ax_static, ax_trace) = plt.subplots(1, 2, figsize=(12, 5), gridspec_kw={"width_ratios": [1, 1.5]})
    ax_static.plot([-75, 0], [-75, 0], color="0.7", linestyle=":", label="output = input")
    for a, colour in zip((-1, 0, 4, 7, 10), ("black", "tab:purple", "tab:blue", "tab:orange", "tab:red")):
        sel = amount == a
        label = "leveller off" if a < 0 else f"amount {int(a)}" + (" (default)" if a == 7 else "")
        ax_static.plot(level_in[sel], level_out[sel], color=colour, marker="o", markersize=3, label=label)
    ax_static.set_xlim(-75, 0)
    ax_static.set_ylim(-75, 0)
    ax_static.set_aspect("equal")
    ax_static.set_xlabel("programme input level (dBFS RMS)")
    ax_static.set_ylabel("output level (dBFS RMS, last 10 s of 30 s)")
    ax_static.set_title("Leveller: output against input level")
    ax_static.grid(True, alpha=0.3)
    ax_static.legend(fontsize=8, loc="lower right")

    t = numbers(trace["time_s"])
    ax_trace.plot(t, numbers(trace["input_db"]), color="0.6", label="input")
    ax_trace.plot(t, numbers(trace["leveller_off_db"]), color="black", linestyle="--", linewidth=1,
                  label="output, leveller off")
    ax_trace.plot(t, numbers(trace["leveller_on_db"]), color="tab:orange", label="output, leveller on (amount 7)")
    ax_trace.set_xlabel("time (s)")
    ax_trace.set_ylabel("level (dBFS RMS over 0.5 s)")
    ax_trace.set_title("Leveller: a programme stepping -20, -45, -10, -30 dBFS")
    ax_trace.set_ylim(-55, 0)
    ax_trace.grid(True, alpha=0.3)
    ax_trace.legend(fontsize=8, loc="lower right")
    fig.tight_layout()
    fig.savefig(Path(dst) / "leveller_levels.png", dpi=100)
    plt.close(fig)


def limiter(src, dst):
    static = read(src, "limiter_static.csv")
    transient = read(src, "limiter_transient.csv")
    kind = np.array(static["signal"])
    peak_in = numbers(static["input_peak_db"])
    peak_out = numbers(static["output_peak_db"])
    rms_out = numbers(static["output_rms_db"])

    fig, (ax_static, ax_wave, ax_gain) = plt.subplots(1, 3, figsize=(16, 5))
    ax_static.plot([-12, 24], [-12, 24], color="0.7", linestyle=":", label="output = input")
    for k, colour, name in (("tone", "tab:blue", "997 Hz tone"), ("noise", "tab:green", "pink noise")):
        sel = kind == k
        ax_static.plot(peak_in[sel], peak_out[sel], color=colour, marker="o", markersize=3, label=f"{name}: peak")
        ax_static.plot(peak_in[sel], rms_out[sel], color=colour, linestyle="--", label=f"{name}: RMS")
    ax_static.set_xlim(-12, 24)
    ax_static.set_ylim(-26, 6)
    ax_static.set_xlabel("input peak (dBFS)")
    ax_static.set_ylabel("output (dBFS)")
    ax_static.set_title("Output against input peak")
    ax_static.grid(True, alpha=0.3)
    ax_static.legend(fontsize=8, loc="upper left")

    t = numbers(transient["time_ms"])
    x = numbers(transient["input"])
    y = numbers(transient["output"])
    ax_wave.plot(t, x, color="0.6", linewidth=1.0, label="input (aligned by the core's delay)")
    ax_wave.plot(t, y, color="tab:blue", linewidth=1.2, label="output")
    ax_wave.axhline(1.0, color="tab:red", linewidth=0.8, linestyle=":", label="full scale")
    ax_wave.axhline(-1.0, color="tab:red", linewidth=0.8, linestyle=":")
    ax_wave.set_xlim(-3, 6)
    ax_wave.set_ylim(-4.5, 4.5)
    ax_wave.set_xlabel("time from the start of the burst (ms)")
    ax_wave.set_ylabel("sample value")
    ax_wave.set_title("Onset of a +12 dBFS burst over a -12 dBFS tone")
    ax_wave.grid(True, alpha=0.3)
    ax_wave.legend(fontsize=8, loc="lower left")

    # The gain the limiter applies, from the peaks of 2 ms windows of input and output.
    window = int(round(0.002 * 48000))
    n = len(t) // window
    tw = t[: n * window].reshape(n, window).mean(axis=1)
    px = np.abs(x[: n * window]).reshape(n, window).max(axis=1)
    py = np.abs(y[: n * window]).reshape(n, window).max(axis=1)
    ax_gain.plot(tw, 20 * np.log10(np.maximum(py, 1e-9) / np.maximum(px, 1e-9)), color="tab:orange")
    ax_gain.axvspan(0, 50, color="0.9", label="the 50 ms burst")
    ax_gain.set_ylim(-14, 1)
    ax_gain.set_xlabel("time from the start of the burst (ms)")
    ax_gain.set_ylabel("gain (dB, peaks of 2 ms windows)")
    ax_gain.set_title("Gain through the burst and its release")
    ax_gain.grid(True, alpha=0.3)
    ax_gain.legend(fontsize=8, loc="lower right")
    fig.suptitle("Peak limiter of the output stage (regulator off, every feature off)")
    fig.tight_layout()
    fig.savefig(Path(dst) / "limiter.png", dpi=100)
    plt.close(fig)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    src, dst = sys.argv[1], sys.argv[2]
    filterbank(src, dst)
    leveller(src, dst)
    limiter(src, dst)


if __name__ == "__main__":
    main()
