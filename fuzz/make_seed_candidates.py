#!/usr/bin/env python3
"""Candidate seeds for the document-reading fuzz targets, from the examples of
docs/mqtt-api.md and the JSON documents written into the tests as raw strings.

    fuzz/make_seed_candidates.py OUT_DIR
    build-fuzz/fuzz/marshal_fuzz -set_cover_merge=1 fuzz/corpus/marshal OUT_DIR/marshal

The merge keeps the candidates that add coverage. The targets driven by
FuzzedDataProvider get each document as their first string followed by random bytes
(the operations, read from the end of the input).
"""
import glob
import os
import random
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
MARSHAL_OPERATIONS = 114  # entries of OPERATIONS in marshal_fuzz.cpp


def documents():
    docs = []
    text = open(os.path.join(ROOT, 'docs', 'mqtt-api.md'), encoding='utf-8').read()
    docs += [block.encode() for block in re.findall(r'```json\n(.*?)```', text, re.S)]
    seen = set()
    for path in sorted(glob.glob(os.path.join(ROOT, 'tests', '**', '*.[ch]*'), recursive=True)):
        source = open(path, encoding='utf-8', errors='ignore').read()
        for match in re.finditer(r'R"\((.*?)\)"', source, re.S):
            doc = match.group(1).strip()
            if doc and doc[0] in '{[' and doc not in seen and len(doc) < 20000:
                seen.add(doc)
                docs.append(doc.encode())
    return docs


def main():
    out = sys.argv[1]
    rng = random.Random(20)
    docs = documents()

    def write(target, name, data):
        os.makedirs(os.path.join(out, target), exist_ok=True)
        with open(os.path.join(out, target, name), 'wb') as file:
            file.write(data)

    def first_string(doc):
        # FuzzedDataProvider::ConsumeRandomLengthString ends a string at a backslash
        # followed by another character; a doubled backslash stands for one.
        return doc.replace(b'\\', b'\\\\') + b'\\\x01'

    for i, doc in enumerate(docs):
        for op in rng.sample(range(MARSHAL_OPERATIONS), 15):
            write('marshal', f'{i}-{op}', bytes([op]) + doc)
        for mode in range(6):
            for numb in (1, 0x80):
                write('galvoriconfig', f'{i}-{mode}-{numb}', bytes([mode, numb]) + doc)
        for k in range(12):
            tail = bytes(rng.getrandbits(8) for _ in range(rng.choice((6, 10, 16))))
            for target in ('mqttcb', 'cfghubd', 'fwswapd', 'canbus'):
                write(target, f'{i}-{k}', first_string(doc) + tail)
    for k in range(300):
        data = bytes(rng.getrandbits(8) for _ in range(rng.choice((16, 64, 256, 1024))))
        for target in ('canbus', 'dictionary', 'mqttcb', 'cfghubd', 'fwswapd'):
            write(target, f'r{k}', data)


if __name__ == '__main__':
    main()
