#!/usr/bin/env python3
# File: tests/tools/sarif/check_sarif.py
# A minimal checker of SARIF 2.1.0 logs: the objects the tool writes, each with every property
# the format allows for it (others are refused), their types, enumerations, minimums and
# required members, checked by a small JSON-schema-like walker of its own (no network).
#
# Usage: check_sarif.py LOG            prints "ok", or the first problems, exit 1
#        check_sarif.py --self-test LOG  also checks that broken copies of LOG are refused
import copy
import json
import sys

ANY = {}
STR = {"type": "string"}
INT = {"type": "integer"}
BOOL = {"type": "boolean"}
NUM = {"type": "number"}
OBJ = {"type": "object"}
ARR = {"type": "array"}
INDEX = {"type": "integer", "minimum": -1}
LEVEL = {"type": "string", "enum": ["none", "note", "warning", "error"]}


def ref(name):
    return {"$ref": name}


def array_of(item, min_items=0, unique=False):
    return {"type": "array", "items": item, "minItems": min_items, "uniqueItems": unique}


def obj(properties, required=(), any_of=None):
    schema = {"type": "object", "properties": properties, "required": list(required),
              "additionalProperties": False}
    if any_of:
        schema["anyOf"] = any_of
    return schema


# Each definition lists all the properties the format allows on that object; those the tool
# never writes are only typed loosely.
DEFS = {
    "log": obj({"$schema": STR, "version": {"type": "string", "enum": ["2.1.0"]},
                "runs": array_of(ref("run")), "inlineExternalProperties": ARR,
                "properties": OBJ}, required=["version", "runs"]),
    "run": obj({name: ANY for name in [
        "conversion", "language", "versionControlProvenance", "originalUriBaseIds", "artifacts",
        "logicalLocations", "graphs", "automationDetails", "runAggregates", "baselineGuid",
        "redactionTokens", "defaultEncoding", "defaultSourceLanguage", "newlineSequences",
        "externalPropertyFileReferences", "threadFlowLocations", "taxonomies", "addresses",
        "translations", "policies", "webRequests", "webResponses", "specialLocations",
        "properties"]} | {
        "tool": ref("tool"), "invocations": array_of(ref("invocation")),
        "results": array_of(ref("result")),
        "columnKind": {"type": "string", "enum": ["utf16CodeUnits", "unicodeCodePoints"]}},
        required=["tool"]),
    "tool": obj({"driver": ref("toolComponent"), "extensions": ARR, "properties": OBJ},
                required=["driver"]),
    "toolComponent": obj({name: ANY for name in [
        "guid", "organization", "product", "productSuite", "shortDescription",
        "fullDescription", "fullName", "semanticVersion", "dottedQuadFileVersion",
        "releaseDateUtc", "downloadUri", "informationUri", "globalMessageStrings",
        "notifications", "taxa", "locations", "language", "contents", "isComprehensive",
        "localizedDataSemanticVersion", "minimumRequiredLocalizedDataSemanticVersion",
        "associatedComponent", "translationMetadata", "supportedTaxonomies", "properties"]} | {
        "name": STR, "version": STR,
        "rules": array_of(ref("reportingDescriptor"), unique=True)}, required=["name"]),
    "reportingDescriptor": obj({name: ANY for name in [
        "deprecatedIds", "guid", "deprecatedGuids", "deprecatedNames", "messageStrings",
        "helpUri", "relationships", "properties"]} | {
        "id": STR, "name": STR, "shortDescription": ref("multiformatMessageString"),
        "fullDescription": ref("multiformatMessageString"),
        "help": ref("multiformatMessageString"),
        "defaultConfiguration": ref("reportingConfiguration")}, required=["id"]),
    "multiformatMessageString": obj({"text": STR, "markdown": STR, "properties": OBJ},
                                    required=["text"]),
    "reportingConfiguration": obj({"enabled": BOOL, "level": LEVEL,
                                   "rank": {"type": "number", "minimum": -1},
                                   "parameters": OBJ, "properties": OBJ}),
    "invocation": obj({name: ANY for name in [
        "commandLine", "arguments", "responseFiles", "startTimeUtc", "endTimeUtc",
        "ruleConfigurationOverrides", "notificationConfigurationOverrides",
        "toolExecutionNotifications", "toolConfigurationNotifications", "exitCodeDescription",
        "exitSignalName", "exitSignalNumber", "processStartFailureMessage", "machine",
        "account", "processId", "executableLocation", "workingDirectory",
        "environmentVariables", "stdin", "stdout", "stderr", "stdoutStderr", "properties"]} | {
        "exitCode": INT, "executionSuccessful": BOOL}, required=["executionSuccessful"]),
    "result": obj({name: ANY for name in [
        "rule", "analysisTarget", "guid", "correlationGuid", "occurrenceCount",
        "partialFingerprints", "fingerprints", "stacks", "codeFlows", "graphs",
        "graphTraversals", "relatedLocations", "suppressions", "baselineState", "rank",
        "attachments", "hostedViewerUri", "workItemUris", "provenance", "fixes", "taxa",
        "webRequest", "webResponse", "properties"]} | {
        "ruleId": STR, "ruleIndex": INDEX,
        "kind": {"type": "string",
                 "enum": ["notApplicable", "pass", "fail", "review", "open", "informational"]},
        "level": LEVEL, "message": ref("message"), "locations": array_of(ref("location"))},
        required=["message"]),
    "message": obj({"text": STR, "markdown": STR, "id": STR, "arguments": ARR,
                    "properties": OBJ}, any_of=[{"required": ["text"]}, {"required": ["id"]}]),
    "location": obj({"id": INDEX, "physicalLocation": ref("physicalLocation"),
                     "logicalLocations": ARR, "message": ref("message"), "annotations": ARR,
                     "relationships": ARR, "properties": OBJ}),
    "physicalLocation": obj({"address": OBJ, "artifactLocation": ref("artifactLocation"),
                             "region": ref("region"), "contextRegion": ref("region"),
                             "properties": OBJ},
                            any_of=[{"required": ["address"]},
                                    {"required": ["artifactLocation"]}]),
    "artifactLocation": obj({"uri": {"type": "string", "uri": True}, "uriBaseId": STR,
                             "index": INDEX, "description": ref("message"),
                             "properties": OBJ}),
    "region": obj({"startLine": {"type": "integer", "minimum": 1},
                   "startColumn": {"type": "integer", "minimum": 1},
                   "endLine": {"type": "integer", "minimum": 1},
                   "endColumn": {"type": "integer", "minimum": 1},
                   "charOffset": INDEX, "charLength": {"type": "integer", "minimum": 0},
                   "byteOffset": INDEX, "byteLength": {"type": "integer", "minimum": 0},
                   "snippet": OBJ, "message": ref("message"), "sourceLanguage": STR,
                   "properties": OBJ},
                  any_of=[{"required": ["startLine"]}, {"required": ["charOffset"]},
                          {"required": ["byteOffset"]}]),
}

TYPES = {"string": str, "object": dict, "array": list, "boolean": bool}
# Characters a URI reference may hold as they are (RFC 3986); anything else is %-encoded.
URI_CHARS = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                "-._~:/?#[]@!$&'()*+,;=%")


def type_ok(value, name):
    if name == "integer":
        return isinstance(value, int) and not isinstance(value, bool)
    if name == "number":
        return isinstance(value, (int, float)) and not isinstance(value, bool)
    return isinstance(value, TYPES[name])


def check(value, schema, where, problems):
    if "$ref" in schema:
        return check(value, DEFS[schema["$ref"]], where, problems)
    if "type" in schema and not type_ok(value, schema["type"]):
        problems.append(f"{where}: not of type {schema['type']}: {value!r}")
        return
    if "enum" in schema and value not in schema["enum"]:
        problems.append(f"{where}: {value!r} is none of {schema['enum']}")
    if "minimum" in schema and value < schema["minimum"]:
        problems.append(f"{where}: {value} is below {schema['minimum']}")
    if schema.get("uri") and not all(c in URI_CHARS for c in value):
        problems.append(f"{where}: {value!r} is no URI reference")
    if isinstance(value, dict) and "properties" in schema:
        for name in schema.get("required", []):
            if name not in value:
                problems.append(f"{where}: lacks {name}")
        if "anyOf" in schema and not any(all(n in value for n in alt["required"])
                                         for alt in schema["anyOf"]):
            problems.append(f"{where}: has none of {schema['anyOf']}")
        for name, member in value.items():
            if name not in schema["properties"]:
                problems.append(f"{where}: {name} is not a property of this object")
                continue
            check(member, schema["properties"][name], f"{where}.{name}", problems)
    if isinstance(value, list) and "items" in schema:
        if len(value) < schema.get("minItems", 0):
            problems.append(f"{where}: fewer than {schema['minItems']} items")
        if schema.get("uniqueItems"):
            texts = [json.dumps(item, sort_keys=True) for item in value]
            if len(set(texts)) != len(texts):
                problems.append(f"{where}: items repeat")
        for i, item in enumerate(value):
            check(item, schema["items"], f"{where}[{i}]", problems)


def problems_of(log):
    problems = []
    check(log, DEFS["log"], "log", problems)
    # What the schema cannot say: a result's ruleIndex names the rule of its ruleId.
    for run in log.get("runs") or []:
        rules = run.get("tool", {}).get("driver", {}).get("rules", [])
        for i, result in enumerate(run.get("results", [])):
            index = result.get("ruleIndex", -1)
            if index >= 0 and (index >= len(rules) or rules[index].get("id") != result.get("ruleId")):
                problems.append(f"results[{i}]: ruleIndex {index} is not rule {result.get('ruleId')}")
    return problems


def self_test(log):
    """Broken copies of `log`, each of which the checker must refuse."""
    def mutate(change):
        broken = copy.deepcopy(log)
        change(broken)
        return broken
    run = lambda l: l["runs"][0]
    first = lambda l: run(l)["results"][0]
    cases = {
        "wrong version": mutate(lambda l: l.update(version="2.0.0")),
        "unknown run property": mutate(lambda l: run(l).update(columns="unicodeCodePoints")),
        "unknown column kind": mutate(lambda l: run(l).update(columnKind="bytes")),
        "invocation without success": mutate(
            lambda l: run(l)["invocations"][0].pop("executionSuccessful")),
        "exit code as text": mutate(lambda l: run(l)["invocations"][0].update(exitCode="1")),
        "result without message": mutate(lambda l: first(l).pop("message")),
        "line 0": mutate(lambda l: first(l)["locations"][0]["physicalLocation"].update(
            region={"startLine": 0, "startColumn": 1})),
        "region without start": mutate(lambda l: first(l)["locations"][0]["physicalLocation"]
                                       .update(region={"startColumn": 1})),
        "raw byte in uri": mutate(lambda l: first(l)["locations"][0]["physicalLocation"]
                                  ["artifactLocation"].update(uri="a b.xml")),
        "level unknown": mutate(lambda l: first(l).update(level="fatal")),
        "rule without id": mutate(lambda l: run(l)["tool"]["driver"]["rules"][0].pop("id")),
        "wrong rule index": mutate(lambda l: first(l).update(ruleIndex=first(l)["ruleIndex"] + 1)),
    }
    failures = [name for name, broken in cases.items() if not problems_of(broken)]
    return [f"self-test: the checker accepted a log with {name}" for name in failures]


def main(argv):
    args = argv[1:]
    testing = bool(args) and args[0] == "--self-test"
    if testing:
        args = args[1:]
    if len(args) != 1:
        print(__doc__ or "usage: check_sarif.py [--self-test] LOG", file=sys.stderr)
        return 2
    with open(args[0], encoding="utf-8", errors="strict") as f:
        log = json.load(f)
    problems = problems_of(log)
    if testing and not problems:
        problems = self_test(log)
    for problem in problems[:20]:
        print(problem)
    if not problems:
        print("ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
