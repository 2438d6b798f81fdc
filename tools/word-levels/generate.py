#!/usr/bin/env python3
"""Builds web-app/data/word-levels.json from words.txt and meanings.txt and checks them.

Usage: generate.py [--check]   (--check: write nothing; also fail when the JSON file is out of date)
"""
import collections
import json
import pathlib
import re
import sys

HERE = pathlib.Path(__file__).resolve().parent
SOURCE = HERE / "words.txt"
MEANINGS = HERE / "meanings.txt"
TARGET = HERE.parent.parent / "web-app" / "data" / "word-levels.json"
LEVELS = ["A1", "A2", "B1", "B2", "C1", "C2"]
CATEGORIES = ["greetings", "food", "daily_life", "education", "society", "travel", "nature", "emotions",
              "abstract", "work", "academic", "arts", "business", "health", "science", "technology"]
LINE = re.compile(r"^([a-z_]+) (A1|A2|B1|B2|C1|C2):(.*)$")
WORD = re.compile(r"^[a-z]+(?:[-'][a-z]+)*$")
MEANING_LINE = re.compile(r"^(\S+): (.*)$")
MAX_MEANINGS = 3

# Turkish letters, the circumflexed vowels of words such as "kâğıt", and the
# w of loans such as "web"; words are separated by one space, hyphen or apostrophe.
TURKISH_WORD = r"[a-zçğıöşüâîûA-ZÇĞİÖŞÜÂÎÛ]+"
MEANING = re.compile(rf"^{TURKISH_WORD}(?:[ '-]{TURKISH_WORD})*$")
BACK_VOWELS, FRONT_VOWELS = set("aıouâû"), set("eiöüî")
# Common words as they come out when ç ğ ı ö ş ü are typed as c g i o s u.
ASCII_FORMS = {
    "cok": "çok", "icin": "için", "degil": "değil", "guzel": "güzel", "kucuk": "küçük", "buyuk": "büyük",
    "sey": "şey", "gun": "gün", "goz": "göz", "yuz": "yüz", "ic": "iç", "dis": "dış", "is": "iş",
    "ogretmen": "öğretmen", "ogrenci": "öğrenci", "ozel": "özel", "onemli": "önemli", "dogru": "doğru",
    "dogal": "doğal", "dogum": "doğum", "soguk": "soğuk", "sicak": "sıcak", "agac": "ağaç", "dag": "dağ",
    "kisi": "kişi", "cocuk": "çocuk", "kadin": "kadın", "kiz": "kız", "sehir": "şehir", "ulke": "ülke",
    "dunya": "dünya", "saglik": "sağlık", "aksam": "akşam", "bugun": "bugün", "yarin": "yarın",
    "simdi": "şimdi", "once": "önce", "cunku": "çünkü", "kotu": "kötü", "hos": "hoş", "guc": "güç",
    "guclu": "güçlü", "yuksek": "yüksek", "dusuk": "düşük", "ust": "üst", "ogle": "öğle", "ask": "aşk",
}


def casefold_tr(text):
    return text.replace("I", "ı").replace("İ", "i").lower()


def harmony_fault(token):
    """An infinitive whose -mak/-mek does not follow the stem's last vowel: the
    usual sign of ı ö ü typed as i o u ("kirmak", "gormek")."""
    token = casefold_tr(token)
    if len(token) < 5 or token[-3:] not in ("mak", "mek"):
        return False
    vowels = [c for c in token[:-3] if c in BACK_VOWELS or c in FRONT_VOWELS]
    if not vowels:
        return False
    return (vowels[-1] in BACK_VOWELS) != (token[-3:] == "mak")


def meaning_errors(word, text):
    """What is wrong with one word's meanings text; empty when nothing is."""
    meanings = [m.strip() for m in text.split(",")]
    if not text.strip():
        return ["no meaning"]
    errors = []
    if any(not m for m in meanings):
        errors.append("an empty meaning between commas")
    if len(meanings) > MAX_MEANINGS:
        errors.append(f"{len(meanings)} meanings, at most {MAX_MEANINGS}")
    folded = [casefold_tr(m) for m in meanings if m]
    if len(set(folded)) != len(folded):
        errors.append("a meaning given twice")
    if folded and all(m == word for m in folded):
        errors.append("only the English word itself")
    for m in filter(None, meanings):
        if not MEANING.match(m):
            errors.append(f"{m!r} has a sign, letter or spacing that a meaning does not take")
        for token in re.split(r"[ '-]", m):
            if casefold_tr(token) in ASCII_FORMS:
                errors.append(f"{token!r} should be spelled {ASCII_FORMS[casefold_tr(token)]!r}")
            elif harmony_fault(token):
                errors.append(f"{token!r} breaks vowel harmony (ç ğ ı ö ş ü typed as plain letters?)")
    return errors


def read_words(text):
    """words.txt → (entries in file order, errors)."""
    entries, seen, errors = [], {}, []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        match = LINE.match(line)
        if not match or match.group(1) not in CATEGORIES:
            errors.append(f"words.txt line {number}: malformed: {line[:40]}")
            continue
        category, level = match.group(1), match.group(2)
        for word in match.group(3).split():
            if not WORD.match(word):
                errors.append(f"words.txt line {number}: bad word {word!r}")
            elif word in seen:
                errors.append(f"words.txt line {number}: {word!r} repeats line {seen[word]}")
            else:
                seen[word] = number
                entries.append({"word": word, "level": level, "category": category})
    return entries, errors


def read_meanings(text, listed):
    """meanings.txt → ({word: meanings text}, errors); `listed` is the set of words of words.txt."""
    meanings, lines, errors = {}, {}, []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip() or line.startswith("#"):
            continue
        match = MEANING_LINE.match(line)
        if not match:
            errors.append(f"meanings.txt line {number}: not 'word: meaning, meaning': {line[:40]}")
            continue
        word, value = match.group(1), match.group(2).strip()
        if word not in listed:
            errors.append(f"meanings.txt line {number}: {word!r} is not in words.txt")
        elif word in lines:
            errors.append(f"meanings.txt line {number}: {word!r} repeats line {lines[word]}")
        else:
            lines[word] = number
            meanings[word] = value
            errors += [f"meanings.txt line {number}: {word}: {e}" for e in meaning_errors(word, value)]
    return meanings, errors


def build(words_text, meanings_text):
    """Both source texts → (entries with their `turkish`, errors)."""
    entries, errors = read_words(words_text)
    meanings, meaning_problems = read_meanings(meanings_text, {e["word"] for e in entries})
    errors += meaning_problems
    for e in entries:
        if e["word"] not in meanings:
            errors.append(f"meanings.txt: no line for {e['word']!r}")
        e["turkish"] = ", ".join(m.strip() for m in meanings.get(e["word"], "").split(","))
    return entries, errors


def to_json(entries):
    return "[\n" + ",\n".join("  " + json.dumps(e, ensure_ascii=False) for e in entries) + "\n]\n"


def main() -> int:
    entries, errors = build(SOURCE.read_text(encoding="utf-8"), MEANINGS.read_text(encoding="utf-8"))
    levels = collections.Counter(e["level"] for e in entries)
    categories = collections.Counter(e["category"] for e in entries)
    print(f"{len(entries)} words")
    print("levels: " + ", ".join(f"{l} {levels[l]}" for l in LEVELS))
    print("categories: " + ", ".join(f"{c} {categories[c]}" for c in CATEGORIES))
    text = to_json(entries)
    if "--check" in sys.argv and not errors:
        if not TARGET.exists() or TARGET.read_text(encoding="utf-8") != text:
            errors.append(f"{TARGET.name} differs from its sources: run {pathlib.Path(__file__).name}")
    for e in errors:
        print(e, file=sys.stderr)
    if errors:
        return 1
    if "--check" not in sys.argv:
        TARGET.parent.mkdir(parents=True, exist_ok=True)
        TARGET.write_text(text, encoding="utf-8")
        print(f"wrote {TARGET}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
