#!/usr/bin/python3
"""Designs the speaker virtualizer's surround filters from the measured KEMAR head.

    /usr/bin/python3 tools/design_spkvirt_tables.py            writes the tables, the test fixture
                                                               and docs/spkvirt_design.png
    /usr/bin/python3 tools/design_spkvirt_tables.py --check    compares the committed tables and fixture

Needs `scripts/deps spatial` (libmysofa1 for the head, python3-h5py, -numpy, -scipy, -matplotlib).

The virtualizer feeds the surround pair through the symmetric matrix [[A, B], [B, A]] into the two
loudspeakers at +-a degrees. A and B are chosen so that the ears receive what a source pair at +-t
degrees would give them (crosstalk cancellation), for six loudspeaker angles a = 5 ... 30 and four
virtual angles t in [a, 30, 45, 90]. In sum and difference form the 2 x 2 inversion splits into two
scalar divisions per band:

    A + B = (Vi + Vc) / (Ci + Cc)       A - B = (Vi - Vc) / (Ci - Cc), regularised

with C the loudspeakers' and V the virtual sources' ipsilateral and contralateral responses, each
fitted as one complex gain per hybrid band (the band average of the response, common delay removed).
The difference division is regularised with rho^2 times the mean band power, so that where the two
loudspeakers reach the ears alike, the difference is not boosted without bound. That floor alone
would send the bass (up to about 600 Hz) out in phase on both loudspeakers: the surround's bass would
collapse to the middle and add up louder than a real source. So below 400 Hz (fading out by 800 Hz)
the difference gain is held between 2.5 and 4 times the sum gain, with the exact inversion's phase,
whenever the floored division gives less: at the ears the bass keeps most of a real 90-degree
source's phase difference, at a level some 2 to 7 dB under it. The exact inversion (about 5 times
the sum gain in the lowest bands for loudspeakers at 10 degrees, 10 times at 5 degrees) would bring
the bass 9 dB (15 dB) under the real source; the lower bound of 2.5 keeps a third of the real phase
difference even when the loudspeakers stand at 10 degrees and the set is chosen for 30.

Every band is then normalised to |A|^2 + |B|^2 = 0.70795^2 (-3 dB), so the filters widen the image
without colouring it. A node at t = a passes the surrounds through: A = 0.70795, B = 0. That is node 0
of every set, and node 1 of the 30-degree set as well, where the regularised inversion would only come
near it and leave crossfeed at low frequencies. Each node's
common phase is free (it turns both surrounds alike); node 0 takes a real A and every further node
the phase that brings it closest to the node before, so that the virtualizer's linear interpolation
between nodes never passes near zero.
"""

import argparse
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import kemar_head as kh  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE_PATH = ROOT / "core/spatial/spkvirt_tables.cpp"
FIXTURE_PATH = ROOT / "tests/spatial/kemar_10deg_fixture.h"
PLOT_PATH = ROOT / "docs/spkvirt_design.png"

SPEAKER_ANGLES = (5, 10, 15, 20, 25, 30)
NODE_ANGLES_AFTER_OWN = (30, 45, 90)
TOTAL_GAIN = 0.70795  # |A|^2 + |B|^2 = TOTAL_GAIN^2 in every band
REGULARISATION = 0.3  # rho: the difference division's floor, relative to the mean band power
# Below LOW_FADE_HZ[0], fading out by LOW_FADE_HZ[1]: the difference gain held within these multiples
# of the sum gain.
LOW_RATIO = (2.5, 4.0)
LOW_FADE_HZ = (400.0, 800.0)
HOLD_ABOVE_HZ = 16000.0  # the measurement is held constant above this frequency
TEST_TONES_HZ = 500.0 * 2.0 ** (np.arange(37) / 12.0)  # 500 ... 4000 Hz, semitone steps
LOW_TONES_HZ = np.geomspace(60.0, 200.0, 22)  # 60 ... 200 Hz, about twelfth-octave steps
LOW_TONE_ANGLES = SPEAKER_ANGLES + (90,)


def band_responses(head, azimuth, rate, reference_delay):
    """Ipsilateral (left ear for a left source) and contralateral band gains of a source at +azimuth."""
    centres, widths = kh.band_centres(rate), kh.band_widths(rate)
    grid = np.linspace(10.0, HOLD_ABOVE_HZ, 6000)
    out = []
    for ear in (0, 1):
        r = head.response(azimuth, ear, grid, reference_delay)
        fine_c = np.minimum(centres, HOLD_ABOVE_HZ - widths)
        out.append(kh.band_average(grid, r, fine_c, widths))
    return out[0], out[1]


def crosstalk_filters(ci, cc, vi, vc, centres, hold_low=True):
    s, d = ci + cc, ci - cc
    vs, vd = vi + vc, vi - vc
    mean_power = 0.5 * (np.abs(s) ** 2 + np.abs(d) ** 2)
    beta = REGULARISATION**2 * mean_power
    xs = vs * np.conj(s) / (np.abs(s) ** 2 + 1e-12)
    exact = vd / d
    # The floored division shrinks the exact difference gain by a real factor: its phase is kept.
    shrink = np.abs(d) ** 2 / (np.abs(d) ** 2 + beta)
    # Low frequencies: the difference gain is held between LOW_RATIO times the sum gain, so that the
    # surround's bass keeps its side at the ears and its level near a real source's.
    ratio = np.abs(exact) / np.maximum(np.abs(xs), 1e-12)
    held = np.clip(ratio, *LOW_RATIO) / np.maximum(ratio, 1e-12)
    u = np.clip((centres - LOW_FADE_HZ[0]) / (LOW_FADE_HZ[1] - LOW_FADE_HZ[0]), 0.0, 1.0)
    weight = (0.5 + 0.5 * np.cos(np.pi * u)) * (1.0 if hold_low else 0.0)
    xd = exact * np.maximum(shrink, weight * held)
    a, b = 0.5 * (xs + xd), 0.5 * (xs - xd)
    norm = TOTAL_GAIN / np.sqrt(np.abs(a) ** 2 + np.abs(b) ** 2)
    return a * norm, b * norm


def design_rate(head, rate, reference_delay, hold_low=True):
    """nodes[n][set] = (A, B), each 77 complex values."""
    cache = {}

    def resp(az):
        if az not in cache:
            cache[az] = band_responses(head, az, rate, reference_delay)
        return cache[az]

    nodes = [[None] * len(SPEAKER_ANGLES) for _ in range(4)]
    for k, angle in enumerate(SPEAKER_ANGLES):
        ci, cc = resp(angle)
        previous = None
        for n, virtual in enumerate((angle,) + NODE_ANGLES_AFTER_OWN):
            vi, vc = resp(virtual)
            if n == 0:
                a = np.full(kh.BINS, TOTAL_GAIN, dtype=complex)
                b = np.zeros(kh.BINS, dtype=complex)
            else:
                a, b = crosstalk_filters(ci, cc, vi, vc, kh.band_centres(rate), hold_low)
                pa, pb = previous
                turn = np.angle(pa * np.conj(a) + pb * np.conj(b))
                a, b = a * np.exp(1j * turn), b * np.exp(1j * turn)
            # The next node takes its phase from the inversion, which lies next to node 0's.
            previous = (a, b)
            if n > 0 and virtual == angle:
                a, b = nodes[0][k]
            nodes[n][k] = (a, b)
    return nodes


def flatten(nodes):
    out = []
    for n in range(4):
        for part in (0, 1):
            for k in range(len(SPEAKER_ANGLES)):
                row = nodes[n][k][part]
                out.extend(row.real)
                out.extend(row.imag)
    return np.array(out)


def write_tables(tables):
    lines = [
        "// Made by: /usr/bin/python3 tools/design_spkvirt_tables.py (from the MIT KEMAR head; do not edit)",
        "#include \"core/spatial/spkvirt_tables.h\"",
        "",
        "namespace zet {",
        "",
        "// Per module rate (32000, 44100, 48000 Hz): four nodes (virtual angle = the loudspeakers' own,",
        "// 30, 45, 90 degrees), each the A rows of sets 0 ... 5 then their B rows; a row is 77 real",
        "// parts then 77 imaginary parts.",
        "// clang-format off",
        "const spkvirt_table spkvirt_tables[spkvirt_rate_classes] = {",
    ]
    for rate, flat in zip(kh.MODULE_RATES, tables):
        lines.append(f"  // {rate} Hz")
        lines.append("  {{")
        lines.append(kh.cpp_floats(flat))
        lines.append("  }},")
    lines += ["};", "// clang-format on", "", "}  // namespace zet", ""]
    TABLE_PATH.write_text("\n".join(lines))


def fixture_text(head, reference_delay):
    ci = head.response(10, 0, TEST_TONES_HZ, reference_delay)
    cc = head.response(10, 1, TEST_TONES_HZ, reference_delay)
    ild = 10 * np.log10(np.sum(np.abs(ci) ** 2) / np.sum(np.abs(cc) ** 2))
    body = [
        "// Made by: /usr/bin/python3 tools/design_spkvirt_tables.py (from the MIT KEMAR head; do not edit)",
        "#pragma once",
        "",
        "#include <array>",
        "#include <cstddef>",
        "",
        "// clang-format off",
        "",
        "// The KEMAR head's responses at semitone steps from 500 to 4000 Hz to a loudspeaker at 10",
        "// degrees: the ear on the loudspeaker's side (ipsi) and the other ear (contra), real and",
        "// imaginary parts. By symmetry they also serve the loudspeaker on the other side.",
        f"// A loudspeaker alone gives an interaural level difference of {ild:.2f} dB over these tones.",
        "namespace zet::test {",
        "",
        f"inline constexpr std::size_t kemar_tone_count = {len(TEST_TONES_HZ)};",
        "inline constexpr std::array<double, kemar_tone_count> kemar_tone_hz = {",
        kh.cpp_floats(TEST_TONES_HZ).replace("f,", ","),
        "};",
    ]
    for name, v in (("ipsi", ci), ("contra", cc)):
        for part, vals in (("re", v.real), ("im", v.imag)):
            body.append(f"inline constexpr std::array<double, kemar_tone_count> kemar_10deg_{name}_{part} = {{")
            body.append(kh.cpp_floats(vals).replace("f,", ","))
            body.append("};")
    body += [
        "",
        "// The same head at about twelfth-octave steps from 60 to 200 Hz, for a source at each loudspeaker",
        "// angle of the coefficient sets (5 ... 30 degrees) and at 90 degrees, one row per angle:",
        "// ipsi real, ipsi imaginary, contra real, contra imaginary parts.",
        f"inline constexpr std::size_t kemar_low_tone_count = {len(LOW_TONES_HZ)};",
        "inline constexpr std::array<double, kemar_low_tone_count> kemar_low_tone_hz = {",
        kh.cpp_floats(LOW_TONES_HZ).replace("f,", ","),
        "};",
        f"inline constexpr std::array<int, {len(LOW_TONE_ANGLES)}> kemar_low_angles = {{"
        + ", ".join(str(a) for a in LOW_TONE_ANGLES) + "};",
        f"inline constexpr std::array<std::array<std::array<double, kemar_low_tone_count>, 4>, "
        f"{len(LOW_TONE_ANGLES)}> kemar_low = {{{{",
    ]
    for az in LOW_TONE_ANGLES:
        i = head.response(az, 0, LOW_TONES_HZ, reference_delay)
        c = head.response(az, 1, LOW_TONES_HZ, reference_delay)
        body.append(f"    // {az} degrees")
        body.append("    {{")
        for vals in (i.real, i.imag, c.real, c.imag):
            body.append("    {")
            body.append(kh.cpp_floats(vals).replace("f,", ","))
            body.append("    },")
        body.append("    }},")
    body += ["}};", "", "}  // namespace zet::test", "// clang-format on", ""]
    return "\n".join(body), ild


def write_fixture(head, reference_delay):
    text, ild = fixture_text(head, reference_delay)
    FIXTURE_PATH.parent.mkdir(parents=True, exist_ok=True)
    FIXTURE_PATH.write_text(text)
    return ild


def fixture_numbers(text):
    """The numbers of the fixture, in order, comments left out."""
    import re

    code = re.sub(r"//[^\n]*", "", text)
    return np.array([float(v) for v in re.findall(r"-?\d+(?:\.\d*)?(?:e[-+]?\d+)?", code)])


def read_committed():
    text = TABLE_PATH.read_text()
    tables = []
    for chunk in text.split("{{")[1:]:
        body = chunk.split("}}")[0]
        tables.append(np.array([float(t.rstrip("f")) for t in body.replace(",", " ").split()]))
    return tables


def ear_ild(nodes_48k, head, reference_delay):
    """Interaural level difference (500 ... 4000 Hz) of a left surround at full steering through
    loudspeakers at 10 degrees, and of the left loudspeaker alone, on the band grid."""
    centres = kh.band_centres(48000)
    ci, cc = band_responses(head, 10, 48000, reference_delay)
    a, b = nodes_48k[3][1]
    sel = (centres >= 500) & (centres <= 4000)
    el, er = ci * a + cc * b, cc * a + ci * b
    virt = 10 * np.log10(np.sum(np.abs(el[sel]) ** 2) / np.sum(np.abs(er[sel]) ** 2))
    spk = 10 * np.log10(np.sum(np.abs(ci[sel]) ** 2) / np.sum(np.abs(cc[sel]) ** 2))
    return spk, virt


def sweep_level(nodes, k):
    """Worst band's lowest power gain over a steering sweep, relative to steering 0 (dB)."""
    angle = 5 * (k + 1)
    node_angles = [angle, 30, 45, 90]
    worst = 0.0
    for x in np.linspace(0, 1, 201):
        t = angle + (90 - angle) * x * x
        i = max(j for j in range(4) if node_angles[j] <= t)
        if i == 3:
            a, b, g = nodes[3][k][0], nodes[3][k][1], 1.0
        else:
            f = (t - node_angles[i]) / (node_angles[i + 1] - node_angles[i])
            g = 0.293 * x * x + 0.707
            a = (nodes[i][k][0] + (nodes[i + 1][k][0] - nodes[i][k][0]) * f) * g
            b = (nodes[i][k][1] + (nodes[i + 1][k][1] - nodes[i][k][1]) * f) * g
        p = (np.abs(a) ** 2 + np.abs(b) ** 2) / (0.707**2 * TOTAL_GAIN**2)
        worst = min(worst, 10 * np.log10(np.min(p)))
    return worst


def ears_through_loudspeakers(head, nodes, rate, k, angle, tones, reference_delay):
    """What the ears receive from a left surround at full steering, set k, through loudspeakers at
    +-angle degrees: the band gains interpolated between the band centres, with the virtualizer's
    echo (the surround's own at 0.25 and the crossfeed at -0.1, four slots later)."""
    centres = kh.band_centres(rate)
    uc, first = np.unique(centres, return_index=True)
    a, b = nodes[3][k]

    def at(row):
        return np.interp(tones, uc, row[first].real) + 1j * np.interp(tones, uc, row[first].imag)

    a, b = at(a), at(b)
    late = np.exp(-2j * np.pi * tones * 4 * 64 / rate)
    own = 1 + 0.25 * late
    cross = -0.1 * late * own
    to_left, to_right = 2 * (a * own + b * cross), 2 * (b * own + a * cross)
    ci, cc = head.response(angle, 0, tones, reference_delay), head.response(angle, 1, tones, reference_delay)
    return ci * to_left + cc * to_right, cc * to_left + ci * to_right


def plot(head, nodes_48k, reference_delay):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    centres = kh.band_centres(48000)
    grid = np.geomspace(100, 20000, 800)
    fig, ax = plt.subplots(3, 2, figsize=(12, 12))
    k = 1
    for n, style in zip(range(1, 4), ("C0", "C1", "C2")):
        a, b = nodes_48k[n][k]
        ax[0, 0].semilogx(centres, 20 * np.log10(np.abs(a)), style + "o-", ms=3, label=f"A, node {n}")
        ax[0, 0].semilogx(centres, 20 * np.log10(np.abs(b) + 1e-9), style + "x--", ms=3, label=f"B, node {n}")
        ax[0, 1].semilogx(centres, np.unwrap(np.angle(a)), style + "o-", ms=3, label=f"arg A, node {n}")
        ax[0, 1].semilogx(centres, np.unwrap(np.angle(b)), style + "x--", ms=3, label=f"arg B, node {n}")
    ax[0, 0].set_title("Surround filters, loudspeakers at 10 deg (48000 Hz bands)")
    ax[0, 0].set_ylabel("dB")
    ax[0, 0].set_ylim(-40, 0)
    ax[0, 1].set_title("Their phase (unwrapped over the bands)")
    ax[0, 1].set_ylabel("rad")
    for n_az, (col, az) in enumerate((("k", 10), ("C3", 90))):
        for ear, ls in ((0, "-"), (1, "--")):
            r = head.response(az, ear, grid, reference_delay)
            ax[1, 0].semilogx(grid, 20 * np.log10(np.abs(r)), col + ls, lw=0.8,
                              label=f"measured {az} deg, {'ipsi' if ear == 0 else 'contra'}")
    ci, cc = band_responses(head, 10, 48000, reference_delay)
    a, b = nodes_48k[3][k]
    el, er = 2 * (ci * a + cc * b), 2 * (cc * a + ci * b)
    ax[1, 0].semilogx(centres, 20 * np.log10(np.abs(el)), "C2o", ms=3, label="designed: left surround, left ear")
    ax[1, 0].semilogx(centres, 20 * np.log10(np.abs(er)), "C2x", ms=3, label="designed: left surround, right ear")
    ax[1, 0].set_title("Ears: measured head vs. virtual 90 deg through loudspeakers at 10 deg")
    ax[1, 0].set_ylabel("dB")
    ax[1, 0].set_ylim(-50, 10)
    for k2 in range(len(SPEAKER_ANGLES)):
        xs = np.linspace(0, 1, 101)
        a_ = 5 * (k2 + 1)
        levels = []
        for x in xs:
            t = a_ + (90 - a_) * x * x
            node_angles = [a_, 30, 45, 90]
            i = max(j for j in range(4) if node_angles[j] <= t)
            if i == 3:
                aa, bb, g = nodes_48k[3][k2][0], nodes_48k[3][k2][1], 1.0
            else:
                f = (t - node_angles[i]) / (node_angles[i + 1] - node_angles[i])
                g = 0.293 * x * x + 0.707
                aa = (nodes_48k[i][k2][0] + (nodes_48k[i + 1][k2][0] - nodes_48k[i][k2][0]) * f) * g
                bb = (nodes_48k[i][k2][1] + (nodes_48k[i + 1][k2][1] - nodes_48k[i][k2][1]) * f) * g
            levels.append(10 * np.log10(np.min(np.abs(aa) ** 2 + np.abs(bb) ** 2)))
        ax[1, 1].plot(xs, levels, label=f"{a_} deg")
    ax[1, 1].set_title("Lowest band power gain |A|^2+|B|^2 over the steering value")
    ax[1, 1].set_xlabel("steering value")
    ax[1, 1].set_ylabel("dB")
    low = np.geomspace(40, 1000, 200)
    vi, vc = head.response(90, 0, low, reference_delay), head.response(90, 1, low, reference_delay)
    real_level = 10 * np.log10(np.abs(vi) ** 2 + np.abs(vc) ** 2)
    ax[2, 0].semilogx(low, np.degrees(np.angle(vi / vc)), "k-", lw=2, label="real source at 90 deg")
    ax[2, 1].semilogx(low, real_level - real_level, "k-", lw=2, label="real source at 90 deg")
    before = design_rate(head, 48000, reference_delay, hold_low=False)
    for k2, col in zip(range(len(SPEAKER_ANGLES)), ("C0", "C1", "C2", "C3", "C4", "C5")):
        el, er = ears_through_loudspeakers(head, nodes_48k, 48000, k2, 10, low, reference_delay)
        lab = f"set for {SPEAKER_ANGLES[k2]} deg"
        ax[2, 0].semilogx(low, np.degrees(np.angle(el / er)), col + "-", lw=1, label=lab)
        ax[2, 1].semilogx(low, 10 * np.log10(np.abs(el) ** 2 + np.abs(er) ** 2) - real_level, col + "-", lw=1,
                          label=lab)
    el, er = ears_through_loudspeakers(head, before, 48000, 1, 10, low, reference_delay)
    ax[2, 0].semilogx(low, np.degrees(np.angle(el / er)), "C1:", lw=1.5, label="set for 10 deg, floor alone")
    ax[2, 1].semilogx(low, 10 * np.log10(np.abs(el) ** 2 + np.abs(er) ** 2) - real_level, "C1:", lw=1.5,
                      label="set for 10 deg, floor alone")
    for a_ in ax[2]:
        a_.axvspan(60, 200, color="0.9")
        a_.set_xlabel("Hz")
    ax[2, 0].set_title("Left surround's bass, loudspeakers at 10 deg: phase left ear over right ear")
    ax[2, 0].set_ylabel("degrees")
    ax[2, 1].set_title("... and its level at both ears over the real source's")
    ax[2, 1].set_ylabel("dB")
    for a_ in ax.flat:
        a_.grid(True, which="both", alpha=0.3)
        a_.legend(fontsize=7)
    fig.suptitle("Speaker virtualizer (48000 Hz bands), designed from the MIT KEMAR head (Gardner and Martin)")
    fig.tight_layout()
    PLOT_PATH.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(PLOT_PATH, dpi=90)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true", help="compare with the committed tables")
    args = ap.parse_args()
    head = kh.Head()
    reference_delay = 0.5 * (head.onset(0, 0) + head.onset(0, 1))
    designs = [design_rate(head, rate, reference_delay) for rate in kh.MODULE_RATES]
    tables = [flatten(d) for d in designs]
    if args.check:
        committed = read_committed()
        worst = max(np.max(np.abs(c - t)) for c, t in zip(committed, tables))
        fresh = fixture_numbers(fixture_text(head, reference_delay)[0])
        kept = fixture_numbers(FIXTURE_PATH.read_text())
        fixture_worst = np.max(np.abs(fresh - kept)) if fresh.shape == kept.shape else np.inf
        print(f"largest difference from the committed tables: {worst:.3g}, from the test fixture: "
              f"{fixture_worst:.3g}")
        return 0 if worst < 1e-5 and fixture_worst < 1e-5 else 1
    write_tables(tables)
    ild = write_fixture(head, reference_delay)
    spk, virt = ear_ild(designs[2], head, reference_delay)
    print(f"fixture: loudspeaker alone at 10 deg, ILD {ild:.2f} dB over the test tones")
    print(f"on the band grid: loudspeaker alone {spk:.2f} dB, left surround at full steering {virt:.2f} dB")
    for k in range(len(SPEAKER_ANGLES)):
        print(f"set {k}: lowest band level over a steering sweep {sweep_level(designs[2], k):+.2f} dB re steering 0")
    plot(head, designs[2], reference_delay)
    return 0


if __name__ == "__main__":
    sys.exit(main())
