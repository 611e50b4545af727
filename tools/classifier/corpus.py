"""The classifier's training and test audio: fetching, unpacking, selection and augmentation.

Every source is a Debian package (fetched with apt-get download, unpacked with dpkg-deb) or noise
synthesised here. Sources are grouped by package and, where a package holds several voices, by
speaker; the split into training and test sets is by group, never by frame, so the test figures
speak for voices and recordings the models have not seen.
"""
import glob
import json
import multiprocessing
import zipfile
import os
import re
import subprocess

import numpy as np
import scipy.io.wavfile as wavfile
import scipy.signal as sps

BASE_RATE = 48000

# Class codes of the first stage and the second-stage flag.
SPEECH, MUSIC, NOISE, EFFECTS = 1, 2, 5, 6

PACKAGES = {
    "speech": ["asterisk-core-sounds-en-g722", "asterisk-core-sounds-fr-g722", "asterisk-core-sounds-es-g722",
               "asterisk-core-sounds-ru-g722", "fillets-ng-data-cs", "klettres-data", "ktuberling-data"],
    "music": ["wesnoth-1.16-music", "warzone2100-music", "hyperrogue-music", "supertux-data",
              "planetblupi-music-ogg", "asterisk-moh-opsound-wav", "ufoai-music", "lincity-ng-data",
              "widelands-data", "hedgewars-data", "naev-data", "flare-game", "xmoto-data", "adonthell-data",
              "freeorion-data", "warmux-data", "openclonk-data", "pingus-data", "fb-music-high",
              "openttd-openmsx"],
    "effects": ["wesnoth-1.16-data", "megaglest-data", "sonic-pi-samples", "supertux-data"],
}

# Recordings, and tracker modules (FFmpeg decodes those through libopenmpt).
AUDIO = re.compile(r"\.(ogg|wav|g722|flac|opus|it|xm|s3m|mod)$", re.I)
MIDI = re.compile(r"\.midi?$", re.I)
# MIDI scores are rendered through this General MIDI sound font (scripts/deps classifier).
SOUND_FONT = "/usr/share/sounds/sf2/FluidR3_GM.sf2"

# Voices, jingles and tunes inside the game effects stay out of the effects class.
VOICE_OR_JINGLE = re.compile(
    r"(die|hit|laugh|groan|shriek|roar|scream|yell|fanfare|horn|ugg|giggle|cry|howl|growl|bark|"
    r"victory|defeat|chant|voice|ack|sel\d|select|yes|grunt|hurt|excellent|welldone|tada|lifeup|"
    r"invincible|yeti|savebell|upgrade|bell|choir|piano|burp|robot|phone|loop_|bass_|guit_|tabla_|"
    r"vinyl_hiss|sing|song|music|jingle|kiss|cough|sneeze|breath|ouch|snore|cheer|applause|"
    r"whistle|gna|mr_tree|totem|willo|elf-|human|orc|troll|dwarf|goblin|wose|mermaid|naga|lizard|"
    r"saurian|drake|gryphon|horse|wolf|bat-|spider|ghost|ghoul|skeleton|undead|zombie)",
    re.I)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def _render_score(args):
    cache, score = args
    rel = os.path.relpath(score, os.path.join(cache, "x"))
    out = os.path.join(cache, "rendered", os.path.splitext(rel)[0] + ".wav")
    if not os.path.exists(out):
        os.makedirs(os.path.dirname(out), exist_ok=True)
        # The synthesiser is deterministic: one score gives the same samples on every run.
        run(["fluidsynth", "-ni", "-q", "-r", str(BASE_RATE), "-F", out + ".tmp.wav", SOUND_FONT, score],
            stdout=subprocess.DEVNULL)
        # The synthesiser runs on for up to 20 s of silence after the last note: cut it, or clips
        # cut from a score's end would be silence labelled music.
        x = trim_silence(decode(out + ".tmp.wav"), BASE_RATE)
        wavfile.write(out + ".tmp2.wav", BASE_RATE, np.ascontiguousarray(x.T))
        os.replace(out + ".tmp2.wav", out)
        os.remove(out + ".tmp.wav")


def fetch(cache, jobs=1):
    """Downloads and unpacks every named package into cache/x/<package>, opens the zip archives
    that hold a game's music, and renders every MIDI score of the packages to a recording."""
    debs = os.path.join(cache, "debs")
    os.makedirs(debs, exist_ok=True)
    names = sorted({p for ps in PACKAGES.values() for p in ps})
    missing = [n for n in names if not glob.glob(os.path.join(debs, n + "_*.deb"))]
    if missing:
        run(["apt-get", "download"] + missing, cwd=debs)
    for n in names:
        out = os.path.join(cache, "x", n)
        if not os.path.isdir(out):
            deb = glob.glob(os.path.join(debs, n + "_*.deb"))[0]
            os.makedirs(out)
            run(["dpkg-deb", "-x", deb, out])
    for n in names:
        for archive in glob.glob(os.path.join(cache, "x", n, "**", "*music*.pk3"), recursive=True):
            out = os.path.join(cache, "x", n, "unpacked", os.path.basename(archive)[:-4])
            if not os.path.isdir(out):
                with zipfile.ZipFile(archive) as z:
                    z.extractall(out + ".tmp")
                os.replace(out + ".tmp", out)
    scores = sorted(os.path.join(d, f) for n in names for d, _, fs in os.walk(os.path.join(cache, "x", n))
                    for f in fs if MIDI.search(f))
    with multiprocessing.Pool(jobs) as pool:
        pool.map(_render_score, [(cache, s) for s in scores])
    return names


def files_under(cache, package, pattern="", rendered=False):
    root = os.path.join(cache, "rendered" if rendered else "x", package)
    out = []
    for dirpath, _, names in os.walk(root):
        for n in names:
            p = os.path.join(dirpath, n)
            if AUDIO.search(n) and pattern in p:
                out.append(p)
    return sorted(out)


def groups(cache):
    """Source groups: (name, class, split, files). Speech groups are speakers or packages."""
    g = []
    snd = "/usr/share/asterisk/sounds/"
    # Allison speaks both the English and the Mexican Spanish prompts: one speaker, one group.
    g.append(("asterisk-allison", SPEECH, "train",
              files_under(cache, "asterisk-core-sounds-en-g722", snd) +
              files_under(cache, "asterisk-core-sounds-es-g722", snd)))
    g.append(("asterisk-june", SPEECH, "train", files_under(cache, "asterisk-core-sounds-fr-g722", snd)))
    g.append(("asterisk-ru", SPEECH, "test", files_under(cache, "asterisk-core-sounds-ru-g722", snd)))
    g.append(("fillets-cs", SPEECH, "train", files_under(cache, "fillets-ng-data-cs", "/sound/")))
    g.append(("klettres", SPEECH, "train", files_under(cache, "klettres-data", "/klettres/")))
    g.append(("ktuberling", SPEECH, "test", files_under(cache, "ktuberling-data", "/sounds/")))

    # Music: one group per package (the MIDI scores of one package by composer), each with its
    # genre, by which the fit balances the music and the report counts it.
    def music(name, split, files):
        g.append((name, MUSIC, split, sorted(files)))

    game = "/usr/share/games/"
    music("wesnoth-music", "train", files_under(cache, "wesnoth-1.16-music"))
    music("warzone2100-music", "train", files_under(cache, "warzone2100-music"))
    music("hyperrogue-music", "train", files_under(cache, "hyperrogue-music", "/music/"))
    music("supertux-music", "train", files_under(cache, "supertux-data", "/music/"))
    music("asterisk-moh", "train", files_under(cache, "asterisk-moh-opsound-wav"))
    music("ufoai-music", "train", files_under(cache, "ufoai-music", "/unpacked/"))
    music("naev-music", "train", files_under(cache, "naev-data", "/snd/music/"))
    music("widelands-music", "train", files_under(cache, "widelands-data", "/data/music/"))
    music("hedgewars-music", "train", files_under(cache, "hedgewars-data", "/Data/Music/"))
    music("warmux-music", "train", files_under(cache, "warmux-data", "/warmux/music/"))
    music("openclonk-music", "train", files_under(cache, "openclonk-data", "/Music.ocg/"))
    # freeorion-data keeps its one piece of music among the interface sounds.
    music("freeorion-music", "train", files_under(cache, "freeorion-data", "/artificial_intelligence"))
    music("frozen-bubble-music", "train", files_under(cache, "fb-music-high"))
    scores = files_under(cache, "openttd-openmsx", rendered=True)
    music("openmsx-midi", "train", [f for f in scores if "_redfarn" not in f])
    music("openmsx-midi-redfarn", "test", [f for f in scores if "_redfarn" in f])
    music("planetblupi-music", "test", files_under(cache, "planetblupi-music-ogg"))
    music("flare-music", "test", [f for f in files_under(cache, "flare-game", "/music/") if "ambient" not in f])
    music("adonthell-music", "test", files_under(cache, "adonthell-data", "/audio/at-demo"))
    music("xmoto-music", "test", files_under(cache, "xmoto-data", "/Musics/"))
    music("lincity-music", "test", files_under(cache, "lincity-ng-data", "/music/"))
    music("pingus-music", "test", files_under(cache, "pingus-data", game + "pingus/data/music/"))

    def effects(package, pattern):
        return [f for f in files_under(cache, package, pattern) if not VOICE_OR_JINGLE.search(os.path.basename(f))]

    g.append(("wesnoth-effects", EFFECTS, "train", effects("wesnoth-1.16-data", "/sounds")))
    g.append(("megaglest-effects", EFFECTS, "train", effects("megaglest-data", "/sounds/")))
    g.append(("supertux-effects", EFFECTS, "train", effects("supertux-data", "/sounds/")))
    g.append(("sonic-pi-effects", EFFECTS, "test", effects("sonic-pi-samples", "/samples/")))
    return [x for x in g if x[3]]


# The genre of each music group, as its game's soundtrack sounds.
GENRES = {
    "wesnoth-music": "orchestral", "ufoai-music": "orchestral", "widelands-music": "orchestral",
    "freeorion-music": "orchestral", "flare-music": "orchestral", "adonthell-music": "orchestral",
    "warzone2100-music": "electronic", "hyperrogue-music": "electronic", "naev-music": "electronic",
    "openclonk-music": "electronic", "xmoto-music": "electronic", "lincity-music": "electronic",
    "supertux-music": "light", "hedgewars-music": "light", "warmux-music": "light", "planetblupi-music": "light",
    "frozen-bubble-music": "tracker", "pingus-music": "tracker",
    "openmsx-midi": "midi", "openmsx-midi-redfarn": "midi",
    "asterisk-moh": "telephone",
}


def decode(path, rate=BASE_RATE, start=None, duration=None):
    """Decodes a file to float32 stereo at `rate` through ffmpeg."""
    cmd = ["ffmpeg", "-v", "quiet", "-nostdin"]
    if start is not None:
        cmd += ["-ss", "%.3f" % start]
    cmd += ["-i", path]
    if duration is not None:
        cmd += ["-t", "%.3f" % duration]
    cmd += ["-ac", "2", "-ar", str(rate), "-f", "f32le", "-"]
    out = subprocess.run(cmd, check=True, capture_output=True).stdout
    return np.frombuffer(out, dtype=np.float32).reshape(-1, 2).T.copy()


def duration_of(path):
    out = subprocess.run(["ffprobe", "-v", "quiet", "-show_entries", "format=duration", "-of", "csv=p=0", path],
                         capture_output=True, text=True).stdout.strip()
    try:
        return float(out)
    except ValueError:
        return 0.0


def trim_silence(x, rate):
    """Cuts leading and trailing stretches below -60 dB of the file's peak, keeping 50 ms."""
    env = np.max(np.abs(x), axis=0)
    if env.size == 0 or env.max() <= 0:
        return x[:, :0]
    idx = np.nonzero(env > env.max() * 1e-3)[0]
    pad = rate // 20
    return x[:, max(0, idx[0] - pad):min(x.shape[1], idx[-1] + pad)]


def mostly_silent(x):
    """Whether a stretch is below -70 dBFS throughout, or silent (50 dB under its loudest 50 ms)
    for more than a third of its length."""
    hop = BASE_RATE // 20
    env = np.mean(x.astype(np.float64) ** 2, axis=0)
    frames = env[:len(env) // hop * hop].reshape(-1, hop).mean(axis=1)
    if frames.size == 0 or frames.max() < 1e-7:
        return True
    return np.mean(frames < frames.max() * 1e-5) > 1 / 3


def source_clip(rng, files, seconds, cls, durations):
    """A stretch of `seconds` from one group: a random part of one long file, or short files
    joined with pauses (speech prompts, single effects)."""
    n = int(seconds * BASE_RATE)
    long_files = [f for f in files if durations.get(f, 0) >= seconds + 1]
    if cls == MUSIC and long_files:
        # Some pieces hold long silences (a module's silent patterns, a track's quiet end), and
        # a few decode to almost nothing: a stretch that is mostly silence is drawn again.
        for attempt in range(20):
            f = long_files[rng.integers(len(long_files))]
            start = rng.uniform(0, durations[f] - seconds)
            x = decode(f, start=start, duration=seconds)
            if x.shape[1] < n:
                x = np.pad(x, ((0, 0), (0, n - x.shape[1])))
            x = x[:, :n]
            if mostly_silent(x):
                continue
            return x
        return x
    parts, total = [], 0
    while total < n:
        f = files[rng.integers(len(files))]
        d = durations.get(f, 0)
        if d > seconds + 1:
            x = decode(f, start=rng.uniform(0, d - seconds), duration=seconds)
        else:
            x = decode(f)
        x = trim_silence(x, BASE_RATE)
        if x.shape[1] == 0:
            continue
        parts.append(x)
        total += x.shape[1]
        if cls == SPEECH:
            gap = int(rng.uniform(0.05, 0.6) * BASE_RATE)
        else:
            gap = int(rng.uniform(0.0, 0.3) * BASE_RATE) if rng.random() < 0.5 else 0
        parts.append(np.zeros((2, gap), np.float32))
        total += gap
    return np.concatenate(parts, axis=1)[:, :n]


# ---- Synthetic noise, hum and silence (class 5) ----

def coloured_noise(rng, n, exponent):
    """Noise with power falling as f^-exponent (0 white, 1 pink, 2 brown)."""
    spec = rng.standard_normal(n // 2 + 1) + 1j * rng.standard_normal(n // 2 + 1)
    f = np.arange(n // 2 + 1, dtype=np.float64)
    f[0] = 1.0
    spec *= f ** (-exponent / 2.0)
    spec[0] = 0
    x = np.fft.irfft(spec, n)
    return (x / (np.std(x) + 1e-12)).astype(np.float32)


def synth_noise(rng, seconds, kind=None):
    n = int(seconds * BASE_RATE)
    if kind is None:
        kind = rng.choice(["white", "pink", "brown", "hum", "fan", "hiss", "silence", "mixed"],
                          p=[0.14, 0.16, 0.12, 0.14, 0.14, 0.1, 0.1, 0.1])
    t = np.arange(n) / BASE_RATE
    if kind == "silence":
        x = np.zeros(n, np.float32) if rng.random() < 0.5 else coloured_noise(rng, n, 0) * 1e-4
        return np.stack([x, x]), kind
    if kind in ("white", "pink", "brown"):
        x = coloured_noise(rng, n, {"white": 0, "pink": 1, "brown": 2}[kind])
    elif kind == "hiss":
        x = sps.lfilter(*sps.butter(2, rng.uniform(2000, 8000) / (BASE_RATE / 2), "high"), coloured_noise(rng, n, 0))
    elif kind == "hum":
        f0 = rng.choice([50.0, 60.0]) * rng.uniform(0.99, 1.01)
        x = np.zeros(n)
        for h in range(1, int(rng.integers(2, 12))):
            x += rng.uniform(0.05, 1.0) / h * np.sin(2 * np.pi * f0 * h * t + rng.uniform(0, 6.3))
        x += coloured_noise(rng, n, 1) * rng.uniform(0.0, 0.3)
    elif kind == "fan":
        base = coloured_noise(rng, n, rng.uniform(0.5, 1.5))
        b, a = sps.butter(2, [rng.uniform(60, 300) / (BASE_RATE / 2), rng.uniform(1000, 6000) / (BASE_RATE / 2)],
                          "band")
        x = sps.lfilter(b, a, base)
        blade = rng.uniform(20, 200)
        x = x * (1 + rng.uniform(0, 0.2) * np.sin(2 * np.pi * blade * t)) + \
            rng.uniform(0, 0.5) * np.sin(2 * np.pi * blade * 2 * t) * np.std(x)
    elif kind == "rumble":
        # The dark end of the fans, and traffic, engines and air conditioning: a low band that
        # ends at 0.5 to 1.6 kHz, now and then with a blade's beat.
        x = coloured_noise(rng, n, rng.uniform(1.0, 2.0))
        b, a = sps.butter(2, [rng.uniform(30, 200) / (BASE_RATE / 2), rng.uniform(500, 1600) / (BASE_RATE / 2)],
                          "band")
        x = sps.lfilter(b, a, x)
        if rng.random() < 0.6:
            blade = rng.uniform(15, 200)
            x = x * (1 + rng.uniform(0, 0.3) * np.sin(2 * np.pi * blade * t)) + \
                rng.uniform(0, 0.5) * np.sin(2 * np.pi * blade * 2 * t) * np.std(x)
    else:
        x = coloured_noise(rng, n, rng.uniform(0, 2)) + 0.3 * np.sin(2 * np.pi * rng.uniform(40, 400) * t)
    x = x.astype(np.float32)
    if rng.random() < 0.5:
        y = np.roll(x, int(rng.integers(1, 2000))) * rng.uniform(0.5, 1.0)
        if kind in ("white", "pink", "brown", "hiss"):
            y = coloured_noise(rng, n, 0 if kind in ("white", "hiss") else (1 if kind == "pink" else 2))
        return np.stack([x, y.astype(np.float32)]), kind
    return np.stack([x, x]), kind


# ---- Augmentation ----

def rms_db(x):
    env = np.mean(x.astype(np.float64) ** 2, axis=0)
    if env.max() <= 0:
        return -200.0
    # Level of the active part: frames within 40 dB of the loudest 50 ms.
    hop = BASE_RATE // 20
    frames = env[:len(env) // hop * hop].reshape(-1, hop).mean(axis=1) if len(env) >= hop else env
    active = frames[frames > frames.max() * 1e-4]
    return 10 * np.log10(np.mean(active) + 1e-30)


def set_level(x, target_db):
    level = rms_db(x)
    if level < -190:
        return x
    return (x * 10 ** ((target_db - level) / 20)).astype(np.float32)


def reverb(rng, x):
    rt60 = rng.uniform(0.15, 1.2)
    n = int(rt60 * BASE_RATE)
    t = np.arange(n) / BASE_RATE
    out = []
    for ch in range(x.shape[0]):
        ir = rng.standard_normal(n) * np.exp(-6.91 * t / rt60)
        ir = sps.lfilter(*sps.butter(1, rng.uniform(3000, 12000) / (BASE_RATE / 2)), ir)
        ir[0] += 0
        ir = ir / np.sqrt(np.sum(ir ** 2))
        wet = sps.fftconvolve(x[ch], ir)[:x.shape[1]]
        mix = rng.uniform(0.2, 0.8)
        out.append((1 - mix) * x[ch] + mix * wet)
    return np.array(out, np.float32)


def tilt(rng, x):
    """A first-order shelf around 1 kHz of -6 .. +6 dB."""
    gain = 10 ** (rng.uniform(-6, 6) / 20)
    b, a = sps.butter(1, 1000 / (BASE_RATE / 2), "high")
    hi = sps.lfilter(b, a, x, axis=1)
    return (x + (gain - 1) * hi).astype(np.float32)


def band_limit(rng, x):
    low = rng.choice([0, 0, 60, 100, 200])
    high = rng.choice([0, 0, 16000, 12000, 9000, 7000, 5500])
    if low:
        x = sps.sosfilt(sps.butter(2, low / (BASE_RATE / 2), "high", output="sos"), x, axis=1)
    if high:
        x = sps.sosfilt(sps.butter(6, high / (BASE_RATE / 2), "low", output="sos"), x, axis=1)
    return x.astype(np.float32)


def ffmpeg_roundtrip(x, args, rate=BASE_RATE, ext="mka", extra_in=()):
    """Encodes and decodes through ffmpeg with the given codec arguments."""
    channels = x.shape[0]
    raw = np.ascontiguousarray(x.T, dtype=np.float32).tobytes()
    enc = subprocess.run(["ffmpeg", "-v", "quiet", "-nostdin", "-f", "f32le", "-ar", str(BASE_RATE), "-ac",
                          str(channels), "-i", "-"] + list(args) + ["-f", ext, "-"],
                         input=raw, capture_output=True)
    if enc.returncode != 0 or not enc.stdout:
        return x
    dec = subprocess.run(["ffmpeg", "-v", "quiet", "-nostdin", "-i", "-", "-ac", str(channels), "-ar",
                          str(BASE_RATE), "-f", "f32le", "-"], input=enc.stdout, capture_output=True)
    y = np.frombuffer(dec.stdout, dtype=np.float32)
    if y.size < channels:
        return x
    y = y.reshape(-1, channels).T
    n = x.shape[1]
    if y.shape[1] < n:
        y = np.pad(y, ((0, 0), (0, n - y.shape[1])))
    return y[:, :n].copy()


def codec(rng, x):
    kind = rng.choice(["mp3", "opus", "vorbis", "aac"])
    if kind == "mp3":
        return ffmpeg_roundtrip(x, ["-c:a", "libmp3lame", "-b:a", "%dk" % rng.choice([48, 64, 96, 128])], ext="mp3")
    if kind == "opus":
        return ffmpeg_roundtrip(x, ["-c:a", "libopus", "-b:a", "%dk" % rng.choice([16, 24, 32, 64])], ext="ogg")
    if kind == "vorbis":
        return ffmpeg_roundtrip(x, ["-c:a", "libvorbis", "-q:a", str(rng.choice([0, 2, 4]))], ext="ogg")
    return ffmpeg_roundtrip(x, ["-c:a", "aac", "-b:a", "%dk" % rng.choice([48, 64, 96])], ext="adts")


def low_rate(rng, x):
    """A recording kept at a low sample rate, as hold music, old game and archive audio are:
    8000 to 22050 Hz in plain, companded, 8-bit or ADPCM PCM, with no call band-pass."""
    rate = int(rng.choice([8000, 8000, 11025, 16000, 22050]))
    fmt = str(rng.choice(["pcm_s16le", "pcm_mulaw", "pcm_alaw", "pcm_u8", "adpcm_ms"]))
    return ffmpeg_roundtrip(x, ["-ar", str(rate), "-c:a", fmt], ext="wav"), "%s-%d" % (fmt, rate)


def voice_call(rng, x):
    """Speech as a call carries it: narrow band and a speech codec, or the 7 kHz wide band of
    a wideband call with a low-rate speech codec."""
    mono = x.mean(axis=0, keepdims=True)
    kind = rng.choice(["ulaw", "gsm", "opus-nb", "g722", "amr-like"])
    if kind == "ulaw":
        y = ffmpeg_roundtrip(mono, ["-ar", "8000", "-c:a", "pcm_mulaw"], ext="wav")
    elif kind == "gsm":
        y = ffmpeg_roundtrip(mono, ["-ar", "8000", "-c:a", "libgsm"], ext="gsm")
    elif kind == "opus-nb":
        y = ffmpeg_roundtrip(mono, ["-ar", "16000", "-c:a", "libopus", "-b:a", "%dk" % rng.choice([6, 8, 12]),
                                    "-cutoff", "4000"], ext="ogg")
    elif kind == "g722":
        y = ffmpeg_roundtrip(mono, ["-ar", "16000", "-c:a", "g722"], ext="wav")
    else:
        y = ffmpeg_roundtrip(mono, ["-ar", "8000", "-c:a", "libopus", "-b:a", "6k"], ext="ogg")
    lo = rng.uniform(200, 400)
    hi = rng.uniform(3000, 3600) if kind != "g722" else rng.uniform(6000, 7000)
    y = sps.sosfilt(sps.butter(4, [lo / (BASE_RATE / 2), hi / (BASE_RATE / 2)], "band", output="sos"), y, axis=1)
    return np.repeat(y, x.shape[0], axis=0).astype(np.float32), kind


def channel_layout(rng, x, cls):
    """Mono, stereo (as it is, narrowed or widened), or a six-channel layout with the content in
    the centre (speech) or spread over the fronts and surrounds."""
    r = rng.random()
    if r < 0.3:
        # A mono recording of the content; the mean of the two sides cancels where a piece plays
        # parts in opposite phase (a tracker module's surround), and then one side stands for it.
        mono = x.mean(axis=0, keepdims=True)
        if np.mean(mono.astype(np.float64) ** 2) < 0.01 * np.mean(x.astype(np.float64) ** 2):
            return x[:1].copy()
        return mono
    if r < 0.85:
        if rng.random() < 0.3:
            mid, side = (x[0] + x[1]) / 2, (x[0] - x[1]) / 2
            w = rng.uniform(0, 1.5)
            return np.stack([mid + w * side, mid - w * side]).astype(np.float32)
        return x
    n = x.shape[1]
    out = np.zeros((6, n), np.float32)
    if cls == SPEECH:
        out[2] = x.mean(axis=0)
        out[0] = out[1] = 0.1 * out[2]
    else:
        out[0], out[1] = x[0], x[1]
        out[2] = 0.5 * (x[0] + x[1])
        out[4], out[5] = 0.5 * x[0], 0.5 * x[1]
    return out


def resample(x, rate):
    if rate == BASE_RATE:
        return x
    if rate == 44100:
        return sps.resample_poly(x, 147, 160, axis=1).astype(np.float32)
    if rate == 32000:
        return sps.resample_poly(x, 2, 3, axis=1).astype(np.float32)
    raise ValueError(rate)


def write_meta(path, meta):
    with open(path, "w") as f:
        json.dump(meta, f)
