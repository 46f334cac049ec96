#include "driver/profile_files.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <thread>

#include "common/console.hpp"
#include "common/number_format.hpp"
#include "driver/work_pool.hpp"

namespace dislocorr {
namespace {

// One spelling of a missing value, whatever its sign bit, for numpy.loadtxt and gnuplot alike.
void append_value(std::string& text, double value) {
    if (std::isnan(value)) {
        text += "nan";
    } else {
        append_number(text, value);
    }
}

bool write_whole_file(const std::string& name, const std::string& text) {
    std::FILE* file = std::fopen(name.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    return std::fclose(file) == 0 && written;
}

}  // namespace

std::vector<profile_file> profile_files_of(const run_statistics& statistics, const run_maps& maps) {
    std::vector<profile_file> files;
    for (std::size_t m = 0; m < statistics.maps.size(); ++m) {
        const map_choice map = statistics.maps[m].map;
        const cell_map& averaged =
            map.symmetrised ? maps.symmetrised[map.kind] : maps.plain[map.kind];
        const std::string stem =
            std::string(kind_name(map.kind)) + (map.symmetrised ? "_simmet" : "");
        for (const profile_kind kind : profile_kinds) {
            files.push_back({stem + "_" + std::string(profile_name(kind)) + "00", kind,
                             profile_table_of(statistics, m, kind, averaged)});
        }
    }
    return files;
}

std::string profile_text(const profile_file& file) {
    std::string text = "# ";
    text += profile_centre_name(file.kind);
    text += "\tmean\tstderr\tcells\n";
    const profile_table& table = file.table;
    for (std::size_t b = 0; b < table.centres.size(); ++b) {
        append_value(text, table.centres[b]);
        text += '\t';
        append_value(text, table.means[b]);
        text += '\t';
        append_value(text, table.standard_errors[b]);
        text += '\t';
        text += std::to_string(table.cell_counts[b]);
        text += '\n';
    }
    return text;
}

void write_profile_files(const std::vector<profile_file>& files, std::string_view invocation_name,
                         int threads) {
    const auto fail = [&](const profile_file& file) {
        fatal(invocation_name, "unable to write the profile file " + file.name);
    };
    if (threads <= 1) {
        for (const profile_file& file : files) {
            if (!write_whole_file(file.name, profile_text(file))) fail(file);
        }
        return;
    }
    // Each file costs its own opening, emptying and closing, a few tenths of a millisecond that
    // 24 files add up to milliseconds: with threads they are written side by side, a few files
    // a thread (a share whose thread cannot start is written here), and a failure is reported
    // for the first file in their order that failed.
    std::vector<char> written(files.size(), 0);
    const std::size_t writers = std::min<std::size_t>(files.size(), 6);
    const auto write_share = [&](std::size_t share) {
        for (std::size_t k = share; k < files.size(); k += writers) {
            written[k] = write_whole_file(files[k].name, profile_text(files[k])) ? 1 : 0;
        }
    };
    std::vector<std::thread> started;
    for (std::size_t share = 1; share < writers; ++share) {
        std::optional<std::thread> writer =
            start_thread_or_run_here([&write_share, share] { write_share(share); });
        if (writer) started.push_back(std::move(*writer));
    }
    if (writers > 0) write_share(0);
    for (std::thread& writer : started) writer.join();
    for (std::size_t k = 0; k < files.size(); ++k) {
        if (written[k] == 0) fail(files[k]);
    }
}

}  // namespace dislocorr
