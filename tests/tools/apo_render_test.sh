#!/usr/bin/env bash
# apo-render end to end: transparency with the effects off, the same bits for any period, the
# output's length and channels; a table of command lines with their exits and messages (one clear
# line for each failure, leaving no partial file and no damaged one; a line for every setting that
# the sound will not follow); that what it says of the sound holds; the summary, the formats, --help.
set -euo pipefail
render=$(realpath "$1")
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
grep -q '^effect list: ' "$work/summary.txt" && grep -q '^peak: ' "$work/summary.txt" && grep -q '^speed: ' "$work/summary.txt" ||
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
  --set virtualizer_enable=1 --set eq_enable=1 --set eq_curve=100:96,1000:0 >/dev/null
$py - "$work" <<'PY' || fail "six channels"
import sys
sys.path.insert(0, sys.argv[1])
import wav
_, y = wav.read(sys.argv[1] + '/six.wav')
assert len(y) == 6 and len(y[0]) == 96000
PY

# Every command line of the table: its exit code and a line of standard error that must appear.
# Failures say one line and leave no file (x.*) and no partial one; an existing OUT is not damaged.
printf 'keep me' > "$work/existing.wav"
$py - "$work" <<'PY'
import sys, wave
work = sys.argv[1]
with wave.open(work + '/rate.wav', 'wb') as out:
    out.setnchannels(2); out.setsampwidth(2); out.setframerate(22050); out.writeframes(b'\0' * 4 * 2205)
whole = open(work + '/in.wav', 'rb').read()
open(work + '/cut.wav', 'wb').write(whole[:len(whole) // 2])
PY
printf 'not audio' > "$work/junk.wav"
mkdir -p "$work/sub"
cases=$(cat <<'TABLE'
1 | cannot read missing.wav                              | missing.wav x.wav
1 | cannot read junk.wav                                 | junk.wav x.wav
1 | OUT must not be IN                                   | in.wav in.wav
1 | OUT must not be IN                                   | in.wav ./in.wav
1 | OUT must not be IN                                   | sub/../in.wav in.wav
1 | unknown parameter 'loudness'                         | in.wav existing.wav --set loudness=1
1 | no value for 'chain_gain'                            | in.wav existing.wav --set chain_gain
1 | malformed value '100:96,1000' for eq_curve           | in.wav existing.wav --set eq_curve=100:96,1000
1 | malformed value 'yes' for leveller_enable: 0 or 1    | in.wav existing.wav --set leveller_enable=yes
1 | fewer than the file's 2 channels                     | in.wav existing.wav --channels 1
1 | an endpoint has at most 8 channels                   | in.wav existing.wav --channels 9
1 | cannot write no/such/dir/out.wav                     | in.wav no/such/dir/out.wav
1 | refuses 22050 Hz .* takes 32000, 44100, 48000, 96000 and 192000 Hz | rate.wav existing.wav
1 | unknown extension '.xyz'; .* one of .*flac            | in.wav x.xyz
1 | OUT has no extension                                 | in.wav x
2 | --endpoint: .*not in                                 | in.wav x.wav --endpoint car
0 | ^Usage: apo-render                                   | --help
0 | leveller_enable=0: overridden: without virtualizer_enable the APO switches its standard feature group on | in.wav sub/y.wav --set leveller_enable=0
0 | dynamics_steer_enable=0: the standard feature group switches dynamics steering on over it | in.wav sub/y.wav --set dynamics_steer_enable=0
0 | leveller_amount=99: the value 99 is clamped to 10 \(range 0 \.\.\. 10\) | in.wav sub/y.wav --set leveller_amount=99
0 | chain_gain=100000: the value 100000 is clamped to 480 | in.wav sub/y.wav --set chain_gain=100000
0 | low_shelf_frequency=-1: the value -1 is clamped to 2000 .*unsigned | in.wav sub/y.wav --set low_shelf_frequency=-1
0 | spkvirt_coeff_set=12: 12 is taken as the set for 10 degrees | in.wav sub/y.wav --set spkvirt_coeff_set=12
0 | leveller_enable=5: 5 is taken as 1                   | in.wav sub/y.wav --set virtualizer_enable=1 --set leveller_enable=5
0 | eq_curve=1000:0,100:96: refused by the core, which keeps its previous value: its frequencies must rise | in.wav sub/y.wav --set eq_curve=1000:0,100:96
0 | eq_curve=10:0,20:96: refused .*two of its points lie at or below 20 Hz | in.wav sub/y.wav --set eq_curve=10:0,20:96
0 | eq_curve=100:600: gain 600 is clamped to 576         | in.wav sub/y.wav --set eq_curve=100:600
0 | refused .*21 points, where 1 to 20 are taken          | in.wav sub/y.wav --set eq_curve=100:0,200:0,300:0,400:0,500:0,600:0,700:0,800:0,900:0,1000:0,1100:0,1200:0,1300:0,1400:0,1500:0,1600:0,1700:0,1800:0,1900:0,2000:0,2100:0
0 | regulator_thresholds=100:0:-10:0: refused .*a low threshold lies above its high threshold | in.wav sub/y.wav --set regulator_thresholds=100:0:-10:0
0 | vbass_mode=7: refused .*7 lies outside 0 ... 3        | in.wav sub/y.wav --set vbass_mode=7
0 | vbass_gain=-96: no effect: the APO runs its core without virtual bass | in.wav sub/y.wav --set vbass_gain=-96
0 | leveller_enable=1: no effect: with --effects off     | in.wav sub/y.wav --effects off --set leveller_enable=1
0 | leveller_amount=3: no effect while leveller_enable is off | in.wav sub/y.wav --set virtualizer_enable=0 --set leveller_amount=3
0 | hpvirt_gain=-96: no effect while the headphone virtualizer is off | in.wav sub/y.wav --set virtualizer_enable=1 --set hpvirt_gain=-96
0 | spkvirt_frequency=500: no effect while the speaker virtualizer is off | in.wav sub/y.wav --endpoint headphones --set virtualizer_enable=1 --set spkvirt_frequency=500
0 | eq_enable=1: changes nothing yet: the eq curve is flat | in.wav sub/y.wav --set virtualizer_enable=1 --set eq_enable=1
0 | leveller_enable=1: no effect: a later --set of leveller_enable replaces it | in.wav sub/y.wav --set virtualizer_enable=1 --set leveller_enable=1 --set leveller_enable=0
0 | cut.wav is truncated: its header promises 384000 bytes of audio, 191978 are present; rendering the 47994 frames | cut.wav sub/y.wav
TABLE
)
while IFS='|' read -r want pattern args; do
  want=${want// /}
  pattern=$(echo "$pattern" | sed 's/ *$//; s/^ //')
  rc=0
  # shellcheck disable=SC2086  # the arguments are split as a shell would
  err=$(cd "$work" && "$render" $args 2>&1 >"$work/stdout.txt") || rc=$?
  [ "$want" -ne 1 ] || err=$err$'\n'
  [ "$rc" -eq "$want" ] || fail "exit $rc, not $want, for: $args ($err)"
  out=$err
  [ "$want" -ne 0 ] || out=$err$'\n'$(cat "$work/stdout.txt")
  echo "$out" | grep -Eq -- "$pattern" || fail "for '$args' wanted '$pattern', got: $out"
  if [ "$want" -eq 1 ]; then
    [ "$(echo "$err" | grep -c .)" -eq 1 ] || fail "more than one line for '$args': $err"
  fi
done <<< "$cases"
[ "$(cat "$work/existing.wav")" = "keep me" ] || fail "an existing file was damaged"
[ -z "$(find "$work" -name '*partial*')" ] || fail "a partial file was left"
[ -z "$(find "$work" -maxdepth 1 -name 'x*')" ] || fail "a file was left after a failure"

# What the tool says about the sound holds: a setting it calls overridden or without effect leaves
# the bits as they were, and one it says nothing about changes them.
bits() {  # bits NAME ARGS...: renders in.wav into NAME.wav
  local name=$1; shift
  "$render" "$work/in.wav" "$work/$name.wav" "$@" >/dev/null 2>"$work/$name.err"
}
bits group --endpoint headphones
bits group-leveller-off --endpoint headphones --set leveller_enable=0
cmp -s "$work/group.wav" "$work/group-leveller-off.wav" || fail "an overridden switch changed the sound"
bits chosen --endpoint headphones --set virtualizer_enable=1
bits chosen-idle --endpoint headphones --set virtualizer_enable=1 --set leveller_amount=2 --set eq_enable=1 \
  --set spkvirt_coeff_set=30 --set bandgain_curve=100:200,1000:-200 --set vbass_mode=2
cmp -s "$work/chosen.wav" "$work/chosen-idle.wav" || fail "settings said to change nothing changed the sound"
[ "$(grep -c . "$work/chosen-idle.err")" -eq 5 ] || fail "not every idle setting was named: $(cat "$work/chosen-idle.err")"
bits chosen-leveller --endpoint headphones --set virtualizer_enable=1 --set leveller_enable=1
! cmp -s "$work/chosen.wav" "$work/chosen-leveller.wav" || fail "leveller_enable=1 beside virtualizer_enable changed nothing"
[ ! -s "$work/chosen-leveller.err" ] || fail "a setting that acts was reported: $(cat "$work/chosen-leveller.err")"

# The summary: the effect list as the APO reports it, the switches that are on, the levels.
"$render" "$work/in.wav" "$work/summary.wav" --endpoint headphones --set virtualizer_enable=1 \
  --set leveller_enable=1 --set regulator_enable=1 >"$work/summary.txt"
grep -q '^effect list: speaker protection, loudness equalizer, virtual headphones$' "$work/summary.txt" ||
  fail "effect list: $(cat "$work/summary.txt")"
grep -q '^features on: virtualizer_enable (headphone virtualizer), regulator_enable, upmix_enable, leveller_enable$' \
  "$work/summary.txt" || fail "features: $(cat "$work/summary.txt")"
grep -Eq '^level: input -1[0-9]\.[0-9] dBFS RMS, output -?[0-9.]+ dBFS RMS \([+-][0-9.]+ dB\)$' "$work/summary.txt" ||
  fail "level: $(cat "$work/summary.txt")"
"$render" "$work/in.wav" "$work/group.wav" >"$work/summary.txt"
grep -q '^features on: .*leveller_enable, gain_compensation_enable (the standard feature group)$' "$work/summary.txt" ||
  fail "group features: $(cat "$work/summary.txt")"

# OUT's extension chooses the format; the samples of a FLAC are those of the float WAV to 24 bits.
for ext in flac aiff caf oga; do
  "$render" "$work/in.wav" "$work/fmt.$ext" --effects off >"$work/fmt.txt"
  file_type=$($py -c "import sys; print(open(sys.argv[1], 'rb').read(4))" "$work/fmt.$ext")
  case "$ext:$file_type" in
    flac:*fLaC* | aiff:*FORM* | caf:*caff* | oga:*OggS*) ;;
    *) fail "$ext written as $file_type" ;;
  esac
done
grep -q '^output: FLAC .*, Signed 24 bit PCM$' <("$render" "$work/in.wav" "$work/fmt.flac" --effects off) ||
  fail "FLAC summary"

# Help lists every parameter with its range, the standard feature group and the rates.
"$render" --help > "$work/help.txt"
for name in chain_gain leveller_enable eq_curve channel_eq_curves regulator_thresholds vbass_gains virtualizer_enable; do
  grep -q "^  $name " "$work/help.txt" || fail "--help lacks $name"
done
grep -q 'standard feature group' "$work/help.txt" || fail "--help lacks the feature group note"
grep -q '32000, 44100, 48000, 96000 and 192000 Hz' "$work/help.txt" || fail "--help lacks the rates"
echo "1 passed, 0 failed"
