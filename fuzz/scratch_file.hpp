// A file for fuzz targets that test code which takes a file name: an anonymous in-memory file,
// named through /proc/self/fd, so that nothing is left on disk and no run disturbs another.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace dislocorr::fuzzing {

class scratch_file {
  public:
    scratch_file() : descriptor_(memfd_create("dislocorr-fuzz", 0)) {
        if (descriptor_ < 0) {
            std::perror("memfd_create");
            std::abort();
        }
        name_ = "/proc/self/fd/" + std::to_string(descriptor_);
    }
    ~scratch_file() { close(descriptor_); }
    scratch_file(const scratch_file&) = delete;
    scratch_file& operator=(const scratch_file&) = delete;

    const char* name() const { return name_.c_str(); }

    // Replaces the content of the file by the given bytes.
    void write(const std::uint8_t* data, std::size_t size) const {
        if (ftruncate(descriptor_, 0) != 0) std::abort();
        std::size_t done = 0;
        while (done < size) {
            const ssize_t written =
                pwrite(descriptor_, data + done, size - done, static_cast<off_t>(done));
            if (written <= 0) std::abort();
            done += static_cast<std::size_t>(written);
        }
    }

  private:
    int descriptor_;
    std::string name_;
};

}  // namespace dislocorr::fuzzing
