#!/usr/bin/python3
"""Writes the seed inputs of a fuzz target: usage make_seeds.py <target> <directory>.

The seeds are ordinary sessions in the target's input layout (see the target's source): every rate and
profile, every channel mode, each feature switched on, the sample formats, and bursts of NaN, infinity
and huge values. The fuzzer starts from them and mutates.
"""
import os
import struct
import sys

RATES = [32000, 44100, 48000, 96000, 192000]

# Index of each scalar setter in the target's table (int setters, then the unsigned ones).
SCALAR = {name: i for i, name in enumerate("""
    chain_gain chain_boost leveller_boost pre_gain post_gain analysis_gain_offset reference_level_b
    reference_level_a gain_compensation_enable band_emphasis_enable leveller_enable leveller_amount
    band_emphasis_amount low_shelf_enable low_shelf_gain low_shelf_width channel_eq_enable eq_enable
    regulator_enable regulator_alt_mode regulator_level_a regulator_amount regulator_level_b hpvirt_gain
    bandgain_steer_b_enable bandgain_steer_a_enable bandtrack_steer_enable dynamics_steer_enable
    spkvirt_steer_enable upmix_enable lowboost_amount bandtrack_amount bandtrack_mode bandtrack_enable
    vbass_mode vbass_gain vbass_exponent low_shelf_frequency spkvirt_coeff_set spkvirt_frequency
    """.split())}

FLOAT32, INT16, INT32_IN, INT32, FLOAT32_HOST, FLOAT64 = 3, 4, 5, 6, 7, 8
TONE, NOISE, SQUARE = 1, 2, 3
AMPLITUDE = {0.0: 0, 0.01: 2, 0.1: 3, 0.5: 4, 1.0: 6, 2.0: 7, 255.0: 9, 1e30: 11}
NAN, INF, NEG_INF, FLOAT_MAX = 0, 2, 3, 4


def u8(v):
    return struct.pack("<B", v & 0xFF)


def u16(v):
    return struct.pack("<H", v & 0xFFFF)


def value(v):
    return u8(2) + struct.pack("<i", v)


def header(rate, profile, disable_classifier=0, vbass=0, fill=0, misalign=0, twin=0):
    flags = disable_classifier | vbass << 1 | twin << 3
    return u8(RATES.index(rate)) + u8(profile) + u8(flags) + u8(fill) + u8(misalign)


def scalar(name, v):
    return u8(0) + u8(SCALAR[name]) + value(v)


def channel_mode(v):
    return u8(1) + value(v)


def ascending(n, start=30, step=900):
    """Frequencies mode 0: a start and n steps, ascending within 20 ... 20000 Hz."""
    return u8(0) + u16(start - 20) + b"".join(u16(step - 1) for _ in range(n))


def curve(which, gains, start=30, step=900):
    """bandgain (0) or eq (1) curve over len(gains) ascending points."""
    n = len(gains)
    return u8(2) + u8(which) + u8(n) + u16(0) + ascending(n, start, step) + b"".join(value(g) for g in gains)


def channel_eq(rows):
    n = len(rows[0])
    return (u8(2) + u8(2) + u8(n) + u16(0) + ascending(n) +
            b"".join(value(g) for row in rows for g in row))


def thresholds(low, high, flags):
    n = len(low)
    return (u8(2) + u8(3) + u8(n) + u16(0) + ascending(n) + b"".join(value(v) for v in low) +
            b"".join(value(v) for v in high) + b"".join(value(v) for v in flags))


def vbass_gains(values):
    return u8(2) + u8(4) + u8(len(values)) + u16(0) + ascending(0) + b"".join(value(v) for v in values)


def vbass_range(low, first, second):
    return u8(2) + u8(5) + u8(1 if low else 0) + u16(0) + ascending(1) + value(first) + value(second)


def getters(count=0):
    return u8(3) + u8(0) + u8(count) + ascending(count, 40, 1000) + u8(0)


def samples(kind=TONE, amplitude=0.1, period=48, hostile=()):
    """A sample area: a signal, then hostile runs (value index, first element, log2 of the run)."""
    out = u8(kind) + u8(AMPLITUDE[amplitude]) + u16(period - 2)
    out += u8(len(hostile))
    for which, start, log_run in hostile:
        out += u8(which) + u16(start) + u8(log_run)
    return out


def block(channels, fmt=FLOAT32_HOST, layout="planar", signal=None, out_fmt=FLOAT32_HOST, out_stride=1,
          repeats=1, override=None, levels=None, poisoned=True, scratch_fill=0):
    signal = signal or samples()
    layouts = {"planar": 0, "interleaved": 1, "aliased": 2}
    out = u8(4) + u8(channels) + u8(fmt - 3) + u8(layouts[layout]) + u8(0)
    areas = channels if layout == "planar" else 1
    out += signal * areas
    out += u8(out_fmt - 3) + u8((out_stride - 1) | (0x80 if poisoned else 0)) + u8(8)
    out += u8(1) + b"".join(value(v) for v in override) if override else u8(0)
    out += u8(1) + value(levels[0]) + value(levels[1]) if levels else u8(0)
    return out + u8(repeats - 1) + u8(scratch_fill)


EVERY_FEATURE = b"".join([
    scalar("leveller_enable", 1), scalar("band_emphasis_enable", 1), scalar("gain_compensation_enable", 1),
    scalar("eq_enable", 1), scalar("low_shelf_enable", 1), scalar("channel_eq_enable", 1),
    scalar("bandtrack_enable", 1), scalar("bandtrack_amount", 8), scalar("bandtrack_mode", 4),
    scalar("bandgain_steer_a_enable", 1), scalar("bandgain_steer_b_enable", 1),
    scalar("bandtrack_steer_enable", 1), scalar("dynamics_steer_enable", 1), scalar("spkvirt_steer_enable", 1),
    curve(1, [96, -96, 48, 0, 120]), curve(0, [48, 0, -48]),
    channel_eq([[16 * (c - 4)] * 4 for c in range(8)]),
    thresholds([-320, -160, -200], [-100, -40, -60], [0, 1, 0]),
])

BURST = samples(NOISE, 0.5, 97, [(NAN, 10, 6), (INF, 100, 3), (NEG_INF, 140, 2), (FLOAT_MAX, 200, 5)])


def seeds():
    out = {}
    # Every rate and profile with every feature, a channel mode of each kind, and a burst.
    for rate in RATES:
        for profile in range(4):
            for mode in range(13):
                inputs = {0: 1, 3: 6, 4: 6, 5: 8}.get(mode, 2)
                body = header(rate, profile, disable_classifier=mode & 1, twin=(mode + profile) % 3 == 0)
                body += EVERY_FEATURE + channel_mode(mode)
                body += block(inputs, repeats=4)
                body += block(inputs, signal=BURST, repeats=2)
                body += block(inputs, repeats=4) + getters(6)
                out[f"r{rate}_p{profile}_m{mode}"] = body
    # Formats, strides and layouts at 48000 Hz.
    fmts = [FLOAT32, INT16, INT32_IN, INT32, FLOAT32_HOST, FLOAT64]
    for fi, fmt in enumerate(fmts):
        for layout in ("planar", "interleaved", "aliased"):
            out_fmt = fmts[(fi + 1) % len(fmts)]
            body = header(48000, 0, fill=0xFF, misalign=fi, twin=1)
            body += block(6, fmt, layout, BURST, out_fmt, out_stride=2, repeats=3)
            body += channel_mode(3) + block(2, fmt, layout, samples(SQUARE, 1.0, 64), FLOAT32, 3, 3)
            out[f"format{fmt}_{layout}"] = body
    # Virtual bass, its setters and loud low tones.
    for profile in (0, 1, 3):
        body = header(48000, profile, vbass=1, twin=1) + scalar("vbass_mode", 2) + vbass_range(True, 40, 200)
        body += vbass_range(False, 100, 300) + vbass_gains([-32, -96, -192]) + scalar("vbass_exponent", -2)
        body += block(2, signal=samples(TONE, 1.0, 600), repeats=8)
        body += block(2, signal=samples(TONE, 255.0, 600, [(NAN, 0, 8)]), repeats=2)
        out[f"vbass_p{profile}"] = body
    # Changing input layouts, every count 0 ... 8.
    body = header(96000, 0, twin=1) + EVERY_FEATURE + channel_mode(10)
    for channels in range(9):
        body += block(channels, repeats=2)
    out["layouts"] = body
    # Steering and downmix levels from the caller, then loud gains everywhere.
    body = header(44100, 0) + channel_mode(3)
    body += block(8, override=[1 << 30, 1 << 29, 0, (1 << 31) - 1], levels=[30000, -100], repeats=3)
    for name in ("chain_gain", "chain_boost", "pre_gain", "post_gain", "leveller_boost"):
        body += scalar(name, 480)
    body += scalar("leveller_enable", 1) + block(2, signal=samples(SQUARE, 2.0, 100), repeats=6)
    out["steering_and_gains"] = body
    return out


# ---- driver_fuzz: the driver's answers to the offload probe ----
OK, E_FAIL_CODE, SET_NOT_FOUND = 0, 6, 10  # indices into the target's result codes


def u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


def driver_header(operation, local_id=3, device=0, connector=0):
    return u8(operation) + u32(local_id) + u8(device) + u8(connector) + u8(0)


def text(value):
    """A short text of the characters ! ... ~."""
    return u8(0) + u8(len(value)) + bytes(ord(c) - 33 for c in value)


def entry(kind="offload", type_=0, name="ZetFX", version="0.8.4"):
    ids = {"offload": u8(0), "near": u8(1) + u8(3), "other": u8(2) + u32(0x12345678)}
    name_field = u8(1) + bytes(range(64)) if name is None else text(name)  # None: 64 characters, no NUL
    return u8(type_) + ids[kind] + name_field + text(version)


def module_list(entries, count=None):
    count_field = u8(0) if count is None else u8(1) + u32(count)
    return u8(len(entries)) + u8(0) + count_field + b"".join(entries)


def version_answer(number=1, result=OK):
    if result != OK:
        return u8(result) + u8(2) + u8(0)  # nothing written, nothing returned
    return u8(OK) + u8(0) + (u8(0) if number == 1 else u8(200) + u8(number)) + bytes(4) + u8(0)


def list_answers(entries, count=None, returned=None, size=None):
    """The size query (its list, then the size: honest or a boundary index) and the read."""
    size_field = u8(0) if size is None else u8(2) + u8(size)
    read_returned = u8(0) if returned is None else u8(7) + u32(returned)
    return (u8(OK) + module_list(entries, count) + size_field) + (u8(OK) + u8(0) + read_returned)


def enabled_answer(on=True):
    return u8(OK) + u8(0) + u8(0 if on else 170) + u8(0)


def driver_seeds():
    three = [entry("other", 1, "Other"), entry("offload", 0), entry("near", 2, "Near")]
    found = version_answer() + list_answers(three)
    out = {
        "offloaded": driver_header(0) + found + enabled_answer(),
        "disabled": driver_header(0) + found + enabled_answer(False),
        "high_local_id": driver_header(0, 0x12340003) + found + enabled_answer(),
        "version_2": driver_header(0) + version_answer(2),
        "no_property_set": driver_header(0) + version_answer(result=SET_NOT_FOUND),
        "count_beyond_bytes": driver_header(0) + version_answer() +
        list_answers([entry("other"), entry("near")], count=5),
        "truncated_read": driver_header(0) + version_answer() + list_answers(three, returned=8 + 148),
        "huge_size": driver_header(0) + version_answer() + list_answers(three, size=10),
        "full_name": driver_header(0) + version_answer() + list_answers([entry("other", 3, None), entry()]) +
        enabled_answer(),
        "no_device": driver_header(0, device=224),
        "no_connector": driver_header(0, connector=230),
    }
    # The pin search: pins 0, 3 and 7; only pin 3 hosts the module.
    search = driver_header(1) + u8(3) + u16(7) + u16(3) + u16(0)
    out["pin_search"] = search + version_answer(result=E_FAIL_CODE) + found + version_answer(2)
    # The connector query: a size, then the read.
    out["connector"] = driver_header(2) + u8(OK) + u16(64) + u8(0) + u8(OK) + u8(1) + u16(64) + bytes(64) + u8(0)
    out["connector_huge"] = driver_header(2) + u8(OK) + u16(0) + u8(2) + u8(12)
    # The property operations, each once.
    ops = b""
    for which in range(6):
        ops += u8(which) + u16(3) + u8(0) + u8(0) + u8(0x5A) + u32(0x01020304) + u32(5) + u32(6)
        if which == 3:
            ops += u8(100)
        ops += u8(OK) + (u8(0) + u8(0) + u8(0) if which in (0, 2) else u8(0))
    out["property_operations"] = driver_header(3) + ops
    return out


# ---- apo_fuzz: the APO object under a hostile audio service ----
APO_RATES = {44100: 0, 48000: 1, 32000: 2, 96000: 3, 192000: 4}
PAYLOAD_SIZES = {88: 0, 56: 3, 0: 5, 60: 6, 87: 7, 89: 8, 20: 9}
MAXIMA = {480: 0, 441: 2, 256: 3, 1: 4, 0: 5, 1024: 6, 4096: 7, 4097: 8, 0xFFFFFFFF: 9}
FLAGS = {"valid": 0, "silent": 3, "invalid": 4, "three": 5}
CREATE, INITIALIZE, FORMAT, LOCK, UNLOCK, PROCESS, PROPERTY, EFFECTS, MISC = 0, 1, 2, 3, 4, 5, 7, 8, 9
FX = {"chain_gain": 0, "pre_gain": 3, "post_gain": 4, "leveller_enable": 10, "eq_enable": 20, "eq_curve": 21,
      "bandgain_curve": 13, "channel_eq_curves": 18, "channel_eq_enable": 19, "regulator_thresholds": 22,
      "regulator_enable": 23, "dynamics_steer_enable": 34, "vbass_gains": 45, "vbass_low_range": 42,
      "virtualizer_enable": 47, "gain_compensation_enable": 8}
BLOB_FORMS = {"A": 0, "B": 1, "C": 2, "D": 3, "E": 4}


def apo_value(v):
    return u8(1) + u32(v)


def apo_header(form_factor=0, driver=0, gate=True):
    """form_factor: index into the target's list (0 speakers, 2 headphones, 3 headset)."""
    return u8(form_factor) + u8(driver) + u8(1 if gate else 0)


def apo_format(rate=48000, channels=2, changes=0):
    return u8(channels - 1) + u8(APO_RATES[rate]) + u8(changes)


def initialize(size=88, parts=0, discovery=False):
    parts |= 16 if discovery else 0
    out = u8(INITIALIZE) + u8(0) + u8(PAYLOAD_SIZES[size]) + u8(parts)
    if parts & 32:
        out += u8(1)
    if parts & 16:
        out += u8(0)
    return out + bytes(max(0, size - 88))


def format_query(input_side, request, opposite=None, how=0):
    how |= (1 if input_side else 0) | (2 if opposite else 0)
    return u8(FORMAT) + u8(how) + request + (opposite or apo_format())


def lock(rate=48000, channels=2, maximum=480, shape=64, output=None):
    out = u8(LOCK) + u8(shape) + apo_format(rate, channels)
    if not shape & 64:
        out += output or apo_format(rate, channels)
    return out + u8(0) + u8(MAXIMA[maximum]) + u8(1)


def unlock():
    return u8(UNLOCK)


def process(frames, flags="valid", amplitude=3, kind=0, hostile=(), shape=0):
    """kind 0 tone, 1 noise, 2 square; amplitude an index (3: 0.5); hostile: (value, from, log2 length)."""
    out = u8(PROCESS) + u8(shape) + u8(FLAGS[flags]) + u8(0) + u16(frames)
    out += u8(kind) + u8(amplitude) + u8(40) + u8(len(hostile))
    for which, start, log_length in hostile:
        out += u8(which) + u16(start) + u8(log_length)
    return out


def set_int(name, v, notify=1, signed=False):
    return u8(PROPERTY) + u8(notify << 1) + u8(FX[name]) + u8(2 if signed else 0) + apo_value(v)


def set_gate(on, notify=1):
    return u8(PROPERTY) + u8(notify << 1) + u8(192) + u8(0) + apo_value(1 if on else 0)


def set_blob(name, form, count, arrays_ok=True, notify=1):
    body = u8(BLOB_FORMS[form]) + u8(count)
    if form == "D":
        body += apo_value(200)
    arrays = {"A": 9, "B": 2, "C": 4, "D": 0, "E": 1}[form]
    for a in range(arrays):
        body += u8(0 if arrays_ok else 4) + u8(10)
        length = count if arrays_ok else count - 1
        for i in range(length):
            body += u16(700)
            if not (a == 0 and arrays != 1):
                body += apo_value(-48 * (i % 3))
    body += u8(0)
    return u8(PROPERTY) + u8(notify << 1) + u8(FX[name]) + u8(6) + body


def effects(event=True):
    return u8(EFFECTS) + u8(4 if event else 0)


def misc(which, extra=b""):
    return u8(MISC) + u8(0) + u8(which) + extra


def release():
    return u8(MISC) + u8(7)


def apo_seeds():
    out = {}
    session = set_int("leveller_enable", 1) + set_int("eq_enable", 1) + set_blob("eq_curve", "B", 5)
    for rate in APO_RATES:
        for channels in (1, 2, 6, 8):
            for form_factor in (0, 2):
                body = apo_header(form_factor) + initialize() + session
                body += set_int("virtualizer_enable", 1)
                body += format_query(False, apo_format(rate, channels), apo_format(rate, channels))
                body += format_query(True, apo_format(rate, channels), apo_format(rate, 2 if channels != 2 else 6))
                body += lock(rate, channels) + misc(0) + misc(1)
                body += process(480) * 6 + process(480, hostile=[(0, 5, 4), (2, 100, 2)]) * 2
                body += process(480, "silent") * 4 + process(480, "invalid") + process(200, "three")
                body += effects() + unlock() + lock(rate, 2 if channels != 2 else 6) + process(441) * 3
                body += set_int("virtualizer_enable", 0) + process(480) * 2 + release()
                out[f"r{rate}_c{channels}_f{form_factor}"] = body
    # Offloaded, and the probe skipped for discovery.
    out["offloaded"] = apo_header(driver=0) + initialize() + lock() + process(480) * 3 + process(480, "silent") * 2
    out["discovery_only"] = apo_header() + initialize(discovery=True) + lock() + process(480) * 3
    out["short_payload"] = apo_header() + initialize(56) + lock() + process(480) * 3
    out["bad_payloads"] = apo_header() + b"".join(initialize(size) for size in (0, 60, 87, 89, 20)) + \
        initialize(88, parts=2) + initialize(88, parts=8) + initialize(56, parts=4)
    # The core refused its memory: the object copies.
    for granted in (0, 1):
        out[f"refused_{granted}"] = apo_header() + initialize() + misc(6, u8(granted)) + lock() + \
            process(480) * 4 + process(480, "silent") * 4
    # The gate toggled while streaming, parameters and blobs of every form through the enumerator.
    body = apo_header(gate=False) + initialize() + lock() + process(480) * 2 + set_gate(True) + process(480) * 2
    for name, form, count in (("channel_eq_curves", "A", 4), ("bandgain_curve", "B", 3),
                              ("regulator_thresholds", "C", 3), ("vbass_low_range", "D", 40),
                              ("vbass_gains", "E", 3), ("eq_curve", "B", 3)):
        body += set_blob(name, form, count, notify=3) + set_blob(name, form, count, False) + process(256)
    body += set_int("dynamics_steer_enable", 1, notify=3) + set_gate(False, notify=3) + process(480) * 2
    body += effects(False) + effects() + release() + initialize() + lock(44100) + process(480)
    out["gate_and_blobs"] = body
    # Every key once: the integers before the first lock, which applies them all, then each again
    # with a notification; the blobs in their forms.
    blobs = {18: "A", 21: "B", 13: "B", 22: "C", 42: "D", 46: "D", 45: "E"}
    FX.update({f"id{i}": i for i in range(48)})
    body = apo_header() + initialize()
    body += b"".join(set_int(f"id{i}", 1, notify=0) for i in range(48) if i not in blobs)
    body += b"".join(set_blob(f"id{i}", form, 3, notify=0) for i, form in blobs.items())
    body += lock() + process(480) * 2
    body += b"".join(set_int(f"id{i}", 0) for i in range(48) if i not in blobs) + process(480)
    body += b"".join(set_blob(f"id{i}", form, 2) for i, form in blobs.items()) + process(480)
    out["every_key"] = body
    # Locks that must be refused, periods beyond the maximum, unlocks without a lock.
    body = apo_header() + initialize() + unlock() + lock(maximum=0) + lock(shape=64 | 8) + lock(shape=64 | 32)
    body += lock(48000, 2, 480, 0, apo_format(44100, 2)) + lock(48000, 2, 480, 0, apo_format(48000, 6))
    body += lock(maximum=256) + lock() + process(256) + u8(PROCESS) + u8(0) + u8(0) + u8(255) + u32(100000)
    body += u8(0) * 4 + unlock() + unlock() + lock(96000, 8, 4096) + process(4096) * 3
    out["refusals"] = body
    return out


def main():
    targets = {"core_fuzz": seeds, "apo_fuzz": apo_seeds, "driver_fuzz": driver_seeds}
    if len(sys.argv) != 3 or sys.argv[1] not in targets:
        sys.exit("usage: make_seeds.py TARGET <directory>, TARGET one of " + ", ".join(targets))
    os.makedirs(sys.argv[2], exist_ok=True)
    for name, body in targets[sys.argv[1]]().items():
        with open(os.path.join(sys.argv[2], name), "wb") as f:
            f.write(body)


if __name__ == "__main__":
    main()
