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
    # More of the fans and hums, which sit closest to music among the noises: the music model's
    # held peaks on them lift bandgain_steer_b.
    for i in range(600):
        clips.append({"id": "train-%d-%04d" % (C.NOISE, 9000 + i), "split": "train", "cls": C.NOISE,
                      "seed": int(rng.integers(1 << 31)), "level_db": float(rng.uniform(-52, -8)),
                      "augment": bool(rng.random() < 0.5), "narrow": bool(rng.random() < 0.3),
                      "noise_kind": ["fan", "hum", "fan", "mixed"][i % 4]})
    clips += validation_plan(groups, rng)
    clips += background_check_plan(groups, rng)
    # Low rumbles (the darkest fans, engines, traffic), loud ones among them, which the music
    # model took for music.
    for i in range(400):
        clips.append({"id": "train-%d-%04d" % (C.NOISE, 9600 + i), "split": "train", "cls": C.NOISE,
                      "seed": int(rng.integers(1 << 31)), "level_db": float(rng.uniform(-52, -8)),
                      "augment": bool(rng.random() < 0.5), "narrow": False, "noise_kind": "rumble"})
    return clips


def background_check_plan(groups, rng):
    """More test clips of speech over a background, for a check of its own: the held-out voices
    over every held-out music package in turn (three of four clips) and over held-out ambience."""
    speakers = [g[0] for g in groups if g[1] == C.SPEECH and g[2] == "test"]
    music = [g[0] for g in groups if g[1] == C.MUSIC and g[2] == "test"]
    ambience = [g[0] for g in groups if g[1] == C.EFFECTS and g[2] == "test"]
    clips = []
    for j in range(140):
        background = ambience[(j // 4) % len(ambience)] if j % 4 == 3 else music[(j - j // 4) % len(music)]
        clips.append({"id": "test-%d-%04d" % (C.SPEECH, 1000 + j), "split": "test", "cls": C.SPEECH,
                      "seed": int(rng.integers(1 << 31)), "group": speakers[(j // 4) % len(speakers)],
                      "level_db": float(rng.uniform(-40, -14)), "augment": bool(rng.random() < 0.5),
                      "mix": "background", "background": background})
    return clips


# Training groups that the validate stage holds out of its fits: one speaker group, one music
# package of each genre that has several, and one group of ambience.
VALIDATION_GROUPS = {C.SPEECH: ("fillets-cs",),
                     C.MUSIC: ("widelands-music", "hyperrogue-music", "hedgewars-music"),
                     C.EFFECTS: ("wesnoth-effects",)}
# Validation clips per class and mix; speech over a background is over music or over ambience.
VALIDATION_COUNTS = {"clean": 60, "call": 60, "music": 90, "ambience": 60}


def validation_plan(groups, rng):
    """Clips of the validation groups alone, cut and levelled as the test clips are (12 s at -40
    to -14 dBFS): held-out voices over held-out music and ambience, held-out music, and noise of
    seeds of their own. Their ids start with "val", so no fit reads them."""
    names = {g[0] for g in groups if g[2] == "train"}
    held = {c: [g for g in gs if g in names] for c, gs in VALIDATION_GROUPS.items()}
    clips = []

    def clip(cls, i, **extra):
        d = {"id": "val-%d-%04d" % (cls, i), "split": "val", "cls": cls, "seed": int(rng.integers(1 << 31)),
             "level_db": float(rng.uniform(-40, -14)), "augment": bool(rng.random() < 0.5)}
        d.update(extra)
        clips.append(d)

    i = 0
    for mix, count in VALIDATION_COUNTS.items():
        for j in range(count):
            speaker = held[C.SPEECH][j % len(held[C.SPEECH])]
            if mix in ("clean", "call"):
                clip(C.SPEECH, i, group=speaker, mix=mix)
            else:
                pool = held[C.MUSIC] if mix == "music" else held[C.EFFECTS]
                clip(C.SPEECH, i, group=speaker, mix="background", background=pool[j % len(pool)])
            i += 1
    for j in range(60 * len(held[C.MUSIC])):
        clip(C.MUSIC, j, group=held[C.MUSIC][j % len(held[C.MUSIC])])
    for j in range(120):
        clip(C.NOISE, j)
    return clips


def render(d, groups, durations, out_dir):
    """Makes one clip and stores it as float32 frames (channels interleaved) with its labels."""
    path = os.path.join(out_dir, d["id"] + ".f32")
    meta_path = os.path.join(out_dir, d["id"] + ".json")
    if os.path.exists(meta_path):
        return
    rng = np.random.default_rng(d["seed"])
    seconds = TRAIN_SECONDS if d["split"] == "train" else TEST_SECONDS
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
        # Speech over music or ambience from the same split (a validation clip names its own).
        if "background" in d:
            bg_group = by_name[d["background"]]
        else:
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
    if d["split"] != "train":
        # Test and validation clips are levelled by the RMS of the whole clip.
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
