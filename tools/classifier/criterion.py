"""The classifier's class and output trackers, run over decision sequences, for the clip criterion.

classifier-dump writes one record per decision; the core holds each decision's probabilities
until the next one (80 time slots later), tracks them per slot (rising at once, falling with c0)
and shapes the trackers per block of four slots. This module repeats that arithmetic for many
clips at once, so that the fit can see which clips would fail the clip criterion and which
decisions lift their trackers. The evaluation itself always runs the production code.
"""
import numpy as np

SLOTS_PER_DECISION = 80
FIRST_DECISION_SLOT = 81  # counted from 1
SLOTS_PER_BLOCK = 4
# c0, c3, c4 per rate (the trackers' coefficients).
COEFFICIENTS = {32000: (0.9944702, 0.99269646, 0.99592173), 44100: (0.9959844, 0.99469507, 0.9970391),
                48000: (0.99631006, 0.99512506, 0.9972793)}


def track(p1, p2, rate, blocks):
    """Per-block bandtrack_steer (s1) and bandgain_steer_b (y_b) for clips given as rows.

    p1, p2: (clips, decisions) probabilities of codes 1 and 2; returns two (clips, blocks) arrays.
    """
    c0, c3, c4 = COEFFICIENTS[rate]
    n_clips, n_dec = p1.shape
    s1 = np.zeros(n_clips)
    s2 = np.zeros(n_clips)
    yb = np.zeros(n_clips)
    out1 = np.zeros((n_clips, blocks))
    outb = np.zeros((n_clips, blocks))
    q1 = np.zeros(n_clips)
    q2 = np.zeros(n_clips)
    slot = 0
    for b in range(blocks):
        for _ in range(SLOTS_PER_BLOCK):
            slot += 1
            if slot >= FIRST_DECISION_SLOT and (slot - FIRST_DECISION_SLOT) % SLOTS_PER_DECISION == 0:
                d = (slot - FIRST_DECISION_SLOT) // SLOTS_PER_DECISION
                if d < n_dec:
                    q1, q2 = p1[:, d], p2[:, d]
            s1 = np.where(q1 > s1, q1, c0 * s1 + (1 - c0) * q1)
            s2 = np.where(q2 > s2, q2, c0 * s2 + (1 - c0) * q2)
        v = (1 - s1 * s1) * s2
        c = np.where(v > yb, c4, c3)
        yb = c * yb + (1 - c) * v
        out1[:, b] = s1
        outb[:, b] = yb
    return out1, outb


def decision_of_block(rate, blocks):
    """Index of the decision in force at the end of each block (-1 before the first)."""
    last_slot = (np.arange(blocks) + 1) * SLOTS_PER_BLOCK
    d = (last_slot - FIRST_DECISION_SLOT) // SLOTS_PER_DECISION
    return np.where(last_slot >= FIRST_DECISION_SLOT, d, -1)
