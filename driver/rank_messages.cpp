/*
 * Turns setups, tasks and results into flat byte strings and back. The writer appends raw values
 * and length-prefixed texts; the reader consumes them in the same order, without field tags, so
 * each encode and decode pair must change together. Values keep their in-memory representation,
 * which requires both ends to agree on type sizes, layout and byte order. A message that is too
 * short or has bytes left over throws std::runtime_error.
 */
#include "driver/rank_messages.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace dislocorr {
namespace {

class byte_writer {
  public:
    // The width written follows the argument's type, so changing a field's type changes the
    // message, and the matching get must name a type of the same size.
    template <typename T>
    void put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        bytes_.append(reinterpret_cast<const char*>(&value), sizeof value);
    }
    // The length goes first as eight bytes, so a text may contain any byte: "abc" takes 8 + 3 = 11
    // bytes.
    void put_text(std::string_view text) {
        put(static_cast<std::uint64_t>(text.size()));
        bytes_.append(text);
    }
    std::string take() { return std::move(bytes_); }

  private:
    std::string bytes_;
};

// Walks through a message from front to back without copying it, so the bytes must outlive the
// reader.
class byte_reader {
  public:
    explicit byte_reader(std::string_view bytes) : bytes_(bytes) {}
    template <typename T>
    T get() {
        static_assert(std::is_trivially_copyable_v<T>);
        T value;
        // Values follow each other without padding and may be unaligned, hence the copy instead of
        // a cast pointer.
        std::memcpy(&value, take(sizeof value).data(), sizeof value);
        return value;
    }
    std::string get_text() { return std::string(take(get<std::uint64_t>())); }
    void expect_end() const {
        if (!bytes_.empty()) throw std::runtime_error("rank message longer than its contents");
    }

  private:
    // The size is checked before the view is advanced, so a failed read throws without consuming
    // anything.
    std::string_view take(std::size_t size) {
        if (size > bytes_.size()) throw std::runtime_error("rank message cut short");
        const std::string_view part = bytes_.substr(0, size);
        bytes_.remove_prefix(size);
        return part;
    }
    std::string_view bytes_;
};

// Writes the cells without their number or width; the reader has to learn the mesh size and the
// wide flag beforehand.
void put_counts(byte_writer& out, const pair_histogram& histogram, bool wide) {
    for (const std::uint64_t count : histogram.counts) {
        if (wide) {
            out.put(count);
        } else {
            out.put(static_cast<std::uint32_t>(count));
        }
    }
}

pair_histogram get_counts(byte_reader& in, int N_x, int N_y, bool wide) {
    pair_histogram histogram(N_x, N_y);
    for (std::uint64_t& count : histogram.counts) {
        count = wide ? in.get<std::uint64_t>() : in.get<std::uint32_t>();
    }
    return histogram;
}

// An absent estimate is a single zero byte. A present one carries its own mesh size: with a 4-byte
// int, a 1 by 3 map takes 1 + 4 + 4 + 24 = 33 bytes.
void put_estimate(byte_writer& out, const std::optional<cell_map>& estimate) {
    out.put(static_cast<std::uint8_t>(estimate.has_value()));
    if (!estimate) return;
    out.put(estimate->N_x);
    out.put(estimate->N_y);
    for (const double cell : estimate->cells) out.put(cell);
}

// The constructed map's size decides how many doubles are read, so N_x and N_y must be taken
// first.
std::optional<cell_map> get_estimate(byte_reader& in) {
    if (in.get<std::uint8_t>() == 0) return std::nullopt;
    const int N_x = in.get<int>();
    const int N_y = in.get<int>();
    cell_map estimate(N_x, N_y);
    for (double& cell : estimate.cells) cell = in.get<double>();
    return estimate;
}

// A count of 4294967295 still fits in four bytes, while 4294967296 would be cut to 0. One such
// cell in one histogram makes all three wide; otherwise each cell takes half the space.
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

std::string encode_setup(const job_setup& setup) {
    byte_writer out;
    // The geometry travels as raw bytes rather than being rebuilt from its lengths, so the
    // receiver gets identical derived constants.
    out.put(setup.geometry);
    out.put(setup.threads);
    out.put_text(setup.invocation_name);
    out.put(setup.copy_limit);
    return out.take();
}

job_setup decode_setup(std::string_view bytes) {
    byte_reader in(bytes);
    job_setup setup;
    setup.geometry = in.get<mesh_geometry>();
    setup.threads = in.get<int>();
    setup.invocation_name = in.get_text();
    setup.copy_limit = in.get<std::uint64_t>();
    in.expect_end();
    return setup;
}

std::string encode_task(const file_task& task) {
    byte_writer out;
    out.put(task.file_index);
    out.put(task.share);
    out.put(task.share_count);
    out.put_text(task.name);
    return out.take();
}

file_task decode_task(std::string_view bytes) {
    byte_reader in(bytes);
    file_task task;
    task.file_index = in.get<std::uint64_t>();
    task.share = in.get<std::uint32_t>();
    task.share_count = in.get<std::uint32_t>();
    task.name = in.get_text();
    in.expect_end();
    return task;
}

// The fields are written whatever the flags say, so unreadable and out-of-memory results follow
// the same layout as good ones.
std::string encode_result(const task_result& result) {
    const file_outcome& o = result.outcome;
    const configuration_histograms& h = result.share_counts;
    byte_writer out;
    out.put(result.file_index);
    out.put(result.share);
    out.put(static_cast<std::uint8_t>(result.out_of_memory));
    out.put(static_cast<std::uint8_t>(o.readable));
    out.put_text(o.diagnostics);
    out.put(static_cast<std::uint64_t>(o.n_plus));
    out.put(static_cast<std::uint64_t>(o.n_minus));
    out.put(o.dislocation_total);
    for (const pair_kind kind : pair_kinds) put_estimate(out, o.estimates[kind]);
    out.put(h.n_plus);
    out.put(h.n_minus);
    // One mesh size, that of pp, stands for all three histograms. If pm or mm differed, the
    // decoder would read the wrong number of cells.
    out.put(h.counts[pair_kind::pp].N_x);
    out.put(h.counts[pair_kind::pp].N_y);
    const bool wide = needs_wide_counts(h);
    // The flag must precede the counts, since it tells the decoder whether to take four or eight
    // bytes a cell.
    out.put(static_cast<std::uint8_t>(wide));
    for (const pair_kind kind : pair_kinds) put_counts(out, h.counts[kind], wide);
    return out.take();
}

task_result decode_result(std::string_view bytes) {
    byte_reader in(bytes);
    task_result result;
    file_outcome& o = result.outcome;
    configuration_histograms& h = result.share_counts;
    result.file_index = in.get<std::uint64_t>();
    result.share = in.get<std::uint32_t>();
    result.out_of_memory = in.get<std::uint8_t>() != 0;
    o.readable = in.get<std::uint8_t>() != 0;
    o.diagnostics = in.get_text();
    o.n_plus = static_cast<std::size_t>(in.get<std::uint64_t>());
    o.n_minus = static_cast<std::size_t>(in.get<std::uint64_t>());
    o.dislocation_total = in.get<std::int64_t>();
    // Estimates are read in the pair_kinds order in which they were written; nothing in the
    // message names the kind.
    for (const pair_kind kind : pair_kinds) o.estimates[kind] = get_estimate(in);
    h.n_plus = in.get<std::uint64_t>();
    h.n_minus = in.get<std::uint64_t>();
    const int N_x = in.get<int>();
    const int N_y = in.get<int>();
    const bool wide = in.get<std::uint8_t>() != 0;
    for (const pair_kind kind : pair_kinds) h.counts[kind] = get_counts(in, N_x, N_y, wide);
    // Leftover bytes mean that the two sides disagree about the layout, so the result is rejected
    // instead of returned.
    in.expect_end();
    return result;
}

}  // namespace dislocorr
