#!/usr/bin/env python3
"""The rules that tools/word-levels/generate.py applies to the word list's sources."""
import json
import pathlib
import sys
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tools" / "word-levels"))
import generate  # noqa: E402

WORDS = """# comment
food A1: apple bread
work B2: negotiate
"""
MEANINGS = """apple: elma
bread: ekmek ,  somun
negotiate: pazarlık etmek, müzakere etmek
"""


class MeaningRules(unittest.TestCase):
    def test_accepted(self):
        cases = [
            ("apple", "elma"),
            ("paper", "kâğıt"),
            ("english", "İngilizce"),
            ("pardon", "pardon, affedersiniz"),  # the same word is fine beside a Turkish one
            ("see", "görmek"),
            ("break", "kırmak, bozmak"),
            ("food", "yemek"),  # a noun ending like an infinitive, in harmony
            ("finger", "parmak"),
            ("check", "kontrol etmek"),
            ("website", "web sitesi"),
            ("cheerful", "neşeli, güler yüzlü"),
            ("well-being", "esenlik, iyi oluş"),
        ]
        for word, text in cases:
            with self.subTest(text=text):
                self.assertEqual(generate.meaning_errors(word, text), [])

    def test_refused(self):
        cases = [
            ("apple", "", "no meaning"),
            ("apple", "  ", "no meaning"),
            ("apple", "elma, , armut", "empty meaning"),
            ("apple", "elma,", "empty meaning"),
            ("run", "koşmak, çalıştırmak, işletmek, yönetmek", "4 meanings"),
            ("pizza", "pizza", "only the English word"),
            ("atom", "Atom", "only the English word"),
            ("apple", "elma, Elma", "given twice"),
            ("big", "buyuk", "'büyük'"),
            ("very", "cok", "'çok'"),
            ("work", "çalışma, is", "'iş'"),
            ("see", "gormek", "vowel harmony"),
            ("break", "kirmak", "vowel harmony"),
            ("think", "dusunmek", "vowel harmony"),
            ("learn", "öğrenmak", "vowel harmony"),
            ("hello", "merhaba!", "sign"),
            ("hello", "merhaba;selam", "sign"),
            ("hello", "iyi  günler", "sign"),
            ("cafe", "café", "letter"),
            ("bread", "ekmek (somun)", "sign"),
        ]
        for word, text, expected in cases:
            with self.subTest(text=text):
                errors = generate.meaning_errors(word, text)
                self.assertTrue(any(expected in e for e in errors), errors)


class Sources(unittest.TestCase):
    def test_joined_in_list_order_with_levels_and_categories_kept(self):
        entries, errors = generate.build(WORDS, MEANINGS)
        self.assertEqual(errors, [])
        self.assertEqual(entries, [
            {"word": "apple", "level": "A1", "category": "food", "turkish": "elma"},
            {"word": "bread", "level": "A1", "category": "food", "turkish": "ekmek, somun"},
            {"word": "negotiate", "level": "B2", "category": "work", "turkish": "pazarlık etmek, müzakere etmek"},
        ])
        self.assertEqual(json.loads(generate.to_json(entries)), entries)
        self.assertIn('"turkish": "pazarlık etmek, müzakere etmek"', generate.to_json(entries))

    def test_lines_that_do_not_match_the_list(self):
        cases = [
            ("missing", MEANINGS.replace("apple: elma\n", ""), "no line for 'apple'"),
            ("unlisted", MEANINGS + "pear: armut\n", "'pear' is not in words.txt"),
            ("repeated", MEANINGS + "apple: elma\n", "'apple' repeats line 1"),
            ("no space after the colon", MEANINGS.replace("apple: elma", "apple:elma"), "not 'word: meaning"),
            ("no colon", MEANINGS.replace("apple: elma", "apple elma"), "not 'word: meaning"),
            ("a bad meaning", MEANINGS.replace("elma", "elma, elma"), "line 1: apple: a meaning given twice"),
        ]
        for name, meanings, expected in cases:
            with self.subTest(name):
                _, errors = generate.build(WORDS, meanings)
                self.assertTrue(any(expected in e for e in errors), errors)

    def test_word_list_faults_still_reported(self):
        _, errors = generate.build(WORDS + "food A2: apple\nsports A1: ball\n", MEANINGS)
        self.assertTrue(any("'apple' repeats line 2" in e for e in errors), errors)
        self.assertTrue(any("malformed" in e for e in errors), errors)


if __name__ == "__main__":
    unittest.main()
