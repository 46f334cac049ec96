// Decompression: whole streams of every length come out whole, and what a damaged stream gives
// depends on its bytes alone, through the reading (loaded bytes) and the count pass (a streamed
// file), whatever the read and output sizes, the files decoded before and the thread.
#include "config/load_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/configuration.hpp"

#ifdef DISLOCORR_WITH_ZLIB
#include <zlib.h>
#endif
#ifdef DISLOCORR_WITH_ZSTD
#include <zstd.h>
#endif

namespace dislocorr {
namespace {

namespace fs = std::filesystem;

// A file in a directory of its own, removed at the end.
class scratch_file {
  public:
    scratch_file()
        : directory_(fs::temp_directory_path() /
                     ("dislocorr-load-" + std::to_string(::getpid()) + "-" +
                      std::to_string(reinterpret_cast<std::uintptr_t>(this)))) {
        fs::create_directories(directory_);
    }
    ~scratch_file() {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;

    const char* write(const std::string& bytes) {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
        return path_.c_str();
    }

  private:
    fs::path directory_;
    std::string path_ = (directory_ / "f").string();
};

#ifdef DISLOCORR_WITH_ZSTD
std::string zstd_frame(const std::string& text, bool announce_size, int level = 3,
                       int window_log = 0) {
    ZSTD_CCtx* const context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, window_log);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, announce_size ? 1 : 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 1);
    std::string frame(ZSTD_compressBound(text.size()), '\0');
    std::size_t size = 0;
    if (announce_size) {
        size = ZSTD_compress2(context, frame.data(), frame.size(), text.data(), text.size());
    } else {
        // Streamed without a pledged size, as a compressor reading a pipe writes it.
        ZSTD_inBuffer in{text.data(), text.size(), 0};
        ZSTD_outBuffer out{frame.data(), frame.size(), 0};
        while (ZSTD_compressStream2(context, &out, &in, ZSTD_e_end) != 0) {
        }
        size = out.pos;
    }
    ZSTD_freeCCtx(context);
    EXPECT_FALSE(ZSTD_isError(size));
    frame.resize(size);
    return frame;
}

// One frame, without an announced size, of a block for every part.
std::string zstd_blocks(const std::vector<std::string>& parts) {
    ZSTD_CCtx* const context = ZSTD_createCCtx();
    std::string frame(1 << 16, '\0');
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        ZSTD_inBuffer in{parts[i].data(), parts[i].size(), 0};
        const ZSTD_EndDirective end = i + 1 == parts.size() ? ZSTD_e_end : ZSTD_e_flush;
        while (ZSTD_compressStream2(context, &out, &in, end) != 0) {
        }
    }
    ZSTD_freeCCtx(context);
    frame.resize(out.pos);
    return frame;
}

// The frame with its announced content size made smaller by `less` bytes: the frame then holds
// more than it announces.
std::string announcing_less(std::string frame, std::uint64_t less) {
    const auto descriptor = static_cast<unsigned char>(frame[4]);
    const bool single_segment = (descriptor >> 5 & 1) != 0;
    constexpr std::size_t dictionary_id_sizes[] = {0, 1, 2, 4};
    const std::size_t at = 5 + (single_segment ? 0 : 1) + dictionary_id_sizes[descriptor & 3];
    const unsigned flag = descriptor >> 6;
    const std::size_t field = flag == 0 ? 1 : std::size_t{1} << flag;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < field; ++i)
        value |= std::uint64_t{static_cast<unsigned char>(frame[at + i])} << 8 * i;
    value -= less;  // the 2-byte field holds the size less 256, so a small less keeps it valid
    for (std::size_t i = 0; i < field; ++i) frame[at + i] = static_cast<char>(value >> 8 * i);
    return frame;
}
#endif

#ifdef DISLOCORR_WITH_ZLIB
std::string gzip_member(const std::string& text) {
    z_stream stream{};
    EXPECT_EQ(Z_OK, deflateInit2(&stream, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY));
    std::string member(deflateBound(&stream, static_cast<uLong>(text.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(member.data());
    stream.avail_out = static_cast<uInt>(member.size());
    EXPECT_EQ(Z_STREAM_END, deflate(&stream, Z_FINISH));
    member.resize(stream.total_out);
    deflateEnd(&stream);
    return member;
}
#endif

// Records of varying width, `size` bytes in all, the last line without its line feed.
std::string records_of_size(std::size_t size) {
    std::string text;
    for (int i = 0; text.size() < size; ++i) {
        text += i % 97 == 0 ? "# note " : "";
        text += std::to_string(i % 1000) + " " + std::to_string(i % 37) + " -1\n";
    }
    text.resize(size);
    if (text.back() == '\n') text.back() = '7';
    return text;
}

struct decoded_file {
    std::string text;
    load_status status;
    std::int64_t counted = 0;
};

// The text as the count pass streams it, with the line that the damage cut dropped as the
// reading drops it, and the lines the count pass counts in the pieces.
decoded_file streamed(const char* file_name, const piece_sizes& sizes) {
    decoded_file result;
    line_counter counter;
    const std::optional<load_status> status = stream_file_text(
        file_name,
        [&](std::string_view piece) {
            result.text.append(piece);
            counter.add(piece);
        },
        sizes);
    EXPECT_TRUE(status.has_value());
    if (!status) return result;
    result.status = *status;
    if (status->cut_short) {
        const std::size_t last_break = result.text.rfind('\n');
        result.text.resize(last_break == std::string::npos ? 0 : last_break + 1);
        counter.drop_open_line();
    }
    result.counted = counter.count();
    return result;
}

decoded_file loaded(const char* file_name, const piece_sizes& sizes) {
    const std::optional<file_contents> contents = load_file(file_name);
    EXPECT_TRUE(contents.has_value());
    if (!contents) return {};
    file_text text = decompressed_text(*contents, sizes);
    const std::int64_t counted = count_lines(text.text);
    return {std::move(text.text), std::move(text.status), counted};
}

TEST(Decompression, ContentOfEveryLengthAroundPowersOfTwoIsReadWhole) {
    struct form {
        const char* name;
        std::string (*compress)(const std::string&);
    };
    std::vector<form> forms;
#ifdef DISLOCORR_WITH_ZSTD
    forms.push_back(
        {"zstd, size announced", [](const std::string& t) { return zstd_frame(t, true, 1); }});
    forms.push_back(
        {"zstd, size not announced", [](const std::string& t) { return zstd_frame(t, false, 1); }});
#endif
#ifdef DISLOCORR_WITH_ZLIB
    forms.push_back({"gzip", gzip_member});
#endif
    if (forms.empty()) GTEST_SKIP() << "this build reads no compressed data";
    scratch_file file;
    // The decompressed bytes are handed on 64 KiB at a time; 4,096 moves the boundaries.
    const piece_sizes size_cases[] = {{}, {4096, 4096}};
    for (int power = 1; power <= 22; ++power) {
        for (const std::size_t size : {(std::size_t{1} << power) - 1, std::size_t{1} << power,
                                       (std::size_t{1} << power) + 1}) {
            const std::string text = records_of_size(size);
            for (const form& f : forms) {
                SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(size) + " bytes");
                const char* const name = file.write(f.compress(text));
                for (const piece_sizes& sizes : size_cases) {
                    SCOPED_TRACE("sizes " + std::to_string(sizes.input) + "/" +
                                 std::to_string(sizes.output));
                    for (const decoded_file& got : {loaded(name, sizes), streamed(name, sizes)}) {
                        EXPECT_EQ(got.status.problem, "");
                        EXPECT_FALSE(got.status.cut_short);
                        ASSERT_EQ(got.text.size(), text.size());
                        EXPECT_TRUE(got.text == text);
                    }
                }
                EXPECT_EQ(count_pass(name, "prog"), count_lines(text));
            }
        }
    }
}

// Every way of decoding a file agrees with a decoding on a thread of its own that decoded
// nothing before.
void expect_every_path_agrees(scratch_file& file, const std::string& bytes) {
    const char* const name = file.write(bytes);
    decoded_file reference;
    std::thread([&] { reference = loaded(name, {}); }).join();

    const piece_sizes size_cases[] = {{}, {1, 1}, {5, 7}, {65536, 3}};
    for (const piece_sizes& sizes : size_cases) {
        // Pieces of a byte or two would take long for the large text of a small fuzzed input.
        if (reference.text.size() / sizes.output > 100000) continue;
        SCOPED_TRACE("sizes " + std::to_string(sizes.input) + "/" + std::to_string(sizes.output));
        const decoded_file in_memory = loaded(name, sizes);
        EXPECT_EQ(in_memory.text, reference.text);
        EXPECT_EQ(in_memory.status.problem, reference.status.problem);
        EXPECT_EQ(in_memory.status.cut_short, reference.status.cut_short);
        const decoded_file from_file = streamed(name, sizes);
        EXPECT_EQ(from_file.text, reference.text);
        EXPECT_EQ(from_file.counted, reference.counted);
        EXPECT_EQ(from_file.status.cut_short, reference.status.cut_short);
        EXPECT_EQ(from_file.status.format, reference.status.format);
        // The reading puts "reading stopped at line N: " before the reason.
        EXPECT_TRUE(reference.status.problem.ends_with(from_file.status.problem))
            << reference.status.problem << " | " << from_file.status.problem;
    }
    EXPECT_EQ(count_pass(name, "prog"), reference.counted);
    EXPECT_EQ(count_pass_of_contents(*load_file(name)), reference.counted);
}

[[maybe_unused]] std::string base64_decoded(std::string_view text) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (const char c : text) {
        bits = bits << 6 | static_cast<std::uint32_t>(alphabet.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes += static_cast<char>(bits >> count & 0xff);
        }
    }
    return bytes;
}

TEST(Decompression, DamagedStreamsGiveTheSameTextThroughEveryPathAndSize) {
    struct stream_case {
        std::string name;
        std::string bytes;
        // Cut and changed at every offset too; a fixture found by fuzzing stands as it is.
        bool at_every_offset = true;
    };
    std::vector<stream_case> streams;
    const std::string text = records_of_size(300) + "\n";
    const std::string more = records_of_size(200);
#ifdef DISLOCORR_WITH_ZSTD
    streams.push_back({"zstd, size announced", zstd_frame(text, true)});
    streams.push_back({"zstd, size not announced", zstd_frame(text, false)});
    streams.push_back({"zstd, two frames", zstd_frame(text, true) + zstd_frame(more, false)});
    streams.push_back({"zstd, a frame that holds more than it announces",
                       announcing_less(zstd_frame(text, true), 40)});
    streams.push_back({"zstd, the second frame holds more than it announces",
                       zstd_frame(more, false) + announcing_less(zstd_frame(text, true), 40)});
    // Damage in a later block: what an earlier block gave must count whatever the output size.
    streams.push_back({"zstd, a frame of three blocks",
                       zstd_blocks({records_of_size(150), records_of_size(120) + "\n",
                                    "1 2 3\n4 5 6\n" + records_of_size(90)})});
    // Frames found by fuzzing: one whose reading once depended on the files decoded before it,
    // one whose reading once depended on the output size.
    streams.push_back({"zstd, fuzzed",
                       base64_decoded("KLUv/UAzMAoKCgoKCgoKCgoKCgoKCgoKMQoKClUAAAAAAAAACgoKMnYG6z"
                                      "EKCgoKCgoKCgoKCgoKCgoBAP3/Tjc3X19jeHhhYml2MTIxX192bWlfY2xh"
                                      "c3NfCqkxKQqp"),
                       false});
    streams.push_back(
        {"zstd, fuzzed, a stored block larger than the frame announces",
         base64_decoded(
             "KLUv/cBgAQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
             "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAoK5eXlxQ==")});
    streams.push_back({"zstd, fuzzed, an empty block where the header announces content",
                       base64_decoded("KLUv/WAzMAEAAAAV1TAyCjEotS8K"), false});
    streams.push_back(
        {"zstd, fuzzed, of many blocks",
         base64_decoded(
             "KLUv/cBgAXsh/38CAgICAgIKCgoLCgoKCwoKCgoKBgoKCgoLCgoCAgICAgICAgICAgICAgICAgIC"
             "AgICAgACAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg"
             "ICAgICAgICAgICAgICAgICAgICAjgCAgAAqQ==")});
#endif
#ifdef DISLOCORR_WITH_ZLIB
    streams.push_back({"gzip", gzip_member(text)});
    streams.push_back({"gzip, two members", gzip_member(text) + gzip_member(more)});
#endif
    if (streams.empty()) GTEST_SKIP() << "this build reads no compressed data";
    scratch_file file;
    scratch_file before;
    // A file decoded before each on this thread: a small frame with a wide window and no
    // announced size, which makes the decoder allocate large buffers.
    std::string wide_window;
#ifdef DISLOCORR_WITH_ZSTD
    wide_window = zstd_frame(more, false, 3, 23);
#endif
    for (const stream_case& s : streams) {
        for (std::size_t at = s.at_every_offset ? 0 : s.bytes.size(); at <= s.bytes.size(); ++at) {
            SCOPED_TRACE(s.name + ", cut at " + std::to_string(at));
            if (!wide_window.empty()) loaded(before.write(wide_window), {});
            expect_every_path_agrees(file, s.bytes.substr(0, at));
            if (at < s.bytes.size()) {
                SCOPED_TRACE("byte changed instead");
                std::string changed = s.bytes;
                changed[at] = static_cast<char>(changed[at] ^ 0x5a);
                if (!wide_window.empty()) loaded(before.write(wide_window), {});
                expect_every_path_agrees(file, changed);
            }
            if (HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace dislocorr
