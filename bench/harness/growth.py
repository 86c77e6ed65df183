#!/usr/bin/env python3
# File: bench/harness/growth.py
# Cost growth: the read, the validated read, validation and the transformation at 1x, 4x and 16x
# a base catalogue, each in a process of its own, interleaved over rounds; writes the per-MB
# time, peak memory and page faults and their ratios to the 1x figure into GROWTH.md.
#   bench/harness/growth.py --build build-growth [--base-parts 21000] [--rounds 3]
import argparse
import datetime
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCALES = (1, 4, 16)
LIMIT = 0.15  # flat: every scale's figure per MB within 15% of the 1x figure
START_PARTS = 24  # a tiny catalogue: its time and peak are the job's fixed cost (the start)
SEED = 2026


def run_child(argv, work):
    """Runs argv to its end: wall seconds, peak RSS in MiB, minor faults, exit status, stdout."""
    out_path, err_path = os.path.join(work, "child.out"), os.path.join(work, "child.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=out, stderr=err)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
    with open(out_path, "rb") as f:
        stdout = f.read().decode("utf-8", "replace")
    with open(err_path, "rb") as f:
        stderr = f.read().decode("utf-8", "replace")
    code = os.waitstatus_to_exitcode(status)
    return wall, usage.ru_maxrss / 1024.0, usage.ru_minflt, code, stdout + stderr


def judge(*ratios):
    """met: every ratio within LIMIT of 1; falls: none above 1 + LIMIT but one below 1 - LIMIT
    (a fixed cost spread over more bytes, or memory that does not grow with the file); MISSED:
    one above 1 + LIMIT. A ratio without a base (nan) counts as falling."""
    if any(r > 1 + LIMIT for r in ratios if r == r):
        return "MISSED"
    if all(r == r and r >= 1 - LIMIT for r in ratios):
        return "met"
    return "falls"


def job_table(build, data, doc, out):
    harness = os.path.join(build, "bench", "harness", "kvuxml_harness")
    core = os.path.join(build, "bench", "harness", "kvuxml_harness_core")
    tool = os.path.join(build, "tools", "kvuxml")
    xsl = os.path.join(ROOT, "bench", "xslt_table.xsl")
    # (key, label, argv, timing): "internal" is the job's own figure around the work alone,
    # "wall" the whole process from start to exit.
    return [
        ("read", "read stream, validation off", [harness, "read", "kvuxml", data, "1"],
         "internal"),
        ("read-valid", "read stream, validating", [harness, "read", "kvuxml-valid", data, "1"],
         "internal"),
        ("qd", "KvUXMLSchemaValidatorQD", [core, "validate", doc], "wall"),
        ("validate", "kvuxml validate --jobs 1", [tool, "validate", "--jobs", "1", doc], "wall"),
        ("transformtofile", "KvUXSLTProcessor::TransformToFile",
         [core, "transform", doc, xsl, os.path.join(out, "ours.html")], "wall"),
        ("transform", "kvuxml transform",
         [tool, "transform", "--max-memory-mb", "16384", doc, xsl,
          os.path.join(out, "tool.html")], "wall"),
    ]


def main():
    parser = argparse.ArgumentParser(description="cost growth at 1x, 4x and 16x")
    parser.add_argument("--build", default=os.path.join(ROOT, "build-growth"),
                        help="a Release build with KVUXML_BUILD_BENCH=ON")
    parser.add_argument("--base-parts", type=int, default=21000, help="parts at 1x (~5 MB)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                                       "kvuxml-growth"))
    parser.add_argument("--out", default=os.path.join(ROOT, "bench", "results", "GROWTH.md"))
    args = parser.parse_args()
    build, work = os.path.abspath(args.build), os.path.abspath(args.work)
    harness = os.path.join(build, "bench", "harness", "kvuxml_harness")
    if not os.access(harness, os.X_OK):
        sys.exit("no %s: build the harness first" % harness)
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)

    load_start = os.getloadavg()
    started = datetime.datetime.now(datetime.timezone.utc)
    sizes, jobs = {}, []
    for scale in (0,) + SCALES:
        data = os.path.join(work, "x%d" % scale)
        out = os.path.join(work, "out%d" % scale)
        os.makedirs(out)
        parts = args.base_parts * scale if scale else START_PARTS
        _, _, _, code, text = run_child([harness, "generate", data, str(parts), "1", str(SEED)],
                                        work)
        if code != 0:
            sys.exit("generating %dx failed: %s" % (scale, text))
        os.symlink(os.path.join(ROOT, "data", "schemas"), os.path.join(data, "doc", "schemas"))
        doc = os.path.join(data, "doc", "f00000.xml")
        sizes[scale] = os.path.getsize(doc)
        print("%2dx: %d parts, %.2f MB" % (scale, parts, sizes[scale] / 1e6))
        for key, label, argv, timing in job_table(build, data, doc, out):
            jobs.append({"key": key, "label": label, "argv": argv, "timing": timing,
                         "scale": scale, "times": [], "peaks": [], "faults": []})

    for r in range(args.rounds):
        order = list(jobs)
        random.shuffle(order)
        for job in order:
            wall, peak, faults, code, text = run_child(job["argv"], work)
            if code != 0:
                sys.exit("%s at %dx failed: %s" % (job["label"], job["scale"], text[:300]))
            if job["timing"] == "internal":
                fields = dict(i.split("=", 1) for i in text.split() if "=" in i)
                wall = float(fields["seconds"])
            job["times"].append(wall)
            job["peaks"].append(peak)
            job["faults"].append(faults)
        print("round %d of %d done" % (r + 1, args.rounds))
    load_end = os.getloadavg()
    ended = datetime.datetime.now(datetime.timezone.utc)

    def med(job, field):
        return statistics.median(job[field])

    by = {(j["key"], j["scale"]): j for j in jobs}
    rows, verdicts, net_verdicts = [], {}, {}
    for key, label, _, timing in job_table(build, "", "", ""):
        start = by[(key, 0)]
        t0, p0 = med(start, "times"), med(start, "peaks")

        def per_mb(scale):
            job, mb = by[(key, scale)], sizes[scale] / 1e6
            t, p = med(job, "times"), med(job, "peaks")
            return t / mb, p / mb, (t - t0) / mb, (p - p0) / mb, med(job, "faults") / mb

        t1, p1, nt1, np1, _ = per_mb(1)
        for scale in SCALES:
            t, p, nt, np_, f = per_mb(scale)
            # A net figure of nothing at 1x (a file too small to move the peak) has no ratio.
            ratio = lambda a, b: a / b if b > 0 else float("nan")
            tr, pr, ntr, npr = t / t1, p / p1, ratio(nt, nt1), ratio(np_, np1)
            flat, net_flat = judge(tr, pr), judge(ntr, npr)
            if scale != 1:
                verdicts.setdefault(key, []).append(flat)
                net_verdicts.setdefault(key, []).append(net_flat)
            job = by[(key, scale)]
            verdict = lambda v: "-" if scale == 1 else v
            rows.append("| %s | %dx (%.1f MB) | %.3f s | %.1f ms | %.2fx | %.0f MiB | %.1f MiB | "
                        "%.2fx | %s | %.1f ms, %.2fx | %.1f MiB, %.2fx | %s | %.0f |" %
                        (label, scale, sizes[scale] / 1e6, med(job, "times"), t * 1000, tr,
                         med(job, "peaks"), p, pr, verdict(flat), nt * 1000, ntr, np_, npr,
                         verdict(net_flat), f))
    command = "bench/harness/growth.py --build %s --base-parts %d --rounds %d" % (
        os.path.relpath(build, ROOT), args.base_parts, args.rounds)
    md = [
        "# Cost growth", "",
        "Time and peak memory per MB of the file at 1x, 4x and 16x a base catalogue "
        "(the harness's generator, seed %d, %d parts at 1x), each job in a process of its own, "
        "the jobs shuffled in each of %d rounds; medians of the rounds. Flat: the time and the "
        "peak per MB at 4x and 16x within %d%% of the 1x figures (met); falls: none more than "
        "that above, one more than that below (a fixed cost spread over more bytes, or memory "
        "that does not grow with the file); MISSED: one more than that above." %
        (SEED, args.base_parts, args.rounds, LIMIT * 100), "",
        "- command: `%s` (a Release build: `cmake -S . -B build-growth "
        "-DCMAKE_BUILD_TYPE=Release -DKVUXML_BUILD_BENCH=ON -DKVUXML_BUILD_TESTS=OFF`)" % command,
        "- started %s, ended %s; load average (1, 5, 15 min) %.2f %.2f %.2f at the start, "
        "%.2f %.2f %.2f at the end, %d cores" %
        (started.strftime("%Y-%m-%d %H:%M:%S UTC"), ended.strftime("%H:%M:%S UTC"),
         *load_start, *load_end, os.cpu_count()),
        "- time: the read jobs' own figure around the read alone; the others from process start "
        "to exit (the start, a few ms, weighs most at 1x). Peak: the child's maximum resident "
        "set (wait4), the process's start and the filled records included. Faults: minor page "
        "faults (wait4) per MB.", "",
        "- net of the start: the same job's median time and peak on a catalogue of %d parts "
        "(%.1f KB: the process's start, the schema's compilation, the library's fixed memory) "
        "taken off before dividing by the size." % (START_PARTS, sizes[0] / 1e3), "",
        "| job | size | time | time/MB | vs 1x | peak | peak/MB | vs 1x | flat | "
        "net time/MB | net peak/MB | net flat | faults/MB |",
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|",
    ] + rows + [""]
    overall = lambda v: "MISSED" if "MISSED" in v else ("falls" if "falls" in v else "met")
    summary = ["%s: %s (net of the start: %s)" % (k, overall(v), overall(net_verdicts[k]))
               for k, v in verdicts.items()]
    md.append("Summary: " + "; ".join(summary) + ".")
    md.append("")
    with open(args.out, "w") as f:
        f.write("\n".join(md))
    print("\n".join(md))
    if not os.environ.get("KVUXML_GROWTH_KEEP"):
        shutil.rmtree(work)


if __name__ == "__main__":
    main()
