// Loading configuration files. A file whose first bytes are the gzip or the zstd magic number is
// decompressed, whatever its name: all gzip members one after the other, as zcat does, and all
// zstd frames. Loading and decompressing are two steps, so that a run can read files in order on
// one thread and decompress them on others. The count pass takes the text in pieces; reading
// takes it whole, so a file needs the memory of its decompressed size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dislocorr {

enum class compression { none, gzip, zstd };

// The bytes of a file as they are stored, and the format their first bytes tell.
struct file_contents {
    std::string bytes;
    compression format = compression::none;
    bool read_error = false;  // reading stopped at an error; bytes holds what came before it
};

// The whole of a file, or nothing when it cannot be opened or read from its first byte (a
// directory, say).
std::optional<file_contents> load_file(const char* file_name);

// How the text of a file came out.
struct load_status {
    compression format = compression::none;
    // The file is compressed in a format this build cannot decompress; there is no text.
    bool unsupported = false;
    // The decompressed text stops early (damaged or cut-off compressed data): only the whole
    // lines before the damage are kept, so that no record is made of a cut number.
    bool cut_short = false;
    // What went wrong, as the rest of the file's warning after "<file name>: "; empty when the
    // whole file was read.
    std::string problem;
};

struct file_text {
    std::string text;
    load_status status;
};

// How bytes are cut into pieces on their way through a decompressor. The text, damaged data
// included, does not depend on them; tests vary them to show it.
struct piece_sizes {
    // Bytes read from a file, or taken from loaded bytes, at a time; 0: 64 KiB reads, and loaded
    // bytes in pieces of up to 1 GiB.
    std::size_t input = 0;
    // Decompressed bytes handed on at a time.
    std::size_t output = std::size_t{1} << 16;
};

// The text of a loaded file: its bytes, decompressed when they are compressed. Throws
// std::bad_alloc, before taking the memory, when the text would not fit into the memory
// available: a small compressed file can expand beyond any memory.
file_text decompressed_text(file_contents contents, const piece_sizes& sizes = {});

// The text of a file as load_file and decompressed_text give it, handed to take_piece piece by
// piece without being held: the same decoding, so the same text whatever the sizes. Nothing
// when the file cannot be opened or read from its first byte. When the status is cut_short,
// the pieces may end inside the line that the damage cut.
std::optional<load_status> stream_file_text(const char* file_name,
                                            const std::function<void(std::string_view)>& take_piece,
                                            const piece_sizes& sizes = {});

// "gzip", "zstd" or "plain".
std::string_view compression_name(compression format);

// Whether this build decompresses the format.
bool decompression_supported(compression format);

// The capacity to give a buffer of `capacity` bytes that must hold `needed`: doubling, but never
// more than `available` bytes. Throws std::bad_alloc when needed exceeds available.
std::size_t grown_capacity(std::size_t capacity, std::size_t needed, std::uint64_t available);

}  // namespace dislocorr
