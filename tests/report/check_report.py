#!/usr/bin/env python3
"""The demo's HTML report: valid HTML5 (no parse error of the HTML5 parsing algorithm, as
html5lib implements it) that says what the file holds.

Usage: check_report.py KVUXML_TOOL STYLE_SHEET WORK_DIR
Runs the tool's demo and two more transforms with the style sheet, and checks each page.
"""
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ET

import html5lib

NS = "{http://www.w3.org/1999/xhtml}"
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)
    return condition


def text(element):
    return "".join(element.itertext()).strip() if element is not None else None


def parse(path):
    """The page as a tree; every parse error is a failure."""
    with open(path, "rb") as f:
        data = f.read()
    check(data.startswith(b"<!DOCTYPE html>"), f"{path}: does not start with <!DOCTYPE html>")
    parser = html5lib.HTMLParser(strict=True, namespaceHTMLElements=True)
    try:
        return parser.parse(data)
    except html5lib.html5parser.ParseError as error:
        check(False, f"{path}: not valid HTML5: {error}")
        return html5lib.HTMLParser().parse(data)


def facts(root):
    """The first list of facts as {term: (text, class)}."""
    result = {}
    dl = root.find(f".//{NS}dl")
    if dl is None:
        return result
    term = None
    for child in dl:
        if child.tag == f"{NS}dt":
            term = text(child)
        elif child.tag == f"{NS}dd" and term is not None:
            result[term] = (text(child), child.get("class"))
    return result


def catalogue_facts(root):
    """The facts of each catalogue section, in order."""
    lists = root.findall(f".//{NS}dl")[1:]
    result = []
    for dl in lists:
        entries, term = {}, None
        for child in dl:
            if child.tag == f"{NS}dt":
                term = text(child)
            elif child.tag == f"{NS}dd":
                entries[term] = text(child)
        result.append(entries)
    return result


def common(path, root):
    html = root if root.tag == f"{NS}html" else root.find(f"{NS}html")
    check(html is not None and html.get("lang") == "en", f"{path}: no <html lang=en>")
    check(len(root.findall(f".//{NS}title")) == 1, f"{path}: not exactly one title")
    footer = root.find(f".//{NS}footer")
    check(footer is not None and not re.search(r"\d", text(footer)),
          f"{path}: the footer holds a number: {text(footer)!r}")
    page = open(path, encoding="utf-8").read()
    for outside in ("src=", "href=", "url(", "@import", "<link", "<script"):
        check(outside not in page, f"{path}: refers to something outside: {outside}")


def check_demo(tool, work):
    folder = os.path.join(work, "demo")
    run = subprocess.run([tool, "demo", folder], capture_output=True, text=True)
    if not check(run.returncode == 0, f"demo failed: {run.stdout}{run.stderr}"):
        return
    path = os.path.join(folder, "catalogue.html")
    root = parse(path)
    common(path, root)
    source = ET.parse(os.path.join(folder, "catalogue.xml")).getroot()
    catalogue = source.find("catalogue")
    parts = catalogue.findall("part")

    title = text(root.find(f".//{NS}title"))
    check(title == "Catalogue " + catalogue.get("name"), f"demo: title {title!r}")
    f = facts(root)
    version = re.search(r"kvuxml-(\d+)\.xsd$",
                        source.get("{http://www.w3.org/2001/XMLSchema-instance}"
                                   "noNamespaceSchemaLocation")).group(1)
    check(f.get("File version", (None,))[0] == version, f"demo: file version {f.get('File version')}")
    check(f.get("Length unit", (None,))[0] == source.get("units"), f"demo: unit {f.get('Length unit')}")
    for term in ("Source file", "Source folder"):  # empty in the demo's file
        check(f.get(term) == ("none", "none"), f"demo: {term} {f.get(term)}")

    headers = [text(th) for th in root.findall(f".//{NS}thead//{NS}th")]
    check("Id" in headers and headers[0] != "Id", f"demo: the columns {headers}")
    rows = root.findall(f".//{NS}tbody/{NS}tr")
    check(len(rows) == len(parts), f"demo: {len(rows)} rows for {len(parts)} parts")
    mass_column = headers.index("Mass") if "Mass" in headers else 0
    for row, part in zip(rows, parts):
        cell = text(row.findall(f"{NS}td")[mass_column])
        match = re.fullmatch(r"(-?\d+\.\d{3})\u00a0kg", cell or "")
        if check(match, f"demo: mass cell {cell!r}"):
            check(abs(float(match.group(1)) - float(part.get("mass"))) <= 0.0005,
                  f"demo: mass {cell!r} for {part.get('mass')}")

    counts = [int(p.get("count")) for p in parts]
    negative = [c for c in counts if c < 0]
    check(negative, "demo: the sample has no negative count, the totals are not tried")
    c = catalogue_facts(root)[0]
    pieces = c.get("Pieces", "")
    check(pieces.split(" ")[0] == str(sum(x for x in counts if x >= 0)),
          f"demo: pieces {pieces!r}, stated counts {counts}")
    check(c.get("Negative counts", "").startswith(f"{len(negative)} part"),
          f"demo: negative counts {c.get('Negative counts')!r}")


def transform(tool, sheet, work, name, xml):
    source = os.path.join(work, name + ".xml")
    out = os.path.join(work, name + ".html")
    with open(source, "w", encoding="utf-8") as f:
        f.write(xml)
    run = subprocess.run([tool, "transform", source, sheet, out], capture_output=True, text=True)
    check(run.returncode == 0, f"{name}: transform failed: {run.stdout}{run.stderr}")
    root = parse(out)
    common(out, root)
    return root


def check_others(tool, sheet, work):
    root = transform(tool, sheet, work, "two", """<?xml version="1.0" encoding="UTF-8"?>
<exchange xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:noNamespaceSchemaLocation="schemas/kvuxml-414.xsd" units="mm" filename="parts &amp; more.kvx"
    filepath="/data/Entw\u00fcrfe">
  <catalogue name="Bolts" revision="2">
    <part id="7" name="M6" count="5" mass="0.0125" active="1"><face>1</face></part>
    <part id="8" name="M8" count="0" mass="2" active="0"/>
  </catalogue>
  <catalogue name="Nuts &lt;all&gt;" revision="1"/>
</exchange>
""")
    title = text(root.find(f".//{NS}title"))
    check(title == "Catalogues Bolts and Nuts <all>", f"two: title {title!r}")
    f = facts(root)
    check(f.get("File version", (None,))[0] == "414", f"two: version {f.get('File version')}")
    check(f.get("Length unit", (None,))[0] == "mm", f"two: unit {f.get('Length unit')}")
    check(f.get("Source file", (None,))[0] == "parts & more.kvx", f"two: {f.get('Source file')}")
    check(f.get("Source folder", (None,))[0] == "/data/Entw\u00fcrfe", f"two: {f.get('Source folder')}")
    c = catalogue_facts(root)
    check(c and c[0].get("Pieces") == "5" and "Negative counts" not in c[0], f"two: totals {c}")
    check(c and c[0].get("Parts") == "2", f"two: parts {c}")
    page = open(os.path.join(work, "two.html"), encoding="utf-8").read()
    check("0.013\u00a0kg" in page and "2.000\u00a0kg" in page, "two: masses")
    check("No parts." in page, "two: the empty catalogue")

    root = transform(tool, sheet, work, "settings", """<?xml version="1.0" encoding="UTF-8"?>
<settings xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"
    xsi:noNamespaceSchemaLocation="https://schemas.example.invalid/settings/settings-2.xsd">
  <user name="Zo\u00eb" language="de"/><recent><file>a &lt;b&gt;.kvx</file></recent>
</settings>
""")
    title = text(root.find(f".//{NS}title"))
    check(title == "Document settings", f"settings: title {title!r}")
    f = facts(root)
    check(f.get("Schema", (None,))[0] ==
          "https://schemas.example.invalid/settings/settings-2.xsd", f"settings: {f.get('Schema')}")
    check(f.get("File version", (None, None))[1] == "none", f"settings: {f.get('File version')}")
    check("a <b>.kvx" in "".join(root.itertext()), "settings: the text of the file")


def main():
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        return 2
    tool, sheet, work = sys.argv[1:]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    check_demo(tool, work)
    check_others(tool, sheet, work)
    for failure in failures:
        print("FAILED:", failure)
    print(f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
