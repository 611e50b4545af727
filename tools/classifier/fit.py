"""Boosting of the classifier's class models, the model blob, and the evaluation report.

A model's score is a sum of clipped ramps on single features,
    S = sum_t 2^(11-e) w v,   v = clip((x[f] - mean) scale, -2^(e-17), 2^(e-17)),
and its probability is 1 / (1 + e^(16 z)) with z = clip(8 (2 S k + bias 2^-10), -1, 1). With k < 0
that is the logistic curve of the logit
    F = 256 |k| S - bias / 8 = sum_t 4 |k| w r_t - bias / 8,   r_t = clip((x[f] - mean) / W, -1, 1),
held within +-16; W = 2^(e-17) / |scale| is the ramp's half width. The fit is Newton boosting of
the logistic loss on F: every round adds the one ramp (feature, centre, width) that lowers the loss
most, with its weight shrunk; the probabilities are the model's own, so the fit is calibrated
through the same curve that the core evaluates.
"""
import json
import multiprocessing
import os
import struct

import numpy as np

import clips as K
import criterion as Q
from corpus import GENRES, NOISE

CODES = [1, 2, 6, 5, 4]
RATES = [48000, 44100, 32000]
HEADERS = {  # (k, bias) per code and rate class, as the model format gives them
    1: [(-0.51463926, 0.317856), (-0.51264, 0.331848), (-0.5134463, 0.244368)],
    2: [(-0.55535626, -0.499656), (-0.55087024, -0.553832), (-0.551508, -0.815656)],
    6: [(-0.5399705, 0.032216), (-0.5452205, 0.187776), (-0.52819425, -0.195424)],
    5: [(-0.5539355, 0.021104), (-0.5577305, -0.114672), (-0.5573025, -0.306584)],
    4: [(-0.5504825, 0.151176), (-0.55049425, 0.542264), (-0.542267, 0.33132)],
}
# The speech model at 48000 Hz starts with these terms (feature, e, scale, weight, mean).
GIVEN = [(25, 10, 0.7588267, 0.801088, 0.03024), (260, 10, 0.57405806, 0.529296, 0.085498),
         (254, 7, 0.7803575, 0.333958, 0.004078086)]

TERMS = 500
FIRST_FEATURES = list(range(2, 262))
SECOND_FEATURES = list(range(2, 262)) + [292, 293, 294]
W_MIN, W_MAX, W_SUM = 0.012, 0.9, 35.5
MEAN_MIN, MEAN_MAX = -0.33, 0.40
BINS = 48
WARMUP_DECISIONS = 7  # the history is not yet full of the clip
SHRINK = 0.5
RECORD = 266  # 262 vector slots and four first-stage probabilities
# The clip-level loss (ClipCriterion): the decisions of a clip's last 5.9 s (at 48000 Hz; the
# same count at every rate), its sharpness, the bounds per model and class (+1 below, -1 above;
# a margin inside the criterion's 0.5 and 0.2), and its weight against the frame loss. These and
# the weights below are chosen on the validation clips alone (docs/classifier.md, "Choosing the
# settings").
TAIL_DECISIONS = 55
CLIP_SHARPNESS = 15.0
CLIP_BOUNDS = {1: {1: (-1, 0.6), 2: (1, 0.2), 5: (1, 0.1)},
               2: {2: (-1, 0.6), 1: (1, 0.4), 5: (1, 0.1)}}
CLIP_WEIGHT = 8.0
# Share of the frame loss kept for speech over music or ambience in the speech and music models.
# Its pauses are background alone, labelled speech: the frame loss would teach both models that
# music is speech. The held peaks carry such a clip, so the clip loss judges it at full weight.
BACKGROUND_FRAME_SHARE = {1: 0.25, 2: 0.25}
# Extra weight of clips in the clip loss per model: of speech over a background (voice over music
# is what the speech model's bound on music tends to reject), and of noise.
BACKGROUND_CLIP_EMPHASIS = {1: 1.0, 2: 1.0}
NOISE_CLIP_EMPHASIS = {1: 1.0, 2: 4.0}
# Music of each genre weighs alike, whatever the number of packages that give it.
GENRE_BALANCE = True
# Extra weight of some classes among a model's negatives (see _fit_first).
NEGATIVE_EMPHASIS = {1: {2: 5.0, 5: 2.0, 6: 1.5}, 2: {5: 4.5, 6: 0.8}, 6: {2: 1.5}}


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


# ---- Data ----

def load_split(work, rate, split, every=1):
    clip_dir = os.path.join(work, "clips")
    feat_dir = os.path.join(work, "features", str(rate))
    xs, metas, owners = [], [], []
    for name in sorted(os.listdir(feat_dir)):
        if not name.startswith(split) or not name.endswith(".bin"):
            continue
        raw = np.fromfile(os.path.join(feat_dir, name), dtype=np.float32)
        if raw.size < RECORD:
            continue
        rec = raw[:raw.size // RECORD * RECORD].reshape(-1, RECORD)[WARMUP_DECISIONS::every]
        if rec.shape[0] == 0:
            continue
        meta = json.load(open(os.path.join(clip_dir, name[:-4] + ".json")))
        xs.append(rec[:, :262])
        owners.append(np.full(rec.shape[0], len(metas)))
        metas.append(meta)
    return np.concatenate(xs), np.concatenate(owners), metas


def load_clips(work, rate, split, every=2, exclude=None):
    """All decisions of every clip, and the rows that the boosting fits (every other decision
    after the warm-up). Returns the full rows, their clip and decision index, the fitted rows as
    indices into the full rows, and for every full row past the warm-up its fitted row."""
    clip_dir = os.path.join(work, "clips")
    feat_dir = os.path.join(work, "features", str(rate))
    xs, metas, owners, locals_ = [], [], [], []
    for name in sorted(os.listdir(feat_dir)):
        if not name.startswith(split) or not name.endswith(".bin"):
            continue
        raw = np.fromfile(os.path.join(feat_dir, name), dtype=np.float32)
        if raw.size < RECORD * (WARMUP_DECISIONS + 1):
            continue
        rec = raw[:raw.size // RECORD * RECORD].reshape(-1, RECORD)
        meta = json.load(open(os.path.join(clip_dir, name[:-4] + ".json")))
        if exclude is not None and exclude(meta):
            continue
        xs.append(rec[:, :262])
        owners.append(np.full(rec.shape[0], len(metas)))
        locals_.append(np.arange(rec.shape[0]))
        metas.append(meta)
    x = np.concatenate(xs)
    owner = np.concatenate(owners)
    local = np.concatenate(locals_)
    fitted = np.nonzero((local >= WARMUP_DECISIONS) & ((local - WARMUP_DECISIONS) % every == 0))[0]
    position = np.full(x.shape[0], -1)
    position[fitted] = np.arange(fitted.size)
    to_fitted = np.full(x.shape[0], -1)
    late = local >= WARMUP_DECISIONS
    base = np.nonzero(late)[0] - (local[late] - WARMUP_DECISIONS) % every
    to_fitted[late] = position[base]
    return x, owner, local, fitted, to_fitted, metas


# ---- The clip criterion ----

class ClipCriterion:
    """A clip-level loss on the tracked probability of one model.

    The core holds each class's peaks (a tracker rises at once and falls slowly), so a clip is
    judged by the mean of its tracker rather than by single decisions. For every clip with a
    bound, the mean M of the tracked probability over the clip's late decisions (optionally
    weighted per decision) should stay below (or above) the bound; the loss is
    softplus(sharpness (M - bound)) / sharpness (or its mirror), weighted like the clip's frames.
    Its gradient reaches every decision through the tracker's arithmetic (criterion.py), so the
    decisions that lift the tracker on a failing clip are the ones pushed down.
    """

    def __init__(self, owner, local, n_clips, rate, bounds, clip_weight, decision_weight=None):
        self.rate = rate
        self.n_dec = int(local.max()) + 1
        self.owner, self.local = owner, local
        self.shape = (n_clips, self.n_dec)
        valid = np.zeros(self.shape, bool)
        valid[owner, local] = True
        lengths = valid.sum(axis=1)
        self.tail = valid & (np.arange(self.n_dec)[None, :] >= np.maximum(
            WARMUP_DECISIONS, lengths[:, None] - TAIL_DECISIONS))
        self.bounds = bounds  # per clip: (sign, bound) with sign +1 for "below", -1 for "above", 0 none
        self.clip_weight = clip_weight
        self.decision_weight = np.ones(self.shape) if decision_weight is None else decision_weight

    def grid(self, values):
        out = np.zeros(self.shape)
        out[self.owner, self.local] = values
        return out

    def means(self, p):
        """Window means of the tracker per decision, and the per-clip criterion value M."""
        m, _ = criterion_windows(self.grid(p), self.rate)
        w = self.decision_weight * self.tail
        return m, (m * w).sum(axis=1) / np.maximum(self.tail.sum(axis=1), 1)

    def gradient(self, p):
        """dLoss/dF per full row (F the model's logit), and the clip values M."""
        P = self.grid(p)
        m, rise = criterion_windows(P, self.rate)
        n_tail = np.maximum(self.tail.sum(axis=1), 1)
        w = self.decision_weight * self.tail
        M = (m * w).sum(axis=1) / n_tail
        sign, bound = self.bounds[:, 0], self.bounds[:, 1]
        z = CLIP_SHARPNESS * sign * (M - bound)
        dL_dM = np.where(sign != 0, sign / (1 + np.exp(-z)), 0.0) * self.clip_weight
        gm = w / n_tail[:, None]
        dM_dp = criterion_backward(gm, rise, self.rate)
        g = (dL_dM[:, None] * dM_dp)[self.owner, self.local] * p * (1 - p)
        return g, M


def criterion_windows(P, rate):
    """Forward pass of a class tracker at decision granularity: the mean of the tracker over the
    blocks of each decision's window, and whether the decision lifted the tracker."""
    c0 = Q.COEFFICIENTS[rate][0]
    hold = c0 ** Q.SLOTS_PER_DECISION
    mean_hold = np.mean(c0 ** np.arange(Q.SLOTS_PER_BLOCK, Q.SLOTS_PER_DECISION + 1, Q.SLOTS_PER_BLOCK))
    s = np.zeros(P.shape[0])
    m = np.zeros(P.shape)
    rise = np.zeros(P.shape, bool)
    for d in range(P.shape[1]):
        p = P[:, d]
        up = p >= s
        rise[:, d] = up
        m[:, d] = np.where(up, p, (1 - mean_hold) * p + mean_hold * s)
        s = np.where(up, p, (1 - hold) * p + hold * s)
    return m, rise


def criterion_backward(gm, rise, rate):
    """dM/dp per decision, given dM/dm per decision window (gm) and the forward pass's rises."""
    c0 = Q.COEFFICIENTS[rate][0]
    hold = c0 ** Q.SLOTS_PER_DECISION
    mean_hold = np.mean(c0 ** np.arange(Q.SLOTS_PER_BLOCK, Q.SLOTS_PER_DECISION + 1, Q.SLOTS_PER_BLOCK))
    gs = np.zeros(gm.shape[0])
    out = np.zeros(gm.shape)
    for d in range(gm.shape[1] - 1, -1, -1):
        up = rise[:, d]
        out[:, d] = np.where(up, gm[:, d] + gs, gm[:, d] * (1 - mean_hold) + gs * (1 - hold))
        gs = np.where(up, 0.0, gm[:, d] * mean_hold + gs * hold)
    return out


# ---- Ramps ----

def term_from_ramp(feature, centre, width, weight_logit, k):
    """The stored term of a ramp: centre, half width and its logit weight (signed)."""
    width = max(width, 2.0 ** -17)
    e = int(np.clip(np.floor(np.log2(width)) + 17, 0, 11))
    scale = (2.0 ** (e - 17)) / width
    if scale > 1.0:
        scale = 1.0
    sign = 1.0 if weight_logit >= 0 else -1.0
    w = float(np.clip(abs(weight_logit) / (4 * abs(k)), W_MIN, W_MAX))
    return (int(feature), e, f32(sign * scale), f32(w), f32(centre))


def term_values(term, x):
    """4|k|-free ramp value r in -1..1 and the term's contribution to S (float64)."""
    feature, e, scale, w, mean = term
    v = np.clip((x[:, feature].astype(np.float64) - mean) * scale, -(2.0 ** (e - 17)), 2.0 ** (e - 17))
    return (2.0 ** (11 - e)) * w * v


def model_sum(terms, x):
    s = np.zeros(x.shape[0])
    for t in terms:
        s += term_values(t, x)
    return s


def logit_of_sum(s, k, bias):
    y = 2 * s * k + bias / 1024.0
    z = np.clip(8 * y, -1, 1)
    return -16 * z  # p = 1/(1+e^(16 z)) = sigmoid(-16 z)


# ---- Boosting ----

class Candidates:
    """Per feature: quantile bins, and ramps (centre, half width) evaluated at every bin's mean."""

    def __init__(self, x, features):
        self.features = features
        n_f = len(features)
        self.bins = np.zeros((x.shape[0], n_f), np.uint8, order="F")
        ramps, specs = [], []
        for j, f in enumerate(features):
            col = x[:, f].astype(np.float64)
            edges = np.unique(np.quantile(col, np.linspace(0, 1, BINS + 1)[1:-1]))
            b = np.searchsorted(edges, col, side="right")
            self.bins[:, j] = b
            nb = len(edges) + 1
            counts = np.bincount(b, minlength=nb)
            means = np.bincount(b, weights=col, minlength=nb) / np.maximum(counts, 1)
            means = np.pad(means, (0, BINS - nb))
            spread = max(np.quantile(col, 0.75) - np.quantile(col, 0.25), 1e-9)
            rs, ss = [], []
            for c in edges:
                if not (MEAN_MIN <= c <= MEAN_MAX):
                    continue
                for wfac in (0.0, 0.08, 0.25, 0.7):
                    width = max(wfac * spread, 2.0 ** -17)
                    r = np.clip((means - c) / width, -1, 1)
                    r[nb:] = 0
                    rs.append(r)
                    ss.append((f, float(c), float(width)))
            if not rs:
                rs, ss = [np.zeros(BINS)], [(f, 0.0, 1.0)]
            ramps.append(np.array(rs))
            specs.append(ss)
        width = max(len(r) for r in ramps)
        self.R = np.zeros((n_f, width, BINS))
        self.valid = np.zeros((n_f, width), bool)
        for j, r in enumerate(ramps):
            self.R[j, :len(r)] = r
            self.valid[j, :len(r)] = True
        self.R2 = self.R ** 2
        self.specs = specs

    def best(self, g, h, lam):
        n_f = len(self.features)
        G = np.empty((n_f, BINS))
        H = np.empty((n_f, BINS))
        for j in range(n_f):
            G[j] = np.bincount(self.bins[:, j], weights=g, minlength=BINS)
            H[j] = np.bincount(self.bins[:, j], weights=h, minlength=BINS)
        num = np.einsum("fcb,fb->fc", self.R, G)
        den = np.einsum("fcb,fb->fc", self.R2, H) + lam
        gain = np.where(self.valid, num * num / den, -1)
        j, c = np.unravel_index(np.argmax(gain), gain.shape)
        return self.specs[j][c]


def boost(x, y, weights, code, rate_index, features, log=None, clip=None):
    """Newton boosting of one model; clip = (full rows, their fitted row, ClipCriterion) adds the
    clip-level loss to the frame loss."""
    k, bias = HEADERS[code][rate_index]
    terms = []
    if code == 1 and rate_index == 0:
        terms = [tuple([t[0], t[1], f32(t[2]), f32(t[3]), f32(t[4])]) for t in GIVEN]
    s = model_sum(terms, x)
    cand = Candidates(x, features)
    wsum = weights.sum()
    sw = weights / wsum
    lam = 1e-4
    if clip is not None:
        x_full, to_fitted, crit = clip
        s_full = model_sum(terms, x_full)
        mapped = to_fitted >= 0
    while len(terms) < TERMS:
        F = logit_of_sum(s, k, bias)
        p = 1 / (1 + np.exp(-F))
        g = sw * (p - y)
        h = sw * np.maximum(p * (1 - p), 1e-4)
        if clip is not None:
            p_full = 1 / (1 + np.exp(-logit_of_sum(s_full, k, bias)))
            g_clip, clip_values = crit.gradient(p_full)
            g = g + CLIP_WEIGHT * np.bincount(to_fitted[mapped], weights=g_clip[mapped], minlength=g.size)
        f, c, width = cand.best(g, h, lam)
        # Exact Newton step on the chosen ramp.
        r = np.clip((x[:, f].astype(np.float64) - c) / width, -1, 1)
        beta = -np.sum(g * r) / (np.sum(h * r * r) + lam)
        term = term_from_ramp(f, c, width, SHRINK * beta, k)
        terms.append(term)
        s += term_values(term, x)
        if clip is not None:
            s_full += term_values(term, x_full)
        if log is not None and len(terms) % 100 == 0:
            F = logit_of_sum(s, k, bias)
            p = 1 / (1 + np.exp(-F))
            loss = -np.sum(sw * (y * np.log(p + 1e-12) + (1 - y) * np.log(1 - p + 1e-12)))
            acc = np.sum(sw * ((p > 0.5) == (y > 0.5)))
            log("    code %d rate %d: %d terms, loss %.4f, weighted accuracy %.4f" % (
                code, RATES[rate_index], len(terms), loss, acc))
            if clip is not None:
                met = crit.bounds[:, 0] * (clip_values - 0.5) < 0
                log("      clips on the right side of 0.5: " + ", ".join(
                    "%s %.3f" % (NAMES[c], met[(crit.classes == c)].mean())
                    for c in sorted(set(crit.classes[crit.bounds[:, 0] != 0]))))
    total = sum(t[3] for t in terms)
    if total > W_SUM:
        fixed = sum(t[3] for t in terms[:3]) if code == 1 and rate_index == 0 else 0.0
        factor = (W_SUM - fixed) / (total - fixed)
        start = 3 if code == 1 and rate_index == 0 else 0
        terms = terms[:start] + [(t[0], t[1], t[2], f32(max(W_MIN, t[3] * factor)), t[4]) for t in terms[start:]]
    return k, bias, terms


def balanced_weights(labels, groups):
    """Every class weighs the same; inside a class every genre (music) weighs the same, and
    inside a genre every source group."""
    w = np.zeros(len(labels))
    for c in np.unique(labels):
        in_c = labels == c
        gs = np.unique(groups[in_c])
        genre = {g: GENRES.get(g, g) if GENRE_BALANCE else "" for g in gs}
        genres = sorted(set(genre.values()))
        for g in gs:
            sel = in_c & (groups == g)
            in_genre = sum(1 for h in gs if genre[h] == genre[g])
            w[sel] = 1.0 / (len(genres) * in_genre * sel.sum())
    return w / w.sum()


def pack(k, bias, terms):
    out = struct.pack("<iff", len(terms), k, bias)
    for t in terms:
        out += struct.pack("<HHfff", *t)
    assert len(out) == 8012
    return out


def _fit_first(args):
    work, rate_index, code, seed, speech_model = args[:5]
    holdout = args[5] if len(args) > 5 else ()
    rate = RATES[rate_index]
    x_full, owner_full, local, fitted, to_fitted, metas = load_clips(
        work, rate, "train", exclude=(lambda m: uses_groups(m, holdout)) if holdout else None)
    x = x_full[fitted]
    owner = owner_full[fitted]
    cls = np.array([m["cls"] for m in metas])[owner]
    group = np.array([m.get("group", m.get("kind", "noise")) for m in metas])[owner]
    # Sub-classes weigh alike: clean, over background and call speech.
    # Narrow-band clips (telephone band or a low sample rate) form their own sub-class.
    sub = np.array(["%d-%s-%d" % (m["cls"], m.get("mix", ""), m.get("narrow", False) or m.get("low_rate", False))
                    for m in metas])[owner]
    w = balanced_weights(sub, group)
    y = (cls == code).astype(np.float64)
    # The trackers hold a class's peaks, so a false rise costs more than a missed one: the classes
    # whose steering must stay low weigh more among the negatives.
    for other, factor in NEGATIVE_EMPHASIS.get(code, {}).items():
        w[cls == other] *= factor
    # Positives and negatives weigh alike.
    w = np.where(y > 0, w / w[y > 0].sum(), w / w[y == 0].sum())
    clip = None
    if code in CLIP_BOUNDS:
        clip_cls = np.array([m["cls"] for m in metas])
        bounds = np.array([CLIP_BOUNDS[code].get(c, (0, 0.0)) for c in clip_cls], dtype=np.float64)
        clip_weight = np.bincount(owner, weights=w / w.sum(), minlength=len(metas))
        over_background = np.array([m.get("mix") == "background" for m in metas])
        clip_weight = np.where(over_background, BACKGROUND_CLIP_EMPHASIS[code] * clip_weight, clip_weight)
        clip_weight = np.where(clip_cls == NOISE, NOISE_CLIP_EMPHASIS[code] * clip_weight, clip_weight)
        w = np.where(over_background[owner], BACKGROUND_FRAME_SHARE[code] * w, w)
        decision_weight = None
        if code == 2:
            # bandgain_steer_b follows (1 - s1^2) s2: the music tracker counts as far as the
            # speech tracker leaves it.
            # The header's own k and bias, so that a model kept from a blob (whose k and bias are
            # the stored single-precision values) gives the same arithmetic as a fresh fit.
            (k1, b1), t1 = HEADERS[1][rate_index], speech_model[2]
            p1 = 1 / (1 + np.exp(-logit_of_sum(model_sum(t1, x_full), k1, b1)))
            crit1 = ClipCriterion(owner_full, local, len(metas), rate, bounds, clip_weight)
            m1, _ = criterion_windows(crit1.grid(p1), rate)
            decision_weight = 1 - m1 * m1
        crit = ClipCriterion(owner_full, local, len(metas), rate, bounds, clip_weight, decision_weight)
        crit.classes = clip_cls
        clip = (x_full, to_fitted, crit)
    else:
        del x_full
    lines = []
    model = boost(x, y, w, code, rate_index, FIRST_FEATURES, log=lines.append, clip=clip)
    return (code, rate_index, model, lines)


def _fit_second(args):
    work, rate_index, first_models, seed = args
    rate = RATES[rate_index]
    x, owner, metas = load_split(work, rate, "train", every=2)
    cls = np.array([m["cls"] for m in metas])[owner]
    call = np.array([m.get("call", 0) for m in metas])[owner]
    group = np.array([m.get("group", "noise") for m in metas])[owner]
    sums, probs = {}, {}
    for code in (1, 2, 6, 5):
        (k, bias), terms = HEADERS[code][rate_index], first_models[code][2]
        sums[code] = model_sum(terms, x)
        probs[code] = 1 / (1 + np.exp(-logit_of_sum(sums[code], k, bias)))
    order = [1, 2, 6, 5]
    winner = np.array(order)[np.argmax(np.stack([sums[c] for c in order]), axis=0)]
    keep = (winner == 1) | (winner == 2)
    full = np.zeros((x.shape[0], 296), np.float32)
    full[:, :262] = x
    full[:, 292] = 0.5 * probs[1]
    full[:, 293] = 0.5 * probs[2]
    full[:, 294] = 0.5 * probs[6]
    full[:, 295] = 0.5 * probs[5]
    full, cls, call, group = full[keep], cls[keep], call[keep], group[keep]
    y = call.astype(np.float64)
    sub = np.array(["%d-%d" % (c, v) for c, v in zip(cls, call)])
    w = balanced_weights(sub, group)
    w = np.where(y > 0, w / w[y > 0].sum(), w / w[y == 0].sum())
    lines = []
    model = boost(full, y, w, 4, rate_index, SECOND_FEATURES, log=lines.append)
    return (4, rate_index, model, lines)


def fit_all(work, seed, blob_path, jobs, keep=()):
    """Fits the 15 models: speech, effects and noise first, then music (whose clip loss looks at
    the fitted speech model), then the second stage. Codes in keep are taken from the existing
    blob instead (the fit is deterministic, so that only saves time)."""
    np.random.seed(seed)
    models = {}
    if keep:
        old = read_blob(blob_path)
        for code in keep:
            for r in range(3):
                models[(code, r)] = old[(code, r)]

    # Music waits for the speech model of its rate; everything else runs side by side.
    done = []

    def finished(result):
        code, r, model, lines = result
        models[(code, r)] = model
        done.append((code, r, lines))
        if code == 1 and 2 not in keep:
            pending.append(pool.apply_async(_fit_first, ((work, r, 2, seed, model),), callback=finished))

    pending = []
    with multiprocessing.Pool(jobs) as pool:
        for code in (1, 6, 5):
            if code in keep:
                continue
            for r in range(3):
                pending.append(pool.apply_async(_fit_first, ((work, r, code, seed, None),), callback=finished))
        if 1 in keep and 2 not in keep:
            for r in range(3):
                pending.append(pool.apply_async(_fit_first, ((work, r, 2, seed, models[(1, r)]),), callback=finished))
        while pending:
            pending.pop(0).get()
    for code, r, lines in sorted(done, key=lambda d: (CODES.index(d[0]), d[1])):
        for line in lines:
            print(line)
        print("  fitted code %d at %d Hz" % (code, RATES[r]), flush=True)
    tasks = [(work, r, {c: models[(c, r)] for c in (1, 2, 6, 5)}, seed) for r in range(3)]
    with multiprocessing.Pool(3) as pool:
        for code, r, model, lines in pool.imap_unordered(_fit_second, tasks):
            models[(code, r)] = model
            for line in lines:
                print(line)
            print("  fitted code 4 at %d Hz" % RATES[r], flush=True)
    blob = b"".join(pack(*models[(code, r)]) for code in CODES for r in range(3))
    with open(blob_path, "wb") as f:
        f.write(blob)


def uses_groups(meta, groups):
    """Whether a clip holds audio of any of the groups (as its source or as its background)."""
    return meta.get("group") in groups or meta.get("background") in groups


def _fit_validation(args):
    work, rate_index, seed, holdout = args
    _, _, speech, _ = _fit_first((work, rate_index, 1, seed, None, holdout))
    _, _, music, _ = _fit_first((work, rate_index, 2, seed, speech, holdout))
    return speech, music


def _band_of(level_db):
    return BAND_NAMES[int(np.searchsorted([b[1] for b in LEVEL_BANDS], level_db))]


def validate(work, seed, jobs, rates=(48000,), log=print, out=None):
    """Fits the speech and music models without the validation groups (every training clip that
    holds their audio is left out) and judges the validation clips (clips.validation_plan) by the
    clip criterion, mean over the last 4 s of the trackers, through the trackers' arithmetic. The
    fit's settings are chosen on these figures alone, never on the test packages."""
    holdout = tuple(g for gs in K.VALIDATION_GROUPS.values() for g in gs)
    indices = [RATES.index(r) for r in rates]
    with multiprocessing.Pool(min(jobs, len(indices))) as pool:
        fitted = pool.map(_fit_validation, [(work, r, seed, holdout) for r in indices])
    results = {}
    for rate_index, (speech, music) in zip(indices, fitted):
        rate = RATES[rate_index]
        x, owner, local, _, _, metas = load_clips(work, rate, "val")
        grids = []
        for (code, model) in ((1, speech), (2, music)):
            # The header's own k and bias, as the core evaluates them.
            (k, bias), terms = HEADERS[code][rate_index], model[2]
            g = np.zeros((len(metas), int(local.max()) + 1))
            g[owner, local] = 1 / (1 + np.exp(-logit_of_sum(model_sum(terms, x), k, bias)))
            grids.append(g)
        blocks = int(min(m["frames"] for m in metas) * rate / 48000) // 256
        s1, yb = Q.track(grids[0], grids[1], rate, blocks)
        last = int(round(4.0 * rate / 256))
        track, weight = s1[:, -last:].mean(axis=1), yb[:, -last:].mean(axis=1)
        tally = {}
        worst_noise = [0.0, 0.0]
        if out:
            clips = [dict(m, bandtrack_steer=float(track[i]), bandgain_steer_b=float(weight[i]))
                     for i, m in enumerate(metas)]
            with open("%s-%d.json" % (out, rate), "w") as f:
                json.dump({"speech": speech, "music": music, "clips": clips}, f)

        def count(key, ok):
            r = tally.setdefault(key, [0, 0])
            r[0] += int(ok)
            r[1] += 1

        for i, m in enumerate(metas):
            band = _band_of(m["level_db"])
            if m["cls"] == 1:
                ok = track[i] > 0.5 and weight[i] < 0.5
                mix = m.get("mix", "")
                if mix == "background":
                    mix = "over music" if GENRES.get(m["background"]) else "over ambience"
                    count("speech over a background, " + band, ok)
                    count("speech over a background", ok)
                count("speech, " + mix, ok)
                count("speech, all", ok)
            elif m["cls"] == 2:
                ok = track[i] < 0.5 and weight[i] > 0.5
                count("music, " + m["group"], ok)
                count("music, " + band, ok)
                count("music, all", ok)
            elif m["cls"] == 5:
                count("noise and silence", track[i] < 0.2 and weight[i] < 0.2)
                worst_noise = [max(worst_noise[0], track[i]), max(worst_noise[1], weight[i])]
        for key, (ok, n) in sorted(tally.items()):
            log("  %d Hz, held out, %s: %d of %d clips pass (%.1f %%)" % (rate, key, ok, n, 100.0 * ok / n))
            results.setdefault(key, {})[rate] = 100.0 * ok / n
        log("  %d Hz, noise and silence: highest bandtrack_steer %.3f, highest bandgain_steer_b %.3f" % (
            rate, worst_noise[0], worst_noise[1]))
    return results


def read_blob(path):
    """The models of a blob as {(code, rate index): (k, bias, terms)}."""
    data = open(path, "rb").read()
    out = {}
    for i, code in enumerate(CODES):
        for r in range(3):
            rec = data[(i * 3 + r) * 8012:(i * 3 + r + 1) * 8012]
            count, k, bias = struct.unpack_from("<iff", rec, 0)
            terms = [struct.unpack_from("<HHfff", rec, 12 + 16 * t) for t in range(count)]
            out[(code, r)] = (k, bias, terms)
    return out


# ---- Evaluation ----

OUT_RECORD = 12
NAMES = {1: "speech", 2: "music", 5: "noise", 6: "effects"}
# Test levels, -40 to -14 dBFS, in three bands (upper bounds).
LEVEL_BANDS = [(-40, -31), (-31, -22), (-22, -14)]
BAND_NAMES = ["%d to %d dBFS" % b for b in LEVEL_BANDS]


def evaluate(work, tag, report_path):
    clip_dir = os.path.join(work, "clips")
    lines = ["# Classifier evaluation on the test packages", ""]
    summary = {}
    failed = {}
    for rate in RATES:
        out_dir = os.path.join(work, tag, str(rate))
        block = 256
        last_blocks = int(round(4.0 * rate / block))
        rows = []
        decisions = {c: np.zeros(7, int) for c in NAMES}
        by_group = {}
        second = {"call speech": [0, 0], "other speech": [0, 0], "music": [0, 0]}
        for name in sorted(os.listdir(out_dir)):
            raw = np.fromfile(os.path.join(out_dir, name), dtype=np.float32)
            rec = raw[:raw.size // OUT_RECORD * OUT_RECORD].reshape(-1, OUT_RECORD)
            meta = json.load(open(os.path.join(clip_dir, name[:-4] + ".json")))
            tail = rec[-last_blocks:]
            a, b, track = tail[:, 0].mean(), tail[:, 1].mean(), tail[:, 2].mean()
            rows.append((meta, a, b, track, tail[:, 4].mean()))
            dec = rec[(rec[:, 11] > 0)]
            dec = dec[WARMUP_DECISIONS:]
            counts = np.bincount(dec[:, 5].astype(int), minlength=7)
            decisions[meta["cls"]] += counts
            key = (meta["cls"], meta.get("group", "synthesised noise"))
            by_group[key] = by_group.get(key, np.zeros(7, int)) + counts
            if meta["cls"] in (1, 2):
                staged = dec[(dec[:, 5] == 1) | (dec[:, 5] == 2)]
                key = "music" if meta["cls"] == 2 else ("call speech" if meta.get("call") else "other speech")
                second[key][0] += int((staged[:, 10] > 0.5).sum())
                second[key][1] += len(staged)
        lines.append("## %d Hz" % rate)
        lines.append("")
        lines.append("Clip-level criteria (mean over the last 4 s of each 12 s clip):")
        lines.append("")
        lines.append("| clips | n | passed | rate |")
        lines.append("|---|---|---|---|")

        def passed(meta, b, track):
            c = meta["cls"]
            if c == 1:
                return track > 0.5 and b < 0.5
            if c == 2:
                return track < 0.5 and b > 0.5
            if c == 5:
                return track < 0.2 and b < 0.2
            return None

        def band(m):
            return "%d to %d dBFS" % LEVEL_BANDS[int(np.searchsorted([b[1] for b in LEVEL_BANDS], m["level_db"]))]

        groups_of = {c: sorted({r[0].get("group", "") for r in rows if r[0]["cls"] == c}) for c in (1, 2)}
        genres = sorted({GENRES.get(g, "") for g in groups_of[2]})
        table = [("speech, all", lambda m: m["cls"] == 1),
                 ("speech, clean or augmented", lambda m: m["cls"] == 1 and m.get("mix") == "clean"),
                 ("speech over music or ambience", lambda m: m["cls"] == 1 and m.get("mix") == "background"),
                 ("speech over music", lambda m: m["cls"] == 1 and m.get("mix") == "background"
                  and m.get("background") in GENRES),
                 ("speech over ambience", lambda m: m["cls"] == 1 and m.get("mix") == "background"
                  and m.get("background") not in GENRES),
                 ("speech, voice call", lambda m: m["cls"] == 1 and m.get("mix") == "call")]
        table += [("speech, " + g, lambda m, g=g: m["cls"] == 1 and m.get("group") == g) for g in groups_of[1]]
        table += [("speech, " + b, lambda m, b=b: m["cls"] == 1 and band(m) == b) for b in BAND_NAMES]
        table += [("speech over music or ambience, " + b,
                   lambda m, b=b: m["cls"] == 1 and m.get("mix") == "background" and band(m) == b) for b in BAND_NAMES]
        table += [("music, all", lambda m: m["cls"] == 2)]
        table += [("music, " + g, lambda m, g=g: m["cls"] == 2 and m.get("group") == g) for g in groups_of[2]]
        table += [("music, genre " + g, lambda m, g=g: m["cls"] == 2 and GENRES.get(m.get("group")) == g)
                  for g in genres]
        table += [("music, " + b, lambda m, b=b: m["cls"] == 2 and band(m) == b) for b in BAND_NAMES]
        table += [("music, unaugmented", lambda m: m["cls"] == 2 and not m["augment"]),
                  ("noise and silence", lambda m: m["cls"] == 5)]
        for label, sel in table:
            sel_rows = [r for r in rows if sel(r[0])]
            ok = [passed(r[0], r[2], r[3]) for r in sel_rows]
            n = len(ok)
            if n:
                lines.append("| %s | %d | %d | %.1f %% |" % (label, n, sum(ok), 100.0 * sum(ok) / n))
                summary.setdefault(label, {})[rate] = 100.0 * sum(ok) / n
        lines.append("")
        lines.append("How the music clips fail: with `bandtrack_steer` above 0.5 (dialogue lift under music), or "
                     "with both outputs below 0.5 (music not recognised):")
        lines.append("")
        lines.append("| package | n | passed | bandtrack_steer > 0.5 | both below 0.5 | other |")
        lines.append("|---|---|---|---|---|---|")
        for g in groups_of[2]:
            sel_rows = [r for r in rows if r[0]["cls"] == 2 and r[0].get("group") == g]
            ok = sum(passed(r[0], r[2], r[3]) for r in sel_rows)
            high = sum(r[3] >= 0.5 for r in sel_rows)
            low = sum(r[3] < 0.5 and r[2] <= 0.5 for r in sel_rows)
            lines.append("| %s | %d | %d | %d | %d | %d |" % (g, len(sel_rows), ok, high, low,
                                                              len(sel_rows) - ok - high - low))
        for r in rows:
            if r[0]["cls"] in (1, 2, 5) and not passed(r[0], r[2], r[3]):
                failed.setdefault(rate, []).append((r[0]["id"], r[0].get("group", r[0].get("kind")),
                                                    round(r[0]["level_db"], 1), r[0].get("mix", ""),
                                                    bool(r[0]["augment"]), round(float(r[3]), 3),
                                                    round(float(r[2]), 3)))
        noise = [r for r in rows if r[0]["cls"] == 5]
        if noise:
            lines.append("")
            lines.append("Noise and silence: highest `bandtrack_steer` %.3f, highest `bandgain_steer_b` %.3f." % (
                max(r[3] for r in noise), max(r[2] for r in noise)))
            summary.setdefault("noise and silence, highest bandtrack_steer", {})[rate] = float(max(r[3] for r in noise))
            summary.setdefault("noise and silence, highest bandgain_steer_b", {})[rate] = float(max(r[2] for r in noise))
        lines.append("")
        eff = [r for r in rows if r[0]["cls"] == 6]
        if eff:
            lines.append("Effects clips (no criterion): mean bandtrack_steer %.3f, mean bandgain_steer_b %.3f, "
                         "%.1f %% with both below 0.5." % (
                             np.mean([r[3] for r in eff]), np.mean([r[2] for r in eff]),
                             100.0 * np.mean([(r[3] < 0.5) and (r[2] < 0.5) for r in eff])))
            lines.append("")
        lines.append("Single decisions (winning class code) per test class, after the first %d of each clip:"
                     % WARMUP_DECISIONS)
        lines.append("")
        lines.append("| class | n | 1 speech | 2 music | 5 noise | 6 effects |")
        lines.append("|---|---|---|---|---|---|")
        for c, name in NAMES.items():
            d = decisions[c]
            n = d.sum()
            if n:
                lines.append("| %s | %d | %s |" % (name, n, " | ".join("%.1f %%" % (100.0 * d[w] / n)
                                                                       for w in (1, 2, 5, 6))))
        lines.append("")
        lines.append("Single decisions per held-out package (the confusion matrix of each, as shares of its "
                     "decisions):")
        lines.append("")
        lines.append("| class | package | n | 1 speech | 2 music | 5 noise | 6 effects |")
        lines.append("|---|---|---|---|---|---|---|")
        for (c, g), d in sorted(by_group.items()):
            n = d.sum()
            if n:
                lines.append("| %s | %s | %d | %s |" % (NAMES[c], g, n, " | ".join(
                    "%.1f %%" % (100.0 * d[w] / n) for w in (1, 2, 5, 6))))
        lines.append("")
        lines.append("Second stage: share of the decisions that go to speech or music with a voice-call "
                     "probability above 0.5: " + ", ".join(
                         "%s %.1f %%" % (k, 100.0 * v[0] / max(v[1], 1)) for k, v in second.items()) + ".")
        lines.append("")
    with open(report_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(report_path[:-3] + ".json", "w") as f:
        json.dump({"summary": summary, "failed": failed}, f, indent=1)
    print("\n".join(lines))
