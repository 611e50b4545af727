#!/usr/bin/python3
"""Runs zet_bench and the FFmpeg yardstick on the same stereo 48000 Hz programme and prints the
measured figures beside the targets; with --dll-bench, also the Windows DLL's figures beside the
core's.

Usage: bench/report.py BENCH_BINARY [--quick] [--json PATH] [--dll-bench COMMAND...]

COMMAND (the rest of the line) runs zet_dll_bench with its DLL, for instance under Wine; the report
adds --json and, with --quick, --quick to it.

The yardstick runs FFmpeg's general-purpose filters on one thread; its start-up cost (the SOFA file,
the filter set-up) is taken out by subtracting a short run from a long one. Every figure is CPU time.
"""
import json
import os
import subprocess
import sys
import tempfile

KEMAR = "/usr/share/libmysofa/MIT_KEMAR_normal_pinna.sofa"
YARDSTICKS = {
    "standard": f"surround=chl_out=7.1,dynaudnorm,sofalizer=sofa={KEMAR},superequalizer,alimiter",
    "stereo": "dynaudnorm,superequalizer,alimiter",
}
RATE = 48000
BLOCK = 256


def child_cpu_seconds(command):
    """CPU time (user + system) of one run of command."""
    proc = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"bench: failed: {' '.join(command)}")
    return usage.ru_utime + usage.ru_stime


def ffmpeg_seconds_per_audio_second(chain, raw, short_s, long_s, tries):
    def run(seconds):
        command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
                   "-filter_threads", "1", "-filter_complex_threads", "1",
                   "-f", "f32le", "-ar", str(RATE), "-ac", "2", "-channel_layout", "stereo",
                   "-t", str(seconds), "-i", raw, "-af", chain, "-f", "null", "-"]
        return min(child_cpu_seconds(command) for _ in range(tries))
    return (run(long_s) - run(short_s)) / (long_s - short_s)


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    binary = sys.argv[1]
    argv = sys.argv
    dll_command = None
    if "--dll-bench" in argv:
        at = argv.index("--dll-bench")
        argv, dll_command = argv[:at], argv[at + 1:]
    quick = "--quick" in argv
    json_out = argv[argv.index("--json") + 1] if "--json" in argv else None
    print(f"load average at the start: {' '.join(f'{v:.2f}' for v in os.getloadavg())}", flush=True)
    short_s, long_s, tries = (1, 3, 1) if quick else (4, 40, 3)

    with tempfile.TemporaryDirectory() as work:
        raw = os.path.join(work, "programme.f32le")
        subprocess.run([binary, "--write-programme", raw, str(long_s)], check=True)
        yard = {name: ffmpeg_seconds_per_audio_second(chain, raw, short_s, long_s, tries)
                for name, chain in YARDSTICKS.items()}
        # What FFmpeg spends around its filters (reading and parsing the file, the null output):
        # the core's figures hold no such work. Shown beside the ratios, not taken out of them.
        pass_through = ffmpeg_seconds_per_audio_second("anull", raw, short_s, long_s, tries)
        results = os.path.join(work, "results.json")
        args = [binary, "--benchmark_out=" + results, "--benchmark_out_format=json",
                "--benchmark_format=console"]
        args += ["--quick", "--benchmark_min_time=0.001"] if quick else ["--benchmark_min_time=1",
                                                                         "--benchmark_repetitions=5",
                                                                         "--benchmark_display_aggregates_only=true"]
        print("# zet_bench", flush=True)
        subprocess.run(args, check=True, stdout=sys.stderr if quick else None)
        with open(results) as f:
            data = json.load(f)
        dll = None
        if dll_command:
            dll_results = os.path.join(work, "dll.json")
            print(f"# zet_dll_bench (load average {' '.join(f'{v:.2f}' for v in os.getloadavg())})", flush=True)
            subprocess.run(dll_command + ["--json", dll_results] + (["--quick"] if quick else []), check=True)
            with open(dll_results) as f:
                dll = json.load(f)
        if json_out:
            with open(json_out, "w") as f:
                json.dump({"bench": data, "yardstick_cpu_s_per_audio_s": yard,
                           "pass_through_cpu_s_per_audio_s": pass_through, "dll": dll}, f, indent=1)

    # Each figure is the fastest of its repetitions: on a shared machine the others carry the
    # neighbours' load.
    runs = {}
    for b in data["benchmarks"]:
        if b.get("run_type") == "aggregate":
            continue
        name = b.get("run_name", b["name"]).split("/iterations:")[0].split("/repeats:")[0]
        if name not in runs or b["cpu_time"] < runs[name]["cpu_time"]:
            runs[name] = b

    def cpu_us(name):
        b = runs[name]
        scale = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]
        return b["cpu_time"] * scale

    block_s = BLOCK / RATE

    def core_per_audio_s(name):
        return cpu_us(name) * 1e-6 / block_s

    print()
    print("# Modules, per 256-frame block at 48000 Hz (standard configuration for headphones)")
    print(f"{'module':34} {'CPU us/block':>12} {'x real time':>12}")
    overhead = cpu_us("module/pause_resume_overhead")
    for name in runs:
        if name.startswith("module/") and name != "module/pause_resume_overhead":
            us = cpu_us(name)
            print(f"{name[7:]:34} {us:12.2f} {block_s * 1e6 / us:12.0f}")
    print(f"(the timer's own pause and resume, not subtracted: {overhead:.2f} us)")

    print()
    print("# Whole configurations against the yardstick (CPU time per second of audio)")
    rows = []

    def ratio_row(work, name, yard_name, limit, aim):
        core = core_per_audio_s(name)
        y = yard[yard_name]
        ratio = core / y
        rows.append((work, f"{1 / core:.0f}x", f"{1 / y:.0f}x", f"{ratio:.3f}",
                     f"<= {limit}" + (f" (aim {aim})" if aim else ""), "yes" if ratio <= limit else "NO"))

    ratio_row("stereo in, standard group, headphones", "config/standard_headphones/music", "standard",
              0.25, 0.125)
    ratio_row("stereo: leveller, eq, regulator, limiter", "config/leveller_eq_regulator/music", "stereo",
              1.5, 1.0)
    music = cpu_us("config/leveller_eq_regulator/music")
    for case in ("silence", "tail", "tail_ftz"):
        r = cpu_us(f"config/leveller_eq_regulator/{case}") / music
        rows.append((f"stereo chain on {case}", f"{block_s * 1e6 / cpu_us(f'config/leveller_eq_regulator/{case}'):.0f}x",
                     "same chain on music", f"{r:.3f}", "<= 1.1", "yes" if r <= 1.1 else "NO"))
    music = cpu_us("config/standard_headphones/music")
    for case in ("silence", "tail", "tail_ftz"):
        r = cpu_us(f"config/standard_headphones/{case}") / music
        rows.append((f"standard group on {case}", f"{block_s * 1e6 / cpu_us(f'config/standard_headphones/{case}'):.0f}x",
                     "same chain on music", f"{r:.3f}", "<= 1.1", "yes" if r <= 1.1 else "NO"))
    for layout in ("speakers", "headphones"):
        b = runs[f"percentile/8ch_192k_{layout}"]
        pct = b["wall_p999_pct"] / 100
        rows.append((f"p99.9 block, commit every block, 8ch 192k, {layout}",
                     f"{b['wall_p999_us']:.0f} us wall ({b['cpu_p999_us']:.0f} us CPU)",
                     f"{b['block_us']:.0f} us block", f"{pct:.3f}", "<= 0.05", "yes" if pct <= 0.05 else "NO"))
    for rate, limit in ((48000, 384), (192000, 1024)):
        b = runs[f"memory/{rate}"]
        kib = b["total_kib"]
        rows.append((f"instance + scratch at {rate} Hz",
                     f"{b['instance_bytes']:.0f} + {b['scratch_bytes']:.0f} B", "", f"{kib:.1f} KiB",
                     f"<= {limit} KiB", "yes" if kib <= limit else "NO"))
    widths = [max(len(str(r[i])) for r in rows + [("work", "core", "yardstick", "ratio", "must reach", "met")])
              for i in range(6)]
    header = ("work", "core", "yardstick", "ratio", "must reach", "met")
    for r in [header] + rows:
        print("  ".join(str(v).ljust(w) for v, w in zip(r, widths)))
    print()
    print(f"yardstick chains (ffmpeg, one thread, {long_s} s less {short_s} s of the programme, "
          f"fastest of {tries}):")
    for name, chain in YARDSTICKS.items():
        print(f"  {name}: {chain}: {1 / yard[name]:.0f}x real time")
    print(f"  FFmpeg's pass-through (anull), included in both: {1 / pass_through:.0f}x real time; "
          f"without it the ratios would be "
          f"{core_per_audio_s('config/standard_headphones/music') / (yard['standard'] - pass_through):.3f} and "
          f"{core_per_audio_s('config/leveller_eq_regulator/music') / (yard['stereo'] - pass_through):.3f}")
    if dll:
        print_dll(dll, runs, yard)


def print_dll(dll, runs, yard):
    """The DLL's figures beside the core's: the cost per block of the fastest repetition on both
    sides, the DLL's percentiles as the medians of its repetitions."""
    def core_us(name):
        b = runs[name]
        return b["cpu_time"] * {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}[b["time_unit"]]

    print()
    print(f"# The Windows DLL under Wine: APOProcess per block, one thread, {dll['repetitions']} repetitions")
    rows = [("work", "DLL us/block", "core us/block", "DLL/core", "DLL median", "DLL p99.9", "p99.9/block",
             "DLL x real time", "DLL/yardstick")]
    yardsticks = {"standard_headphones/music": "standard", "leveller_eq_regulator/music": "stereo"}
    for name, d in dll["measurements"].items():
        if name.startswith("percentile/"):
            core = runs[name]["wall_p50_us"]
            core_label = f"{core:.2f} (median)"
        else:
            core_name = "config/" + name + ("_ftz" if name.endswith("/tail") else "")
            core = core_us(core_name)
            core_label = f"{core:.2f}"
        per_block = d["median_us"] if name.startswith("percentile/") else d["per_block_us"]
        against_yard = ""
        if name in yardsticks:
            against_yard = f"{d['per_block_us'] / d['block_us'] / yard[yardsticks[name]]:.3f}"
        rows.append((name, f"{d['per_block_us']:.2f}", core_label, f"{per_block / core:.2f}",
                     f"{d['median_us']:.2f}", f"{d['p999_us']:.2f}", f"{d['p999_us'] / d['block_us']:.3f}",
                     f"{d['x_realtime']:.0f}x", against_yard))
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    for r in rows:
        print("  ".join(v.ljust(w) for v, w in zip(r, widths)))
    print("(us/block: the long run less the short one over the blocks between, the DLL's in wall time, the "
          "core's in CPU time; the percentile rows compare medians, with a parameter change before every "
          "block; the tail rows compare with the core's flushed tail, as the APO flushes denormals around "
          "every block)")


if __name__ == "__main__":
    main()
