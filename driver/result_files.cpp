#include "driver/result_files.hpp"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/console.hpp"
#include "common/number_format.hpp"
#include "matrixio/matrix_text.hpp"
#include "matrixio/matrixio.hpp"

namespace dislocorr {

void write_result_files(run_maps& maps, int threads) {
    struct named_map {
        const char* prefix;
        correlation_map* map;
    };
    // Files are written pp, mm, pm although the summary lists pp, pm, mm.
    const named_map files[] = {
        {"pp", &maps.pp},
        {"mm", &maps.mm},
        {"pm", &maps.pm},
        {"pp_simmet", &maps.pp_simmet},
        {"mm_simmet", &maps.mm_simmet},
        {"pm_simmet", &maps.pm_simmet},
    };
    const int a = 0;
    const int b = 0;
    constexpr output_mode result_mode = output_mode::indexed_blocks_with_closing_zeros;
    // Formatting a large mesh dominates the end of a run, so with threads to spare the six texts
    // are formatted at once, each in up to threads / 6 column ranges; the files are still
    // created and written one after the other in their fixed order, so an error stops at the
    // same file and leaves the same files behind.
    constexpr std::size_t file_count = std::size(files);
    std::vector<std::string> parts[file_count];
    if (threads > 1) {
        const int columns = written_matrix_column_count((*files[0].map)[a][b], result_mode);
        // Ranges of fewer than 16 columns are not worth a thread of their own.
        const int ranges =
            std::clamp(threads / static_cast<int>(file_count), 1, std::max(1, columns / 16));
        std::vector<std::thread> formatters;
        for (std::size_t k = 0; k < file_count; ++k) {
            parts[k].resize(static_cast<std::size_t>(ranges));
            for (int r = 0; r < ranges; ++r) {
                const int first = static_cast<int>(static_cast<long long>(columns) * r / ranges);
                const int end =
                    static_cast<int>(static_cast<long long>(columns) * (r + 1) / ranges);
                formatters.emplace_back([&parts, &files, k, r, first, end] {
                    parts[k][static_cast<std::size_t>(r)] = format_double_matrix_columns(
                        (*files[k].map)[a][b], result_mode, first, end);
                });
            }
        }
        for (std::thread& formatter : formatters) formatter.join();
    }
    char name[256];
    for (std::size_t k = 0; k < std::size(files); ++k) {
        std::snprintf(name, sizeof name, "%s%d%d", files[k].prefix, a, b);
        if (threads > 1) {
            write_matrix_text(parts[k], name);
            parts[k].clear();
        } else {
            print_double_matrix_to_file((*files[k].map)[a][b], name, result_mode);
        }
    }
}

std::string summary_text(int valid_file_count, const run_integrals& integrals) {
    const int a = 0;
    const int b = 0;
    const std::string plain_suffix = std::to_string(a) + std::to_string(b) + " integrálja:\t";
    const std::string simmet_suffix = std::to_string(a) + " integrálja:\t";
    std::string text = "File-ok száma:\t\t" + std::to_string(valid_file_count) + "\n";
    text += "Integráltak:\n";
    text += "\tpp" + plain_suffix + format_number(integrals.pp[a][b]);
    text += "\n\tpm" + plain_suffix + format_number(integrals.pm[a][b]);
    text += "\n\tmm" + plain_suffix + format_number(integrals.mm[a][b]);
    text += "\n";
    text += "\tpp_simmet" + simmet_suffix + format_number(integrals.pp_simmet[a]);
    text += "\n\tpm_simmet" + simmet_suffix + format_number(integrals.pm_simmet[a]);
    text += "\n\tmm_simmet" + simmet_suffix + format_number(integrals.mm_simmet[a]);
    text += "\n";
    return text;
}

void print_summary(int valid_file_count, const run_integrals& integrals) {
    write_out(summary_text(valid_file_count, integrals));
}

}  // namespace dislocorr
