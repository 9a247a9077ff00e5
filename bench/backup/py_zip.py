#!/usr/bin/env python3
"""Reference for the benchmark: Python's zipfile at level 6. py_zip.py pack SRC ARCHIVE | unpack ARCHIVE DEST"""
import os
import sys
import zipfile

if sys.argv[1] == "pack":
    src, archive = sys.argv[2], sys.argv[3]
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED, compresslevel=6) as z:
        for folder, _, names in os.walk(src):
            for n in names:
                p = os.path.join(folder, n)
                z.write(p, os.path.relpath(p, src))
else:
    with zipfile.ZipFile(sys.argv[2]) as z:
        z.extractall(sys.argv[3])
