#include "driver/result_files.hpp"

#include <cstdio>

#include "common/console.hpp"
#include "common/number_format.hpp"
#include "matrixio/matrixio.hpp"

namespace dislocorr {

void write_result_files(run_maps& maps) {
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
    char name[256];
    for (const named_map& file : files) {
        const int a = 0;
        const int b = 0;
        std::snprintf(name, sizeof name, "%s%d%d", file.prefix, a, b);
        print_double_matrix_to_file((*file.map)[a][b], name, 4);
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
