#include "config/load_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#ifdef DISLOCORR_WITH_ZLIB
#include <zlib.h>
#endif
#ifdef DISLOCORR_WITH_ZSTD
#include <zstd.h>
#include <zstd_errors.h>
#endif

namespace dislocorr {
namespace {

// File bytes are read, and decompressed bytes handed on, this many at a time: below the size
// from which the allocator maps fresh pages for every buffer.
constexpr std::size_t chunk_size = std::size_t{1} << 16;
constexpr std::size_t out_size = chunk_size;

// Buffers up to this size are allocated without asking how much memory is left.
constexpr std::size_t unchecked_bytes = std::size_t{64} << 20;

constexpr std::uint64_t unknown_limit = std::numeric_limits<std::uint64_t>::max();

using chunk_sink = std::function<void(std::string_view)>;

// Bytes to decompress, one piece at a time.
class byte_source {
  public:
    virtual ~byte_source() = default;
    // The next piece; empty at the end, or at a read error (then failed()).
    virtual std::string_view next() = 0;
    virtual bool failed() const = 0;
};

// The bytes of an open file, read a chunk at a time.
class file_reader final : public byte_source {
  public:
    explicit file_reader(std::FILE* file)
        : file_(file), buffer_(std::make_unique_for_overwrite<char[]>(chunk_size)) {}

    std::string_view next() override {
        if (done_) return {};
        const std::size_t got = std::fread(buffer_.get(), 1, chunk_size, file_);
        if (got < chunk_size) {
            done_ = true;
            failed_ = std::ferror(file_) != 0;
        }
        return {buffer_.get(), got};
    }
    bool failed() const override { return failed_; }

  private:
    std::FILE* file_;
    std::unique_ptr<char[]> buffer_;
    bool done_ = false;
    bool failed_ = false;
};

// Loaded bytes, in pieces small enough for the decompressors' 32-bit sizes.
class memory_source final : public byte_source {
  public:
    memory_source(std::string_view bytes, bool read_error)
        : bytes_(bytes), read_error_(read_error) {}

    std::string_view next() override {
        const std::string_view piece = bytes_.substr(0, std::size_t{1} << 30);
        bytes_.remove_prefix(piece.size());
        return piece;
    }
    bool failed() const override { return bytes_.empty() && read_error_; }

  private:
    std::string_view bytes_;
    bool read_error_;
};

compression format_of(std::string_view first_bytes) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(first_bytes[i]); };
    if (first_bytes.size() >= 2 && byte(0) == 0x1f && byte(1) == 0x8b) return compression::gzip;
    if (first_bytes.size() >= 4) {
        const std::uint32_t magic =
            byte(0) | byte(1) << 8 | byte(2) << 16 | static_cast<std::uint32_t>(byte(3)) << 24;
        // A zstd frame, or one of the skippable frames that may stand before it.
        if (magic == 0xfd2fb528u || (magic & 0xfffffff0u) == 0x184d2a50u) {
            return compression::zstd;
        }
    }
    return compression::none;
}

// Unused in a build that reads no compressed format.
[[maybe_unused]] load_status stopped(load_status status, std::string problem) {
    status.cut_short = true;
    status.problem = std::move(problem);
    return status;
}

load_status pass_plain(byte_source& reader, std::string_view first, const chunk_sink& take_chunk) {
    load_status status;
    for (std::string_view chunk = first; !chunk.empty(); chunk = reader.next()) take_chunk(chunk);
    // The bytes before a read error are kept as they are, like those of any file whose reading
    // stopped.
    if (reader.failed()) status.problem = "read error, the records before it are kept";
    return status;
}

#ifdef DISLOCORR_WITH_ZLIB
load_status inflate_gzip(byte_source& reader, std::string_view input,
                         const chunk_sink& take_chunk) {
    load_status status;
    status.format = compression::gzip;
    z_stream stream{};
    // 16 + the largest window: gzip members only, with their header and trailer checked.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end_stream(&stream, &inflateEnd);
    const auto out = std::make_unique_for_overwrite<char[]>(out_size);
    std::string carried;  // the start of a next member split between two chunks
    bool member_ended = false;
    while (true) {
        if (input.empty()) input = reader.next();
        if (input.empty()) {
            if (reader.failed()) return stopped(status, "read error in the gzip data");
            if (!member_ended) return stopped(status, "gzip data cut off");
            return status;
        }
        if (member_ended) {
            // zcat reads member after member; anything else after a member is ignored with a
            // warning, as zcat does.
            if (input.size() < 2) {
                std::string joined(input);
                joined.append(reader.next());
                carried = std::move(joined);
                input = carried;
            }
            if (format_of(input) != compression::gzip) {
                status.problem = "data after the end of the gzip data ignored";
                return status;
            }
            inflateReset(&stream);
            member_ended = false;
        }
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        stream.avail_in = static_cast<uInt>(input.size());
        while (true) {
            stream.next_out = reinterpret_cast<Bytef*>(out.get());
            stream.avail_out = static_cast<uInt>(out_size);
            const int result = inflate(&stream, Z_NO_FLUSH);
            const std::size_t produced = out_size - stream.avail_out;
            if (produced > 0) take_chunk({out.get(), produced});
            if (result == Z_MEM_ERROR) throw std::bad_alloc();
            if (result == Z_DATA_ERROR || result == Z_NEED_DICT || result == Z_STREAM_ERROR) {
                const std::string reason = stream.msg != nullptr ? stream.msg : "invalid data";
                return stopped(status, "gzip data damaged (" + reason + ")");
            }
            if (result == Z_STREAM_END) {
                member_ended = true;
                break;
            }
            // Z_OK or Z_BUF_ERROR: go on while output space ran out, else fetch more input.
            if (stream.avail_out != 0) break;
        }
        input.remove_prefix(input.size() - stream.avail_in);
    }
}
#endif

#ifdef DISLOCORR_WITH_ZSTD
load_status decompress_zstd(byte_source& reader, std::string_view input,
                            const chunk_sink& take_chunk) {
    load_status status;
    status.format = compression::zstd;
    // One decoder per thread, reset for every file: creating one allocates its whole workspace.
    thread_local const std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(
        ZSTD_createDCtx(), &ZSTD_freeDCtx);
    if (!context) throw std::bad_alloc();
    ZSTD_DCtx_reset(context.get(), ZSTD_reset_session_only);
    const auto out = std::make_unique_for_overwrite<char[]>(out_size);
    // 0 once a frame is decoded and flushed; the decoder then takes the next frame by itself.
    std::size_t frame_left = 1;
    while (true) {
        if (input.empty()) input = reader.next();
        if (input.empty()) {
            if (reader.failed()) return stopped(status, "read error in the zstd data");
            if (frame_left != 0) return stopped(status, "zstd data cut off");
            return status;
        }
        ZSTD_inBuffer in{input.data(), input.size(), 0};
        while (true) {
            ZSTD_outBuffer output{out.get(), out_size, 0};
            const std::size_t result = ZSTD_decompressStream(context.get(), &output, &in);
            if (output.pos > 0) take_chunk({out.get(), output.pos});
            if (ZSTD_isError(result)) {
                const ZSTD_ErrorCode code = ZSTD_getErrorCode(result);
                if (code == ZSTD_error_memory_allocation) throw std::bad_alloc();
                // Other data after the last frame: ignored with a warning, as after gzip data.
                if (code == ZSTD_error_prefix_unknown && frame_left == 0) {
                    status.problem = "data after the end of the zstd data ignored";
                    return status;
                }
                return stopped(
                    status, std::string("zstd data damaged (") + ZSTD_getErrorName(result) + ")");
            }
            frame_left = result;
            if (in.pos == in.size && output.pos < output.size) break;
        }
        input = {};
    }
}
#endif

load_status decode(compression format, byte_source& reader, std::string_view first,
                   const chunk_sink& take_chunk) {
    switch (format) {
        case compression::none:
            return pass_plain(reader, first, take_chunk);
        case compression::gzip:
#ifdef DISLOCORR_WITH_ZLIB
            return inflate_gzip(reader, first, take_chunk);
#else
            break;
#endif
        case compression::zstd:
#ifdef DISLOCORR_WITH_ZSTD
            return decompress_zstd(reader, first, take_chunk);
#else
            break;
#endif
    }
    load_status status;
    status.format = format;
    status.unsupported = true;
    status.problem = "compressed (" + std::string(compression_name(format)) +
                     "), which this build cannot read; the file is skipped";
    return status;
}

// MemAvailable of /proc/meminfo, in bytes.
std::uint64_t system_memory_available() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (meminfo >> key >> kib >> unit) {
        if (key == "MemAvailable:") return kib * 1024;
    }
    return unknown_limit;
}

// What the memory limits of this process's control group (cgroup v2) and its ancestors leave.
std::uint64_t control_group_headroom() {
    std::ifstream membership("/proc/self/cgroup");
    std::string line;
    std::string group;
    while (std::getline(membership, line)) {
        if (line.rfind("0::", 0) == 0) group = line.substr(3);
    }
    if (group.empty() || group[0] != '/') return unknown_limit;
    std::uint64_t headroom = unknown_limit;
    while (true) {
        const std::string directory = "/sys/fs/cgroup" + (group == "/" ? std::string() : group);
        std::uint64_t limit = 0;
        std::uint64_t used = 0;
        if (std::ifstream(directory + "/memory.max") >> limit &&
            std::ifstream(directory + "/memory.current") >> used) {
            headroom = std::min(headroom, limit > used ? limit - used : 0);
        }
        if (group == "/") break;
        const std::size_t slash = group.rfind('/');
        group = slash == 0 ? "/" : group.substr(0, slash);
    }
    return headroom;
}

std::uint64_t available_memory() {
    return std::min(system_memory_available(), control_group_headroom());
}

// Makes room for needed bytes. Memory asked of the system is only taken when touched, so a
// buffer larger than the memory left would end the process in the kernel's out-of-memory
// killer instead of in an allocation failure; large buffers are therefore checked first.
void reserve_for(std::string& bytes, std::size_t needed) {
    if (needed <= bytes.capacity()) return;
    const std::size_t doubled = std::max(needed, 2 * bytes.capacity());
    const std::uint64_t available = doubled <= unchecked_bytes ? unknown_limit : available_memory();
    bytes.reserve(grown_capacity(bytes.capacity(), needed, available));
}

// Closes a descriptor when it goes out of scope.
class open_descriptor {
  public:
    explicit open_descriptor(int descriptor) : descriptor_(descriptor) {}
    ~open_descriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }
    open_descriptor(const open_descriptor&) = delete;
    open_descriptor& operator=(const open_descriptor&) = delete;
    int get() const { return descriptor_; }

  private:
    int descriptor_;
};

// read(2) retried when a signal interrupts it before any byte arrives.
ssize_t read_some(int descriptor, char* into, std::size_t room) {
    while (true) {
        const ssize_t got = ::read(descriptor, into, room);
        if (got >= 0 || errno != EINTR) return got;
    }
}

}  // namespace

std::string_view compression_name(compression format) {
    switch (format) {
        case compression::gzip:
            return "gzip";
        case compression::zstd:
            return "zstd";
        case compression::none:
            break;
    }
    return "plain";
}

bool decompression_supported(compression format) {
    switch (format) {
        case compression::none:
            return true;
        case compression::gzip:
#ifdef DISLOCORR_WITH_ZLIB
            return true;
#else
            return false;
#endif
        case compression::zstd:
#ifdef DISLOCORR_WITH_ZSTD
            return true;
#else
            return false;
#endif
    }
    return false;
}

std::size_t grown_capacity(std::size_t capacity, std::size_t needed, std::uint64_t available) {
    if (needed > available) throw std::bad_alloc();
    const std::size_t doubled =
        capacity > std::numeric_limits<std::size_t>::max() / 2 ? needed : 2 * capacity;
    return static_cast<std::size_t>(std::min<std::uint64_t>(std::max(needed, doubled), available));
}

std::optional<file_contents> load_file(const char* file_name) {
    // Plain descriptor calls: a run of many small files spends a good part of each file in the
    // system, and stdio would add a stat and a read of its own to each.
    const open_descriptor file(::open(file_name, O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) return std::nullopt;
    struct stat info {};
    const bool regular = ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
    const std::size_t size =
        regular && info.st_size > 0 ? static_cast<std::size_t>(info.st_size) : 0;
    file_contents contents;
    std::string& bytes = contents.bytes;
    // One byte beyond the size, so that the read that finds the end needs no larger buffer.
    reserve_for(bytes, size + 1);
    while (true) {
        if (bytes.size() == bytes.capacity()) reserve_for(bytes, bytes.size() + chunk_size);
        const std::size_t old_size = bytes.size();
        const std::size_t room = bytes.capacity() - old_size;
        bytes.resize(bytes.capacity());
        const ssize_t got = read_some(file.get(), bytes.data() + old_size, room);
        bytes.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        // A regular file that gave all the bytes its size says, short of the room, is at its end:
        // the read that would return 0 is saved. Any other short read goes on, since a network
        // file system may return fewer bytes before the end.
        const bool whole = regular && bytes.size() == size && static_cast<std::size_t>(got) < room;
        if (got > 0 && !whole) continue;
        if (got < 0) {
            // Nothing readable at all (a directory opens but cannot be read) counts as a file
            // that cannot be opened.
            if (bytes.empty()) return std::nullopt;
            contents.read_error = true;
        }
        break;
    }
    contents.format = format_of(bytes);
    return contents;
}

file_text decompressed_text(file_contents contents) {
    file_text result;
    if (contents.format == compression::none) {
        result.text = std::move(contents.bytes);
        // The bytes before a read error are kept as they are, like those of any file whose
        // reading stopped.
        if (contents.read_error)
            result.status.problem = "read error, the records before it are kept";
        return result;
    }
    std::string& text = result.text;
    // Text compresses to a third or less; the guess saves most of the doublings.
    reserve_for(text, 3 * contents.bytes.size());
    memory_source source(contents.bytes, contents.read_error);
    result.status = decode(contents.format, source, source.next(), [&text](std::string_view piece) {
        reserve_for(text, text.size() + piece.size());
        text.append(piece);
    });
    if (result.status.cut_short) {
        // The line the damage cut is dropped: its last number may be cut too.
        const std::size_t last_break = text.rfind('\n');
        text.resize(last_break == std::string::npos ? 0 : last_break + 1);
        const auto lines = std::count(text.begin(), text.end(), '\n');
        result.status.problem =
            "reading stopped at line " + std::to_string(lines + 1) + ": " + result.status.problem;
    }
    return result;
}

std::optional<load_status> stream_file_text(const char* file_name, const chunk_sink& take_piece) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(file_name, "rb"),
                                                               &std::fclose);
    if (!file) return std::nullopt;
    file_reader reader(file.get());
    const std::string_view first = reader.next();
    if (first.empty() && reader.failed()) return std::nullopt;
    return decode(format_of(first), reader, first, take_piece);
}

}  // namespace dislocorr
