#!/usr/bin/env python3
"""Writes the two benchmark corpora of the backup archives below a folder (default /tmp/trel-bench-backup):
mixed/  about 300 MB: thousands of small text files, medium files, a large compressible log, a large
        random file, a SQLite database, Chinese names, nested folders;
small/  20,000 small files.
Deterministic (fixed seeds); an existing corpus is kept. Further arguments name the corpora to write
(default both)."""
import os
import random
import sqlite3
import sys

root = sys.argv[1] if len(sys.argv) > 1 else "/tmp/trel-bench-backup"
rng = random.Random(20230813)
words = [w for w in (
    "server upload report client message portal grid node route lua admin user session token file image "
    "网格 服务器 上传 文件 报告 消息 客户端 门户 数据 备份 恢复 用户 管理 图片 文档 日志").split()]


def text(n):
    out = []
    size = 0
    while size < n:
        line = "%06d %s\n" % (rng.randrange(10**6), " ".join(rng.choices(words, k=rng.randrange(4, 14))))
        out.append(line)
        size += len(line.encode())
    return "".join(out).encode()[:n]


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def mixed(base):
    if os.path.exists(os.path.join(base, ".done")):
        return
    chunk = text(1 << 20)
    for i in range(5000):  # small text files in nested folders, some with Chinese names
        folder = "%d/%02d/%s" % (2020 + i % 4, i % 12 + 1, "图片" if i % 3 == 0 else "docs")
        name = ("报告%05d.txt" if i % 5 == 0 else "note%05d.txt") % i
        start = rng.randrange(len(chunk) - 9000)
        write(os.path.join(base, folder, name), chunk[start:start + rng.randrange(500, 8000)])
    for i in range(150):  # medium files: half text, half noisy binary
        size = rng.randrange(100_000, 700_000)
        if i % 2:
            data = bytes(rng.getrandbits(8) & 0x3F for _ in range(size // 8)) * 8
        else:
            start = rng.randrange(len(chunk) - size) if size < len(chunk) else 0
            data = chunk[start:start + size]
        write(os.path.join(base, "medium", "附件%03d.bin" % i), data)
    with open(os.path.join(base, "big.log"), "wb") as f:  # 100 MB compressible
        for _ in range(100):
            f.write(text(1 << 20))
    with open(os.path.join(base, "video.mp4"), "wb") as f:  # 80 MB incompressible
        for _ in range(80):
            f.write(rng.randbytes(1 << 20))
    db = sqlite3.connect(os.path.join(base, "treldb.sqlite3"))  # about 30 MB
    db.execute("create table messages(id integer primary key, sender text, body text, sent integer)")
    db.executemany("insert into messages(sender, body, sent) values(?, ?, ?)",
                   (("user%d" % rng.randrange(500), text(rng.randrange(50, 300)).decode(errors="ignore"),
                     rng.randrange(1 << 31)) for _ in range(150_000)))
    db.commit()
    db.close()
    open(os.path.join(base, ".done"), "w").close()


def small(base):
    if os.path.exists(os.path.join(base, ".done")):
        return
    chunk = text(1 << 20)
    for i in range(20000):
        start = rng.randrange(len(chunk) - 5000)
        write(os.path.join(base, "d%03d" % (i % 100), "f%05d.txt" % i), chunk[start:start + rng.randrange(200, 4000)])
    open(os.path.join(base, ".done"), "w").close()


wanted = sys.argv[2:] or ["mixed", "small"]
if "mixed" in wanted:
    mixed(os.path.join(root, "mixed"))
if "small" in wanted:
    small(os.path.join(root, "small"))
