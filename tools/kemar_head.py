"""The measured head that the virtualizer tables are designed from, and the hybrid band grid.

The head is the MIT KEMAR set (normal pinna) by Bill Gardner and Keith Martin, MIT Media Lab, 1994,
as Debian's libmysofa1 ships it in SOFA form (HDF5). Read with python3-h5py.

Conventions: azimuth in degrees counter-clockwise from the front (90 = left), elevation 0 = ear
level. Receiver 0 is the left ear. Responses are complex, e^{-i 2 pi f t} for a delay t.
"""

import numpy as np

SOFA_PATH = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"
MODULE_RATES = (32000, 44100, 48000)

# Hybrid band list: centre multipliers m(k) of the 16 split sub-bands (in units of rate/128); the
# QMF bands 3 ... 63 follow at k - 13 + 0.5.
SUBBAND_CENTRES = (0.125, 0.125, 0.375, 0.375, 0.625, 0.75, 0.875, 1.125, 1.25, 1.375, 1.75, 1.75,
                   2.25, 2.25, 2.75, 3.25)
# Width of each hybrid band in the same unit: QMF band 0 splits into eighths, bands 1 and 2 into
# quarters, the rest are whole QMF bands.
SUBBAND_WIDTHS = (0.125, 0.125, 0.125, 0.125, 0.125, 0.25, 0.125, 0.125, 0.25, 0.125, 0.25, 0.25,
                  0.25, 0.25, 0.25, 0.25)
BINS = 77
LOW_LIMIT_HZ = 200.0
ROW = 80


def band_centres(rate):
    m = list(SUBBAND_CENTRES) + [k - 13 + 0.5 for k in range(16, BINS)]
    return np.array(m) * rate / 128.0


def band_widths(rate):
    w = list(SUBBAND_WIDTHS) + [1.0] * (BINS - 16)
    return np.array(w) * rate / 128.0


class Head:
    def __init__(self, path=SOFA_PATH):
        import h5py

        with h5py.File(path, "r") as f:
            self.ir = np.array(f["Data.IR"][:], dtype=np.float64)  # [position][ear][tap]
            self.pos = np.array(f["SourcePosition"][:], dtype=np.float64)
            self.fs = float(f["Data.SamplingRate"][0])
        self.nfft = 1 << 15
        self.freqs = np.fft.rfftfreq(self.nfft, 1.0 / self.fs)
        self.spectra = np.fft.rfft(self.ir, self.nfft, axis=-1)  # [position][ear][bin]

    def index(self, azimuth, elevation=0.0):
        az = azimuth % 360.0
        hit = np.where((np.abs(self.pos[:, 0] - az) < 0.01) & (np.abs(self.pos[:, 1] - elevation) < 0.01))[0]
        if len(hit) == 0:
            raise ValueError(f"no measurement at azimuth {azimuth}, elevation {elevation}")
        return int(hit[0])

    def response(self, azimuth, ear, freqs, delay=0.0, low_limit=LOW_LIMIT_HZ):
        """Complex response of one ear at arbitrary frequencies, advanced by `delay` seconds.

        Below low_limit the measurement (512 taps, a small loudspeaker) is not trusted: there the
        magnitude is held at its value at the limit and the phase shrinks in proportion to the
        frequency, so that the ears' time difference carries on down to DC."""
        freqs = np.asarray(freqs, dtype=np.float64)
        f = np.maximum(freqs, low_limit)
        h = self.ir[self.index(azimuth), ear]
        n = np.arange(len(h))
        e = (np.exp(-2j * np.pi * np.outer(f, n) / self.fs) @ h) * np.exp(2j * np.pi * f * delay)
        low = freqs < low_limit
        e[low] = np.abs(e[low]) * np.exp(1j * np.angle(e[low]) * freqs[low] / low_limit)
        return e

    def onset(self, azimuth, ear):
        """Arrival time in seconds: the first crossing of a quarter of the peak, 8 times oversampled."""
        from scipy.signal import resample_poly

        h = resample_poly(self.ir[self.index(azimuth), ear], 8, 1)
        k = int(np.argmax(np.abs(h) >= 0.25 * np.max(np.abs(h))))
        return k / (8.0 * self.fs)

    def diffuse_field_power(self):
        """Power response averaged over the sphere (each elevation ring weighted by its solid angle)
        and both ears, on self.freqs."""
        els = np.unique(np.round(self.pos[:, 1]))
        step = np.deg2rad(10.0)
        total = np.zeros(len(self.freqs))
        weight_sum = 0.0
        for el in els:
            ring = np.where(np.abs(self.pos[:, 1] - el) < 0.01)[0]
            e = np.deg2rad(el)
            # Solid angle of the ring's zone, capped at the poles.
            lo, hi = max(e - step / 2, -np.pi / 2), min(e + step / 2, np.pi / 2)
            zone = 2 * np.pi * (np.sin(hi) - np.sin(lo))
            p = np.mean(np.abs(self.spectra[ring]) ** 2, axis=(0, 1))
            total += zone * p
            weight_sum += zone
        return total / weight_sum


def smooth_fraction_octave(freqs, power, fraction):
    """Power smoothing over a window of 1/fraction octave (rectangular in log frequency)."""
    out = np.empty_like(power)
    half = 2.0 ** (0.5 / fraction)
    cum = np.concatenate([[0.0], np.cumsum(power)])
    for i, f in enumerate(freqs):
        if f <= 0:
            out[i] = power[i]
            continue
        lo = np.searchsorted(freqs, f / half)
        hi = max(np.searchsorted(freqs, f * half, side="right"), lo + 1)
        out[i] = (cum[hi] - cum[lo]) / (hi - lo)
    return out


def band_average(freqs, values, centres, widths):
    """Average of values over each band's support, weighted by a raised cosine of the band width."""
    out = np.empty(len(centres), dtype=values.dtype)
    for k, (c, w) in enumerate(zip(centres, widths)):
        x = (freqs - c) / w
        wt = np.where(np.abs(x) < 1.0, 0.5 + 0.5 * np.cos(np.pi * x), 0.0)
        if np.sum(wt) <= 0:
            out[k] = np.interp(c, freqs, values.real) + (1j * np.interp(c, freqs, values.imag) if np.iscomplexobj(values) else 0)
        else:
            out[k] = np.sum(wt * values) / np.sum(wt)
    return out


def cpp_floats(values, per_line=6):
    """Float literals, exactly the single-precision values, several per line."""
    def literal(v):
        text = f"{float(np.float32(v)):.9g}"
        if not any(ch in text for ch in ".e"):
            text += ".0"
        return text + "f,"

    lines = []
    for i in range(0, len(values), per_line):
        lines.append("    " + " ".join(literal(v) for v in values[i:i + per_line]))
    return "\n".join(lines)
