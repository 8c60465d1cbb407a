#!/usr/bin/env python3
# Holds the page event table to the native sources: every event the app, the shell or the platform
# layer sends (a tag of the table's rows, `ev::Tag`, a quoted name handed to an emit, send or
# events call, or an event-name constant) must have its payload in the generated bindings' EventPayloads, and every name there
# must still be sent somewhere. Prints each
# name that breaks the rule with where it is sent; exit 1 if any.
#   events_listed.py <repository root> <generated bindings.ts>
import pathlib
import re
import sys

SOURCES = ("app", "shell", "platform")
CALL = re.compile(r"\b(?:emit\w*|send|events|card_event)\s*\(")
NAME = r"[a-z][a-z0-9]*(?:(?:-|://)[a-z0-9]+)+"
LITERAL = re.compile('"(' + NAME + ')"')
CONSTANT = re.compile(r'constexpr const char\* k\w*Event\w* = "(' + NAME + ')"')
TABLE = "app/commands/page_events.h"
ROW = re.compile(r'X\((\w+), "([^"]+)"')
TAG = re.compile(r"\bev::(\w+)\b")


def sent_names(root):
    tags = dict(ROW.findall((root / TABLE).read_text(encoding="utf-8")))
    found = {}
    for folder in SOURCES:
        for path in sorted((root / folder).rglob("*")):
            if path.suffix not in (".cpp", ".h") or path.name.endswith("_test.cpp"):
                continue
            text = path.read_text(encoding="utf-8")
            where = str(path.relative_to(root))
            if where == TABLE:
                continue
            for m in CALL.finditer(text):
                # The first two arguments: an event name comes first or after a window label.
                args = text[m.end() : m.end() + 240].split(";")[0]
                for name in LITERAL.findall(args)[:2]:
                    found.setdefault(name, set()).add(where)
            for name in CONSTANT.findall(text):
                found.setdefault(name, set()).add(where)
            for tag in TAG.findall(text):
                if tag in tags:
                    found.setdefault(tags[tag], set()).add(where)
    return found


def listed_names(bindings):
    text = bindings.read_text(encoding="utf-8")
    start = text.find("export interface EventPayloads {")
    if start < 0:
        return set()
    body = text[start : text.index("\n}\n", start)]
    return set(re.findall(r'^  "([^"]+)": ', body, re.M))


def main():
    root, bindings = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    sent = sent_names(root)
    listed = listed_names(bindings)
    faults = []
    for name in sorted(set(sent) - listed):
        faults.append(f"{name}: sent by {', '.join(sorted(sent[name]))} but not in the page event table")
    for name in sorted(listed - set(sent)):
        faults.append(f"{name}: in the page event table but no source sends it")
    for f in faults:
        print(f)
    if faults:
        print("Describe each event in app/commands/page_events.h and regenerate the bindings with:\n"
              "  cmake --build build --target pravik_page_bindings")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
