#!/usr/bin/python3
"""Runs zet_bench and the FFmpeg yardstick on the same stereo 48000 Hz programme and prints the
measured figures beside the targets; with --dll-bench, also the Windows DLL's figures beside the
core's.

Usage: bench/report.py BENCH_BINARY [--quick] [--runs N] [--json PATH] [--dll-bench COMMAND...]

COMMAND (the rest of the line) runs zet_dll_bench with its DLL, for instance under Wine; the report
adds --json and, with --quick, --quick to it.

The yardstick runs FFmpeg's general-purpose filters on one thread; its start-up cost (the SOFA file,
the filter set-up) is taken out by subtracting a short run from a long one. Every figure is CPU time.

The two sides run interleaved, N rounds (5 unless --runs says otherwise; 1 with --quick), each round
FFmpeg's chains and then the whole zet_bench suite, and every figure is the fastest of its rounds:
what the neighbours' load adds only ever slows a run down, and interleaving spreads a change of load
over both sides. The load average is printed before every round and beside the results, so that a
figure taken on a loaded machine reads as such.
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


def ffmpeg_cpu_seconds(chain, raw, seconds):
    """CPU time of one FFmpeg run of chain over the first `seconds` of the raw programme."""
    command = ["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-threads", "1",
               "-filter_threads", "1", "-filter_complex_threads", "1",
               "-f", "f32le", "-ar", str(RATE), "-ac", "2", "-channel_layout", "stereo",
               "-t", str(seconds), "-i", raw, "-af", chain, "-f", "null", "-"]
    return child_cpu_seconds(command)


def load_text():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def fastest_runs(rounds):
    """Per benchmark, its fastest run over all rounds (the percentile rows: the lowest p99.9)."""
    runs = {}
    for data in rounds:
        for b in data["benchmarks"]:
            if b.get("run_type") == "aggregate":
                continue
            name = b.get("run_name", b["name"]).split("/iterations:")[0].split("/repeats:")[0]
            key = "wall_p999_us" if name.startswith("percentile/") else "cpu_time"
            if name not in runs or b[key] < runs[name][key]:
                runs[name] = b
    return runs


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
    rounds_wanted = int(argv[argv.index("--runs") + 1]) if "--runs" in argv else (1 if quick else 5)
    short_s, long_s = (1, 3) if quick else (4, 40)
    chains = dict(YARDSTICKS, pass_through="anull")

    loads = [os.getloadavg()[0]]
    print(f"load average at the start: {load_text()}", flush=True)
    with tempfile.TemporaryDirectory() as work:
        raw = os.path.join(work, "programme.f32le")
        subprocess.run([binary, "--write-programme", raw, str(long_s)], check=True)
        ffmpeg = {name: {"short": [], "long": []} for name in chains}
        rounds = []
        for r in range(rounds_wanted):
            print(f"# round {r + 1} of {rounds_wanted}: FFmpeg, then zet_bench (load average {load_text()})",
                  flush=True)
            for name, chain in chains.items():
                ffmpeg[name]["long"].append(ffmpeg_cpu_seconds(chain, raw, long_s))
                ffmpeg[name]["short"].append(ffmpeg_cpu_seconds(chain, raw, short_s))
            loads.append(os.getloadavg()[0])
            results = os.path.join(work, f"results{r}.json")
            args = [binary, "--benchmark_out=" + results, "--benchmark_out_format=json",
                    "--benchmark_format=console"]
            args += ["--quick", "--benchmark_min_time=0.001"] if quick else ["--benchmark_min_time=1"]
            subprocess.run(args, check=True, stdout=sys.stderr if quick else subprocess.DEVNULL)
            with open(results) as f:
                rounds.append(json.load(f))
            loads.append(os.getloadavg()[0])
        # The fastest long run less the fastest short run: both carry the same start-up cost.
        per_audio_s = {name: (min(t["long"]) - min(t["short"])) / (long_s - short_s)
                       for name, t in ffmpeg.items()}
        pass_through = per_audio_s.pop("pass_through")
        yard = per_audio_s
        dll = None
        if dll_command:
            dll_results = os.path.join(work, "dll.json")
            print(f"# zet_dll_bench (load average {load_text()})", flush=True)
            subprocess.run(dll_command + ["--json", dll_results] + (["--quick"] if quick else []), check=True)
            with open(dll_results) as f:
                dll = json.load(f)
        if json_out:
            with open(json_out, "w") as f:
                json.dump({"rounds": rounds, "ffmpeg_cpu_s": ffmpeg, "yardstick_cpu_s_per_audio_s": yard,
                           "pass_through_cpu_s_per_audio_s": pass_through, "load_1min": loads,
                           "dll": dll}, f, indent=1)

    runs = fastest_runs(rounds)
    load_range = f"{min(loads):.1f} to {max(loads):.1f}"
    print()
    print(f"Fastest of {rounds_wanted} interleaved rounds of each side; one-minute load average "
          f"{load_range} over the rounds (this machine has {os.cpu_count()} CPUs).")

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
              0.2, 0.125)
    ratio_row("stereo: leveller, eq, regulator, limiter", "config/leveller_eq_regulator/music", "stereo",
              1.1, 1.0)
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
                     f"{b['block_us']:.0f} us block", f"{pct:.3f}", "<= 0.03", "yes" if pct <= 0.03 else "NO"))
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
    print(f"yardstick chains (ffmpeg, one thread, the fastest {long_s} s run less the fastest {short_s} s "
          f"run of the programme, {rounds_wanted} rounds):")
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
    print(f"# The Windows DLL under Wine, after the rounds: APOProcess per block, one thread, "
          f"{dll['repetitions']} repetitions")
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
