// Every double a run's statistics give at the end, in one list, and their comparison bit for
// bit, for tests that compare two ways of feeding the same files.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "statistics/run_statistics.hpp"

namespace dislocorr {

inline std::vector<double> statistics_results(run_statistics& statistics) {
    finish_files(statistics);
    std::vector<double> results{static_cast<double>(observation_count(statistics))};
    const cell_map zeros(statistics.setup.N_x, statistics.setup.N_y);
    if (statistics.setup.request.profiles) {
        for (std::size_t map = 0; map < run_map_choices.size(); ++map) {
            for (const profile_kind kind : profile_kinds) {
                const profile_table table = profile_table_of(statistics, map, kind, zeros);
                results.insert(results.end(), table.standard_errors.begin(),
                               table.standard_errors.end());
            }
        }
    }
    if (!statistics.setup.request.errors || observation_count(statistics) < 2) return results;
    for (const map_asymmetry& asymmetry : asymmetries(statistics)) {
        results.insert(
            results.end(),
            {asymmetry.finding.difference, asymmetry.finding.standard_error,
             asymmetry.finding.deviations, static_cast<double>(asymmetry.cell),
             static_cast<double>(asymmetry.mirror), static_cast<double>(asymmetry.finding.pairs)});
    }
    const run_integrals integrals = integral_errors(statistics);
    const run_maps errors = error_maps(statistics);
    for (const pair_kind kind : pair_kinds) {
        results.push_back(integrals.plain[kind]);
        results.push_back(integrals.symmetrised[kind]);
        for (const cell_map* map : {&errors.plain[kind], &errors.symmetrised[kind]}) {
            results.insert(results.end(), map->cells.begin(), map->cells.end());
        }
    }
    return results;
}

// Every value of the two lists alike to the bit (nan to nan, -0.0 apart from 0.0).
inline void expect_same_bits(const std::vector<double>& expected,
                             const std::vector<double>& actual) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        ASSERT_EQ(std::bit_cast<std::uint64_t>(actual[k]),
                  std::bit_cast<std::uint64_t>(expected[k]))
            << "value " << k << " of " << actual.size() << ": " << actual[k] << " against "
            << expected[k];
    }
}

}  // namespace dislocorr
