#include "ranks/owned_sums.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "correlation/estimate.hpp"
#include "ranks/message_bytes.hpp"

namespace dislocorr {
namespace {

// The pairs that normalise a kind's estimate: n_a * n_b, as the estimate of the whole file takes
// them (n * n for a list with itself); 0 for a kind without an estimate.
std::uint64_t pair_total_of(std::uint64_t n_plus, std::uint64_t n_minus, pair_kind kind) {
    switch (kind) {
        case pair_kind::pm:
            return n_plus * n_minus;
        case pair_kind::mm:
            return n_minus * n_minus;
        case pair_kind::pp:
            break;
    }
    return n_plus * n_plus;
}

// A kind's counts in a piece: absent (no estimate), or every owned cell's count, or the touched
// cells alone (their offsets in the range, then their counts), each count in the fewest bytes
// that hold the largest.
constexpr std::uint8_t kind_absent = 0;
constexpr std::uint8_t kind_present = 0x80;
constexpr std::uint8_t kind_sparse = 0x04;
constexpr std::uint8_t width_bits = 0x03;  // log2 of the bytes of a count

unsigned count_width(std::uint64_t largest) {
    if (largest <= 0xff) return 1;
    if (largest <= 0xffff) return 2;
    if (largest <= 0xffffffffu) return 4;
    return 8;
}

unsigned width_code(unsigned width) {
    return static_cast<unsigned>(std::countr_zero(width));
}

// Offsets in a range of at most 2^16 cells take two bytes.
unsigned offset_width(std::size_t range_size) {
    return range_size <= 0x10000 ? 2 : 4;
}

// Appends value as its bytes at out, which moves past them.
template <typename Word>
void write_word(char*& out, Word value) {
    std::memcpy(out, &value, sizeof value);
    out += sizeof value;
}

// Calls f with a value of the unsigned type of width bytes.
template <typename F>
void with_word_type(unsigned width, F&& f) {
    switch (width) {
        case 1:
            f(std::uint8_t{});
            break;
        case 2:
            f(std::uint16_t{});
            break;
        case 4:
            f(std::uint32_t{});
            break;
        default:
            f(std::uint64_t{});
            break;
    }
}

// One kind's piece as it was started: the width of its counts and offsets, whether it lists
// touched cells (the shorter of the two forms), and where its counts go.
struct piece_start {
    unsigned width;
    unsigned offsets;
    bool sparse;
    char* counts;
};

// Makes room for a kind's piece of `size` cells, `touched` of them not zero and none above
// largest, and writes its header.
piece_start start_kind_piece(std::string& bytes, std::uint64_t largest,
                             // NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
                             std::size_t touched, std::size_t size) {
    const unsigned width = count_width(largest);
    const unsigned offsets = offset_width(size);
    const bool sparse = touched * (offsets + width) < size * width;
    const std::size_t length =
        1 + sizeof largest + (sparse ? 4 + touched * (offsets + width) : size * width);
    const std::size_t start = bytes.size();
    bytes.resize(start + length);
    char* out = bytes.data() + start;
    write_word(out, static_cast<std::uint8_t>(kind_present | (sparse ? kind_sparse : 0) |
                                              width_code(width)));
    write_word(out, largest);
    return {width, offsets, sparse, out};
}

// Appends one kind's counts of the cells [0, size) at counts (null: every count zero). The piece
// is made on the counting thread of every file, so it is written in one pass into its place.
template <typename Cell>
void put_kind(std::string& bytes, const Cell* counts, std::size_t size) {
    // Plain loops over the cells, in the cells' own type, which the compiler vectorises: the
    // pieces of every file are written on the thread that counted it.
    Cell largest_cell = 0;
    std::size_t touched = 0;
    if (counts != nullptr) {
        for (std::size_t cell = 0; cell < size; ++cell) {
            largest_cell = std::max(largest_cell, counts[cell]);
        }
        for (std::size_t cell = 0; cell < size; ++cell) touched += counts[cell] != 0 ? 1 : 0;
    }
    const piece_start piece = start_kind_piece(bytes, largest_cell, touched, size);
    const unsigned width = piece.width;
    const unsigned offsets = piece.offsets;
    const bool sparse = piece.sparse;
    char* out = piece.counts;
    with_word_type(width, [&](auto count_type) {
        using Count = decltype(count_type);
        if (!sparse) {
            char* const dense = out;
            if (counts == nullptr) {
                std::memset(dense, 0, size * sizeof(Count));
                return;
            }
            for (std::size_t cell = 0; cell < size; ++cell) {
                const Count count = static_cast<Count>(counts[cell]);
                std::memcpy(dense + cell * sizeof(Count), &count, sizeof count);
            }
            return;
        }
        write_word(out, static_cast<std::uint32_t>(touched));
        if (counts == nullptr) return;
        with_word_type(offsets, [&](auto offset_type) {
            using Offset = decltype(offset_type);
            char* counts_out = out + touched * sizeof(Offset);
            for (std::size_t cell = 0; cell < size; ++cell) {
                if (counts[cell] == 0) continue;
                write_word(out, static_cast<Offset>(cell));
                write_word(counts_out, static_cast<Count>(counts[cell]));
            }
        });
    });
}

// Appends one kind's counts of the cells of range from the touched cells of the whole mesh: the
// same bytes as put_kind of the dense counts, in proportion to the touched cells where they are
// sparse.
void put_touched_kind(std::string& bytes, const sparse_counts& touched, cell_range range) {
    const std::vector<std::uint32_t>& cells = touched.cells;
    const std::size_t first = static_cast<std::size_t>(
        std::lower_bound(cells.begin(), cells.end(), range.begin) - cells.begin());
    const std::size_t last = static_cast<std::size_t>(
        std::lower_bound(cells.begin(), cells.end(), range.end) - cells.begin());
    const std::size_t size = range.size();
    std::uint64_t largest = 0;
    for (std::size_t k = first; k < last; ++k) {
        largest = std::max<std::uint64_t>(largest, touched.counts[k]);
    }
    const std::size_t count = last - first;
    const piece_start piece = start_kind_piece(bytes, largest, count, size);
    const unsigned width = piece.width;
    const unsigned offsets = piece.offsets;
    const bool sparse = piece.sparse;
    char* out = piece.counts;
    with_word_type(width, [&](auto count_type) {
        using Count = decltype(count_type);
        if (!sparse) {
            std::memset(out, 0, size * sizeof(Count));
            for (std::size_t k = first; k < last; ++k) {
                const Count c = static_cast<Count>(touched.counts[k]);
                std::memcpy(out + (cells[k] - range.begin) * sizeof(Count), &c, sizeof c);
            }
            return;
        }
        write_word(out, static_cast<std::uint32_t>(count));
        with_word_type(offsets, [&](auto offset_type) {
            using Offset = decltype(offset_type);
            char* counts_out = out + count * sizeof(Offset);
            for (std::size_t k = first; k < last; ++k) {
                write_word(out, static_cast<Offset>(cells[k] - range.begin));
                write_word(counts_out, static_cast<Count>(touched.counts[k]));
            }
        });
    });
}

// A kind's counts as a piece holds them, read in place.
struct kind_counts {
    bool present = false;
    bool sparse = false;
    unsigned width = 1;
    std::uint64_t largest = 0;
    std::size_t entries = 0;  // the owned cells, or the touched ones
    unsigned offset_width = 2;
    const char* offsets = nullptr;
    const char* counts = nullptr;
};

struct decoded_piece {
    piece_header header;
    per_kind<kind_counts> kinds;
};

piece_header get_header(byte_reader& in) {
    piece_header header;
    header.file_index = in.get<std::uint64_t>();
    header.share_count = in.get<std::uint32_t>();
    header.valid = in.get<std::uint8_t>() != 0;
    header.n_plus = in.get<std::uint64_t>();
    header.n_minus = in.get<std::uint64_t>();
    if (header.share_count == 0) throw std::runtime_error("rank piece of no share");
    return header;
}

decoded_piece decode_piece(std::string_view piece, cell_range range) {
    byte_reader in(piece);
    decoded_piece decoded;
    decoded.header = get_header(in);
    if (!decoded.header.valid) {
        in.expect_end();
        return decoded;
    }
    for (const pair_kind kind : pair_kinds) {
        kind_counts& counts = decoded.kinds[kind];
        const std::uint8_t form = in.get<std::uint8_t>();
        if (form == kind_absent) continue;
        if ((form & kind_present) == 0 ||
            (form & ~(kind_present | kind_sparse | width_bits)) != 0) {
            throw std::runtime_error("rank piece with an unknown form of counts");
        }
        counts.present = true;
        counts.sparse = (form & kind_sparse) != 0;
        counts.width = 1u << (form & width_bits);
        counts.largest = in.get<std::uint64_t>();
        counts.entries = range.size();
        if (counts.sparse) {
            counts.entries = in.get<std::uint32_t>();
            if (counts.entries > range.size()) throw std::runtime_error("rank piece too long");
            counts.offset_width = offset_width(range.size());
            counts.offsets = in.take(counts.entries * counts.offset_width).data();
        }
        counts.counts = in.take(counts.entries * counts.width).data();
    }
    in.expect_end();
    return decoded;
}

template <typename Word>
Word word_at(const char* words, std::size_t k) {
    Word word;
    std::memcpy(&word, words + k * sizeof(Word), sizeof word);
    return word;
}

// Calls visit(offset, count) for every owned cell of a dense kind and every touched cell of a
// sparse one, in cell order; for a sparse kind skip(begin, end) covers the untouched cells
// between them.
template <typename Visit, typename Skip>
void for_each_count(const kind_counts& kind, std::size_t range_size, Visit&& visit, Skip&& skip) {
    with_word_type(kind.width, [&](auto count_type) {
        using Count = decltype(count_type);
        if (!kind.sparse) {
            for (std::size_t cell = 0; cell < kind.entries; ++cell) {
                visit(cell, static_cast<std::uint64_t>(word_at<Count>(kind.counts, cell)));
            }
            return;
        }
        with_word_type(kind.offset_width, [&](auto offset_type) {
            using Offset = decltype(offset_type);
            std::size_t next = 0;
            for (std::size_t k = 0; k < kind.entries; ++k) {
                const std::size_t cell = word_at<Offset>(kind.offsets, k);
                if (cell < next || cell >= range_size) {
                    throw std::runtime_error("rank piece with cells out of order");
                }
                skip(next, cell);
                visit(cell, static_cast<std::uint64_t>(word_at<Count>(kind.counts, k)));
                next = cell + 1;
            }
            skip(next, range_size);
        });
    });
}

// The estimates of the counts below the table's size, computed once for a kind of a file: the
// bits of cell_estimate_of_count, which a larger count takes in place. A sparse kind's touched
// cells hold a pair or a few, so its table is short.
constexpr std::uint64_t largest_table = 256;
constexpr std::uint64_t largest_sparse_table = 8;

// Alike in type by their meaning: the largest count, the table's longest and the cell count.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
void fill_table(std::vector<double>& table, std::uint64_t largest, std::uint64_t longest,
                double cell_count, double pair_total) {
    table.resize(static_cast<std::size_t>(std::min(largest + 1, longest)));
    for (std::size_t count = 0; count < table.size(); ++count) {
        table[count] = cell_estimate_of_count(count, cell_count, pair_total);
    }
}

// A kind's estimates over the owned cells from a count for every one of them, the 16-bit counts
// and their table where every count fits (the vector loop of the pipeline's additions takes
// them), else the estimates themselves. count(cell) gives a cell's count.
template <typename Count>
// Alike in type by their meaning: the largest count, the cell count and the pair total.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
deferred_kind dense_deferred_kind(std::size_t size, std::uint64_t largest, double cell_count,
                                  double pair_total, Count&& count) {
    deferred_kind kind;
    kind.cell_count = cell_count;
    kind.pair_total = pair_total;
    if (largest <= 0xffff) {
        kind.counts.resize(size);
        for (std::size_t cell = 0; cell < size; ++cell) {
            kind.counts[cell] = static_cast<std::uint16_t>(count(cell));
        }
        fill_table(kind.table, largest, largest_table, cell_count, pair_total);
        return kind;
    }
    std::vector<double> table;
    fill_table(table, largest, largest_table, cell_count, pair_total);
    kind.map = cell_map(static_cast<int>(size), 1);
    for (std::size_t cell = 0; cell < size; ++cell) {
        const std::uint64_t c = count(cell);
        kind.map->cells[cell] =
            c < table.size() ? table[c] : cell_estimate_of_count(c, cell_count, pair_total);
    }
    return kind;
}

// A kind of a piece as a deferred kind over the owned cells: the touched cells alone for a
// sparse kind, every cell for a dense one.
deferred_kind deferred_of_piece_kind(const kind_counts& counts, std::size_t range_size,
                                     double cell_count, double pair_total) {
    // A sparse kind's counts travel as 32 bits beside its cells; a count beyond (of a kind
    // counted in several blocks) goes with the dense estimates.
    if (counts.sparse && counts.largest <= 0xffffffffu) {
        deferred_kind kind;
        kind.cell_count = cell_count;
        kind.pair_total = pair_total;
        // Written in place: rank 0 reads every file's touched cells on its reporting thread.
        sparse_counts touched;
        touched.cells.resize(counts.entries);
        touched.counts.resize(counts.entries);
        std::uint32_t* cells_out = touched.cells.data();
        std::uint32_t* counts_out = touched.counts.data();
        for_each_count(
            counts, range_size,
            [&](std::size_t cell, std::uint64_t count) {
                *cells_out++ = static_cast<std::uint32_t>(cell);
                *counts_out++ = static_cast<std::uint32_t>(count);
            },
            [](std::size_t, std::size_t) {});
        kind.sparse = std::move(touched);
        fill_table(kind.table, counts.largest, largest_sparse_table, cell_count, pair_total);
        return kind;
    }
    if (!counts.sparse && counts.largest <= 0xffff) {
        // Read straight into the 16-bit counts that the additions take.
        deferred_kind kind;
        kind.cell_count = cell_count;
        kind.pair_total = pair_total;
        kind.counts.resize(range_size);
        with_word_type(counts.width, [&](auto count_type) {
            using Count = decltype(count_type);
            for (std::size_t cell = 0; cell < range_size; ++cell) {
                kind.counts[cell] = static_cast<std::uint16_t>(word_at<Count>(counts.counts, cell));
            }
        });
        fill_table(kind.table, counts.largest, largest_table, cell_count, pair_total);
        return kind;
    }
    std::vector<std::uint64_t> dense(range_size);
    for_each_count(
        counts, range_size, [&](std::size_t cell, std::uint64_t count) { dense[cell] = count; },
        [](std::size_t, std::size_t) {});
    return dense_deferred_kind(range_size, counts.largest, cell_count, pair_total,
                               [&](std::size_t cell) { return dense[cell]; });
}

}  // namespace

// Alike in type by their meaning: the cell count, the rank count and one rank.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
cell_range owned_cells(std::size_t cells, int ranks, int rank) {
    // Rank 0 reports every file and deals every task: in a job of three ranks or more it owns no
    // cells, so that no file's additions take its turn. With two, rank 1 alone would add them all.
    const int first_owner = ranks >= 3 ? 1 : 0;
    if (rank < first_owner) return {};
    const std::size_t n = static_cast<std::size_t>(std::max(ranks - first_owner, 1));
    const std::size_t r = static_cast<std::size_t>(rank - first_owner);
    // Equal runs, the first cells % n ranks one cell longer.
    const std::size_t base = cells / n;
    const std::size_t longer = cells % n;
    const std::size_t begin = r * base + std::min(r, longer);
    return {begin, begin + base + (r < longer ? 1 : 0)};
}

namespace {

// One kind's counts over range, from the counts of the whole mesh (null: every count zero).
template <typename Cell>
void put_kind_of(std::string& bytes, const Cell* counts, cell_range range) {
    put_kind(bytes, counts == nullptr ? nullptr : counts + range.begin, range.size());
}

void put_kind_of(std::string& bytes, const kind_cells& counts, cell_range range) {
    if (counts.touched != nullptr) {
        put_touched_kind(bytes, *counts.touched, range);
    } else {
        put_kind_of(bytes, counts.cells, range);
    }
}

// A piece from each kind's counts of the whole mesh.
template <typename Counts>
std::string encode_piece_of(const piece_header& header, const per_kind<Counts>& counts,
                            cell_range range) {
    byte_writer out;
    out.put(header.file_index);
    out.put(header.share_count);
    out.put(static_cast<std::uint8_t>(1));
    out.put(header.n_plus);
    out.put(header.n_minus);
    std::string bytes = out.take();
    for (const pair_kind kind : pair_kinds) {
        if (pair_total_of(header.n_plus, header.n_minus, kind) == 0) {
            bytes.push_back(static_cast<char>(kind_absent));
            continue;
        }
        put_kind_of(bytes, counts[kind], range);
    }
    return bytes;
}

template <typename Counts>
std::vector<std::string> pieces_of(const piece_header& header, const per_kind<Counts>& counts,
                                   std::size_t cells, int ranks) {
    std::vector<std::string> pieces(static_cast<std::size_t>(std::max(ranks, 1)));
    for (int rank = 0; rank < ranks; ++rank) {
        const cell_range range = owned_cells(cells, ranks, rank);
        if (range.size() == 0) continue;
        pieces[static_cast<std::size_t>(rank)] = encode_piece_of(header, counts, range);
    }
    return pieces;
}

}  // namespace

std::string encode_counts_piece(const piece_header& header,
                                const configuration_histograms& histograms, cell_range range) {
    per_kind<const std::uint64_t*> counts{};
    for (const pair_kind kind : pair_kinds) {
        const std::vector<std::uint64_t>& kind_counts = histograms.counts[kind].counts;
        if (kind_counts.size() >= range.end) counts[kind] = kind_counts.data();
    }
    return encode_piece_of(header, counts, range);
}

std::string encode_left_out_piece(std::uint64_t file_index) {
    byte_writer out;
    out.put(file_index);
    out.put(std::uint32_t{1});
    out.put(static_cast<std::uint8_t>(0));
    out.put(std::uint64_t{0});
    out.put(std::uint64_t{0});
    return out.take();
}

piece_header decode_piece_header(std::string_view piece) {
    byte_reader in(piece);
    return get_header(in);
}

// Alike in type by their meaning: a file's number, the cell count and the rank count.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
std::vector<std::string> left_out_pieces(std::uint64_t file_index, std::size_t cells, int ranks) {
    std::vector<std::string> pieces(static_cast<std::size_t>(std::max(ranks, 1)));
    for (int rank = 0; rank < ranks; ++rank) {
        if (owned_cells(cells, ranks, rank).size() == 0) continue;
        pieces[static_cast<std::size_t>(rank)] = encode_left_out_piece(file_index);
    }
    return pieces;
}

std::vector<std::string> pieces_for_ranks(const piece_header& header,
                                          const configuration_histograms& histograms, int ranks) {
    std::size_t cells = 0;
    for (const pair_kind kind : pair_kinds) {
        cells = std::max(cells, histograms.counts[kind].counts.size());
    }
    per_kind<const std::uint64_t*> counts{};
    for (const pair_kind kind : pair_kinds) {
        const std::vector<std::uint64_t>& kind_counts = histograms.counts[kind].counts;
        if (kind_counts.size() == cells) counts[kind] = kind_counts.data();
    }
    return pieces_of(header, counts, cells, ranks);
}

std::vector<std::string> pieces_for_ranks(const piece_header& header,
                                          const per_kind<kind_cells>& counts, std::size_t cells,
                                          int ranks) {
    return pieces_of(header, counts, cells, ranks);
}

owned_sums::owned_sums(std::size_t mesh_cells, cell_range range, std::uint64_t file_count)
    : mesh_cells_(mesh_cells),
      range_(range),
      file_count_(file_count),
      sums_(each_kind(cell_map(static_cast<int>(range.size()), 1))),
      owing_(range.size()) {}

void owned_sums::take(std::string piece) {
    // Read whole before anything is kept, so that a damaged piece leaves the sums as they were.
    const decoded_piece decoded = decode_piece(piece, range_);
    const piece_header& header = decoded.header;
    if (header.file_index < next_file_ || header.file_index >= file_count_) {
        throw std::runtime_error("rank piece of a file that is not awaited");
    }
    waiting_file& file = waiting_[header.file_index];
    if (file.pieces_left == 0) {
        file.header = header;
        file.pieces_left = header.share_count;
    } else if (header.share_count != file.header.share_count || !header.valid) {
        throw std::runtime_error("rank pieces of one file that disagree");
    }
    if (header.share_count == 1) {
        file.piece = std::move(piece);
    } else {
        for (const pair_kind kind : pair_kinds) {
            const kind_counts& counts = decoded.kinds[kind];
            if (!counts.present) continue;
            std::vector<std::uint64_t>& sum = file.share_counts[kind];
            if (sum.empty()) sum.assign(range_.size(), 0);
            for_each_count(
                counts, range_.size(),
                [&](std::size_t cell, std::uint64_t count) { sum[cell] += count; },
                [](std::size_t, std::size_t) {});
        }
    }
    --file.pieces_left;
    add_ready_files();
}

void owned_sums::add_ready_files() {
    while (!waiting_.empty() && waiting_.begin()->first == next_file_ &&
           waiting_.begin()->second.pieces_left == 0) {
        // The files that are ready, in file order, added together: a run of sparse files
        // touches each chunk of the cells once for all of them.
        std::vector<deferred_estimates> files;
        while (!waiting_.empty() && waiting_.begin()->first == next_file_ &&
               waiting_.begin()->second.pieces_left == 0 && files.size() < most_waiting_files) {
            const waiting_file& file = waiting_.begin()->second;
            if (file.header.valid) files.push_back(deferred_of(file));
            waiting_.erase(waiting_.begin());
            ++next_file_;
        }
        std::vector<const deferred_estimates*> in_order;
        in_order.reserve(files.size());
        for (const deferred_estimates& file : files) in_order.push_back(&file);
        for (const pair_kind kind : pair_kinds) {
            add_deferred_files(in_order, kind, 0, range_.size(), sums_, owing_.owed[kind]);
        }
    }
    if (complete()) {
        for (const pair_kind kind : pair_kinds) {
            settle_owed_additions(sums_[kind], 0, range_.size(), owing_.owed[kind]);
        }
    }
}

namespace {

// The estimates of a piece of a file counted whole, over the cells of range.
deferred_estimates deferred_of_piece(std::string_view piece, std::size_t mesh_cells,
                                     cell_range range) {
    deferred_estimates deferred;
    const double cell_count = static_cast<double>(mesh_cells);
    const decoded_piece decoded = decode_piece(piece, range);
    const piece_header& header = decoded.header;
    for (const pair_kind kind : pair_kinds) {
        const std::uint64_t pairs = pair_total_of(header.n_plus, header.n_minus, kind);
        const kind_counts& counts = decoded.kinds[kind];
        if (pairs == 0 || !counts.present) continue;
        deferred[kind] =
            deferred_of_piece_kind(counts, range.size(), cell_count, static_cast<double>(pairs));
    }
    return deferred;
}

}  // namespace

deferred_estimates deferred_of_whole_piece(std::string_view piece, int N_x, int N_y) {
    const std::size_t cells = static_cast<std::size_t>(N_x) * static_cast<std::size_t>(N_y);
    deferred_estimates deferred = deferred_of_piece(piece, cells, {0, cells});
    // A kind whose counts need more than 16 bits waits as its estimate map, here the whole
    // mesh's, which the statistics and the digest read as such.
    for (const pair_kind kind : pair_kinds) {
        if (!deferred[kind] || !deferred[kind]->map) continue;
        deferred[kind]->map->N_x = N_x;
        deferred[kind]->map->N_y = N_y;
    }
    return deferred;
}

// An untouched cell's estimate is that of a count of zero, -1.0, which the sparse additions
// replay.
deferred_estimates owned_sums::deferred_of(const waiting_file& file) const {
    const piece_header& header = file.header;
    if (header.share_count == 1) return deferred_of_piece(file.piece, mesh_cells_, range_);
    deferred_estimates deferred;
    const double cell_count = static_cast<double>(mesh_cells_);
    for (const pair_kind kind : pair_kinds) {
        const std::uint64_t pairs = pair_total_of(header.n_plus, header.n_minus, kind);
        const std::vector<std::uint64_t>& counts = file.share_counts[kind];
        if (pairs == 0 || counts.empty()) continue;
        const std::uint64_t largest = *std::max_element(counts.begin(), counts.end());
        deferred[kind] =
            dense_deferred_kind(counts.size(), largest, cell_count, static_cast<double>(pairs),
                                [&](std::size_t cell) { return counts[cell]; });
    }
    return deferred;
}

std::string owned_sums::encode_sums() const {
    std::string bytes;
    bytes.reserve(3 * range_.size() * sizeof(double));
    for (const cell_map& sum : sums_.values) {
        bytes.append(reinterpret_cast<const char*>(sum.cells.data()),
                     sum.cells.size() * sizeof(double));
    }
    return bytes;
}

void place_owned_sums(std::string_view message, cell_range range, per_kind<cell_map>& sums) {
    byte_reader in(message);
    for (const pair_kind kind : pair_kinds) {
        std::vector<double>& cells = sums[kind].cells;
        if (range.end > cells.size()) throw std::runtime_error("rank sums beyond the mesh");
        const std::string_view part = in.take(range.size() * sizeof(double));
        std::memcpy(cells.data() + range.begin, part.data(), part.size());
    }
    in.expect_end();
}

}  // namespace dislocorr
