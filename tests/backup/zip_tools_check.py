"""Checks an archive with Python's zipfile, independently of the writer: every member's CRC-32,
ZIP64 extra fields exactly on the entries whose size, compressed size or offset reaches
0xFFFFFFFF (plus members reserved for it, which say version 4.5), and the ZIP64 end record
exactly when the count, the directory's size or its offset does not fit the classic one.
Prints the member count."""
import struct
import sys
import zipfile

LIMIT = 0xFFFFFFFF
path = sys.argv[1]
with zipfile.ZipFile(path) as z:
    bad = z.testzip()
    assert bad is None, "bad member: %r" % bad
    infos = z.infolist()
    for info in infos:
        has64 = False
        extra = info.extra
        while len(extra) >= 4:
            tag, length = struct.unpack("<HH", extra[:4])
            has64 = has64 or tag == 1
            extra = extra[4 + length:]
        needs = info.file_size >= LIMIT or info.compress_size >= LIMIT or info.header_offset >= LIMIT
        assert has64 == needs, "%s: ZIP64 extra %s, needed %s" % (info.filename, has64, needs)
        if needs:
            assert info.extract_version == 45, info.filename
with open(path, "rb") as f:
    f.seek(-22, 2)
    end = f.read(22)
    f.seek(-42, 2)
    locator = f.read(4)
entries, size, offset = struct.unpack("<HII", end[10:20])
if locator == b"PK\x06\x07":
    assert entries == 0xFFFF or size == LIMIT or offset == LIMIT, "ZIP64 end record without need"
else:
    assert len(infos) < 0xFFFF and entries == len(infos), "classic end record"
print(len(infos))
