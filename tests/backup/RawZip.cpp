/*
 * Helpers for backup tests: buildZip writes a ZIP archive byte by byte from member descriptions,
 * with switches for broken or unusual forms (a changed CRC, a missing local header, zip64 fields)
 * that a normal writer would not produce. The archive is assembled as local entries, then the
 * central directory, then the end records, with each central entry pointing back at its local
 * header's offset. runCommand, shellQuote and listTree let tests run outside tools on such
 * archives and compare the resulting folder trees.
 */
#include "RawZip.h"

#include "backup/ZipFormat.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <sys/wait.h>

namespace trel::test {

namespace {

std::string rawDeflate(const std::string& data)
{
    z_stream s {};
    // A negative window size asks zlib for raw deflate without the zlib header and checksum, which
    // is what ZIP members hold.
    deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound plus a margin leaves room for the whole output, so one Z_FINISH call must
    // finish the stream.
    std::string out(deflateBound(&s, uLong(data.size())) + 16, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    s.avail_in = uInt(data.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = uInt(out.size());
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) {
        throw std::runtime_error("deflate");
    }
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

} // namespace

std::string buildZip(const std::vector<RawMember>& members, const RawArchive& archive)
{
    using namespace trel::backup::zip;
    std::string body;
    std::string directory;
    for (const auto& m : members) {
        // Method 8 is deflate; any other method stores the data unchanged.
        const std::string packed = m.method == 8 ? rawDeflate(m.data) : m.data;
        // The CRC is always taken over the uncompressed data; corruptCrc flips its lowest bit in
        // both headers.
        uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), uInt(m.data.size())));
        if (m.corruptCrc) {
            crc ^= 0x1;
        }
        // Without a local header, the central entry points at whatever offset the member supplies,
        // so tests can aim it at arbitrary bytes.
        const uint32_t offset = m.noLocal ? m.centralOffset : uint32_t(body.size());
        auto sizes = [&](std::string& out, bool zip64) {
            put32(out, zip64 ? 0xFFFFFFFF : uint32_t(packed.size()));
            put32(out, zip64 ? 0xFFFFFFFF : uint32_t(m.data.size()));
        };
        if (!m.noLocal) {
            std::string extra = m.localExtra;
            if (m.zip64Local) {
                // Zip64 extra block with header id 1: 16 bytes for the two sizes here, and 24 in
                // the central copy, which also carries the offset.
                put16(extra, 1);
                put16(extra, 16);
                put64(extra, m.data.size());
                put64(extra, packed.size());
            }
            put32(body, LocalHeaderSignature);
            // Version 45 is required for zip64 fields; otherwise 20.
            put16(body, m.zip64Local ? 45 : 20);
            put16(body, m.flags);
            put16(body, m.method);
            put16(body, m.dosTime);
            put16(body, m.dosDate);
            put32(body, crc);
            sizes(body, m.zip64Local);
            put16(body, uint16_t(m.name.size()));
            put16(body, uint16_t(extra.size()));
            body += m.name + extra + packed;
        }

        std::string extra;
        if (m.zip64Central) {
            put16(extra, 1);
            put16(extra, 24);
            put64(extra, m.data.size());
            put64(extra, packed.size());
            put64(extra, offset);
        }
        put32(directory, CentralHeaderSignature);
        put16(directory, m.versionMadeBy);
        put16(directory, m.zip64Central ? 45 : 20);
        put16(directory, m.flags);
        put16(directory, m.method);
        put16(directory, m.dosTime);
        put16(directory, m.dosDate);
        put32(directory, crc);
        sizes(directory, m.zip64Central);
        put16(directory, uint16_t(m.name.size()));
        put16(directory, uint16_t(extra.size()));
        // Comment length, starting disk and internal attributes are all zero.
        put16(directory, 0);
        put16(directory, 0);
        put16(directory, 0);
        put32(directory, m.externalAttributes);
        put32(directory, m.zip64Central ? 0xFFFFFFFF : offset);
        directory += m.name + extra;
    }
    std::string end;
    if (archive.zip64End) {
        put32(end, Zip64EndRecordSignature);
        // The record size excludes its own signature and size field; the locator that follows
        // gives the record's offset, which is right after the directory.
        put64(end, 44);
        put16(end, 45);
        put16(end, 45);
        put32(end, 0);
        put32(end, 0);
        put64(end, members.size());
        put64(end, members.size());
        put64(end, directory.size());
        put64(end, body.size());
        put32(end, Zip64LocatorSignature);
        put32(end, 0);
        put64(end, body.size() + directory.size());
        put32(end, 1);
    }
    put32(end, EndRecordSignature);
    put16(end, 0);
    put16(end, 0);
    // With a zip64 end, the classic fields hold their all-ones markers so readers must use the
    // zip64 record.
    put16(end, archive.zip64End ? 0xFFFF : uint16_t(members.size()));
    put16(end, archive.zip64End ? 0xFFFF : uint16_t(members.size()));
    put32(end, archive.zip64End ? 0xFFFFFFFF : uint32_t(directory.size()));
    put32(end, archive.zip64End ? 0xFFFFFFFF : uint32_t(body.size()));
    put16(end, uint16_t(archive.comment.size()));
    return body + directory + end + archive.comment;
}

int runCommand(const std::string& command, std::string* output)
{
    // Folds stderr into the captured text; returns -1 when popen fails or the command did not exit
    // normally.
    std::FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe) {
        return -1;
    }
    std::array<char, 4096> buffer;
    std::string text;
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
        text.append(buffer.data(), got);
    }
    const int status = ::pclose(pipe);
    if (output) {
        *output = text;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string shellQuote(const std::string& text)
{
    // Wraps the text in single quotes and turns each quote inside into '\'' (close, escaped quote,
    // reopen); for example, it's becomes 'it'\''s'.
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out.push_back(c);
        }
    }
    return out + "'";
}

std::vector<std::string> listTree(const std::string& folder)
{
    namespace fs = std::filesystem;
    std::vector<std::string> out;
    std::error_code ec;
    // Errors end the walk silently, keeping what was listed; paths are relative with forward
    // slashes, and real folders get a trailing slash, so a/b.txt lists as "a/" and "a/b.txt".
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        std::string rel = it->path().lexically_relative(folder).generic_string();
        if (it->is_directory() && !it->is_symlink()) {
            rel += "/";
        }
        out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace trel::test
