#!/usr/bin/python3
"""Designs the headphone virtualizer's per-rate tables from the measured KEMAR head.

    /usr/bin/python3 tools/design_hpvirt_tables.py            writes core/spatial/hpvirt_tables.cpp,
                                                              the test fixture and docs/hpvirt_design.png
    /usr/bin/python3 tools/design_hpvirt_tables.py --check    compares the committed tables and fixture

Needs `scripts/deps spatial` (libmysofa1 for the head, python3-h5py, -numpy, -scipy, -matplotlib).

Binaural filters. The virtualizer forms, per hybrid band, E = H0 (R + L) + H3 (Rs + Ls) + ... and
F = H1 (R - L) + H4 (Rs - Ls) and gives the left ear (E + F) / 2: for a left source the left ear
gets (H0 - H1) / 2 and the right ear (H0 + H1) / 2. So the sum filters are near ear plus far ear
and the difference filters far ear minus near ear. For each direction (fronts 30, surrounds 110,
centre 0, back 180 degrees):
  - magnitude: the measured response over the head's frontal response (the mean power of both ears
    for a source straight ahead), power-smoothed over a sixth of an octave and averaged over the
    band; each ear is scaled by 0.7071 so that one channel reaches each ear at -6 dB at low
    frequencies and an in-phase pair at 0 dB. So what comes from straight ahead (the centre,
    dialogue, a centred vocal) reaches the ears with its own timbre, and every other direction keeps
    its difference from the front: the ears' level difference, the shadow of the far ear, the
    pinna's colour of the surrounds and the back. Equalised to the diffuse field instead, the
    centre would carry the head's frontal pinna dip (-18 dB at 8 kHz) and sound dull and far;
  - phase: the delay common to both ears is removed and the interaural time difference (fitted to
    the measured interaural phase from 200 to 800 Hz) is split evenly, the near ear ahead and the
    far ear behind. Between 1 and 2 kHz the interaural phase slope fades to a smaller time
    difference that holds above, where hearing uses the level difference and the envelope: the
    head keeps two thirds of it, at most 0.5 ms, so that the band-to-band phase step of each filter
    stays small and the filterbank's overlapping bands still add up to a flat response.
  The centre and the back filters are used by their real parts only: their magnitude, zero phase.

Room. Four delay lines of 10, 14, 13 and 17 slots at 48000 Hz (9, 13, 12, 16 at 44100 and 6, 9, 8,
11 at 32000 Hz, about the same times) through an orthogonal feedback matrix. The line filters set
the decay: the given DC loop gains (about 0.34 s to fall by 60 dB) fall with frequency in dB to
about 0.03 at the top band, and a small fractional delay per line spreads the echoes of the bands in
time. The room weights lift the room in from 0.1 at the lowest bands to full level near 300 Hz.
"""

import argparse
import pathlib
import sys

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import kemar_head as kh  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parent.parent
TABLE_PATH = ROOT / "core/spatial/hpvirt_tables.cpp"
PLOT_PATH = ROOT / "docs/hpvirt_design.png"
FIXTURE_PATH = ROOT / "tests/spatial/kemar_ears_fixture.h"

FRONT_DEG, SURROUND_DEG, CENTRE_DEG, BACK_DEG = 30, 110, 0, 180
EAR_SCALE = 0.70710678
HOLD_ABOVE_HZ = 18000.0
ITD_FIT_HZ = (200.0, 800.0)
PHASE_FADE_HZ = (1000.0, 2000.0)
# Above the fade the ears keep two thirds of the time difference, as the measured head does (0.25 of
# 0.37 ms at 30 degrees from 2 to 6 kHz), at most 0.5 ms (0.47 of 0.70 ms at 110 degrees), so that
# each ear's phase turns by at most 0.56 rad from one QMF band to the next (375 Hz apart at 48000 Hz).
HIGH_ITD_SHARE = 2.0 / 3.0
HIGH_ITD_MAX_S = 0.5e-3

LINE_DELAYS = {32000: (6, 9, 8, 11), 44100: (9, 13, 12, 16), 48000: (10, 14, 13, 17)}
LINE_DC_GAINS = (0.7608, 0.6721, 0.7012, 0.6246)
LINE_TOP_GAIN = 0.03
LINE_FLAT_BELOW_HZ = 500.0
LINE_FRACTION_S = (0.00021, 0.00037, 0.00013, 0.00029)
FRONT_ROOM, SURROUND_ROOM = 0.353866, 0.420935
ROOM_LOW_RATIO = 0.1
ROOM_FULL_BIN = {32000: 8, 44100: 6, 48000: 6}
DIRECT_LEVELS = (0.707, 0.707, 0.64337)  # front pair, centre, surround pair


class Design:
    def __init__(self, head):
        self.head = head
        front = head.spectra[head.index(CENTRE_DEG)]
        # The reference: the power that both ears receive from straight ahead.
        self.front = 0.5 * (np.abs(front[0]) ** 2 + np.abs(front[1]) ** 2)
        self.grid = np.linspace(20.0, HOLD_ABOVE_HZ, 4000)

    def itd(self, azimuth):
        fr = self.head.freqs
        sp = self.head.spectra[self.head.index(azimuth)]
        ipd = np.unwrap(np.angle(sp[1] / sp[0]))
        sel = (fr > ITD_FIT_HZ[0]) & (fr < ITD_FIT_HZ[1])
        slope = np.sum(ipd[sel] * fr[sel]) / np.sum(fr[sel] ** 2)
        return -slope / (2 * np.pi)  # seconds, positive: the right ear lags

    def power_over_front(self, azimuth, ear):
        """The power response of one ear (or, with ear None, both ears' mean) over the frontal one."""
        sp = self.head.spectra[self.head.index(azimuth)]
        p = np.abs(sp) ** 2
        return (0.5 * (p[0] + p[1]) if ear is None else p[ear]) / self.front

    def magnitude(self, azimuth, ear, centres, widths):
        """Band magnitude over the frontal response."""
        fr = self.head.freqs
        lim = fr >= kh.LOW_LIMIT_HZ
        p = self.power_over_front(azimuth, ear)
        p = np.where(lim, p, p[np.argmax(lim)])
        ps = kh.smooth_fraction_octave(fr, p, 6)
        ps_grid = np.interp(self.grid, fr, ps)
        c = np.minimum(centres, HOLD_ABOVE_HZ - widths)
        return np.sqrt(kh.band_average(self.grid, ps_grid, c, widths))

    @staticmethod
    def half_phase(itd, f):
        """Half the designed interaural phase: pi * itd * F(f), the slope of F fading from 1 to the
        high-frequency share of the time difference between the two fade frequencies."""
        f1, f2 = PHASE_FADE_HZ
        share = min(HIGH_ITD_SHARE * itd, HIGH_ITD_MAX_S) / itd if itd > 0 else 1.0
        f = np.asarray(f, dtype=np.float64)
        u = np.clip((f - f1) / (f2 - f1), 0.0, 1.0)
        faded = f1 + (f2 - f1) * (share * u + (1 - share) * (u / 2 + np.sin(np.pi * u) / (2 * np.pi)))
        eff = np.where(f <= f1, f, faded + share * np.maximum(f - f2, 0.0))
        return np.pi * itd * eff

    def pair(self, azimuth, rate):
        centres, widths = kh.band_centres(rate), kh.band_widths(rate)
        near = self.magnitude(azimuth, 0, centres, widths)
        far = self.magnitude(azimuth, 1, centres, widths)
        # Below the trusted range the level difference fades out towards DC, where both ears hear
        # alike.
        u = np.clip(centres / kh.LOW_LIMIT_HZ, 0.0, 1.0)
        mean = np.sqrt(near * far)
        near, far = mean * (near / mean) ** u, mean * (far / mean) ** u
        phi = self.half_phase(self.itd(azimuth), centres)
        return EAR_SCALE * near * np.exp(1j * phi), EAR_SCALE * far * np.exp(-1j * phi)

    def binaural(self, rate):
        centres, widths = kh.band_centres(rate), kh.band_widths(rate)
        fn, ff = self.pair(FRONT_DEG, rate)
        sn, sf = self.pair(SURROUND_DEG, rate)
        centre = 2 * EAR_SCALE * self.magnitude(CENTRE_DEG, None, centres, widths)
        back = 2 * EAR_SCALE * self.magnitude(BACK_DEG, None, centres, widths)
        return [fn + ff, ff - fn, centre.astype(complex), sn + sf, sf - sn, back.astype(complex)]


def line_filters(rate):
    centres = kh.band_centres(rate)
    top = centres[-1]
    s = np.clip((centres - LINE_FLAT_BELOW_HZ) / (top - LINE_FLAT_BELOW_HZ), 0.0, 1.0) ** 1.5
    rows = []
    for dc, frac in zip(LINE_DC_GAINS, LINE_FRACTION_S):
        db = 20 * np.log10(dc) + (20 * np.log10(LINE_TOP_GAIN) - 20 * np.log10(dc)) * s
        rows.append(10 ** (db / 20) * np.exp(-2j * np.pi * centres * frac))
    return rows


def room_weights(rate, full):
    centres = kh.band_centres(rate)
    k_full = ROOM_FULL_BIN[rate]
    w = np.full(kh.BINS, full)
    w[0:2] = full * ROOM_LOW_RATIO
    lo, hi = np.log(centres[1]), np.log(centres[k_full])
    for k in range(2, k_full):
        u = (np.log(centres[k]) - lo) / (hi - lo)
        w[k] = full * ROOM_LOW_RATIO ** (1 - u)
    # Exact given values where they are given.
    w[0:2] = round(full * ROOM_LOW_RATIO, 6)
    return w


def pad(row):
    out = np.zeros(kh.ROW, dtype=complex)
    out[: len(row)] = row
    return out


def rate_table(design, rate):
    lf = [pad(r) for r in line_filters(rate)]
    fw, sw = pad(room_weights(rate, FRONT_ROOM)).real, pad(room_weights(rate, SURROUND_ROOM)).real
    bf = [pad(r) for r in design.binaural(rate)]
    return {"delays": LINE_DELAYS[rate], "lines": lf, "front": fw, "surround": sw, "binaural": bf}


def cplx_rows(rows):
    out = []
    for r in rows:
        out.append("    {{" )
        inter = np.empty(2 * len(r))
        inter[0::2], inter[1::2] = r.real, r.imag
        body = kh.cpp_floats(inter)
        out.append(body)
        out.append("    }},")
    return out


def write_tables(tables):
    lines = [
        "// Made by: /usr/bin/python3 tools/design_hpvirt_tables.py (from the MIT KEMAR head; do not edit)",
        "#include \"core/spatial/hpvirt_tables.h\"",
        "",
        "namespace zet {",
        "",
        "// clang-format off",
        "const hpvirt_table hpvirt_tables[hpvirt_rate_classes] = {",
    ]
    for rate, t in zip(kh.MODULE_RATES, tables):
        lines.append(f"  // {rate} Hz")
        lines.append("  {")
        lines.append("   {" + ", ".join(str(d) for d in t["delays"]) + "},")
        lines.append("   {{")
        lines += cplx_rows(t["lines"])
        lines.append("   }},")
        lines.append("   " + ", ".join(f"{v}f" for v in DIRECT_LEVELS) + ",")
        for name in ("front", "surround"):
            lines.append("   {")
            lines.append(kh.cpp_floats(t[name]))
            lines.append("   },")
        lines.append("   {{")
        lines += cplx_rows(t["binaural"])
        lines.append("   }},")
        lines.append("  },")
    lines += ["};", "// clang-format on", "", "}  // namespace zet", ""]
    TABLE_PATH.write_text("\n".join(lines))


def flatten(t):
    out = list(t["delays"])
    for r in t["lines"]:
        out += list(np.ravel(np.column_stack([r.real, r.imag])))
    out += list(DIRECT_LEVELS) + list(t["front"]) + list(t["surround"])
    for r in t["binaural"]:
        out += list(np.ravel(np.column_stack([r.real, r.imag])))
    return np.array(out, dtype=np.float64)


def read_committed():
    text = TABLE_PATH.read_text().split("hpvirt_tables[hpvirt_rate_classes] = {")[1]
    chunks = text.split("  // ")[1:]
    out = []
    for ch in chunks:
        body = ch.split("\n", 1)[1]
        toks = body.replace("{", " ").replace("}", " ").replace(",", " ").replace(";", " ").split()
        vals = []
        for t in toks:
            try:
                vals.append(float(t.rstrip("f")))
            except ValueError:
                pass
        out.append(np.array(vals))
    return out


THIRDS_HZ = 1000.0 * 2.0 ** (np.arange(-9, 13) / 3.0)  # 125 Hz ... 16 kHz


def thirds_db(freqs, power):
    """Third-octave levels (dB) of a power response given on freqs."""
    out = []
    for c in THIRDS_HZ:
        sel = (freqs >= c * 2 ** (-1 / 6)) & (freqs < c * 2 ** (1 / 6))
        out.append(10 * np.log10(np.mean(power[sel])))
    return np.array(out)


def band_thirds_db(rate, gains):
    """Third-octave levels of per-band gains, their powers interpolated between the band centres."""
    centres = kh.band_centres(rate)
    uc, first = np.unique(centres, return_index=True)
    fine = np.linspace(20.0, rate / 2 * 0.95, 8000)
    return thirds_db(fine, np.interp(fine, uc, np.abs(gains[first]) ** 2))


def ear_gains(t):
    """Per band, what each ear receives from one input channel (room off): a left front, a left
    surround, the centre and a back, as (left ear, right ear)."""
    h = [r[: kh.BINS] for r in t["binaural"]]
    front, centre, surround = DIRECT_LEVELS
    return {
        "front": (front * (h[0] - h[1]) / 2, front * (h[0] + h[1]) / 2),
        "surround": (surround * (h[3] - h[4]) / 2, surround * (h[3] + h[4]) / 2),
        "centre": (centre * h[2].real / 2,) * 2,
        "back": (surround * h[5].real / 2,) * 2,
    }


def plot(design, tables):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    head = design.head
    rate = 48000
    centres = kh.band_centres(rate)
    fr = head.freqs
    t = tables[2]
    ears = ear_gains(t)
    # Everything relative to the centre's level at the ears, the frontal response of the head.
    ref = band_thirds_db(rate, ears["centre"][0])
    fig, ax = plt.subplots(2, 3, figsize=(16, 9))
    panels = (("front", FRONT_DEG, ax[0, 0]), ("surround", SURROUND_DEG, ax[0, 1]))
    for name, az, a_ in panels:
        for ear, col, lab in ((0, "C0", "left (near) ear"), (1, "C3", "right (far) ear")):
            a_.semilogx(THIRDS_HZ, thirds_db(fr, design.power_over_front(az, ear)), col + "-", lw=1.2,
                        label=f"measured head, {lab}")
            a_.semilogx(THIRDS_HZ, band_thirds_db(rate, ears[name][ear]) - ref, col + "o", ms=4,
                        label=f"designed, {lab}")
        a_.set_title(f"Left {name} ({az} deg), each ear, over straight ahead")
    for name, az, col in (("centre", CENTRE_DEG, "k"), ("back", BACK_DEG, "C2")):
        ax[0, 2].semilogx(THIRDS_HZ, thirds_db(fr, design.power_over_front(az, None)), col + "-", lw=1.2,
                          label=f"measured head, {name} ({az} deg)")
        ax[0, 2].semilogx(THIRDS_HZ, band_thirds_db(rate, ears[name][0]) - ref, col + "o", ms=4,
                          label=f"designed, {name}, both ears")
    ax[0, 2].set_title("Centre and back, both ears, over straight ahead")
    for a_ in ax[0]:
        a_.set_ylabel("dB")
        a_.set_ylim(-30, 15)
    for col, az in (("C0", FRONT_DEG), ("C3", SURROUND_DEG)):
        n, f = design.pair(az, rate)
        sp = head.spectra[head.index(az)]
        ipd_meas = np.unwrap(np.angle(sp[1] / sp[0]))
        sel = (fr > 50) & (fr < 6000)
        ax[1, 0].semilogx(fr[sel], ipd_meas[sel], col + "-", lw=0.6, alpha=0.6, label=f"measured {az} deg")
        ax[1, 0].semilogx(centres, np.angle(f / n), col + "o", ms=3, label=f"designed {az} deg (wrapped)")
        ax[1, 0].semilogx(centres, -2 * design.half_phase(design.itd(az), centres), col + ":", lw=1.2,
                          label=f"designed {az} deg (unwrapped)")
        ild_head = thirds_db(fr, np.abs(sp[0]) ** 2) - thirds_db(fr, np.abs(sp[1]) ** 2)
        name = "front" if az == FRONT_DEG else "surround"
        ild = band_thirds_db(rate, ears[name][0]) - band_thirds_db(rate, ears[name][1])
        ax[1, 2].semilogx(THIRDS_HZ, ild_head, col + "-", lw=1.2, label=f"measured head, {az} deg")
        ax[1, 2].semilogx(THIRDS_HZ, ild, col + "o", ms=4, label=f"designed, {az} deg")
    ax[1, 0].set_title("Interaural phase, far ear minus near ear")
    ax[1, 0].set_ylabel("rad")
    ax[1, 0].set_ylim(-16, 4)
    ax[1, 2].set_title("Ear difference (near over far) in third-octaves")
    ax[1, 2].set_ylabel("dB")
    for k, r in enumerate(t["lines"]):
        ax[1, 1].semilogx(centres, 20 * np.log10(np.abs(r[:77])), "o-", ms=2, label=f"line filter {k}")
    ax[1, 1].semilogx(centres, 20 * np.log10(t["front"][:77]), "k--", label="room weight, fronts")
    ax[1, 1].semilogx(centres, 20 * np.log10(t["surround"][:77]), "k:", label="room weight, surrounds")
    ax[1, 1].set_title("Room: line filters and weights")
    ax[1, 1].set_ylabel("dB")
    for a_ in ax.flat:
        a_.set_xlabel("Hz")
        a_.grid(True, which="both", alpha=0.3)
        a_.legend(fontsize=7)
    fig.suptitle("Headphone virtualizer, third-octave levels at the ears (48000 Hz bands, room off), designed "
                 "from the MIT KEMAR head (Gardner and Martin)")
    fig.tight_layout()
    PLOT_PATH.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(PLOT_PATH, dpi=80)


def fixture_text(design):
    """The measured head's ear differences that the headphone tests hold the design to."""
    fr = design.head.freqs
    sel = (fr >= 500.0) & (fr < 4000.0)
    lines = [
        "// Made by: /usr/bin/python3 tools/design_hpvirt_tables.py (from the MIT KEMAR head; do not edit)",
        "#pragma once",
        "",
        "// The KEMAR head's level difference between the ears (near over far, white noise from 500 to",
        "// 4000 Hz) for a source at ear level.",
        "namespace zet::test {",
        "",
    ]
    for az in (FRONT_DEG, SURROUND_DEG):
        sp = design.head.spectra[design.head.index(az)]
        ild = 10 * np.log10(np.sum(np.abs(sp[0][sel]) ** 2) / np.sum(np.abs(sp[1][sel]) ** 2))
        lines.append(f"inline constexpr double kemar_{az}deg_ear_difference_db = {ild:.3f};")
    lines += ["", "}  // namespace zet::test", ""]
    return "\n".join(lines)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", action="store_true", help="compare with the committed tables")
    args = ap.parse_args()
    design = Design(kh.Head())
    tables = [rate_table(design, rate) for rate in kh.MODULE_RATES]
    if args.check:
        committed = read_committed()
        worst = max(np.max(np.abs(c - flatten(t))) for c, t in zip(committed, tables))
        same_fixture = FIXTURE_PATH.read_text() == fixture_text(design)
        print(f"largest difference from the committed tables: {worst:.3g}; test fixture "
              f"{'unchanged' if same_fixture else 'differs'}")
        return 0 if worst < 1e-5 and same_fixture else 1
    write_tables(tables)
    FIXTURE_PATH.write_text(fixture_text(design))
    for az in (FRONT_DEG, SURROUND_DEG):
        print(f"{az} deg: interaural time difference {design.itd(az) * 1e3:.3f} ms")
    for rate, t in zip(kh.MODULE_RATES, tables):
        h0, h1 = t["binaural"][0], t["binaural"][1]
        steps = [np.max(np.abs(np.angle(r[1:77] / r[:76]))) for r in ((h0 - h1) / 2, (h0 + h1) / 2)]
        print(f"{rate} Hz: bin 0 sums {abs(h0[0]):.4f} {abs(t['binaural'][3][0]):.4f}, differences "
              f"{abs(h1[0]):.4f} {abs(t['binaural'][4][0]):.4f}; largest phase step of the front ears "
              f"{steps[0]:.2f}, {steps[1]:.2f} rad")
    plot(design, tables)
    return 0


if __name__ == "__main__":
    sys.exit(main())
