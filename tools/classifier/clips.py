"""Training and test clips: one source stretch per clip, augmented, stored at 48000 Hz."""
import json
import os

import numpy as np

import corpus as C

TRAIN_SECONDS = 8.0
TEST_SECONDS = 12.0

# Clips per class and split (the test music: 60 clips of each of its seven packages).
COUNTS = {
    "train": {C.SPEECH: 1500, C.MUSIC: 1400, C.EFFECTS: 700, C.NOISE: 500},
    "test": {C.SPEECH: 240, C.MUSIC: 420, C.EFFECTS: 100, C.NOISE: 120},
}


def plan(groups, seed):
    """The list of clip descriptions, fixed by the seed."""
    rng = np.random.default_rng(seed)
    clips = []
    for split in ("train", "test"):
        for cls, count in COUNTS[split].items():
            pool = [g for g in groups if g[1] == cls and g[2] == split]
            for i in range(count):
                d = {"id": "%s-%d-%04d" % (split, cls, i), "split": split, "cls": cls,
                     "seed": int(rng.integers(1 << 31))}
                if cls != C.NOISE:
                    # Groups take turns, so that a large package does not drown the others.
                    d["group"] = pool[i % len(pool)][0]
                if split == "test":
                    d["level_db"] = float(rng.uniform(-40, -14))
                    d["augment"] = bool(rng.random() < 0.5)
                else:
                    d["level_db"] = float(rng.uniform(-52, -8))
                    d["augment"] = bool(rng.random() < 0.8)
                if cls == C.SPEECH:
                    r = rng.random()
                    d["mix"] = "call" if r < 0.25 else ("background" if r < 0.6 else "clean")
                clips.append(d)
    # Telephone-band and codec-narrowed clips of every class, so that a narrow band alone does not
    # read as speech, and more of the tonal noises (hum, fans) that sit close to music.
    extra = {C.MUSIC: 800, C.EFFECTS: 200, C.NOISE: 300}
    for cls, count in extra.items():
        pool = [g for g in groups if g[1] == cls and g[2] == "train"]
        for i in range(count):
            d = {"id": "train-%d-%04d" % (cls, 5000 + i), "split": "train", "cls": cls,
                 "seed": int(rng.integers(1 << 31)), "level_db": float(rng.uniform(-52, -8)),
                 "augment": bool(rng.random() < 0.5)}
            if cls != C.NOISE:
                d["group"] = pool[i % len(pool)][0]
                d["narrow"] = True
            else:
                d["narrow"] = bool(rng.random() < 0.4)
                d["noise_kind"] = ["hum", "fan"][i % 2]
            clips.append(d)
    pool = [g for g in groups if g[1] == C.MUSIC and g[2] == "train"]
    for i in range(600):
        clips.append({"id": "train-%d-%04d" % (C.MUSIC, 7000 + i), "split": "train", "cls": C.MUSIC,
                      "seed": int(rng.integers(1 << 31)), "level_db": float(rng.uniform(-52, -8)),
                      "augment": bool(rng.random() < 0.8), "group": pool[i % len(pool)][0]})
    # Recordings kept at low sample rates (hold music, archives), music and effects, so that a band
    # that ends at 4 to 11 kHz does not read as a voice call (speech at those rates is in the calls).
    for cls, count in ((C.MUSIC, 500), (C.EFFECTS, 150)):
        pool = [g for g in groups if g[1] == cls and g[2] == "train"]
        for i in range(count):
            d = {"id": "train-%d-%04d" % (cls, 8000 + i), "split": "train", "cls": cls,
                 "seed": int(rng.integers(1 << 31)), "level_db": float(rng.uniform(-52, -8)),
                 "augment": bool(rng.random() < 0.6), "group": pool[i % len(pool)][0], "low_rate": True}
            clips.append(d)
    return clips


def render(d, groups, durations, out_dir):
    """Makes one clip and stores it as float32 frames (channels interleaved) with its labels."""
    path = os.path.join(out_dir, d["id"] + ".f32")
    meta_path = os.path.join(out_dir, d["id"] + ".json")
    if os.path.exists(meta_path):
        return
    rng = np.random.default_rng(d["seed"])
    seconds = TEST_SECONDS if d["split"] == "test" else TRAIN_SECONDS
    by_name = {g[0]: g for g in groups}
    cls = d["cls"]
    meta = dict(d)
    call = 0
    if cls == C.NOISE:
        x, kind = C.synth_noise(rng, seconds, d.get("noise_kind"))
        meta["kind"] = kind
    else:
        g = by_name[d["group"]]
        x = C.source_clip(rng, g[3], seconds, cls, durations)
    augment = d["augment"]
    if cls == C.SPEECH and d.get("mix") == "call":
        if augment and rng.random() < 0.3:
            x = C.reverb(rng, x)
        x, meta["call_codec"] = C.voice_call(rng, x)
        call = 1
    elif cls == C.SPEECH and d.get("mix") == "background":
        # Speech over music or ambience from the same split.
        kinds = [G for G in groups if G[2] == d["split"] and G[1] in (C.MUSIC, C.EFFECTS)]
        bg_group = kinds[rng.integers(len(kinds))]
        bg = C.source_clip(rng, bg_group[3], seconds, bg_group[1], durations)
        snr = rng.uniform(0, 20)
        bg = C.set_level(bg, C.rms_db(x) - snr)
        x = (x + bg).astype(np.float32)
        meta["background"] = bg_group[0]
        meta["snr_db"] = snr
    if augment and cls != C.NOISE and not call:
        if rng.random() < 0.35:
            x = C.reverb(rng, x)
        if rng.random() < 0.5:
            x = C.band_limit(rng, x)
        if rng.random() < 0.4:
            x = C.tilt(rng, x)
        if rng.random() < 0.3:
            x = C.codec(rng, x)
    if d.get("narrow"):
        x, meta["narrow_codec"] = C.voice_call(rng, x)
    if d.get("low_rate"):
        x, meta["low_rate_format"] = C.low_rate(rng, x)
    if augment and cls != C.NOISE and rng.random() < 0.35:
        floor = C.coloured_noise(rng, x.shape[1], rng.uniform(0, 2))
        floor = C.set_level(np.stack([floor] * x.shape[0]), C.rms_db(x) - rng.uniform(15, 45))
        x = (x + floor).astype(np.float32)
    if augment and cls == C.NOISE and rng.random() < 0.3:
        x = C.band_limit(rng, x)
    if d["split"] == "test":
        # Test clips are levelled by the RMS of the whole clip.
        level = 10 * np.log10(np.mean(x.astype(np.float64) ** 2) + 1e-30)
        if level > -150:
            x = (x * 10 ** ((d["level_db"] - level) / 20)).astype(np.float32)
    else:
        x = C.set_level(x, d["level_db"])
    x = C.channel_layout(rng, x, cls)
    peak = float(np.max(np.abs(x))) if x.size else 0.0
    if peak > 0.99:
        x = x * (0.99 / peak)
    meta["channels"] = int(x.shape[0])
    meta["call"] = call
    meta["frames"] = int(x.shape[1])
    np.ascontiguousarray(x.T, dtype=np.float32).tofile(path)
    with open(meta_path, "w") as f:
        json.dump(meta, f)
