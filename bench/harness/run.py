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

# name: (parts per file, files, first seed, use): "all" datasets get every job; "jobs" datasets
# only `kvuxml validate --jobs N` at several N (their documents alone are generated).
DATASETS = {
    "large": (360000, 1, 2026, "all"),
    "small": (4800, 1, 7, "all"),
    "many": (24, 2000, 1000, "all"),
    "jobs-small": (24, 10000, 20000, "jobs"),
    "jobs-large": (22500, 16, 40000, "jobs"),
}
QUICK_DATASETS = {
    "large": (3000, 1, 2026, "all"),
    "small": (300, 1, 7, "all"),
    "many": (24, 20, 1000, "all"),
    "jobs-small": (24, 40, 20000, "jobs"),
    "jobs-large": (300, 4, 40000, "jobs"),
}
# The second XSLT workload: a model document written by gen-model.py (its number of parts) and
# turned into HTML by model2html.xsl, both from the shared bench folder beside the checkout.
# Without that folder these jobs are left out with a note.
MODELS = {"model-large": 360000, "model-small": 4300}
QUICK_MODELS = {"model-large": 3000, "model-small": 300}
DATASET_TEXT = {
    "large": "large file",
    "small": "small file",
    "many": "many small files",
    "jobs-small": "small files, one to all workers",
    "jobs-large": "large-ish files, one to all workers",
    "model-large": "large model document",
    "model-small": "small model document",
}

WRITERS = [
    ("kvuxml", "kvuxml write stream"),
    ("hand", "hand-written to_chars + fwrite"),
    ("hand-fsync", "hand-written, with fsync"),
    ("hand-safe", "hand-written, fsync + rename + folder fsync"),
    ("libxml2", "libxml2 xmlTextWriter"),
    ("pugixml", "pugixml build + save"),
    ("tinyxml2", "tinyxml2 XMLPrinter"),
    ("boost", "Boost xml_oarchive (own form)"),
    ("cereal", "cereal XMLOutputArchive (own form)"),
]
READERS = [
    ("kvuxml", "kvuxml read stream"),
    ("kvuxml-valid", "kvuxml read stream, validating"),
    ("kvuxml-derived", "kvuxml read stream, derived class"),
    ("libxml2-tree", "libxml2 tree walk"),
    ("libxml2-reader", "libxml2 xmlTextReader"),
    ("pugixml", "pugixml"),
    ("tinyxml2", "tinyxml2 XMLDocument"),
    ("expat", "expat SAX"),
    ("xerces", "Xerces-C SAX2"),
    ("xsd", "CodeSynthesis XSD C++/Tree"),
    ("xsd-valid", "CodeSynthesis XSD C++/Tree, validating"),
    ("boost", "Boost xml_iarchive (own form)"),
    ("cereal", "cereal XMLInputArchive (own form)"),
]
CATEGORY_TEXT = {
    "write": "Writing",
    "read": "Reading into the structs, every value checked",
    "write-null": "Writing to /dev/null in CPU time (user + system)",
    "validate": "Validation",
    "jobs": "kvuxml validate --jobs N",
    "xslt": "XSLT",
}
REFERENCE = {"write": "kvuxml", "read": "kvuxml", "write-null": "kvuxml", "validate": "qd",
             "jobs": "jobs-1", "xslt": "transformtofile"}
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
    files = DATA[name][1]
    folder = os.path.join(WORK, "data", name, "doc")
    return [os.path.join(folder, "f%05d.xml" % i) for i in range(files)]


def total_bytes(paths):
    return sum(os.path.getsize(p) for p in paths)


def worker_counts():
    """The N of the `kvuxml validate --jobs N` jobs: 2, 4, 8 and the core count, up to it."""
    cores = os.cpu_count() or 1
    return sorted({n for n in (2, 4, 8) if n <= cores} | ({cores} if cores > 1 else set()))


def transform_jobs(name, xml, xsl, core, tool, with_xalan):
    out = os.path.join(WORK, "out", name)
    os.makedirs(out, exist_ok=True)
    result = lambda who: os.path.join(out, "xslt-%s.html" % who)
    transforms = [
        ("transformtofile", "KvUXSLTProcessor::TransformToFile",
         [core, "transform", xml, xsl, result("ours")]),
        # The large sources need more than the default memory limit; the limits stay in force.
        ("tool", "kvuxml transform",
         [tool, "transform", "--max-memory-mb", "6144", xml, xsl, result("tool")]),
        ("xsltproc", "xsltproc", ["xsltproc", "--nonet", "-o", result("xsltproc"), xsl, xml]),
    ]
    if with_xalan:
        transforms.append(("xalan", "Xalan-C", ["Xalan", "-o", result("xalan"), xml, xsl]))
    return [Job("xslt", name, key, label, argv, "wall", [xml]) for key, label, argv in transforms]


def build_jobs(args):
    harness, tool = args.harness, args.tool
    core = os.path.join(os.path.dirname(harness), "kvuxml_harness_core")
    lib = os.path.join(os.path.dirname(harness), "kvuxml_harness_libxml2")
    schema = os.path.join(ROOT, "data", "schemas", "kvuxml-%s.xsd" % SCHEMA_VERSION)
    xsl = os.path.join(ROOT, "bench", "xslt_table.xsl")
    jobs = []
    for name, (parts, files, seed, use) in DATA.items():
        data = os.path.join(WORK, "data", name)
        out = os.path.join(WORK, "out", name)
        docs = dataset_files(name)
        os.makedirs(out, exist_ok=True)
        if use == "jobs":
            for n in [1] + worker_counts():
                jobs.append(Job("jobs", name, "jobs-%d" % n, "kvuxml validate --jobs %d" % n,
                                [tool, "validate", "--jobs", str(n)] + docs, "wall", docs))
            continue
        if files == 1:
            # Formatting alone: the two writers that write straight into the path given.
            for key in ("kvuxml", "hand"):
                jobs.append(Job("write-null", name, key, dict(WRITERS)[key] + " to /dev/null",
                                [harness, "write-null", key, str(parts), str(seed)], "internal",
                                docs))
        for key, label in WRITERS:
            jobs.append(Job("write", name, key, label,
                            [harness, "write", key, os.path.join(out, key), str(parts),
                             str(files), str(seed)], "internal"))
        for key, label in READERS:
            jobs.append(Job("read", name, key, label,
                            [harness, "read", key, data, str(files)], "internal"))
        jobs.append(Job("read", name, "fread", "fread of the bytes (the limit)",
                        [harness, "fread", data, str(files)], "internal"))
        jobs.append(Job("read", name, "records", "the records alone, made without a file "
                        "(their memory)", [harness, "records", data, str(parts), str(files),
                                           str(seed)], "internal"))

        listing = os.path.join(data, "files.txt")
        with open(listing, "w") as f:
            f.write("\n".join(docs) + "\n")
        validations = [
            ("qd", "KvUXMLSchemaValidatorQD", [core, "validate"] + docs),
            ("tool", "kvuxml validate --jobs 1", [tool, "validate", "--jobs", "1"] + docs),
            ("tool-all", "kvuxml validate (one job per core)", [tool, "validate"] + docs),
            ("libxml2", "libxml2 SAX validation, schema compiled once",
             [lib, "validate", schema] + docs),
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
            jobs += transform_jobs(name, docs[0], xsl, core, tool, True)
    for name in MODEL_FILES:
        jobs += transform_jobs(name, MODEL_FILES[name], os.path.join(args.model_dir,
                                                                     "model2html.xsl"),
                               core, tool, False)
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
        if job.bytes_from:
            job.bytes = total_bytes(job.bytes_from)
    else:
        seconds, job.bytes = wall, total_bytes(job.bytes_from)
    job.times.append(seconds)
    job.peaks.append(peak)


def generate(args):
    for name, (parts, files, seed, use) in DATA.items():
        data = os.path.join(WORK, "data", name)
        if os.path.exists(data):
            shutil.rmtree(data)
        os.makedirs(os.path.dirname(data), exist_ok=True)
        wall, _, status, _, stderr = run_child([args.harness, "generate", data, str(parts),
                                                str(files), str(seed)] +
                                               (["doc"] if use == "jobs" else []))
        if status != 0:
            sys.exit("generating %s failed: %s" % (name, stderr))
        # Xerces finds the schema from the location the files name, beside them.
        os.symlink(os.path.join(ROOT, "data", "schemas"), os.path.join(data, "doc", "schemas"))
        docs = dataset_files(name)
        print("dataset %-11s %5d file(s) of %7d parts, %8.2f MB in all (generated in %.1f s)" %
              (name, files, parts, total_bytes(docs) / 1e6, wall))
    if not MODEL_FILES:
        return
    script = os.path.join(args.model_dir, "gen-model.py")
    for name in MODEL_FILES:
        path = MODEL_FILES[name]
        os.makedirs(os.path.dirname(path), exist_ok=True)
        wall, _, status, _, stderr = run_child([sys.executable, script, path,
                                                str(MODEL_PARTS[name])])
        if status != 0:
            sys.exit("generating %s failed: %s" % (name, stderr))
        print("dataset %-11s %5d file(s) of %7d parts, %8.2f MB in all (generated in %.1f s)" %
              (name, 1, MODEL_PARTS[name], total_bytes([path]) / 1e6, wall))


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
                      "%.1f" % (j.bytes / m / 1e6) if m > 0 and j.bytes else "-",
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
    """[target, dataset, figure, verdict] rows for the targets, each from jobs of this run."""
    rows = []

    def add(text, dataset, figure, met):
        rows.append([text, dataset, figure, "met" if met else ("MISSED" if met is not None
                                                                else "no figure")])

    def failed(text, dataset, *found):
        """Adds the row of a target whose jobs did not all run to the end; true when it did."""
        for j in found:
            if j and j.failure:
                add(text, dataset, "failed: " + " ".join(j.failure.split())[:50], False)
                return True
        if not all(j and j.times for j in found):
            add(text, dataset, "-", None)
            return True
        return False

    def ratio(text, category, dataset, ours, theirs, limit, memory=False):
        """ours / theirs (median time, or median peak memory) at most `limit`."""
        a, b = find(jobs, category, dataset, ours), find(jobs, category, dataset, theirs)
        if failed(text, dataset, a, b):
            return
        if memory:
            x, y = statistics.median(a.peaks), statistics.median(b.peaks)
            add(text, dataset, "%.2f x (%.0f vs %.0f MiB)" % (x / y, x, y), x <= limit * y)
        else:
            x, y = a.median(), b.median()
            add(text, dataset, "%.3f x (%s vs %s)" % (x / y, fmt_time(x), fmt_time(y)),
                x <= limit * y)

    # Reading into the structs, every value read and checked.
    ratio("read <= 0.85 x xmlTextReader's time", "read", "large", "kvuxml", "libxml2-reader",
          0.85)
    ratio("read, stretch: <= 1.4 x pugixml's time", "read", "large", "kvuxml", "pugixml", 1.4)
    text = "read: the stream's own memory (peak less the records') <= 1.5 x the file"
    kv, records = find(jobs, "read", "large", "kvuxml"), find(jobs, "read", "large", "records")
    if not failed(text, "large", kv, records):
        own = statistics.median(kv.peaks) - statistics.median(records.peaks)
        file_mib = total_bytes(dataset_files("large")) / 2.0 ** 20
        add(text, "large", "%.2f x (%.0f - %.0f MiB; file %.0f MiB)" % (
            own / file_mib, statistics.median(kv.peaks), statistics.median(records.peaks),
            file_mib), own <= 1.5 * file_mib)
    ratio("read <= 0.9 x xmlTextReader's time", "read", "small", "kvuxml", "libxml2-reader", 0.9)
    # Through a stream of the application's own class, which overrides a schema-version hook.
    for d in ("large", "small"):
        ratio("read, derived stream: <= 1.0 x pugixml's time", "read", d, "kvuxml-derived",
              "pugixml", 1.0)
        ratio("read, derived stream: peak memory <= 0.5 x pugixml's", "read", d,
              "kvuxml-derived", "pugixml", 0.5, memory=True)
        ratio("read, derived stream as fast as the base class (<= 1.03 x)", "read", d,
              "kvuxml-derived", "kvuxml", 1.03)
    # Validating while reading.
    for d in ("large", "small"):
        ratio("validated read <= 1.2 x the same read without validation", "read", d,
              "kvuxml-valid", "kvuxml", 1.2)
    # Validation against libxml2's own, the schema compiled once.
    for d, limit in (("large", 1.03), ("many", 1.0)):
        for ours in ("qd", "tool"):
            ours_job = find(jobs, "validate", d, ours)
            ratio("validation: %s <= %.2f x libxml2's SAX validation" % (
                ours_job.label if ours_job else ours, limit), "validate", d, ours, "libxml2",
                limit)
    # Worker processes.
    for d, (_, _, _, use) in DATA.items():
        if use != "jobs":
            continue
        one = find(jobs, "jobs", d, "jobs-1")
        for n in worker_counts():
            text = "kvuxml validate --jobs %d >= 0.7 x %d = %.1f x the one-worker speed" % (
                n, n, 0.7 * n)
            many = find(jobs, "jobs", d, "jobs-%d" % n)
            if failed(text, d, one, many):
                continue
            speedup = one.median() / many.median()
            add(text, d, "%.2f x (%.2f of linear)" % (speedup, speedup / n), speedup >= 0.7 * n)
    # XSLT against xsltproc, both workloads.
    for large, small in (("large", "small"), ("model-large", "model-small")):
        if large.startswith("model") and not MODEL_FILES:
            rows.append(["XSLT, the second workload (gen-model.py, model2html.xsl)", large,
                         "no %s" % MODEL_DIR_TEXT, "skipped"])
            continue
        for ours in ("tool", "transformtofile"):
            label = "kvuxml transform" if ours == "tool" else "TransformToFile"
            ratio("XSLT: %s <= 0.85 x xsltproc's time" % label, "xslt", large, ours, "xsltproc",
                  0.85)
            ratio("XSLT: %s <= 1.0 x xsltproc's peak memory" % label, "xslt", large, ours,
                  "xsltproc", 1.0, memory=True)
            ratio("XSLT: %s <= 1.0 x xsltproc's time" % label, "xslt", small, ours, "xsltproc",
                  1.0)
    # Formatting: CPU time of both writers writing the large file to /dev/null.
    text = "write to /dev/null >= 0.9 x the hand-written writer's speed (CPU time)"
    kv, hand = find(jobs, "write-null", "large", "kvuxml"), find(jobs, "write-null", "large",
                                                                  "hand")
    if not failed(text, "large", kv, hand):
        speed = hand.median() / kv.median()
        add(text, "large", "%.2f x (%s vs %s)" % (speed, fmt_time(kv.median()),
                                                 fmt_time(hand.median())), speed >= 0.9)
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
    groups = [("write", "large"), ("write-null", "large"), ("read", "large"),
              ("validate", "large"), ("validate", "many"), ("jobs", "jobs-small"),
              ("xslt", "large"), ("xslt", "model-large")]
    panels = []
    for category, dataset in groups:
        rows = [j for j in jobs if j.category == category and j.dataset == dataset
                and not j.failure and j.times and j.key != "records"]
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
             "libcereal-dev", "libxerces-c-dev", "xalan", "libexpat1-dev", "libtinyxml2-dev",
             "xsdcxx"]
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
    global WORK, DATA, MODEL_FILES, MODEL_PARTS, MODEL_DIR_TEXT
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
    parser.add_argument("--model-dir", default=os.path.join(os.path.dirname(ROOT), "shared",
                                                            "bench"),
                        help="gen-model.py and model2html.xsl, the second XSLT workload")
    args = parser.parse_args()

    missing = [t for t in ("xmllint", "xsltproc", "SAX2Count", "Xalan") if not shutil.which(t)]
    helpers = [os.path.join(os.path.dirname(args.harness), "kvuxml_harness_" + name)
               for name in ("core", "libxml2")]
    built = all(p and os.access(p, os.X_OK) for p in [args.harness, args.tool] + helpers)
    if not built or missing:
        print("skipped: the harness, the kvuxml tool or a peer (%s) is missing; "
              "bench/harness/run.sh installs and builds them" % ", ".join(missing or ["-"]))
        return SKIP

    DATA = QUICK_DATASETS if args.quick else DATASETS
    rounds = args.rounds or (1 if args.quick else 5)
    WORK = os.path.abspath(args.work)
    MODEL_PARTS = QUICK_MODELS if args.quick else MODELS
    MODEL_DIR_TEXT = args.model_dir
    found = all(os.path.isfile(os.path.join(args.model_dir, f))
                for f in ("gen-model.py", "model2html.xsl"))
    MODEL_FILES = {name: os.path.join(WORK, "data", name, "model.xml")
                   for name in MODEL_PARTS} if found else {}
    if not found:
        print("the second XSLT workload is left out: no gen-model.py and model2html.xsl in " +
              args.model_dir)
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

    # Same output from our transformations and xsltproc's, or the XSLT times compare nothing.
    xslt_notes = []
    for name in sorted({j.dataset for j in jobs if j.category == "xslt"}):
        theirs = os.path.join(WORK, "out", name, "xslt-xsltproc.html")
        for who, key in (("ours", "transformtofile"), ("tool", "tool")):
            ours = os.path.join(WORK, "out", name, "xslt-%s.html" % who)
            if os.path.exists(ours) and os.path.exists(theirs):
                same = open(ours, "rb").read() == open(theirs, "rb").read()
                job = find(jobs, "xslt", name, key)
                xslt_notes.append("%s: %s's output is %s xsltproc's" % (
                    name, job.label, "identical to" if same else "DIFFERENT from"))
                if not same:
                    job.failure = "output differs from xsltproc's"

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
          "writing to /dev/null in the CPU time (user + system) of the write alone; "
          "validation, `--jobs N` and XSLT from process start to exit. MB/s is each job's own "
          "bytes (Boost and cereal write their own, larger, form: compare the time per "
          "dataset). *time / kvuxml* is the median time divided by kvuxml's in the same table, "
          "*peak / kvuxml* the same for the peak memory; the range is the fastest and the "
          "slowest round.",
          "", "Datasets (the example catalogue module's records, written by the write stream):", ""]
    for name, (parts, files, _, use) in DATA.items():
        md.append("- %s: %d file(s) of %d parts, %.2f MB%s" %
                  (name, files, parts, total_bytes(dataset_files(name)) / 1e6,
                   " (kvuxml validate --jobs N alone)" if use == "jobs" else ""))
    for name, path in MODEL_FILES.items():
        md.append("- %s: the second XSLT workload's model document (gen-model.py, %d parts), "
                  "%.2f MB" % (name, MODEL_PARTS[name], total_bytes([path]) / 1e6))
    if not MODEL_FILES:
        md.append("- the second XSLT workload is left out: no gen-model.py and model2html.xsl in "
                  "`%s`" % args.model_dir)
    md.append("")
    print()
    for category in ("write", "write-null", "read", "validate", "jobs", "xslt"):
        for name in list(DATA) + list(MODEL_FILES):
            rows = group_rows(jobs, category, name)
            if not rows:
                continue
            title = "%s: %s" % (CATEGORY_TEXT[category], DATASET_TEXT[name])
            md += ["## " + title, "", markdown_table(HEADER, rows), ""]
            print("== " + title)
            print(text_table(HEADER, rows))
            print()
    if xslt_notes:
        md += ["XSLT style sheets: `bench/xslt_table.xsl` over the catalogues, the shared "
               "`model2html.xsl` over the model documents (one HTML table row per part). " +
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
    md += ["## Targets", "",
           "Each figure from the jobs above: our median time (or median peak) over the "
           "peer's; for `--jobs N` the time at one worker over the time at N; the stream's own "
           "memory is the read job's peak less the records job's (bench/harness/README.md).",
           "", markdown_table(theader, trows), ""]
    print("== Targets")
    print(text_table(theader, trows))
    # A target without its jobs is a fault of the harness itself.
    unfigured = [row[0] + " (" + row[1] + ")" for row in trows if row[3] == "no figure"]
    if unfigured:
        print("\nno figure for: " + "; ".join(unfigured))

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
    return 1 if failed or unfigured or stress_status != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
