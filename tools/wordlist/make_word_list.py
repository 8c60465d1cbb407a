#!/usr/bin/env python3
"""Builds the compiled-in English word list of the mishearing suggestions from a system dictionary:
lower-case words of 2 to 23 letters a-z, contractions without their apostrophe, sorted, one per line,
gzip-compressed, and a source file that links the stream in as pravik_english_words_gz."""
import gzip
import re
import sys

source, gz_out, src_out = sys.argv[1:4]
words = set()
with open(source, encoding="utf-8", errors="replace") as f:
    for line in f:
        w = line.strip()
        if w.endswith("'s"):
            continue
        w = w.replace("'", "").lower()
        if re.fullmatch(r"[a-z]{2,23}", w):
            words.add(w)
data = ("\n".join(sorted(words)) + "\n").encode("ascii")
with open(gz_out, "wb") as f:
    f.write(gzip.compress(data, compresslevel=9, mtime=0))
with open(src_out, "w") as f:
    f.write("// Generated: links the gzip stream of the English word list into the program.\n"
            "__asm__(\".section .rodata\\n.global pravik_english_words_gz\\n.global pravik_english_words_gz_end\\n\"\n"
            "        \"pravik_english_words_gz:\\n.incbin \\\"%s\\\"\\npravik_english_words_gz_end:\\n.previous\\n\");\n"
            % gz_out)
