// The three kinds of dislocation pairs, and a value of some type for each of them, so that the
// run, the averaging, the symmetrisation and the writer loop over kinds instead of spelling out
// three arguments that could be swapped without a word from the compiler.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace dislocorr {

// Plus-plus, plus-minus (the separation from the plus to the minus entry) and minus-minus.
enum class pair_kind { pp, pm, mm };

// Every kind, in the order the summary lists them and the pairs are counted.
inline constexpr std::array<pair_kind, 3> pair_kinds = {pair_kind::pp, pair_kind::pm,
                                                        pair_kind::mm};

// "pp", "pm" or "mm": the stem of a kind's result file names and summary labels.
constexpr std::string_view kind_name(pair_kind kind) {
    switch (kind) {
        case pair_kind::pm:
            return "pm";
        case pair_kind::mm:
            return "mm";
        case pair_kind::pp:
            break;
    }
    return "pp";
}

template <typename T>
struct per_kind {
    std::array<T, pair_kinds.size()> values{};  // in the order of pair_kinds

    T& operator[](pair_kind kind) { return values[static_cast<std::size_t>(kind)]; }
    const T& operator[](pair_kind kind) const { return values[static_cast<std::size_t>(kind)]; }
};

// The same value for every kind.
template <typename T>
per_kind<T> each_kind(const T& value) {
    return {{value, value, value}};
}

}  // namespace dislocorr
