#include <cstdio>
#include <memory>
#include <string>

#include "common/console.hpp"
#include "config/configuration.hpp"

namespace dislocorr {

std::optional<file_contents> load_file(const char* file_name) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(file_name, "rb"), &std::fclose);
    if (!file) return std::nullopt;

    file_contents contents;
    char chunk[1 << 16];
    bool first_read = true;
    while (true) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        contents.bytes.append(chunk, got);
        if (got < sizeof chunk) {
            if (std::ferror(file.get()) != 0) {
                // Nothing readable at all (a directory opens but cannot be read) counts as a file
                // that cannot be opened.
                if (first_read && contents.bytes.empty()) return std::nullopt;
                contents.read_error = true;
            }
            break;
        }
        first_read = false;
    }
    return contents;
}

std::string unable_to_open_warning(std::string_view invocation_name, std::string_view file_name) {
    return warning_line(invocation_name, "unable to open " + std::string(file_name));
}

void warn_unable_to_open(std::string_view invocation_name, std::string_view file_name) {
    write_err(unable_to_open_warning(invocation_name, file_name));
}

int count_nonempty_lines(std::string_view text) {
    int count = 0;
    bool at_line_start = true;
    for (const char c : text) {
        if (at_line_start && c != '\n' && c != '\0') ++count;
        at_line_start = c == '\n';
    }
    return count;
}

int count_pass(const char* file_name, std::string_view invocation_name) {
    const std::optional<file_contents> contents = load_file(file_name);
    if (!contents) {
        warn_unable_to_open(invocation_name, file_name);
        return 0;
    }
    return count_nonempty_lines(contents->bytes);
}

}  // namespace dislocorr
