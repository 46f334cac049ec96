// The sums of a run over the ranks of an MPI job, cut by cells: every rank owns one range of the
// cells of the three maps and adds, for its cells and in file order, the estimates of every valid
// file, from the pair counts that the rank which counted the file sends it. A file travels as one
// piece per owner, its counts over the owner's cells only, and as the touched cells alone where
// that is shorter; rank 0 receives the finished sums of each range once, at the end. Cells are
// independent and each is added in file order with the operations of add_configuration_estimates,
// so the sums are those of the single-process run, to the bit, for any number of ranks.
//
// Plain C++ without MPI (the messages are byte strings), so that the cutting, the coding and the
// file order can be tested on their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "correlation/estimate.hpp"
#include "counting/pair_histogram.hpp"
#include "counting/sparse_counts.hpp"
#include "mesh/cell_map.hpp"
#include "mesh/pair_kind.hpp"

namespace dislocorr {

// Cells [begin, end) of each map, flat as in a cell_map.
struct cell_range {
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    bool operator==(const cell_range&) const = default;
};

// The cells rank `rank` of `ranks` owns: equal runs in rank order that cover the mesh, rank 0
// owning none in a job of three ranks or more (the last ranks own none when there are more ranks
// than cells).
cell_range owned_cells(std::size_t cells, int ranks, int rank);

// What a piece says of its file: share_count pieces of the file (one per share of a split file)
// reach each owner, which sums their counts before it forms the estimates.
struct piece_header {
    std::uint64_t file_index = 0;
    std::uint32_t share_count = 1;
    bool valid = false;  // the file counts: its estimates belong in the sums
    std::uint64_t n_plus = 0;
    std::uint64_t n_minus = 0;
};

// The counts of the cells in range of a valid file, or of one share of a split file; a kind
// without pairs to normalise (no plus or no minus entries) carries nothing.
std::string encode_counts_piece(const piece_header& header,
                                const configuration_histograms& histograms, cell_range range);

// A file that is left out of the sums (it could not be read, or held no record).
std::string encode_left_out_piece(std::uint64_t file_index);

piece_header decode_piece_header(std::string_view piece);

// Every rank's piece of a file left out of the sums, in rank order (empty for a rank without
// cells).
std::vector<std::string> left_out_pieces(std::uint64_t file_index, std::size_t cells, int ranks);

// Every rank's piece of one counted file or share, in rank order (empty for a rank without cells).
std::vector<std::string> pieces_for_ranks(const piece_header& header,
                                          const configuration_histograms& histograms, int ranks);

// The estimates of a whole file from its one piece over all the mesh's N_x x N_y cells (the piece
// rank 0 receives in a run that keeps more of each file than its sums), as add_deferred_files and
// the statistics take them: the bits of the single process's estimates of the same counts.
// Throws std::runtime_error for a piece that is not one.
deferred_estimates deferred_of_whole_piece(std::string_view piece, int N_x, int N_y);

// One kind's counts of a file over the whole mesh as a file whose kinds fit one block each is
// counted: the touched cells alone where its pairs reach few cells, else 32-bit counts of every
// cell (null: every count zero).
struct kind_cells {
    const std::uint32_t* cells = nullptr;
    const sparse_counts* touched = nullptr;
};

// The same from each kind's counts over the mesh's `cells` cells.
std::vector<std::string> pieces_for_ranks(const piece_header& header,
                                          const per_kind<kind_cells>& counts, std::size_t cells,
                                          int ranks);

// The sums of one rank's cells, fed pieces in any order and adding the files in file order: a
// file's touched cells alone where its piece holds only those, every owned cell otherwise.
class owned_sums {
  public:
    owned_sums(std::size_t mesh_cells, cell_range range, std::uint64_t file_count);

    cell_range range() const { return range_; }
    // Takes one piece, then adds every file that is next in file order and whose pieces are all
    // here. Throws std::runtime_error for a piece that is not one (damaged, or of no file here).
    void take(std::string piece);
    // Every file of the run added.
    bool complete() const { return next_file_ == file_count_; }
    std::uint64_t files_added() const { return next_file_; }
    // The sums of the owned cells, pp, pm, mm: the message rank 0 gathers at the end.
    std::string encode_sums() const;

  private:
    struct waiting_file {
        std::uint32_t pieces_left = 0;
        std::string piece;  // of a file counted whole
        // Of a split file: the summed counts of its shares, per kind with pairs.
        per_kind<std::vector<std::uint64_t>> share_counts;
        piece_header header;
    };

    void add_ready_files();
    // The file's estimates over the owned cells as add_deferred_files takes them.
    deferred_estimates deferred_of(const waiting_file& file) const;

    std::size_t mesh_cells_;
    cell_range range_;
    std::uint64_t file_count_;
    std::uint64_t next_file_ = 0;
    std::map<std::uint64_t, waiting_file> waiting_;
    // The owned cells of each map, as one run of cells; the additions of -1.0 that the files
    // added sparsely leave them owing, replayed as add_deferred_files and settle_owed_additions
    // do on the workers of a single process.
    per_kind<cell_map> sums_;
    owing_maps owing_;
};

// Places the owned cells' sums of one encode_sums message into the run's maps.
void place_owned_sums(std::string_view message, cell_range range, per_kind<cell_map>& sums);

}  // namespace dislocorr
