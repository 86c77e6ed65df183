#!/usr/bin/env python3
# File: bench/harness/run.py
# The side-by-side harness: generates the datasets, runs every job in a process of its own,
# interleaved over several rounds, and prints and writes the tables (RESULTS.md) and a bar chart
# (chart.svg). Started by bench/harness/run.sh, which installs the peers and builds first; the
# standard library is all it needs.
import argparse
import datetime
import json
import os
import platform
import random
import shutil
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIP = 77  # CTest's "skipped"

# name: (parts per file, files, first seed)
DATASETS = {
    "large": (360000, 1, 2026),
    "small": (4800, 1, 7),
    "many": (24, 2000, 1000),
}
QUICK_DATASETS = {
    "large": (3000, 1, 2026),
    "small": (300, 1, 7),
    "many": (24, 20, 1000),
}
DATASET_TEXT = {
    "large": "large file",
    "small": "small file",
    "many": "many small files",
}

WRITERS = [
    ("kvuxml", "kvuxml write stream"),
    ("hand", "hand-written to_chars + fwrite"),
    ("hand-fsync", "hand-written, with fsync"),
    ("hand-safe", "hand-written, fsync + rename + folder fsync"),
    ("libxml2", "libxml2 xmlTextWriter"),
    ("pugixml", "pugixml build + save"),
    ("boost", "Boost xml_oarchive (own form)"),
    ("cereal", "cereal XMLOutputArchive (own form)"),
]
READERS = [
    ("kvuxml", "kvuxml read stream"),
    ("kvuxml-valid", "kvuxml read stream, validating"),
    ("libxml2-tree", "libxml2 tree walk"),
    ("libxml2-reader", "libxml2 xmlTextReader"),
    ("pugixml", "pugixml"),
    ("xerces", "Xerces-C SAX2"),
    ("boost", "Boost xml_iarchive (own form)"),
    ("cereal", "cereal XMLInputArchive (own form)"),
]
CATEGORY_TEXT = {
    "write": "Writing",
    "read": "Reading into the structs, every value checked",
    "validate": "Validation",
    "xslt": "XSLT",
}
REFERENCE = {"write": "kvuxml", "read": "kvuxml", "validate": "qd", "xslt": "transformtofile"}
SCHEMA_VERSION = "500"


class Job:
    def __init__(self, category, dataset, key, label, argv, timing, bytes_from=None):
        self.category = category
        self.dataset = dataset
        self.key = key
        self.label = label
        self.argv = argv
        self.timing = timing  # "internal": the job's own figure; "wall": the whole process
        self.bytes_from = bytes_from  # for wall-timed jobs: the input bytes
        self.times = []
        self.peaks = []
        self.bytes = 0
        self.failure = None

    def median(self):
        return statistics.median(self.times) if self.times else None


def run_child(argv, cwd=None):
    """Runs argv to its end: wall seconds, peak resident set in MiB, exit status, output."""
    out_path = os.path.join(WORK, "child.out")
    err_path = os.path.join(WORK, "child.err")
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        start = time.perf_counter()
        child = subprocess.Popen(argv, stdout=out, stderr=err, cwd=cwd)
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path, "rb") as f:
        stdout = f.read().decode("utf-8", "replace")
    with open(err_path, "rb") as f:
        stderr = f.read().decode("utf-8", "replace")
    return wall, usage.ru_maxrss / 1024.0, child.returncode, stdout, stderr


def parse_result(text):
    fields = dict(item.split("=", 1) for item in text.split() if "=" in item)
    return float(fields["seconds"]), int(fields["bytes"])


def dataset_files(name):
    parts, files, _ = DATA[name]
    folder = os.path.join(WORK, "data", name, "doc")
    return [os.path.join(folder, "f%05d.xml" % i) for i in range(files)]


def total_bytes(paths):
    return sum(os.path.getsize(p) for p in paths)


def build_jobs(args):
    harness, tool = args.harness, args.tool
    core = os.path.join(os.path.dirname(harness), "kvuxml_harness_core")
    schema = os.path.join(ROOT, "data", "schemas", "kvuxml-%s.xsd" % SCHEMA_VERSION)
    xsl = os.path.join(ROOT, "bench", "xslt_table.xsl")
    jobs = []
    for name, (parts, files, seed) in DATA.items():
        data = os.path.join(WORK, "data", name)
        out = os.path.join(WORK, "out", name)
        docs = dataset_files(name)
        os.makedirs(out, exist_ok=True)
        for key, label in WRITERS:
            jobs.append(Job("write", name, key, label,
                            [harness, "write", key, os.path.join(out, key), str(parts),
                             str(files), str(seed)], "internal"))
        for key, label in READERS:
            jobs.append(Job("read", name, key, label,
                            [harness, "read", key, data, str(files)], "internal"))
        jobs.append(Job("read", name, "fread", "fread of the bytes (the limit)",
                        [harness, "fread", data, str(files)], "internal"))

        listing = os.path.join(data, "files.txt")
        with open(listing, "w") as f:
            f.write("\n".join(docs) + "\n")
        validations = [
            ("qd", "KvUXMLSchemaValidatorQD", [core, "validate"] + docs),
            ("tool", "kvuxml validate --jobs 1", [tool, "validate", "--jobs", "1"] + docs),
            ("tool-all", "kvuxml validate (one job per core)", [tool, "validate"] + docs),
            ("xmllint", "xmllint --noout --schema",
             ["xmllint", "--noout", "--schema", schema] + docs),
            ("xmllint-stream", "xmllint --noout --stream --schema",
             ["xmllint", "--noout", "--stream", "--schema", schema] + docs),
            ("xerces", "Xerces-C SAX2Count -v=always",
             ["SAX2Count", "-v=always"] + (["-l", listing] if files > 1 else docs)),
        ]
        for key, label, argv in validations:
            jobs.append(Job("validate", name, key, label, argv, "wall", docs))

        if files == 1:
            xml = docs[0]
            result = lambda who: os.path.join(out, "xslt-%s.html" % who)
            transforms = [
                ("transformtofile", "KvUXSLTProcessor::TransformToFile",
                 [core, "transform", xml, xsl, result("ours")]),
                ("tool", "kvuxml transform", [tool, "transform", xml, xsl, result("tool")]),
                ("xsltproc", "xsltproc", ["xsltproc", "--nonet", "-o", result("xsltproc"), xsl,
                                          xml]),
                ("xalan", "Xalan-C", ["Xalan", "-o", result("xalan"), xml, xsl]),
            ]
            for key, label, argv in transforms:
                jobs.append(Job("xslt", name, key, label, argv, "wall", docs))
    return jobs


def run_job(job):
    if job.failure:
        return
    wall, peak, status, stdout, stderr = run_child(job.argv)
    # SAX2Count names each file it parses on standard error, and its errors.
    noisy = job.key == "xerces" and ("Error at" in stderr or "Fatal" in stderr)
    if status != 0 or noisy:
        job.failure = (stderr.strip() or stdout.strip() or "exit status %d" % status)[:300]
        return
    if job.timing == "internal":
        seconds, job.bytes = parse_result(stdout)
    else:
        seconds, job.bytes = wall, total_bytes(job.bytes_from)
    job.times.append(seconds)
    job.peaks.append(peak)


def generate(args):
    for name, (parts, files, seed) in DATA.items():
        data = os.path.join(WORK, "data", name)
        if os.path.exists(data):
            shutil.rmtree(data)
        os.makedirs(os.path.dirname(data), exist_ok=True)
        wall, _, status, _, stderr = run_child([args.harness, "generate", data, str(parts),
                                                str(files), str(seed)])
        if status != 0:
            sys.exit("generating %s failed: %s" % (name, stderr))
        # Xerces finds the schema from the location the files name, beside them.
        os.symlink(os.path.join(ROOT, "data", "schemas"), os.path.join(data, "doc", "schemas"))
        docs = dataset_files(name)
        print("dataset %-6s %5d file(s) of %7d parts, %8.2f MB in all (generated in %.1f s)" %
              (name, files, parts, total_bytes(docs) / 1e6, wall))


# ---------------------------------------------------------------------------------------------
# Tables

def fmt_time(seconds):
    if seconds is None:
        return "-"
    if seconds >= 1:
        return "%.2f s" % seconds
    if seconds >= 0.001:
        return "%.1f ms" % (seconds * 1e3)
    return "%.0f us" % (seconds * 1e6)


def group_rows(jobs, category, dataset):
    rows = [j for j in jobs if j.category == category and j.dataset == dataset]
    ref = next((j for j in rows if j.key == REFERENCE[category]), None)
    table = []
    for j in rows:
        m = j.median()
        if j.failure or m is None:
            text = " ".join(j.failure.replace("|", "/").split())[:60] if j.failure else "-"
            table.append([j.label, "FAILED: " + text, "", "", "", "", "", ""])
            continue
        ratio = "%.2f" % (m / ref.median()) if ref and ref.median() else "-"
        memory = "%.2f" % (max(j.peaks) / max(ref.peaks)) if ref and ref.peaks else "-"
        table.append([j.label, fmt_time(m), "%s .. %s" % (fmt_time(min(j.times)),
                                                         fmt_time(max(j.times))),
                      "%.1f" % (j.bytes / m / 1e6) if m > 0 else "-",
                      "%.1f" % (j.bytes / 1e6), "%.0f" % max(j.peaks), ratio, memory])
    return table


HEADER = ["job", "median", "range", "MB/s", "MB", "peak MiB", "time / kvuxml", "peak / kvuxml"]


def markdown_table(header, rows):
    lines = ["| " + " | ".join(header) + " |",
             "|" + "|".join("---" if i == 0 else "---:" for i in range(len(header))) + "|"]
    for row in rows:
        lines.append("| " + " | ".join(str(c) for c in row) + " |")
    return "\n".join(lines)


def text_table(header, rows):
    widths = [max(len(str(r[i])) for r in [header] + rows) for i in range(len(header))]
    out = []
    for row in [header] + rows:
        cells = [str(c).ljust(widths[i]) if i == 0 else str(c).rjust(widths[i])
                 for i, c in enumerate(row)]
        out.append("  ".join(cells))
    return "\n".join(out)


def find(jobs, category, dataset, key):
    for j in jobs:
        if (j.category, j.dataset, j.key) == (category, dataset, key):
            return j
    return None


def targets(jobs):
    """(target, dataset, figure, met) rows for the stated targets."""
    rows = []

    def med(category, dataset, key):
        j = find(jobs, category, dataset, key)
        return j.median() if j and not j.failure else None

    def peak(category, dataset, key):
        j = find(jobs, category, dataset, key)
        return max(j.peaks) if j and not j.failure and j.peaks else None

    def add(text, dataset, figure, met):
        rows.append([text, dataset, figure, "met" if met else ("MISSED" if met is not None
                                                                else "no figure")])

    for d in DATA:
        kv, hand = med("write", d, "kvuxml"), med("write", d, "hand")
        if kv and hand:
            add("writing >= 0.7 x the hand-written writer's MB/s", d,
                "%.2f x" % (hand / kv), hand / kv >= 0.7)
        # The write stream flushes each file to the disk before it replaces the target.
        # The write stream saves as hand-safe does: temporary file, fsync, rename, folder fsync.
        synced = med("write", d, "hand-safe")
        if kv and synced:
            add("writing >= 0.7 x the hand-written writer saving the same way", d,
                "%.2f x" % (synced / kv), synced / kv >= 0.7)
        for key, label in WRITERS:
            if key.startswith("kvuxml") or key.startswith("hand"):
                continue
            other = med("write", d, key)
            if kv and other:
                add("writing ahead of %s (time per dataset)" % label, d,
                    "%.2f x faster" % (other / kv), kv < other)
        kv = med("read", d, "kvuxml")
        for key in ("libxml2-tree", "libxml2-reader", "xerces", "boost", "cereal"):
            other = med("read", d, key)
            if kv and other:
                add("reading ahead of %s" % dict(READERS)[key], d, "%.2f x faster" % (other / kv),
                    kv < other)
        pugi = med("read", d, "pugixml")
        if kv and pugi:
            add("reading within 3 x pugixml", d, "%.2f x pugixml's time" % (kv / pugi),
                kv <= 3 * pugi)
        kp, pp = peak("read", d, "kvuxml"), peak("read", d, "pugixml")
        if kp and pp:
            add("reading with less memory than pugixml", d, "%.0f vs %.0f MiB" % (kp, pp), kp < pp)
        if d in ("large", "many"):
            for ours in ("qd", "tool"):
                o = med("validate", d, ours)
                for key in ("xmllint", "xmllint-stream", "xerces"):
                    other = med("validate", d, key)
                    if o and other:
                        add("validation: %s ahead of %s" % (
                            find(jobs, "validate", d, ours).label,
                            find(jobs, "validate", d, key).label), d,
                            "%.2f x faster" % (other / o), o < other)
        if d == "large":
            for ours in ("transformtofile", "tool"):
                o, x = med("xslt", d, ours), med("xslt", d, "xsltproc")
                if o and x:
                    add("XSLT: %s within 1.05 x xsltproc" % find(jobs, "xslt", d, ours).label, d,
                        "%.3f x" % (o / x), o <= 1.05 * x)
    return rows


# ---------------------------------------------------------------------------------------------
# Exactness

def stress(args):
    folder = os.path.join(WORK, "stress")
    os.makedirs(folder, exist_ok=True)
    _, _, status, stdout, stderr = run_child([args.harness, "stress", folder])
    cells = {}
    for line in stdout.splitlines():
        parts = line.split("\t")
        if len(parts) == 4:
            cells[(parts[0], parts[1])] = (parts[2], parts[3])
    return status, cells, stderr


def stress_table(cells):
    header = ["writer \\ reader"] + [label for _, label in READERS]
    rows = []
    details = []
    for wkey, wlabel in WRITERS:
        row = [wlabel]
        for rkey, rlabel in READERS:
            verdict, detail = cells.get((wkey, rkey), ("missing", ""))
            if verdict == "n/a":
                row.append("")
                continue
            row.append(verdict)
            if verdict in ("lossy", "error"):
                details.append("- %s, read by %s: %s: %s" % (wlabel, rlabel, verdict, detail))
        rows.append(row)
    return header, rows, details


# ---------------------------------------------------------------------------------------------
# Chart: one panel per job group, bars of the median time relative to kvuxml's.

def chart(jobs, path):
    groups = [("write", "large"), ("read", "large"), ("validate", "large"),
              ("validate", "many"), ("xslt", "large")]
    panels = []
    for category, dataset in groups:
        rows = [j for j in jobs if j.category == category and j.dataset == dataset
                and not j.failure and j.times]
        ref = find(jobs, category, dataset, REFERENCE[category])
        if not rows or not ref or not ref.times:
            continue
        panels.append(("%s: %s" % (CATEGORY_TEXT[category].split(",")[0], DATASET_TEXT[dataset]),
                       [(j.label, j.median() / ref.median(), j.key == REFERENCE[category]
                         or j.label.startswith("kvuxml")) for j in rows]))
    width, label_w, bar_w, row_h = 900, 330, 480, 20
    height = 50 + sum(40 + row_h * len(bars) for _, bars in panels)
    out = ['<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" '
           'font-family="sans-serif" font-size="12">' % (width, height),
           '<rect width="100%" height="100%" fill="white"/>',
           '<text x="10" y="22" font-size="15" font-weight="bold">Median time relative to '
           'kvuxml (1.0 = kvuxml; shorter is faster)</text>']
    y = 50
    for title, bars in panels:
        out.append('<text x="10" y="%d" font-weight="bold">%s</text>' % (y + 14, esc(title)))
        y += 24
        top = max(b for _, b, _ in bars)
        scale = bar_w / max(top, 1.0)
        for label, value, ours in bars:
            w = max(1.0, value * scale)
            out.append('<text x="%d" y="%d" text-anchor="end">%s</text>' %
                       (label_w - 8, y + 14, esc(label)))
            out.append('<rect x="%d" y="%d" width="%.1f" height="%d" fill="%s"/>' %
                       (label_w, y + 3, w, row_h - 6, "#d9534f" if ours else "#5b8bd9"))
            out.append('<text x="%.1f" y="%d">%.2f</text>' % (label_w + w + 4, y + 14, value))
            y += row_h
        x1 = label_w + scale
        out.append('<line x1="%.1f" y1="%d" x2="%.1f" y2="%d" stroke="#333" '
                   'stroke-dasharray="3,3"/>' % (x1, y - row_h * len(bars), x1, y))
        y += 16
    out.append("</svg>")
    with open(path, "w") as f:
        f.write("\n".join(out) + "\n")


def esc(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def versions():
    names = ["libxml2-utils", "xsltproc", "libpugixml-dev", "libboost-serialization-dev",
             "libcereal-dev", "libxerces-c-dev", "xalan"]
    found = []
    for name in names:
        try:
            v = subprocess.run(["dpkg-query", "-W", "-f=${Version}", name], capture_output=True,
                               text=True).stdout.strip()
        except OSError:
            v = ""
        found.append("%s %s" % (name, v or "?"))
    return ", ".join(found)


def cpu():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "?"


def main():
    global WORK, DATA
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--quick", action="store_true", help="tiny datasets, one round")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--harness", default="", help="the kvuxml_harness executable")
    parser.add_argument("--tool", default="", help="the kvuxml tool")
    parser.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR", "/tmp"),
                                                       "kvuxml-harness"))
    parser.add_argument("--out", default=None, help="where RESULTS.md and chart.svg go")
    parser.add_argument("--no-build", action="store_true", help="(run.sh builds; accepted here)")
    parser.add_argument("--keep", action="store_true", help="keep the datasets afterwards")
    args = parser.parse_args()

    missing = [t for t in ("xmllint", "xsltproc", "SAX2Count", "Xalan") if not shutil.which(t)]
    core = os.path.join(os.path.dirname(args.harness), "kvuxml_harness_core")
    built = all(p and os.access(p, os.X_OK) for p in (args.harness, core, args.tool))
    if not built or missing:
        print("skipped: the harness, the kvuxml tool or a peer (%s) is missing; "
              "bench/harness/run.sh installs and builds them" % ", ".join(missing or ["-"]))
        return SKIP

    DATA = QUICK_DATASETS if args.quick else DATASETS
    rounds = args.rounds or (1 if args.quick else 5)
    WORK = os.path.abspath(args.work)
    if os.path.exists(WORK):
        shutil.rmtree(WORK)
    os.makedirs(WORK)
    out_dir = args.out or (os.path.join(WORK, "results") if args.quick
                           else os.path.join(ROOT, "bench", "results"))
    os.makedirs(out_dir, exist_ok=True)

    load = os.getloadavg()[0]
    print("load average %.1f on %d cores%s" % (load, os.cpu_count(), "  (busy machine: the "
          "figures will be noisy)" if load > os.cpu_count() / 2 else ""))
    started = time.time()
    generate(args)
    jobs = build_jobs(args)
    shuffle = random.Random(2026)
    for r in range(rounds):
        order = jobs[:]
        shuffle.shuffle(order)
        t0 = time.time()
        for job in order:
            run_job(job)
        print("round %d of %d: %.0f s" % (r + 1, rounds, time.time() - t0), flush=True)

    stress_status, cells, stress_err = stress(args)
    header, srows, sdetails = stress_table(cells)

    # Same output from our transformation and xsltproc's, or the XSLT times compare nothing.
    xslt_notes = []
    for name in DATA:
        ours = os.path.join(WORK, "out", name, "xslt-ours.html")
        theirs = os.path.join(WORK, "out", name, "xslt-xsltproc.html")
        if os.path.exists(ours) and os.path.exists(theirs):
            same = open(ours, "rb").read() == open(theirs, "rb").read()
            xslt_notes.append("%s: TransformToFile's output is %s xsltproc's" %
                              (name, "identical to" if same else "DIFFERENT from"))
            if not same:
                find(jobs, "xslt", name, "transformtofile").failure = "output differs"

    md = ["# kvuxml side by side", "",
          "Generated by `bench/harness/run.sh%s` on %s UTC: %s, %d cores, %s; load average "
          "%.1f at the start; %d round(s), jobs in a shuffled order each round; %.0f s in all." %
          (" --quick" if args.quick else "", datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"),
           cpu(), os.cpu_count(), platform.platform(), load, rounds, time.time() - started),
          "", "Peers (Debian packages): %s." % versions(), "",
          "![Median time relative to kvuxml](chart.svg)", "",
          "Where the targets are missed and where the time goes: [NOTES.md](NOTES.md).", "",
          "Each job is a process of its own; peak memory is its maximum resident set "
          "(wait4). Writing and reading are timed by the job itself around the work alone "
          "(building the data to write and checking what was read are outside the time, "
          "but inside the peak memory: a writer's peak includes the catalogue it writes); "
          "validation and XSLT are timed from process start to exit. MB/s is each job's own "
          "bytes (Boost and cereal write their own, larger, form: compare the time per "
          "dataset). *time / kvuxml* is the median time divided by kvuxml's in the same table, "
          "*peak / kvuxml* the same for the peak memory; the range is the fastest and the "
          "slowest round.",
          "", "Datasets (the example catalogue module's records, written by the write stream):", ""]
    for name, (parts, files, _) in DATA.items():
        md.append("- %s: %d file(s) of %d parts, %.2f MB" %
                  (name, files, parts, total_bytes(dataset_files(name)) / 1e6))
    md.append("")
    print()
    for category in ("write", "read", "validate", "xslt"):
        for name in DATA:
            rows = group_rows(jobs, category, name)
            if not rows:
                continue
            title = "%s: %s" % (CATEGORY_TEXT[category], DATASET_TEXT[name])
            md += ["## " + title, "", markdown_table(HEADER, rows), ""]
            print("== " + title)
            print(text_table(HEADER, rows))
            print()
    if xslt_notes:
        md += ["XSLT style sheet: `bench/xslt_table.xsl` (one HTML table row per part). " +
               "; ".join(xslt_notes) + ".", ""]

    md += ["## Exactness", "",
           "A stress catalogue (17-digit doubles, -0.0, subnormals, INF, -INF, NaN, uint64 and "
           "int32 limits, texts with CR, LF, CR LF, tab, `]]>`, white space only, the empty "
           "text, astral-plane characters, markup characters) written by each writer and read "
           "back by each reader of that format, compared bit for bit. *exact*: every value came "
           "back; *lossy*: a value came back changed (the first one is listed below); *error*: "
           "the reader refused the file. Empty: another format.", "",
           markdown_table(header, srows), ""] + sdetails + [""]
    print("== Exactness")
    print(text_table(header, srows))
    for line in sdetails:
        print(line)
    if stress_status != 0:
        print("the stress run failed: " + stress_err)
    print()

    trows = targets(jobs)
    theader = ["target", "dataset", "figure", "verdict"]
    md += ["## Targets", "", markdown_table(theader, trows), ""]
    print("== Targets")
    print(text_table(theader, trows))

    failed = [j for j in jobs if j.failure]
    if failed:
        md += ["## Failed jobs", ""] + ["- %s %s %s: %s" % (j.category, j.dataset, j.label,
                                                             j.failure) for j in failed] + [""]
        print("\nFAILED jobs:")
        for j in failed:
            print("  %s %s %s: %s" % (j.category, j.dataset, j.label, j.failure))

    with open(os.path.join(out_dir, "RESULTS.md"), "w") as f:
        f.write("\n".join(md))
    chart(jobs, os.path.join(out_dir, "chart.svg"))
    with open(os.path.join(WORK, "results.json"), "w") as f:
        json.dump([{"category": j.category, "dataset": j.dataset, "job": j.label,
                    "seconds": j.times, "peak_mib": j.peaks, "bytes": j.bytes,
                    "failure": j.failure} for j in jobs], f, indent=1)
    print("\nwrote %s and chart.svg in %s" % ("RESULTS.md", out_dir))
    if not args.keep:
        shutil.rmtree(os.path.join(WORK, "data"), ignore_errors=True)
        shutil.rmtree(os.path.join(WORK, "out"), ignore_errors=True)
    return 1 if failed or stress_status != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
