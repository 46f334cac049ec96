#include "config/load_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#ifdef DISLOCORR_WITH_ZLIB
#include <zlib.h>
#endif
#ifdef DISLOCORR_WITH_ZSTD
// For ZSTD_createDCtx_advanced, which takes the allocator below.
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>
#include <zstd_errors.h>
#endif

#include "common/thread_scratch.hpp"

namespace dislocorr {
namespace {

// File bytes are read this many at a time: below the size from which the allocator maps fresh
// pages for every buffer.
constexpr std::size_t default_read_size = std::size_t{1} << 16;

// At most this much input goes to a decompressor at a time, for their 32-bit sizes.
constexpr std::size_t max_piece = std::size_t{1} << 30;

// Buffers up to this size are allocated without asking how much memory is left.
constexpr std::size_t unchecked_bytes = std::size_t{64} << 20;

constexpr std::uint64_t unknown_limit = std::numeric_limits<std::uint64_t>::max();

using chunk_sink = std::function<void(std::string_view)>;

// Bytes to decompress, one piece at a time.
class byte_source {
  public:
    virtual ~byte_source() = default;
    // The next piece, valid until the next call; empty at the end, or at a read error (then
    // failed()).
    virtual std::string_view next() = 0;
    virtual bool failed() const = 0;
};

// The bytes of an open file, read `read_size` bytes at a time.
class file_reader final : public byte_source {
  public:
    file_reader(std::FILE* file, std::size_t read_size)
        : file_(file),
          read_size_(read_size),
          buffer_(std::make_unique_for_overwrite<char[]>(read_size)) {}

    std::string_view next() override {
        if (done_) return {};
        const std::size_t got = std::fread(buffer_.get(), 1, read_size_, file_);
        if (got < read_size_) {
            done_ = true;
            failed_ = std::ferror(file_) != 0;
        }
        return {buffer_.get(), got};
    }
    bool failed() const override { return failed_; }

  private:
    std::FILE* file_;
    std::size_t read_size_;
    std::unique_ptr<char[]> buffer_;
    bool done_ = false;
    bool failed_ = false;
};

// Loaded bytes, in pieces of `piece_size` at most: the decompressors take 32-bit sizes.
class memory_source final : public byte_source {
  public:
    memory_source(std::string_view bytes, bool read_error, std::size_t piece_size)
        : bytes_(bytes), read_error_(read_error), piece_size_(piece_size) {}

    std::string_view next() override {
        const std::string_view piece = bytes_.substr(0, piece_size_);
        bytes_.remove_prefix(piece.size());
        return piece;
    }
    bool failed() const override { return bytes_.empty() && read_error_; }

  private:
    std::string_view bytes_;
    bool read_error_;
    std::size_t piece_size_;
};

// The bytes of a source, taken as the decoders ask for them: a look at the next few bytes in one
// piece (a magic number, a frame header), whatever pieces the source gives, so that where the
// source cuts its bytes decides nothing.
class input_bytes {
  public:
    explicit input_bytes(byte_source& source) : source_(source) {}

    // The next `count` bytes, fewer only at the end of the source, not yet taken; valid until
    // the next call.
    std::string_view look(std::size_t count) {
        if (joined_at_ == joined_.size()) {
            joined_.clear();
            joined_at_ = 0;
            if (piece_.empty()) piece_ = source_.next();
            if (piece_.size() >= count) return piece_.substr(0, count);
        }
        joined_.erase(0, joined_at_);
        joined_at_ = 0;
        // Bytes of the current piece are copied only as far as needed: a piece of loaded bytes
        // can be large.
        while (joined_.size() < count) {
            if (piece_.empty()) piece_ = source_.next();
            if (piece_.empty()) break;
            const std::string_view part = piece_.substr(0, count - joined_.size());
            joined_.append(part);
            piece_.remove_prefix(part.size());
        }
        return std::string_view(joined_).substr(0, count);
    }

    // Up to `count` of the next bytes, not yet taken, as many as the current piece holds; empty
    // only at the end. Valid until the next call.
    std::string_view some(std::size_t count) {
        if (joined_at_ < joined_.size()) return std::string_view(joined_).substr(joined_at_, count);
        if (piece_.empty()) piece_ = source_.next();
        return piece_.substr(0, count);
    }

    // The bytes not yet taken, as many as come in one piece; empty at the end.
    std::string_view next_piece() {
        if (joined_at_ < joined_.size()) {
            const std::string_view rest = std::string_view(joined_).substr(joined_at_);
            joined_at_ = joined_.size();
            return rest;
        }
        if (piece_.empty()) piece_ = source_.next();
        return std::exchange(piece_, {});
    }

    // Takes the first `count` of the bytes that look or some returned.
    void take(std::size_t count) {
        const std::size_t from_joined = std::min(count, joined_.size() - joined_at_);
        joined_at_ += from_joined;
        piece_.remove_prefix(count - from_joined);
    }

    bool failed() const { return source_.failed(); }

  private:
    byte_source& source_;
    std::string joined_;  // bytes copied out of earlier pieces; those before joined_at_ taken
    std::size_t joined_at_ = 0;
    std::string_view piece_;  // the rest of the source's current piece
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

load_status pass_plain(input_bytes& input, const chunk_sink& take_chunk) {
    load_status status;
    for (std::string_view chunk = input.next_piece(); !chunk.empty(); chunk = input.next_piece())
        take_chunk(chunk);
    // The bytes before a read error are kept as they are, like those of any file whose reading
    // stopped.
    if (input.failed()) status.problem = "read error, the records before it are kept";
    return status;
}

#ifdef DISLOCORR_WITH_ZLIB
load_status inflate_gzip(input_bytes& input, std::size_t out_size, const chunk_sink& take_chunk) {
    load_status status;
    status.format = compression::gzip;
    z_stream stream{};
    // 16 + the largest window: gzip members only, with their header and trailer checked.
    if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) throw std::bad_alloc();
    const std::unique_ptr<z_stream, int (*)(z_stream*)> end_stream(&stream, &inflateEnd);
    const auto out = std::make_unique_for_overwrite<char[]>(out_size);
    bool member_ended = false;
    while (true) {
        if (member_ended) {
            // zcat reads member after member; anything else after a member is ignored with a
            // warning, as zcat does.
            const std::string_view start = input.look(2);
            if (start.empty()) break;
            if (format_of(start) != compression::gzip) {
                status.problem = "data after the end of the gzip data ignored";
                return status;
            }
            inflateReset(&stream);
            member_ended = false;
        }
        const std::string_view piece = input.some(max_piece);
        if (piece.empty()) break;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
        stream.avail_in = static_cast<uInt>(piece.size());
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
        input.take(piece.size() - stream.avail_in);
    }
    if (input.failed()) return stopped(status, "read error in the gzip data");
    if (!member_ended) return stopped(status, "gzip data cut off");
    return status;
}
#endif

#ifdef DISLOCORR_WITH_ZSTD
constexpr std::size_t zstd_block_header_size = 3;
// The largest block; only a skippable frame asks for more, and takes it in parts.
constexpr std::size_t zstd_block_max = std::size_t{128} << 10;

// The size of the zstd frame header at the start of `start` (its first five bytes, or fewer at
// the end of the data): the frame header's descriptor byte tells which fields follow. 0 when the
// bytes start no frame.
std::size_t zstd_frame_start_size(std::string_view start) {
    if (start.size() < 4) return 0;
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(start[i]); };
    const std::uint32_t magic =
        byte(0) | byte(1) << 8 | byte(2) << 16 | static_cast<std::uint32_t>(byte(3)) << 24;
    // A skippable frame: its magic number and its size, then bytes that are skipped.
    if ((magic & 0xfffffff0u) == 0x184d2a50u) return 8;
    if (magic != 0xfd2fb528u) return 0;
    if (start.size() < 5) return 5;
    const unsigned descriptor = byte(4);
    const bool single_segment = (descriptor >> 5 & 1) != 0;
    constexpr std::size_t dictionary_id_sizes[] = {0, 1, 2, 4};
    constexpr std::size_t content_size_sizes[] = {0, 2, 4, 8};
    const unsigned content_size_flag = descriptor >> 6;
    const std::size_t content_size_size =
        content_size_flag == 0 && single_segment ? 1 : content_size_sizes[content_size_flag];
    return 5 + (single_segment ? 0 : 1) + dictionary_id_sizes[descriptor & 3] + content_size_size;
}

// Memory for the decoders, kept per thread from file to file. Each file has a decoder of its own
// (see decompress_zstd); taking its workspace from the allocator every time makes the allocator
// hand the top of the heap back to the system and fault it in again for every file. Freed blocks
// wait here for a request of the same size.
class decoder_memory {
  public:
    decoder_memory() = default;
    decoder_memory(const decoder_memory&) = delete;
    decoder_memory& operator=(const decoder_memory&) = delete;
    ~decoder_memory() {
        for (const kept_block& block : kept_) std::free(block.start);
    }

    static void* allocate(void* opaque, std::size_t size) {
        auto& memory = *static_cast<decoder_memory*>(opaque);
        for (kept_block& block : memory.kept_) {
            if (block.size == size) {
                std::swap(block, memory.kept_.back());
                const kept_block reused = memory.kept_.back();
                memory.kept_.pop_back();
                return with_size(reused.start, size);
            }
        }
        void* const start = std::malloc(header + size);
        return start == nullptr ? nullptr : with_size(start, size);
    }

    // Alike in type by their meaning: the signature of the decompressor's allocator callback.
    // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
    static void release(void* opaque, void* address) {
        if (address == nullptr) return;
        auto& memory = *static_cast<decoder_memory*>(opaque);
        void* const start = static_cast<char*>(address) - header;
        std::size_t size = 0;
        std::memcpy(&size, start, sizeof size);
        // A few blocks, a decoder's workspace and its buffers from the last file, and none so
        // large that keeping it would hold memory a run needs.
        if (size > max_kept_size) {
            std::free(start);
            return;
        }
        if (memory.kept_.size() == max_kept) {
            std::free(memory.kept_.front().start);
            memory.kept_.erase(memory.kept_.begin());
        }
        memory.kept_.push_back({start, size});
    }

  private:
    struct kept_block {
        void* start;
        std::size_t size;
    };
    // Room for the size before every block, keeping the alignment malloc gives.
    static constexpr std::size_t header = alignof(std::max_align_t);
    static constexpr std::size_t max_kept = 4;
    static constexpr std::size_t max_kept_size = std::size_t{1} << 20;

    static void* with_size(void* start, std::size_t size) {
        std::memcpy(start, &size, sizeof size);
        return static_cast<char*>(start) + header;
    }

    std::vector<kept_block> kept_;
};

// What a damaged stream gives must depend on its bytes alone; the decoder makes that so only
// when it is used in this way:
// - A decoder of its own for every file: one kept from file to file keeps the buffers an earlier
//   file made it allocate, and a frame that holds more than it announces goes further in a larger
//   buffer.
// - Every frame starts with a call given exactly its header, in one piece: given a whole frame at
//   once the decoder may decode it in a single pass, which keeps nothing of a frame found damaged
//   at its end, where block by block the blocks before the damage are kept, and which checks the
//   announced size of a frame of one empty block where block by block it is not checked.
// - No call both hands over decoded bytes of an earlier step and decodes a next one: a call that
//   fails does not count the bytes it handed over before it failed. So the output a call filled
//   is drained with calls given no input, and the input is given one step at a time: a block
//   apart from the header of the block after it (the decoder asks for the two together).
// The part of what the decoder asks for that is one step: a block's bytes without the header of
// the block after it. Asked for with a block, the next block's header comes last; asked for
// without one, the bytes come in two calls, which changes nothing.
std::size_t one_step(std::size_t asked) {
    return asked > zstd_block_header_size ? asked - zstd_block_header_size : asked;
}

load_status decompress_zstd(input_bytes& input, std::size_t out_size,
                            const chunk_sink& take_chunk) {
    load_status status;
    status.format = compression::zstd;
    decoder_memory& memory = thread_scratch<decoder_memory>();
    const std::unique_ptr<ZSTD_DCtx, std::size_t (*)(ZSTD_DCtx*)> context(
        ZSTD_createDCtx_advanced({&decoder_memory::allocate, &decoder_memory::release, &memory}),
        &ZSTD_freeDCtx);
    if (!context) throw std::bad_alloc();
    const auto out = std::make_unique_for_overwrite<char[]>(out_size);
    // What the decoder asks for next within a frame; 0 between frames.
    std::size_t frame_left = 0;
    while (true) {
        std::size_t wanted = frame_left;
        if (frame_left == 0) {
            const std::string_view start = input.look(5);
            if (start.empty()) break;
            wanted = zstd_frame_start_size(start);
            // Other data after the last frame (the first bytes are a frame's, as they made the
            // file zstd): ignored with a warning, as after gzip data.
            if (wanted == 0) {
                status.problem = "data after the end of the zstd data ignored";
                return status;
            }
        }
        // Every step whole: the decoder copies a stored block's bytes as they come, and a stored
        // block too large for the frame would keep the bytes that came in earlier pieces.
        const std::string_view piece =
            input.look(frame_left == 0 ? wanted : std::min(one_step(wanted), zstd_block_max));
        if (piece.empty()) break;
        ZSTD_inBuffer in{piece.data(), piece.size(), 0};
        ZSTD_inBuffer no_input{piece.data(), 0, 0};
        std::size_t result = 0;
        bool output_filled = false;
        while (true) {
            ZSTD_outBuffer output{out.get(), out_size, 0};
            result = ZSTD_decompressStream(context.get(), &output, output_filled ? &no_input : &in);
            if (ZSTD_isError(result) != 0) {
                if (ZSTD_getErrorCode(result) == ZSTD_error_memory_allocation)
                    throw std::bad_alloc();
                return stopped(
                    status, std::string("zstd data damaged (") + ZSTD_getErrorName(result) + ")");
            }
            if (output.pos > 0) take_chunk({out.get(), output.pos});
            output_filled = output.pos == output.size;
            // 0: the frame is decoded and all of it handed on; a further call would start the
            // next frame in a piece that is not its own.
            if (result == 0 || (in.pos == in.size && !output_filled)) break;
        }
        input.take(in.pos);
        frame_left = result;
    }
    if (input.failed()) return stopped(status, "read error in the zstd data");
    if (frame_left != 0) return stopped(status, "zstd data cut off");
    return status;
}
#endif

load_status decode(byte_source& source, [[maybe_unused]] std::size_t out_size,
                   const chunk_sink& take_chunk) {
    input_bytes input(source);
    const compression format = format_of(input.look(4));
    switch (format) {
        case compression::none:
            return pass_plain(input, take_chunk);
        case compression::gzip:
#ifdef DISLOCORR_WITH_ZLIB
            return inflate_gzip(input, out_size, take_chunk);
#else
            break;
#endif
        case compression::zstd:
#ifdef DISLOCORR_WITH_ZSTD
            return decompress_zstd(input, out_size, take_chunk);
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
    // The branches differ by build: each library is optional.
    // NOLINTBEGIN(bugprone-branch-clone)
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
    // NOLINTEND(bugprone-branch-clone)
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
        if (bytes.size() == bytes.capacity()) reserve_for(bytes, bytes.size() + default_read_size);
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

file_text decompressed_text(file_contents contents, const piece_sizes& sizes) {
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
    memory_source source(contents.bytes, contents.read_error,
                         sizes.input != 0 ? sizes.input : max_piece);
    result.status = decode(source, sizes.output, [&text](std::string_view piece) {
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

std::optional<load_status> stream_file_text(const char* file_name, const chunk_sink& take_piece,
                                            const piece_sizes& sizes) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(file_name, "rb"),
                                                               &std::fclose);
    if (!file) return std::nullopt;
    file_reader reader(file.get(), sizes.input != 0 ? sizes.input : default_read_size);
    // A file that gives no byte because it cannot be read (a directory) is not opened.
    bool any_byte = false;
    const load_status status = decode(reader, sizes.output, [&](std::string_view piece) {
        any_byte = true;
        take_piece(piece);
    });
    if (!any_byte && reader.failed() && status.format == compression::none) return std::nullopt;
    return status;
}

}  // namespace dislocorr
