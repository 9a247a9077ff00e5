#include "backup/ZipArchive.h"
#include "core/TrelError.h"

#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

namespace fs = std::filesystem;

namespace trel::backup {

std::vector<PackSource> listFolderFiles(const std::string& folder)
{
    std::vector<PackSource> sources;
    std::error_code ec;
    const fs::path root(folder);
    fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
    if (ec) {
        throw Error("无法读取文件夹 " + folder + "：" + ec.message());
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (ec) {
            break;
        }
        std::error_code typeError;
        if (!it->is_regular_file(typeError)) {
            continue;
        }
        sources.push_back({it->path().string(), it->path().lexically_relative(root).generic_string()});
    }
    if (ec) {
        throw Error("无法读取文件夹 " + folder + "：" + ec.message());
    }
    return sources;
}

namespace {

constexpr size_t DictionarySize = 32768;
constexpr size_t MaxJobsInFlight = 64;
constexpr size_t MaxInputInFlight = 8u << 20;

// One piece of one member, compressed on a worker thread. Pieces after the first are primed with
// the last 32 KiB of the piece before and end with a sync flush, so their outputs joined in order
// form one deflate stream.
struct Job
{
    size_t member = 0;
    bool first = false;
    bool last = false;
    std::string input;
    std::string dictionary;
    std::string output;
    uint64_t inputSize = 0;
    uint32_t crc = 0;
    bool done = false;
    std::string error;
};

class Deflater
{
public:
    Deflater()
    {
        std::memset(&m_stream, 0, sizeof m_stream);
        if (deflateInit2(&m_stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
            throw Error("压缩库初始化失败");
        }
    }
    ~Deflater() { deflateEnd(&m_stream); }
    Deflater(const Deflater&) = delete;
    Deflater& operator=(const Deflater&) = delete;

    void run(Job& job)
    {
        job.crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(job.input.data()), uInt(job.input.size())));
        deflateReset(&m_stream);
        if (!job.dictionary.empty()) {
            deflateSetDictionary(
                &m_stream, reinterpret_cast<const Bytef*>(job.dictionary.data()), uInt(job.dictionary.size()));
        }
        job.output.resize(deflateBound(&m_stream, uLong(job.input.size())) + 64);
        m_stream.next_in = reinterpret_cast<Bytef*>(job.input.data());
        m_stream.avail_in = uInt(job.input.size());
        size_t produced = 0;
        const int flush = job.last ? Z_FINISH : Z_SYNC_FLUSH;
        for (;;) {
            m_stream.next_out = reinterpret_cast<Bytef*>(job.output.data() + produced);
            m_stream.avail_out = uInt(job.output.size() - produced);
            const int result = deflate(&m_stream, flush);
            produced = job.output.size() - m_stream.avail_out;
            if (result == Z_STREAM_END || (flush == Z_SYNC_FLUSH && result == Z_OK && m_stream.avail_out > 0)) {
                break;
            }
            if (result != Z_OK && result != Z_BUF_ERROR) {
                throw Error("压缩失败");
            }
            job.output.resize(job.output.size() * 2);
        }
        job.output.resize(produced);
        if (produced < job.output.capacity() / 2) {
            job.output.shrink_to_fit();
        }
        std::string().swap(job.input);
        std::string().swap(job.dictionary);
    }

private:
    z_stream m_stream;
};

class WorkerPool
{
public:
    explicit WorkerPool(unsigned count)
    {
        for (unsigned i = 0; i < count; ++i) {
            m_threads.emplace_back([this] { work(); });
        }
    }
    ~WorkerPool()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopping = true;
            m_queue.clear();
        }
        m_wake.notify_all();
        for (auto& t : m_threads) {
            t.join();
        }
    }
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(Job* job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.push_back(job);
        }
        m_wake.notify_one();
    }

    // Waits until `job` is compressed, at most `limit`.
    bool waitFor(Job* job, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(m_mutex);
        return m_finished.wait_for(lock, limit, [job] { return job->done; });
    }

private:
    void work()
    {
        Deflater deflater;
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
            if (m_queue.empty()) {
                return;
            }
            Job* job = m_queue.front();
            m_queue.pop_front();
            lock.unlock();
            try {
                deflater.run(*job);
            } catch (const std::exception& e) {
                job->error = e.what();
            }
            lock.lock();
            job->done = true;
            m_finished.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_finished;
    std::deque<Job*> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

struct FileCloser
{
    void operator()(std::FILE* f) const
    {
        if (f) {
            std::fclose(f);
        }
    }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct MemberRecord
{
    std::string name;
    zip::DosDateTime modified;
    uint32_t externalAttributes = 0;
    uint32_t crc = 0;
    uint64_t compressedSize = 0;
    uint64_t size = 0;
    uint64_t headerOffset = 0;
};

struct SourceInfo
{
    uint64_t size = 0;
    zip::DosDateTime modified;
    uint32_t externalAttributes = 0;
};

SourceInfo inspect(const PackSource& source)
{
    std::error_code ec;
    const auto status = fs::status(source.path, ec);
    if (ec || !fs::is_regular_file(status)) {
        throw Error("文件不存在或无法读取：" + source.path + (ec ? "（" + ec.message() + "）" : std::string()));
    }
    SourceInfo info;
    info.size = fs::file_size(source.path, ec);
    if (ec) {
        throw Error("无法读取文件：" + source.path + "（" + ec.message() + "）");
    }
    if (info.size > zip::MaxClassicSize) {
        throw Error("文件大小达到或超过 4 GiB，无法放入备份文件：" + source.path);
    }
    const auto written = fs::last_write_time(source.path, ec);
    std::time_t seconds = 0;
    if (!ec) {
        seconds
            = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                std::chrono::file_clock::to_sys(written)));
    }
    std::tm local {};
    localtime_r(&seconds, &local);
    info.modified = zip::toDosDateTime(local);
    info.externalAttributes = (status.permissions() & fs::perms::owner_write) == fs::perms::none ? zip::DosReadOnly : 0;
    return info;
}

// The fields that the local and the central header share, from "version needed" to the name's
// length.
void putSharedHeaderFields(std::string& h, const MemberRecord& m)
{
    zip::put16(h, zip::VersionNeeded);
    zip::put16(h, zip::FlagUtf8);
    zip::put16(h, zip::MethodDeflated);
    zip::put16(h, m.modified.time);
    zip::put16(h, m.modified.date);
    zip::put32(h, m.crc);
    zip::put32(h, uint32_t(m.compressedSize));
    zip::put32(h, uint32_t(m.size));
    zip::put16(h, uint16_t(m.name.size()));
}

std::string localHeader(const MemberRecord& m)
{
    std::string h;
    h.reserve(zip::LocalHeaderSize + m.name.size());
    zip::put32(h, zip::LocalHeaderSignature);
    putSharedHeaderFields(h, m);
    zip::put16(h, 0); // extra
    h += m.name;
    return h;
}

std::string centralHeader(const MemberRecord& m)
{
    std::string h;
    h.reserve(zip::CentralHeaderSize + m.name.size());
    zip::put32(h, zip::CentralHeaderSignature);
    zip::put16(h, zip::VersionMadeBy);
    putSharedHeaderFields(h, m);
    zip::put16(h, 0); // extra
    zip::put16(h, 0); // comment
    zip::put16(h, 0); // disk
    zip::put16(h, 0); // internal attributes
    zip::put32(h, m.externalAttributes);
    zip::put32(h, uint32_t(m.headerOffset));
    h += m.name;
    return h;
}

// The archive being written under its temporary name.
class OutputFile
{
public:
    explicit OutputFile(const std::string& finalPath)
        : m_finalPath(finalPath)
    {
        const fs::path target(finalPath);
        const std::string leaf = target.filename().string();
        if (leaf.empty()) {
            throw Error("备份文件名无效：" + finalPath);
        }
        std::random_device random;
        for (int attempt = 0; attempt < 100 && !m_file; ++attempt) {
            char suffix[24];
            std::snprintf(suffix, sizeof suffix, ".%08x.tmp", unsigned(random()));
            m_tempPath = (target.parent_path() / ("." + leaf + suffix)).string();
            m_file.reset(std::fopen(m_tempPath.c_str(), "wbx"));
            if (!m_file && errno != EEXIST) {
                throw Error("无法创建备份文件：" + finalPath + "（" + systemErrorText(errno) + "）");
            }
        }
        if (!m_file) {
            throw Error("无法创建备份文件：" + finalPath);
        }
        std::setvbuf(m_file.get(), nullptr, _IOFBF, 1 << 16);
    }
    ~OutputFile()
    {
        if (m_file) {
            m_file.reset();
            std::remove(m_tempPath.c_str());
        }
    }
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    uint64_t position() const { return m_position; }

    void write(const std::string& bytes)
    {
        if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), m_file.get()) != bytes.size()) {
            failWrite();
        }
        m_position += bytes.size();
    }

    // Overwrites bytes written earlier and returns to the end.
    void patch(uint64_t offset, const std::string& bytes)
    {
        if (std::fseek(m_file.get(), long(offset), SEEK_SET) != 0
            || std::fwrite(bytes.data(), 1, bytes.size(), m_file.get()) != bytes.size()
            || std::fseek(m_file.get(), long(m_position), SEEK_SET) != 0) {
            failWrite();
        }
    }

    void commit()
    {
        std::FILE* f = m_file.release();
        const bool flushed = std::fflush(f) == 0 && !std::ferror(f);
        const int error = errno;
        if (std::fclose(f) != 0 || !flushed) {
            std::remove(m_tempPath.c_str());
            throw Error("写入备份文件失败：" + m_finalPath + "（" + systemErrorText(flushed ? errno : error) + "）");
        }
        std::error_code ec;
        fs::rename(m_tempPath, m_finalPath, ec);
        if (ec) {
            std::remove(m_tempPath.c_str());
            throw Error("无法保存备份文件：" + m_finalPath + "（" + ec.message() + "）");
        }
    }

private:
    [[noreturn]] void failWrite()
    {
        throw Error("写入备份文件失败：" + m_finalPath + "（" + systemErrorText(errno) + "）");
    }

    std::string m_finalPath;
    std::string m_tempPath;
    FilePtr m_file;
    uint64_t m_position = 0;
};

} // namespace

void writeArchive(const std::vector<PackSource>& sources, const std::string& archivePath, const PackOptions& options)
{
    if (sources.size() > zip::MaxMembers) {
        throw Error("文件太多：备份文件最多容纳 65535 个文件，这里有 " + std::to_string(sources.size()) + " 个");
    }
    for (const auto& s : sources) {
        if (s.memberName.empty() || s.memberName.size() > 0xFFFF) {
            throw Error("文件名无法放入备份文件：" + s.path);
        }
    }
    Progress progress;
    progress.filesTotal = sources.size();
    std::vector<SourceInfo> infos;
    infos.reserve(sources.size());
    for (const auto& s : sources) {
        infos.push_back(inspect(s));
        progress.bytesTotal += infos.back().size;
    }

    OutputFile out(archivePath);
    const size_t chunkSize = std::max<size_t>(options.chunkSize, DictionarySize);
    const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    std::vector<MemberRecord> records(sources.size());
    std::deque<std::unique_ptr<Job>> inFlight;
    size_t inputInFlight = 0;
    auto lastReport = std::chrono::steady_clock::now();
    auto report = [&](bool force) {
        if (!options.progress) {
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (force || now - lastReport >= std::chrono::milliseconds(100)) {
            lastReport = now;
            options.progress(progress);
        }
    };
    report(true);

    WorkerPool pool(threads);
    // Writes the oldest piece once it is compressed; members go out in the order given.
    auto writeOldest = [&] {
        Job* job = inFlight.front().get();
        while (!pool.waitFor(job, std::chrono::milliseconds(100))) {
            report(false);
        }
        if (!job->error.empty()) {
            throw Error(job->error);
        }
        MemberRecord& m = records[job->member];
        if (job->first) {
            if (out.position() > zip::MaxClassicSize) {
                throw Error("备份文件超过 4 GiB，无法写成 ZIP 文件：" + archivePath);
            }
            m.headerOffset = out.position();
            m.crc = job->crc;
            m.size = job->inputSize;
            m.compressedSize = job->output.size();
            // A member of one piece is known in full and its header goes out complete; a longer
            // one gets its CRC-32 and sizes written into the header after its data.
            out.write(localHeader(m));
        } else {
            m.crc = uint32_t(crc32_combine(m.crc, job->crc, z_off_t(job->inputSize)));
            m.size += job->inputSize;
            m.compressedSize += job->output.size();
        }
        if (m.compressedSize > zip::MaxClassicSize) {
            throw Error("文件压缩后超过 4 GiB，无法放入备份文件：" + sources[job->member].path);
        }
        out.write(job->output);
        progress.bytesDone += job->inputSize;
        if (job->last) {
            if (!job->first) {
                std::string sizes;
                zip::put32(sizes, m.crc);
                zip::put32(sizes, uint32_t(m.compressedSize));
                zip::put32(sizes, uint32_t(m.size));
                out.patch(m.headerOffset + 14, sizes);
            }
            ++progress.filesDone;
        }
        inputInFlight -= job->inputSize;
        inFlight.pop_front();
        report(false);
    };

    std::string scratch(chunkSize, '\0');
    for (size_t i = 0; i < sources.size(); ++i) {
        const PackSource& source = sources[i];
        MemberRecord& m = records[i];
        m.name = source.memberName;
        m.modified = infos[i].modified;
        m.externalAttributes = infos[i].externalAttributes;
        FilePtr in(std::fopen(source.path.c_str(), "rb"));
        if (!in) {
            throw Error("无法读取文件：" + source.path + "（" + systemErrorText(errno) + "）");
        }
        std::string previousTail;
        uint64_t readSoFar = 0;
        bool first = true;
        for (;;) {
            auto job = std::make_unique<Job>();
            job->member = i;
            job->first = first;
            // Read into the one scratch buffer and copy out only what came, so that thousands of
            // small files in flight do not each hold a whole piece's worth of memory.
            const size_t got = std::fread(scratch.data(), 1, chunkSize, in.get());
            if (std::ferror(in.get())) {
                throw Error("读取文件失败：" + source.path + "（" + systemErrorText(errno) + "）");
            }
            job->input.assign(scratch.data(), got);
            readSoFar += got;
            if (readSoFar > zip::MaxClassicSize) {
                throw Error("文件大小达到或超过 4 GiB，无法放入备份文件：" + source.path);
            }
            if (got < chunkSize) {
                job->last = true;
            } else {
                const int next = std::fgetc(in.get());
                job->last = next == EOF;
                if (next != EOF) {
                    std::ungetc(next, in.get());
                }
            }
            job->dictionary = std::move(previousTail);
            if (!job->last) {
                previousTail = job->input.substr(job->input.size() - DictionarySize);
            }
            job->inputSize = got;
            first = false;
            while (!inFlight.empty()
                   && (inFlight.size() >= MaxJobsInFlight || inputInFlight + got > MaxInputInFlight)) {
                writeOldest();
            }
            inputInFlight += got;
            inFlight.push_back(std::move(job));
            pool.submit(inFlight.back().get());
            if (inFlight.back()->last) {
                break;
            }
        }
    }
    while (!inFlight.empty()) {
        writeOldest();
    }

    const uint64_t directoryOffset = out.position();
    std::string directory;
    for (const auto& m : records) {
        directory += centralHeader(m);
        if (directory.size() >= (1 << 16)) {
            out.write(directory);
            directory.clear();
        }
    }
    out.write(directory);
    const uint64_t directorySize = out.position() - directoryOffset;
    if (directoryOffset > zip::MaxClassicSize || directorySize > zip::MaxClassicSize) {
        throw Error("备份文件超过 4 GiB，无法写成 ZIP 文件：" + archivePath);
    }
    std::string end;
    zip::put32(end, zip::EndRecordSignature);
    zip::put16(end, 0);
    zip::put16(end, 0);
    zip::put16(end, uint16_t(records.size()));
    zip::put16(end, uint16_t(records.size()));
    zip::put32(end, uint32_t(directorySize));
    zip::put32(end, uint32_t(directoryOffset));
    zip::put16(end, 0);
    out.write(end);
    out.commit();
    report(true);
}

} // namespace trel::backup
