#!/usr/bin/env python3
"""Builds web-app/data/word-levels.json from words.txt and checks it.

Usage: generate.py [--check]   (--check: only report, write nothing)
"""
import collections
import json
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE / "words.txt"
TARGET = HERE.parent.parent / "web-app" / "data" / "word-levels.json"
LEVELS = ["A1", "A2", "B1", "B2", "C1", "C2"]
CATEGORIES = ["greetings", "food", "daily_life", "education", "society", "travel", "nature", "emotions",
              "abstract", "work", "academic", "arts", "business", "health", "science", "technology"]
LINE = re.compile(r"^([a-z_]+) (A1|A2|B1|B2|C1|C2):(.*)$")
WORD = re.compile(r"^[a-z]+(?:[-'][a-z]+)*$")


def main() -> int:
    entries, seen, errors = [], {}, []
    for number, line in enumerate(SOURCE.read_text(encoding="utf-8").splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        match = LINE.match(line)
        if not match or match.group(1) not in CATEGORIES:
            errors.append(f"line {number}: malformed: {line[:40]}")
            continue
        category, level = match.group(1), match.group(2)
        for word in match.group(3).split():
            if not WORD.match(word):
                errors.append(f"line {number}: bad word {word!r}")
            elif word in seen:
                errors.append(f"line {number}: {word!r} repeats line {seen[word]}")
            else:
                seen[word] = number
                entries.append({"word": word, "level": level, "category": category})
    levels = collections.Counter(e["level"] for e in entries)
    categories = collections.Counter(e["category"] for e in entries)
    print(f"{len(entries)} words")
    print("levels: " + ", ".join(f"{l} {levels[l]}" for l in LEVELS))
    print("categories: " + ", ".join(f"{c} {categories[c]}" for c in CATEGORIES))
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    if "--check" not in sys.argv:
        TARGET.parent.mkdir(parents=True, exist_ok=True)
        text = "[\n" + ",\n".join("  " + json.dumps(e, ensure_ascii=False) for e in entries) + "\n]\n"
        TARGET.write_text(text, encoding="utf-8")
        print(f"wrote {TARGET}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
