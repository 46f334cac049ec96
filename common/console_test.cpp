#include "common/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace dislocorr {
namespace {

// Standard output and standard error on one file, as `2>&1` gives them, for the life of the
// object; the file's bytes are the merged stream.
class merged_streams {
  public:
    merged_streams() {
        std::fflush(stdout);
        std::fflush(stderr);
        saved_out_ = ::dup(1);
        saved_err_ = ::dup(2);
        const int fd = ::mkstemp(path_);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
    }
    ~merged_streams() {
        flush_out();
        ::dup2(saved_out_, 1);
        ::dup2(saved_err_, 2);
        ::close(saved_out_);
        ::close(saved_err_);
        ::unlink(path_);
    }
    std::string bytes() const {
        std::ifstream file(path_, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

  private:
    char path_[32] = "/tmp/console_testXXXXXX";
    int saved_out_ = -1;
    int saved_err_ = -1;
};

// Standard output is written in few calls, but on the merged stream every warning still comes
// after the text released before it and before the text written after the latest flush point.
TEST(Console, MergedStreamKeepsTheOrderOfTheFlushPoints) {
    const merged_streams merged;
    console_sink& console = process_console();
    console.write_out("Processing file (1 of 2)...");
    console.flush_out();
    console.write_err("warning one\n");
    console.write_out(" done\n");
    console.flush_out();
    console.write_out("held back");
    console.write_err("warning two\n");
    EXPECT_EQ("Processing file (1 of 2)...warning one\n done\nwarning two\n", merged.bytes());
    flush_out();
    EXPECT_EQ("Processing file (1 of 2)...warning one\n done\nwarning two\nheld back",
              merged.bytes());
}

// Before the run waits, what the flush points released is shown, and nothing after them.
TEST(Console, ShowOutWritesTheReleasedTextOnly) {
    const merged_streams merged;
    console_sink& console = process_console();
    console.write_out("released ");
    console.flush_out();
    console.write_out("not yet");
    console.show_out();
    EXPECT_EQ("released ", merged.bytes());
    console.flush_out();
    console.show_out();
    EXPECT_EQ("released not yet", merged.bytes());
}

}  // namespace
}  // namespace dislocorr
