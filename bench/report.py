#!/usr/bin/env python3
"""report.py RAWDIR RESULTS.md: turns bench/run.sh's raw figures into a table."""
import json
import statistics
import os
import re
import sys

raw, target = sys.argv[1], sys.argv[2]


def path(name):
    return os.path.join(raw, name)


def keyvalues(name):
    values = {}
    with open(path(name)) as f:
        for line in f:
            if "=" in line:
                key, value = line.rstrip("\n").split("=", 1)
                values[key] = value
    return values


machine = keyvalues("machine.txt")
figures = keyvalues("figures.txt")


def hyperfine(name):
    """(floor, quillou): every round of NAME merged per command."""
    import glob
    merged = {}
    for round_file in sorted(glob.glob(path(name + ".round*.json"))):
        with open(round_file) as f:
            for result in json.load(f)["results"]:
                entry = merged.setdefault(result["command"], {"times": [], "user": 0.0, "system": 0.0})
                runs = len(result["times"])
                entry["times"].extend(result["times"])
                entry["user"] += result["user"] * runs
                entry["system"] += result["system"] * runs
    for entry in merged.values():
        times = sorted(entry["times"])
        n = len(times)
        entry["user"] /= n
        entry["system"] /= n
        entry["median"] = statistics.median(times)
        entry["mean"] = statistics.fmean(times)
        entry["stddev"] = statistics.stdev(times) if n > 1 else 0.0
        entry["p10"] = times[int(0.1 * (n - 1))]
    return merged


def gnu_time(name):
    text = open(path(name)).read()

    def number(label):
        return float(re.search(re.escape(label) + r"\s*([0-9.]+)", text).group(1))

    return {
        "user_s": number("User time (seconds):"),
        "sys_s": number("System time (seconds):"),
        "maxrss_kib": int(number("Maximum resident set size (kbytes):")),
        "elapsed": re.search(r"Elapsed \(wall clock\) time.*: (\S+)", text).group(1),
    }


def ms(seconds):
    return "%.2f ms" % (seconds * 1000)


def timing(result):
    return "%s (p10 %s; mean %s ± %s; CPU %s; %d runs)" % (
        ms(result["median"]), ms(result["p10"]), ms(result["mean"]).replace(" ms", ""),
        ms(result["stddev"]), ms(result["user"] + result["system"]), len(result["times"]))


rows = []    # (number, benchmark, figure, floor, ratio, goal, met)
misses = []  # (number, how much)


def row(number, benchmark, figure, floor, ratio, goal, met, miss=None):
    rows.append((number, benchmark, figure, floor, ratio, goal,
                 "—" if met is None else "yes" if met else "**no**"))
    if met is False:
        misses.append((number, miss or ""))


def without_wrapper(merged, program):
    """PROGRAM's figures of MERGED, and a note on the wrapper taken off them."""
    floor, quillou = merged["floor"], merged[program]
    if "floor_stdin" not in merged:
        return quillou, ""
    # quillou ran under stdin_from; what that adds is measured on the floor,
    # which reads nothing, and taken off quillou's figures.
    added = {k: merged["floor_stdin"][k] - floor[k] for k in ("median", "p10", "user", "system")}
    raw_ratio = quillou["median"] / floor["median"]
    quillou = dict(quillou)
    for k in added:
        quillou[k] -= added[k]
    return quillou, "; stdin_from added %s, taken off (uncorrected ratio %.2f×)" % (
        ms(added["median"]), raw_ratio)


def timed_pair(number, benchmark, name, limit, floor_label, program="quillou"):
    merged = hyperfine(name)
    floor = merged["floor"]
    quillou, wrapper = without_wrapper(merged, program)
    ratio = quillou["median"] / floor["median"]
    low_ratio = quillou["p10"] / floor["p10"]
    cpu_ratio = (quillou["user"] + quillou["system"]) / (floor["user"] + floor["system"])
    load = "load %s→%s" % (figures.get(name + "_load_before", "?"), figures.get(name + "_load_after", "?"))
    row(number, benchmark + " (%s%s)" % (load, wrapper), timing(quillou),
        "%s: %s" % (floor_label, timing(floor)),
        "%.2f× (p10 %.2f×, CPU %.2f×)" % (ratio, low_ratio, cpu_ratio), "≤ %g×" % limit, ratio <= limit,
        "%.2f× against ≤ %g×, %.0f%% over the goal (median %s; the goal allows %s); "
        "p10 ratio %.2f×, CPU-time ratio %.2f×" % (
            ratio, limit, (ratio / limit - 1) * 100, ms(quillou["median"]),
            ms(floor["median"] * limit), low_ratio, cpu_ratio))


KIB = 1024
MIB = 1024 * 1024


def linked_dynamically(number, name, program, floor_label):
    """PROGRAM as linked before the static link, timed in the same rounds."""
    merged = hyperfine(name)
    if program + "_dynamic" not in merged:
        return
    floor = merged["floor"]
    dynamic, wrapper = without_wrapper(merged, program + "_dynamic")
    row(number, "the same, %s linked dynamically against libc.so.6 as before the static link"
        " (for reference%s)" % (program, wrapper), timing(dynamic),
        "%s: %s" % (floor_label, ms(floor["median"])),
        "%.2f× (p10 %.2f×, CPU %.2f×)" % (
            dynamic["median"] / floor["median"], dynamic["p10"] / floor["p10"],
            (dynamic["user"] + dynamic["system"]) / (floor["user"] + floor["system"])),
        "(for reference)", None)


timed_pair("1", "start-up to exit, `QUIT` in, no IO area (native)", "b1", 1.2,
           "static C `write`")
linked_dynamically("1", "b1", "quillou", "static C `write`")
b1 = hyperfine("b1")
if "floor_dynamic" in b1:
    dynamic = b1["floor_dynamic"]
    row("1", "the floor itself linked dynamically against libc.so.6"
        " (for reference: what the loader alone costs a program)", timing(dynamic),
        "static C `write`: %s" % ms(b1["floor"]["median"]),
        "%.2f×" % (dynamic["median"] / b1["floor"]["median"]), "(for reference)", None)
ir_q, ir_f = int(figures["b1_ir_quillou"]), int(figures["b1_ir_floor_startup"])
ir_d = figures.get("b1_ir_quillou_dynamic")
row("1", "the same session in instructions (callgrind: ld.so and user space, not the kernel)",
    "%d instructions%s" % (ir_q, "; linked dynamically: %s" % ir_d if ir_d else ""),
    "%d instructions" % ir_f, "%.1f×" % (ir_q / ir_f), "(for reference)", None)
timed_pair("2", "the same under 32-bit Wine (i686 quillou.exe)" if figures.get("b2_bits") == "32"
           else "the same under 64-bit Wine (x86-64 build of the Windows sources)",
           "b2", 1.3, "mingw C `WriteFile`")
timed_pair("3", "100,000 STATs with quillosim's IO area, output through `| cat > /dev/null`"
           " (%.1f MB out)" % (int(figures["b3_bytes"]) / 1e6), "b3", 2,
           "`cat` of the same bytes `| cat > /dev/null`")

ir0, ir1 = int(figures["b4_ir_0"]), int(figures["b4_ir_10000"])
per_stat = (ir1 - ir0) / 10000
row("4", "instructions per STAT turn (callgrind, (10,000 STATs − 0 STATs) / 10,000)",
    "%.0f instructions" % per_stat, "—", "—", "≤ 5,000", per_stat <= 5000,
    "%.0f against ≤ 5,000: %.0f%% over" % (per_stat, (per_stat / 5000 - 1) * 100))

timed_pair("5", "one 1 GiB line, then `QUIT` (no IO area)", "b5", 2, "`wc -l` on the same bytes")
rss5 = gnu_time("b5.quillou.time")["maxrss_kib"]
rss5wc = gnu_time("b5.wc.time")["maxrss_kib"]
row("5", "peak RSS of that session", "%d KiB" % rss5, "`wc -l`: %d KiB" % rss5wc,
    "%.2f×" % (rss5 / rss5wc), "≤ 4 MiB", rss5 * KIB <= 4 * MIB,
    "%d KiB against ≤ 4096 KiB" % rss5)

rss6 = gnu_time("b6.time")["maxrss_kib"]
rss6floor = gnu_time("b6.floor.time")["maxrss_kib"]
row("6", "peak RSS, 1,000 mixed turns with quillosim (%s \":\" answers)" % figures["b6_answers"],
    "%d KiB" % rss6, "(static C floor of #1: %d KiB)" % rss6floor, "—", "≤ 4 MiB",
    rss6 * KIB <= 4 * MIB, "%d KiB against ≤ 4096 KiB" % rss6)

a0, a1 = int(figures["b7_allocs_0"]), int(figures["b7_allocs_10000"])
per_turn = (a1 - a0) / 10000
row("7", "heap allocations per turn (memcheck; 10,000 mixed turns − 0 turns; %d vs %d allocs)"
    % (a1, a0), "%g" % per_turn, "—", "—", "0", a1 == a0,
    "%d allocations in 10,000 turns" % (a1 - a0))

for key, label in (("b8_win32", "quillou.exe, i686, static, stripped"),
                   ("b8_native", "native quillou, Release, stripped")):
    size = int(figures[key])
    row("8", "size of " + label, "%d bytes (%.1f KiB)" % (size, size / KIB), "—", "—",
        "≤ 256 KiB", size <= 256 * KIB, "%.1f KiB against ≤ 256 KiB" % (size / KIB))

lat = json.load(open(path("b9.json")))
row("9", "answer latency, max over %d \":\" commands (the benchmark's own sleeps woke up to %.1f ms late in the same run)" % (
    lat["count"], lat["max_own_oversleep_ms"]), "%.1f ms" % lat["max_ms"],
    "100 ms poll", "%.2f×" % (lat["max_ms"] / 100), "≤ 105 ms", lat["max_ms"] <= 105,
    "max %.1f ms against ≤ 105 ms" % lat["max_ms"])
row("9", "answer latency, mean (median %.1f, p90 %.1f, min %.1f)" % (
    lat["median_ms"], lat["p90_ms"], lat["min_ms"]), "%.1f ms" % lat["mean_ms"],
    "50 ms (half the poll)", "%.2f×" % (lat["mean_ms"] / 50), "≈ 50 ms (40..60)",
    40 <= lat["mean_ms"] <= 60, "mean %.1f ms" % lat["mean_ms"])

t10 = gnu_time("b10.time")


def rusage_cpu_ms(name):
    """user+sys of each session rusage_run recorded in NAME, in ms."""
    sessions = []
    for line in open(path(name)):
        fields = [int(x) for x in line.split()]
        sessions.append((fields[0] + fields[1]) / 1000)
    return sessions


cpu_time = (t10["user_s"] + t10["sys_s"]) * 1000
cpu_waits = rusage_cpu_ms("b10.rusage.wait")
cpu_wait = statistics.median(cpu_waits)
cpu_nowait = rusage_cpu_ms("b10.rusage.nowait")[0]
cpu_floors = rusage_cpu_ms("b10.rusage.floor")
cpu_floor = statistics.median(cpu_floors)
row("10", "CPU (user+sys) of quillou, session waiting 10 s for one answer (wall %s)" % t10["elapsed"],
    "%.2f ms (median of %d sessions, wait4 µs: %s); `time -v`, 10 ms steps, one more session: %.0f ms" % (
        cpu_wait, len(cpu_waits), ", ".join("%.2f" % x for x in cpu_waits), cpu_time),
    "100 sleeps of 100 ms alone (`bench/floor_sleep.c`): %.2f ms (median of %s); "
    "the same session answered at once: %.2f ms" % (
        cpu_floor, ", ".join("%.2f" % x for x in cpu_floors), cpu_nowait),
    "%.2f×" % (cpu_wait / cpu_floor) if cpu_floor > 0 else "—", "≤ 20 ms",
    cpu_wait <= 20, "%.2f ms (median) against ≤ 20 ms" % cpu_wait)

timed_pair("11", "one `quillostat --json` snapshot, quillosim's IO area (native)", "b11", 1.2,
           "static C `write` of the same JSON line", program="quillostat")
linked_dynamically("11", "b11", "quillostat", "static C `write`")

# A minute of --live at 0.25 s, scaled to an hour; the goal is 1 % of one
# core: 36 s of CPU per hour.
live_minutes = rusage_cpu_ms("b12.rusage")
live_hour_s = statistics.median(live_minutes) * 60 / 1000
row("12", "CPU (user+sys) of `quillostat --live 0.25` per hour, 80x24 pseudo terminal, "
    "stand-in `--live` (median of %d one-minute runs, ms: %s; scaled ×60)" % (
        len(live_minutes), ", ".join("%.1f" % x for x in live_minutes)),
    "%.2f s per hour (%.3f %% of a core)" % (live_hour_s, live_hour_s / 36),
    "—", "—", "≤ 36 s (1 % of a core)", live_hour_s <= 36,
    "%.2f s per hour" % live_hour_s)

# --- Write -------------------------------------------------------------------
out = []
out.append("# QuilloU benchmark results\n")
out.append("Written by `bench/run.sh` (raw figures: `build/bench-results/`).\n")
out.append("Machine: %s cores, %s, %s, %s; measured %s; load average at start %s. "
           "Shared and noisy: other builds may have run alongside.\n" % (
               machine["nproc"], machine["cpu"], machine["kernel"], machine["os"],
               machine["date"], machine["load"]))
out.append("Tools: gcc %s, mingw-w64 gcc %s, %s, hyperfine %s, %s. Sessions ran with %s "
           "and the locale of run.sh's environment (%s).\n" % (
    machine["gcc"], machine["mingw"], machine["wine"], machine["hyperfine"],
    machine["valgrind"], machine["shm"], machine.get("locale", "not recorded")))
out.append("bench/run.sh took %s s in all (builds included).\n" % figures["run_seconds"])
if os.path.exists(path("loads.txt")):
    loads = [line.split(" ", 1) for line in open(path("loads.txt")).read().splitlines()]
    out.append("Load average (1 min) as each benchmark started: %s. With %s cores, a load above "
               "that means other work competed for the CPU during the timings.\n" % (
                   ", ".join("#%s %s" % (k, v) for k, v in loads), machine["nproc"]))
out.append("| # | Benchmark | Figure | Floor | Ratio | Goal | Met |")
out.append("|---|---|---|---|---|---|---|")
for r in rows:
    out.append("| " + " | ".join(r) + " |")
out.append("")
checked = [r for r in rows if r[6] != "—"]
out.append("Goals met: %d of %d rows with a goal.\n" % (len(checked) - len(misses), len(checked)))

out.append("## How each figure is taken\n")
out.append("""- Builds: native `Release` (`build/bench-native`: quillou and quillostat
  static-pie, as the build links them), the same linked dynamically against
  libc.so.6 as before (`build/bench-native-dynamic`, `-DQUILLOU_STATIC_PROGRAMS=OFF`,
  only for the reference rows of #1 and #11), Windows `MinSizeRel` as in the
  presets (`build/bench-win32` i686, `build/bench-win64` x86-64), tests off.
- Times (#1, #2, #3, #5) are wall-clock medians over several hyperfine rounds
  that alternate which command goes first; the ratio (and the goal check) is
  median over median. Beside it: the same ratio of the 10th percentiles (less
  touched by other load) and of the mean CPU time (user+sys of everything the
  command ran, from hyperfine). #3 and #5 run through `sh -c` (pipes and
  redirections), hyperfine subtracting the shell's own start-up.
- #1/#2 run without a shell (`hyperfine -N`): the shell's start-up is as long
  as the floor's, and taking it off run by run left many runs at 0 ms. hyperfine
  gives its commands no standard input, so quillou runs under
  `bench/stdin_from.c` (a static exec wrapper opening `quit.in`, which holds
  `QUIT` and a line feed). The floor runs bare and also under stdin_from; the
  difference of the two is what the wrapper adds, and is taken off quillou's
  figures before the ratio.
- #1 and #11 time the static and the dynamic link of the same program in the
  same rounds (8 rounds of 100 runs each, order alternating), so the two are
  compared under the same load whatever else the machine runs.
- #1/#2 floors: `bench/floor_write.c`, built static (native) or with mingw-w64
  (Wine), holding quillou's output of that session as a byte array; run.sh
  checks with `cmp` that it writes exactly what quillou writes%s.
- #2 runs under Wine with its own prefix (`build/bench-wineprefix32` or `64`)
  and a persistent wineserver: the i686 `quillou.exe` under 32-bit Wine where
  the kernel runs 32-bit programs, else the x86-64 build of the same sources
  under 64-bit Wine (this run: %s-bit). Every run starts after a 0.1 s pause
  (hyperfine `--prepare`): for a while after a Wine process exits, Wine is
  still tearing it down, and a start in that moment is often several times
  slower for either program, which made the medians jump between modes.
- #3: the expected output is built by `bench/gen.py expand` from the 0- and
  1-STAT sessions and compared with `cmp` to quillou's real 100,000-STAT output
  before timing. quillosim (fields set by run.sh) is running during both commands.
- #4: callgrind counts user-space instructions only (system calls are not in
  it); the 10,000-STAT output is checked against the expected bytes.
- #5: 2^30 `x` bytes, a line feed, `QUIT`; file in the page cache.
- #6/#7: `bench/gen.py mixed`: STAT/stat/Stat, plain commands, blank and
  whitespace-only lines, a 150-byte line, and a ":" command every 200th turn
  (answered by quillosim's echo), then QUIT. #7's 0-turn session is `QUIT` alone;
  it runs the dynamic build (`build/bench-native-dynamic`), whose allocator
  memcheck can replace, which it cannot in a static program.
- #9: `bench/answer_latency.cpp` plays the manager: it waits until the command
  stands in the record, waits a random 0–100 ms, writes the answer (first byte
  last), takes CLOCK_MONOTONIC, and reads quillou's stdout pipe until the answer
  line arrives. Every latency is in `build/bench-results/b9.latencies.txt`.
  It also records how late its own random sleeps woke up (shown in the row):
  the same scheduler wakes quillou's 100 ms sleeps.
- #10: `quillosim --answer-delay 10000`, input `:WAIT` then `QUIT`. GNU time
  prints CPU in hundredths of a second, so the session is run three more times
  under `bench/rusage_run.c` (wait4, microseconds) and the goal is checked on
  their median. Floors: `bench/floor_sleep.c`, which only sleeps 100 times
  100 ms (three runs, median; the kernel charges its timer and wake-up work to
  the sleeper, so this is what the polling alone costs here), and the same
  quillou session with an immediate answer (start-up and exit alone).
- #12: `bench/live_pty.py` runs `quillostat --live 0.25` on a pseudo terminal
  of 80x24 for 60 s, reading what it draws, then types `q`; `rusage_run` takes
  the program's user+sys time from wait4. Two runs; their median times 60 is
  the hour's figure. The stand-in runs with `--live`, so rows change.
""" % ("; under Wine the bytes are %s native ones" % (
    "identical to the" if figures.get("b2_same_as_native") == "yes" else "NOT identical to the"),
    figures.get("b2_bits", "64")))

if misses:
    out.append("## Goals missed\n")
    notes_file = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes.md")
    notes = {}
    if os.path.exists(notes_file):
        current = None
        for line in open(notes_file):
            m = re.match(r"^## (\S+)", line)
            if m:
                current = m.group(1)
                notes[current] = []
            elif current:
                notes[current].append(line.rstrip("\n"))
    for number, how in misses:
        out.append("- **#%s**: %s." % (number, how))
        for line in notes.get(number, []):
            if line.strip():
                out.append("  " + line)
    out.append("")

annotate = path("callgrind.10000.annotate.txt")
if os.path.exists(annotate):
    out.append("## Where a STAT session's instructions go (callgrind, 10,000 STATs, self cost)\n")
    out.append("```")
    lines = open(annotate).read().splitlines()
    started = False
    shown = 0
    for line in lines:
        if re.match(r"^-+$", line) and started is False and any("file:function" in l for l in lines):
            pass
        if "file:function" in line:
            started = True
            continue
        if started and re.match(r"^\s*[0-9,]+ ", line):
            out.append(line.strip()[:150])
            shown += 1
            if shown == 12:
                break
    out.append("```\n")

sections = path("b8.sections.txt")
if os.path.exists(sections):
    out.append("## Sections of the stripped programs (#8)\n")
    out.append("```")
    out.extend(open(sections).read().rstrip("\n").splitlines())
    out.append("```")

with open(target, "w") as f:
    f.write("\n".join(out) + "\n")
