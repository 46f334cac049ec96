/*
 * Turns a job's setup, its tasks and their results into flat strings of bytes and back, in pairs
 * of an encoder and a decoder. The fields carry no names or tags, so a decoder must read the same
 * types in the same order as its encoder wrote them; a change to one side needs the same change to
 * the other. Optional parts go behind a flag byte, and variable columns behind their length. Small
 * put and get helpers handle the nested parts, and the decoders finish by calling expect_end on
 * what they have read.
 */
#include "ranks/rank_messages.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "ranks/message_bytes.hpp"

namespace dislocorr {
namespace {

// Writes the cells alone, without their number or width: get_counts must learn the mesh size and
// the wide flag from fields sent earlier in the message.
void put_counts(byte_writer& out, const pair_histogram& histogram, bool wide) {
    for (const std::uint64_t count : histogram.counts) {
        if (wide) {
            out.put(count);
        } else {
            // Narrowing loses nothing as long as the caller took wide from needs_wide_counts,
            // which is false only when every cell fits 32 bits. On a mesh of 100 by 100 cells a
            // kind then takes 40000 bytes instead of 80000.
            out.put(static_cast<std::uint32_t>(count));
        }
    }
}

void put_column(byte_writer& out, const std::vector<double>& column) {
    out.put(static_cast<std::uint64_t>(column.size()));
    for (const double value : column) out.put(value);
}

std::vector<double> get_column(byte_reader& in) {
    const std::uint64_t size = in.get<std::uint64_t>();
    // The length comes from the message, so it is checked before it sizes the vector. With 20
    // bytes remaining, 20 / 8 admits 2 values and a length of 3 throws. Dividing the remainder,
    // rather than multiplying the length, keeps a huge length from wrapping around to a small
    // product.
    if (size > in.remaining() / sizeof(double)) throw std::runtime_error("rank message cut short");
    std::vector<double> column(size);
    for (double& value : column) value = in.get<double>();
    return column;
}

void put_positions(byte_writer& out, const position_columns& positions) {
    put_column(out, positions.x);
    put_column(out, positions.y);
}

position_columns get_positions(byte_reader& in) {
    position_columns positions;
    positions.x = get_column(in);
    positions.y = get_column(in);
    // The columns hold one position per index, x beside y, yet each travels with its own length,
    // so nothing before this point ensures that they match.
    if (positions.x.size() != positions.y.size()) {
        throw std::runtime_error("rank message with columns of two lengths");
    }
    return positions;
}

// N_x and N_y size the histogram, and its size sets how many cells are read; a wrong size or width
// would shift every field that follows.
pair_histogram get_counts(byte_reader& in, int N_x, int N_y, bool wide) {
    pair_histogram histogram(N_x, N_y);
    for (std::uint64_t& count : histogram.counts) {
        count = wide ? in.get<std::uint64_t>() : in.get<std::uint32_t>();
    }
    return histogram;
}

void put_estimate(byte_writer& out, const std::optional<cell_map>& estimate) {
    // An absent estimate takes just this one byte, and get_estimate stops after it in the same
    // way.
    out.put(static_cast<std::uint8_t>(estimate.has_value()));
    if (!estimate) return;
    out.put(estimate->N_x);
    out.put(estimate->N_y);
    for (const double cell : estimate->cells) out.put(cell);
}

// The two dimensions must be read before the map is made, since they fix how many cells the loop
// takes from the message.
std::optional<cell_map> get_estimate(byte_reader& in) {
    if (in.get<std::uint8_t>() == 0) return std::nullopt;
    const int N_x = in.get<int>();
    const int N_y = in.get<int>();
    cell_map estimate(N_x, N_y);
    for (double& cell : estimate.cells) cell = in.get<double>();
    return estimate;
}

// A digest travels as its integrals and near means; its counts never do.
void put_digest(byte_writer& out, const std::optional<file_digest>& digest) {
    out.put(static_cast<std::uint8_t>(digest.has_value()));
    if (!digest) return;
    for (const double value : digest->integral.values) out.put(value);
    for (const double value : digest->near.values) out.put(value);
}

// No lengths are sent for the two groups of values: the loops run over a newly made digest, so
// both sides rely on the type giving them the same sizes.
std::optional<file_digest> get_digest(byte_reader& in) {
    if (in.get<std::uint8_t>() == 0) return std::nullopt;
    file_digest digest;
    for (double& value : digest.integral.values) value = in.get<double>();
    for (double& value : digest.near.values) value = in.get<double>();
    return digest;
}

// Decides one width for all kinds together: a single cell of 4294967296 in any kind makes every
// kind wide, while 4294967295 still fits. Histograms without cells count as narrow.
bool needs_wide_counts(const configuration_histograms& h) {
    for (const pair_kind kind : pair_kinds) {
        const std::vector<std::uint64_t>& counts = h.counts[kind].counts;
        if (!std::all_of(counts.begin(), counts.end(), [](std::uint64_t c) {
                return c <= std::numeric_limits<std::uint32_t>::max();
            })) {
            return true;
        }
    }
    return false;
}

}  // namespace

// The request's wanted field has no byte of its own; decode_setup sets it from the presence of a
// request. The flag before the column layout tells the reader whether a layout follows or the wrap
// byte comes next.
std::string encode_setup(const job_setup& setup) {
    byte_writer out;
    out.put(setup.geometry);
    out.put(setup.threads);
    out.put_text(setup.invocation_name);
    out.put(static_cast<std::uint8_t>(setup.reading.columns.has_value()));
    if (setup.reading.columns) out.put(*setup.reading.columns);
    out.put(static_cast<std::uint8_t>(setup.reading.wrap));
    out.put(setup.reading.box);
    out.put(setup.reading.copy_limit);
    out.put(static_cast<std::uint8_t>(setup.owned_sums));
    out.put(setup.file_count);
    out.put(static_cast<std::uint8_t>(setup.digest.has_value()));
    if (setup.digest) {
        out.put(static_cast<std::uint8_t>(setup.digest->integrals));
        out.put(static_cast<std::uint64_t>(setup.digest->near_cells.size()));
        for (const std::uint32_t cell : setup.digest->near_cells) out.put(cell);
    }
    return out.take();
}

job_setup decode_setup(std::string_view bytes) {
    byte_reader in(bytes);
    job_setup setup;
    setup.geometry = in.get<mesh_geometry>();
    setup.threads = in.get<int>();
    setup.invocation_name = in.get_text();
    if (in.get<std::uint8_t>() != 0) setup.reading.columns = in.get<column_layout>();
    setup.reading.wrap = in.get<std::uint8_t>() != 0;
    setup.reading.box = in.get<box_lengths>();
    setup.reading.copy_limit = in.get<std::uint64_t>();
    setup.owned_sums = in.get<std::uint8_t>() != 0;
    setup.file_count = in.get<std::uint64_t>();
    if (in.get<std::uint8_t>() != 0) {
        digest_request& digest = setup.digest.emplace();
        digest.wanted = true;
        digest.integrals = in.get<std::uint8_t>() != 0;
        const std::uint64_t cells = in.get<std::uint64_t>();
        // The same guard as for columns, with cells of 4 bytes: 10 bytes remaining admit 2 cells,
        // and a count of 3 throws before the resize.
        if (cells > in.remaining() / sizeof(std::uint32_t)) {
            throw std::runtime_error("rank message cut short");
        }
        digest.near_cells.resize(static_cast<std::size_t>(cells));
        for (std::uint32_t& cell : digest.near_cells) cell = in.get<std::uint32_t>();
    }
    in.expect_end();
    return setup;
}

// Share, name and input kind are written for every task, then only the payload that the input kind
// selects. The caller must have filled that payload: contents and positions are dereferenced here
// without a test.
std::string encode_task(const file_task& task) {
    byte_writer out;
    out.put(task.file_index);
    out.put(task.share);
    out.put(task.share_count);
    out.put_text(task.name);
    // Goes ahead of the payload because decode_task chooses from it which fields to read next.
    out.put(task.input);
    switch (task.input) {
        case task_input::named_file:
            out.put(static_cast<std::uint8_t>(task.stamp.regular));
            out.put(task.stamp.size);
            out.put(task.stamp.modified_seconds);
            out.put(task.stamp.modified_nanoseconds);
            break;
        case task_input::contents:
            out.put(static_cast<std::uint8_t>(task.contents->format));
            out.put(static_cast<std::uint8_t>(task.contents->read_error));
            out.put_text(task.contents->bytes);
            break;
        case task_input::positions:
            put_positions(out, task.positions->plus);
            put_positions(out, task.positions->minus);
            break;
    }
    return out.take();
}

namespace {

// Turns a byte into a compression only if it equals a listed enumerator; another value leaves the
// switch and throws. A new format must be listed here too, or tasks carrying it are refused.
compression decode_compression(std::uint8_t code) {
    switch (static_cast<compression>(code)) {
        case compression::none:
        case compression::gzip:
        case compression::zstd:
            return static_cast<compression>(code);
    }
    throw std::runtime_error("rank message with an unknown compression");
}

}  // namespace

file_task decode_task(std::string_view bytes) {
    byte_reader in(bytes);
    file_task task;
    task.file_index = in.get<std::uint64_t>();
    task.share = in.get<std::uint32_t>();
    task.share_count = in.get<std::uint32_t>();
    task.name = in.get_text();
    task.input = in.get<task_input>();
    switch (task.input) {
        case task_input::named_file:
            task.stamp.regular = in.get<std::uint8_t>() != 0;
            task.stamp.size = in.get<std::uint64_t>();
            task.stamp.modified_seconds = in.get<std::int64_t>();
            task.stamp.modified_nanoseconds = in.get<std::int64_t>();
            break;
        case task_input::contents:
            task.contents.emplace();
            task.contents->format = decode_compression(in.get<std::uint8_t>());
            task.contents->read_error = in.get<std::uint8_t>() != 0;
            task.contents->bytes = in.get_text();
            break;
        // The braces confine the local pointer to this case; without them the jump to default
        // would cross its initialization, which does not compile.
        case task_input::positions: {
            // Each decoded task starts with a copy of its own. When it is submitted, rank_counter
            // replaces that copy with one already held for the same file, if there is one.
            auto positions = std::make_shared<configuration_columns>();
            positions->plus = get_positions(in);
            positions->minus = get_positions(in);
            task.positions = std::move(positions);
            break;
        }
        // Reachable although the enumerators shown all have cases, since the value was read from
        // bytes and may match none of them.
        default:
            throw std::runtime_error("rank message with an unknown task input");
    }
    in.expect_end();
    return task;
}

// The pieces for owner ranks are not written, so a decoded result has none; the one piece for rank
// 0 travels as text in counts. The share histograms are written even for a whole file, where they
// are as default construction left them.
std::string encode_result(const task_result& result) {
    const file_outcome& o = result.outcome;
    const configuration_histograms& h = result.share_counts;
    byte_writer out;
    out.put(result.file_index);
    out.put(result.share);
    out.put(static_cast<std::uint8_t>(result.out_of_memory));
    out.put(static_cast<std::uint8_t>(result.not_read_here));
    out.put(static_cast<std::uint8_t>(o.readable));
    out.put(static_cast<std::uint8_t>(o.why_left_out));
    out.put_text(o.diagnostics);
    out.put(static_cast<std::uint64_t>(o.n_plus));
    out.put(static_cast<std::uint64_t>(o.n_minus));
    out.put(o.dislocation_total);
    for (const pair_kind kind : pair_kinds) put_estimate(out, o.estimates[kind]);
    put_digest(out, o.digest);
    out.put_text(result.counts);
    out.put(h.n_plus);
    out.put(h.n_minus);
    // The dimensions of pp stand for every kind: decode_result builds each histogram from them, so
    // the kinds must share one mesh size.
    out.put(h.counts[pair_kind::pp].N_x);
    out.put(h.counts[pair_kind::pp].N_y);
    const bool wide = needs_wide_counts(h);
    out.put(static_cast<std::uint8_t>(wide));
    for (const pair_kind kind : pair_kinds) put_counts(out, h.counts[kind], wide);
    return out.take();
}

// Flags and outcome come first, then the estimates, the digest and the counts, in encode_result's
// order. The kinds are walked through pair_kinds on both sides, so its order is part of the
// format.
task_result decode_result(std::string_view bytes) {
    byte_reader in(bytes);
    task_result result;
    file_outcome& o = result.outcome;
    configuration_histograms& h = result.share_counts;
    result.file_index = in.get<std::uint64_t>();
    result.share = in.get<std::uint32_t>();
    result.out_of_memory = in.get<std::uint8_t>() != 0;
    result.not_read_here = in.get<std::uint8_t>() != 0;
    o.readable = in.get<std::uint8_t>() != 0;
    o.why_left_out = static_cast<left_out_reason>(in.get<std::uint8_t>());
    o.diagnostics = in.get_text();
    o.n_plus = static_cast<std::size_t>(in.get<std::uint64_t>());
    o.n_minus = static_cast<std::size_t>(in.get<std::uint64_t>());
    o.dislocation_total = in.get<std::int64_t>();
    for (const pair_kind kind : pair_kinds) o.estimates[kind] = get_estimate(in);
    o.digest = get_digest(in);
    result.counts = in.get_text();
    h.n_plus = in.get<std::uint64_t>();
    h.n_minus = in.get<std::uint64_t>();
    const int N_x = in.get<int>();
    const int N_y = in.get<int>();
    // One flag covers the cells of every kind, so it must be read before the first histogram.
    const bool wide = in.get<std::uint8_t>() != 0;
    for (const pair_kind kind : pair_kinds) h.counts[kind] = get_counts(in, N_x, N_y, wide);
    in.expect_end();
    return result;
}

}  // namespace dislocorr
