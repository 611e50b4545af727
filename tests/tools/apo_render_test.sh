#!/usr/bin/env bash
# apo-render end to end: transparency with the effects off, the same bits for any period, the
# output's length and channels, and one clear line with a non-zero exit for each kind of failure,
# leaving no partial file and no damaged one.
set -euo pipefail
render="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
py=/usr/bin/python3

# Two seconds of stereo at 48 kHz: different tones left and right with some noise, 16-bit PCM.
$py - "$work/in.wav" <<'PY'
import math, random, struct, sys, wave
random.seed(3)
rate = 48000
with wave.open(sys.argv[1], 'wb') as out:
    out.setnchannels(2); out.setsampwidth(2); out.setframerate(rate)
    frames = []
    for i in range(2 * rate):
        l = 0.3 * math.sin(2 * math.pi * 440 * i / rate) + 0.02 * random.gauss(0, 1)
        r = 0.3 * math.sin(2 * math.pi * 660 * i / rate) + 0.02 * random.gauss(0, 1)
        frames.append(struct.pack('<hh', int(l * 32767), int(r * 32767)))
    out.writeframes(b''.join(frames))
PY

fail() { echo "FAILED: $*"; exit 1; }

# Reads a WAV (PCM 16 or float 32) as channels of floats.
cat > "$work/wav.py" <<'PY'
import struct
def read(path):
    data = open(path, 'rb').read()
    assert data[:4] == b'RIFF' and data[8:12] == b'WAVE'
    at, fmt, samples = 12, None, None
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack_from('<I', data, at + 4)[0]
        body = data[at + 8:at + 8 + size]
        if tag == b'fmt ':
            fmt = struct.unpack_from('<HHIIHH', body)
        elif tag == b'data':
            samples = body
        at += 8 + size + (size & 1)
    tag, channels, rate, _, _, bits = fmt
    if bits == 16:
        values = [v / 32768.0 for v in struct.unpack('<%dh' % (len(samples) // 2), samples)]
    else:
        values = list(struct.unpack('<%df' % (len(samples) // 4), samples))
    return rate, [values[c::channels] for c in range(channels)]
PY

# Effects off: the input again, after the reported delay, to -75 dB once the level is matched.
"$render" "$work/in.wav" "$work/off-480.wav" --effects off --period 480 >"$work/summary.txt"
grep -q '^latency: 1280 frames' "$work/summary.txt" || fail "summary: $(cat "$work/summary.txt")"
grep -q '^effects: ' "$work/summary.txt" && grep -q '^peak: ' "$work/summary.txt" && grep -q '^speed: ' "$work/summary.txt" ||
  fail "summary: $(cat "$work/summary.txt")"
$py - "$work" <<'PY' || fail "transparency"
import math, sys
sys.path.insert(0, sys.argv[1])
import wav
_, x = wav.read(sys.argv[1] + '/in.wav')
rate, y = wav.read(sys.argv[1] + '/off-480.wav')
assert rate == 48000 and len(y) == 2 and len(y[0]) == len(x[0]), (rate, len(y), len(y[0]))
for c in range(2):
    a, b = x[c][2400:-2400], y[c][2400:-2400]
    gain = sum(p * q for p, q in zip(a, b)) / sum(p * p for p in a)
    residual = sum((q - gain * p) ** 2 for p, q in zip(a, b)) / sum(p * p for p in a)
    db = 10 * math.log10(max(residual, 1e-30))
    print('channel %d: gain %.4f, residual %.1f dB' % (c, gain, db))
    assert db < -75 and gain > 0.5
PY

# The same bits whatever the engine's period.
for period in 1 441 4096; do
  "$render" "$work/in.wav" "$work/off-$period.wav" --effects off --period "$period" >/dev/null
  cmp -s "$work/off-480.wav" "$work/off-$period.wav" || fail "period $period differs from 480"
done

# Further endpoint channels are fed silence and written.
"$render" "$work/in.wav" "$work/six.wav" --channels 6 --endpoint headphones \
  --set virtualizer_enable=1 --set eq_curve=100:96,1000:0 >/dev/null
$py - "$work" <<'PY' || fail "six channels"
import sys
sys.path.insert(0, sys.argv[1])
import wav
_, y = wav.read(sys.argv[1] + '/six.wav')
assert len(y) == 6 and len(y[0]) == 96000
PY

# Failures: one line, non-zero exit, no file left and none damaged.
printf 'keep me' > "$work/existing.wav"
expect_failure() {
  local pattern="$1"; shift
  local out rc=0
  out=$("$render" "$@" 2>&1 >/dev/null) || rc=$?
  [ "$rc" -ne 0 ] || fail "no error for: $*"
  echo "$out" | grep -q "$pattern" || fail "for '$*' wanted '$pattern', got: $out"
  [ "$(echo "$out" | grep -c .)" -eq 1 ] || fail "more than one line for '$*': $out"
}
expect_failure 'cannot read' "$work/missing.wav" "$work/x.wav"
printf 'not audio' > "$work/junk.wav"
expect_failure 'cannot read' "$work/junk.wav" "$work/x.wav"
expect_failure 'OUT must not be IN' "$work/in.wav" "$work/in.wav"
expect_failure 'OUT must not be IN' "$work/in.wav" "$work/./in.wav"
expect_failure "unknown parameter 'loudness'" "$work/in.wav" "$work/existing.wav" --set loudness=1
expect_failure 'malformed value' "$work/in.wav" "$work/existing.wav" --set eq_curve=100:96,1000
expect_failure 'malformed value' "$work/in.wav" "$work/existing.wav" --set leveller_enable=yes
expect_failure 'fewer than' "$work/in.wav" "$work/existing.wav" --channels 1
expect_failure 'cannot write' "$work/in.wav" "$work/no/such/dir/out.wav"
$py - "$work/rate.wav" <<'PY'
import sys, wave
with wave.open(sys.argv[1], 'wb') as out:
    out.setnchannels(2); out.setsampwidth(2); out.setframerate(22050); out.writeframes(b'\0' * 4 * 2205)
PY
expect_failure 'refuses 22050 Hz' "$work/rate.wav" "$work/existing.wav"
[ "$(cat "$work/existing.wav")" = "keep me" ] || fail "an existing file was damaged"
[ -z "$(ls "$work" | grep partial || true)" ] || fail "a partial file was left"
[ ! -e "$work/x.wav" ] || fail "a file was left after a failure"

# Help lists every parameter with its range, and the standard feature group.
"$render" --help > "$work/help.txt"
for name in chain_gain leveller_enable eq_curve channel_eq_curves regulator_thresholds vbass_gains virtualizer_enable; do
  grep -q "^  $name " "$work/help.txt" || fail "--help lacks $name"
done
grep -q 'standard feature group' "$work/help.txt" || fail "--help lacks the feature group note"
echo "1 passed, 0 failed"
