#include "correlation/run_statistics.hpp"

#include "correlation/averaging.hpp"
#include "correlation/symmetrise.hpp"

namespace dislocorr {
namespace {

std::size_t profile_slot(profile_kind kind) {
    return static_cast<std::size_t>(kind);
}

// The file's values of the map: its estimate, zeros without one, or the symmetrised estimate in
// the scratch.
const cell_map& file_values(const statistics_setup& setup, map_statistics& statistics,
                            const configuration_estimates& estimates) {
    const std::optional<cell_map>& estimate = estimates[statistics.map.kind];
    if (!estimate) return setup.zeros;
    if (!statistics.map.symmetrised) return *estimate;
    symmetrise_map(*estimate, statistics.values);
    return statistics.values;
}

}  // namespace

run_statistics make_run_statistics(const mesh_geometry& geometry,
                                   const statistics_request& request) {
    run_statistics statistics;
    statistics_setup& setup = statistics.setup;
    setup.request = request;
    setup.N_x = geometry.N_x;
    setup.N_y = geometry.N_y;
    setup.zeros = cell_map(geometry.N_x, geometry.N_y);
    if (request.profiles) {
        for (const profile_kind kind : profile_kinds) {
            setup.layouts[profile_slot(kind)] = make_profile_layout(geometry, kind, request.ring);
        }
    }
    const std::size_t cells =
        static_cast<std::size_t>(geometry.N_x) * static_cast<std::size_t>(geometry.N_y);
    for (std::size_t m = 0; m < run_map_choices.size(); ++m) {
        map_statistics& map = statistics.maps[m];
        map.map = run_map_choices[m];
        if (map.map.symmetrised) map.values = cell_map(geometry.N_x, geometry.N_y);
        if (request.errors) {
            map.cells = running_statistics(cells);
            map.integral = running_statistics(1);
        }
        if (request.profiles) {
            for (const profile_kind kind : profile_kinds) {
                const std::size_t slot = profile_slot(kind);
                map.profiles[slot] = running_statistics(setup.layouts[slot].bin_count());
            }
        }
    }
    return statistics;
}

void add_file_to_map(const statistics_setup& setup, map_statistics& statistics,
                     const configuration_estimates& estimates) {
    const cell_map& values = file_values(setup, statistics, estimates);
    if (setup.request.errors) {
        add_observation(statistics.cells, values.cells);
        const double integral = mean_of_cells(values);
        add_observation(statistics.integral, {&integral, 1});
    }
    if (setup.request.profiles) {
        for (const profile_kind kind : profile_kinds) {
            const std::size_t slot = profile_slot(kind);
            profile_of(setup.layouts[slot], values.cells, statistics.bin_sums,
                       statistics.bin_means);
            add_observation(statistics.profiles[slot], statistics.bin_means);
        }
    }
}

run_maps error_maps(const run_statistics& statistics) {
    run_maps errors;
    for (const map_statistics& map : statistics.maps) {
        cell_map error(statistics.setup.N_x, statistics.setup.N_y);
        error.cells = standard_errors(map.cells);
        (map.map.symmetrised ? errors.symmetrised : errors.plain)[map.map.kind] = std::move(error);
    }
    return errors;
}

run_integrals integral_errors(const run_statistics& statistics) {
    run_integrals errors;
    for (const map_statistics& map : statistics.maps) {
        (map.map.symmetrised ? errors.symmetrised : errors.plain)[map.map.kind] =
            standard_error(map.integral, 0);
    }
    return errors;
}

profile_table profile_table_of(const run_statistics& statistics, std::size_t map, profile_kind kind,
                               const cell_map& averaged) {
    const profile_layout& layout = statistics.setup.layouts[profile_slot(kind)];
    profile_table table;
    table.centres = layout.centres;
    table.cell_counts = layout.cell_counts;
    std::vector<double> sums;
    profile_of(layout, averaged.cells, sums, table.means);
    table.standard_errors = standard_errors(statistics.maps[map].profiles[profile_slot(kind)]);
    return table;
}

}  // namespace dislocorr
