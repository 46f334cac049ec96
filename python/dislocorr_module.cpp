// The Python module dislocorr: the run of the command line as a function call that hands back the
// doubles of the six maps as numpy arrays, for files or for snapshots already in memory, and the
// matrix-file reader and writer for result files.
#include <pybind11/eval.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/arguments.hpp"
#include "common/console.hpp"
#include "config/configuration.hpp"
#include "correlation/profiles.hpp"
#include "matrixio/matrix_text.hpp"
#include "matrixio/matrixio.hpp"
#include "mesh/mesh_geometry.hpp"
#include "output/profile_files.hpp"
#include "run/correlate.hpp"
#include "run/memory_estimate.hpp"
#include "snapshot/configuration_source.hpp"
#include "statistics/run_statistics.hpp"
#include "workers/work_pool.hpp"

namespace py = pybind11;

namespace dislocorr {
namespace {

// The largest --threads value the command line takes (six digits).
constexpr long long largest_thread_count = 999999;

// The console of a run called from Python. The progress lines are dropped; the warnings are kept
// in order and issued through Python's warnings module once the run is over, since the run holds
// no GIL while it counts and a warning filter may turn a warning into an exception.
class warning_collector final : public console_sink {
  public:
    void write_out(std::string_view /*text*/) override {}
    void flush_out() override {}
    void write_err(std::string_view text) override {
        for (const std::string_view message : diagnostic_messages(text)) {
            messages_.emplace_back(message);
        }
    }

    // Needs the GIL. A filter that makes warnings errors raises here, as warnings.warn would.
    void issue(py::handle category) const {
        for (const std::string& message : messages_) {
            if (PyErr_WarnEx(category.ptr(), message.c_str(), 1) != 0) {
                throw py::error_already_set();
            }
        }
    }

  private:
    std::vector<std::string> messages_;
};

// The category of the run's warnings, a UserWarning, created with the module and kept for the
// life of the process (a static py::object would be released after the interpreter is gone).
PyObject* warning_category = nullptr;

std::string text_of(py::handle value) {
    return py::str(py::repr(value));
}

// A pair given as a tuple or list of two, for the box and the mesh.
std::pair<py::object, py::object> two_values(py::handle given, const char* name, const char* form) {
    if (!py::isinstance<py::sequence>(given) || py::isinstance<py::str>(given) ||
        py::len(given) != 2) {
        throw py::value_error(std::string(name) + " must be " + form + ", not " + text_of(given));
    }
    const py::sequence values = py::reinterpret_borrow<py::sequence>(given);
    return {values[0], values[1]};
}

// A length as a float: any real number (numpy's too), not a text.
double length_value(py::handle value, const char* name) {
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()) ||
        PyNumber_Check(value.ptr()) == 0) {
        throw py::type_error(std::string(name) + " must be a number, not " + text_of(value));
    }
    const double length = PyFloat_AsDouble(value.ptr());
    if (length == -1.0 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return length;
}

// A cell count as an integer (anything with __index__, so numpy integers too, but no float), or
// a value the range check refuses when it lies outside the int range.
double cell_count_value(py::handle value, const char* name) {
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be a whole number of cells, not " +
                             text_of(value));
    }
    const py::int_ count(index);
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(count.ptr(), &overflow);
    if (overflow != 0) return overflow > 0 ? 4294967296.0 : -1.0;
    return static_cast<double>(n);
}

// The checks of the command line's geometry operands, with the same messages.
mesh_geometry checked_geometry(py::handle box, py::handle mesh, bool windowed = false) {
    const auto [given_L_x, given_L_y] = two_values(box, "box", "(L_x, L_y)");
    const auto [given_N_x, given_N_y] = two_values(mesh, "mesh", "(N_x, N_y)");
    const geometry_values values{length_value(given_L_x, "L_x"), length_value(given_L_y, "L_y"),
                                 cell_count_value(given_N_x, "N_x"),
                                 cell_count_value(given_N_y, "N_y")};
    const std::string texts[] = {text_of(given_L_x), text_of(given_L_y), text_of(given_N_x),
                                 text_of(given_N_y)};
    if (const std::optional<std::string> error =
            geometry_error(values, {texts[0], texts[1], texts[2], texts[3]}, windowed)) {
        throw py::value_error(*error);
    }
    return make_mesh_geometry(values.L_x, values.L_y, static_cast<int>(values.N_x),
                              static_cast<int>(values.N_y));
}

int checked_threads(long long threads) {
    if (threads < 0 || threads > largest_thread_count) {
        throw py::value_error(
            "threads must be 0 (every hardware thread) or a whole number from 1 to 999999, not " +
            std::to_string(threads));
    }
    return static_cast<int>(threads);
}

// window=W or (WX, WY) as --window WX,WY, checked on the geometry with the command line's
// messages; nothing for None or for a window that keeps the whole mesh (the whole-mesh run).
std::optional<mesh_window> checked_window(py::handle window, const mesh_geometry& geometry) {
    if (window.is_none()) return std::nullopt;
    window_half_widths half_widths{};
    if (py::isinstance<py::sequence>(window) && !py::isinstance<py::str>(window)) {
        const auto [x, y] = two_values(window, "window", "W or (WX, WY)");
        half_widths = {length_value(x, "WX of window"), length_value(y, "WY of window")};
    } else {
        const double both = length_value(window, "window");
        half_widths = {both, both};
    }
    if (!std::isfinite(half_widths.x) || !std::isfinite(half_widths.y) || !(half_widths.x > 0.0) ||
        !(half_widths.y > 0.0)) {
        throw py::value_error("window must be W or (WX, WY), lengths greater than 0, not " +
                              text_of(window));
    }
    const window_outcome outcome = window_on_mesh(half_widths, geometry);
    if (outcome.error) throw py::value_error(*outcome.error);
    if (covers_whole_mesh(*outcome.window, geometry)) return std::nullopt;
    return outcome.window;
}

// The largest field number and sector count the command line takes.
constexpr long long largest_field_number = 999999;
constexpr long long largest_sector_count = 3600;

// Three of something given as a tuple or list of three, for columns and ring.
py::sequence three_values(py::handle given, const char* name, const char* form) {
    if (!py::isinstance<py::sequence>(given) || py::isinstance<py::str>(given) ||
        py::len(given) != 3) {
        throw py::value_error(std::string(name) + " must be " + form + ", not " + text_of(given));
    }
    return py::reinterpret_borrow<py::sequence>(given);
}

long long whole_number(py::handle value, const char* name) {
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be a whole number, not " + text_of(value));
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    return overflow != 0 ? -1 : n;
}

// columns=(x, y, b) as --columns X,Y,B: three different field numbers, counted from 1.
std::optional<column_layout> checked_columns(py::handle columns) {
    if (columns.is_none()) return std::nullopt;
    const char* const form = "(x, y, b), three different field numbers from 1 to 999999";
    const py::sequence given = three_values(columns, "columns", form);
    long long field[3];
    for (int k = 0; k < 3; ++k) {
        field[k] = whole_number(given[k], "a field number of columns");
        if (field[k] < 1 || field[k] > largest_field_number) {
            throw py::value_error(std::string("columns must be ") + form + ", not " +
                                  text_of(columns));
        }
    }
    if (field[0] == field[1] || field[0] == field[2] || field[1] == field[2]) {
        throw py::value_error(std::string("columns must be ") + form + ", not " + text_of(columns));
    }
    return column_layout{static_cast<int>(field[0]), static_cast<int>(field[1]),
                         static_cast<int>(field[2])};
}

// errors, profiles and ring=(inner, outer, sectors) as --errors, --profiles and --ring.
statistics_request checked_statistics(bool errors, bool profiles, py::handle ring,
                                      const mesh_geometry& geometry) {
    statistics_request request{errors, profiles, default_ring(geometry)};
    if (ring.is_none()) return request;
    if (!profiles) throw py::value_error("ring needs profiles=True, as --ring needs --profiles");
    const char* const form =
        "(inner, outer, sectors), lengths 0 <= inner < outer and 1 to 3600 sectors";
    const py::sequence given = three_values(ring, "ring", form);
    const double inner = length_value(given[0], "the inner radius of ring");
    const double outer = length_value(given[1], "the outer radius of ring");
    const long long sectors = whole_number(given[2], "the sector count of ring");
    if (!std::isfinite(inner) || !std::isfinite(outer) || !(inner >= 0.0 && inner < outer) ||
        sectors < 1 || sectors > largest_sector_count) {
        throw py::value_error(std::string("ring must be ") + form + ", not " + text_of(ring));
    }
    request.ring = profile_ring{inner, outer, static_cast<int>(sectors)};
    return request;
}

// A name for the operating system: a NUL byte would end it early, so that another file is opened
// than the one named; refused as Python's open refuses it.
std::string checked_name(std::string name) {
    if (name.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return name;
}

// File names as the bytes the operating system sees: str through the file-system encoding
// (os.fsencode), os.PathLike through os.fspath, bytes as they are.
std::vector<std::string> file_names(py::handle files) {
    if (py::isinstance<py::str>(files) || py::isinstance<py::bytes>(files) ||
        py::hasattr(files, "__fspath__")) {
        throw py::type_error("files must be a list of file names, not a single name " +
                             text_of(files));
    }
    const py::object fsencode = py::module_::import("os").attr("fsencode");
    std::vector<std::string> names;
    for (const py::handle file : py::iter(files)) {
        names.push_back(checked_name(fsencode(file).cast<std::string>()));
    }
    if (names.empty()) throw py::value_error("files is empty: a run needs at least one file");
    return names;
}

using snapshot_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Each snapshot as an array of doubles of shape (n, width), converted only where it is not one
// already; the arrays stay referenced for the run. Without columns the width is 3, with columns
// at least the largest field number.
std::vector<snapshot_array> snapshot_arrays(py::handle snapshots,
                                            const std::optional<column_layout>& columns) {
    const py::ssize_t least_width = columns ? std::max({columns->x, columns->y, columns->b}) : 3;
    std::vector<snapshot_array> arrays;
    for (const py::handle snapshot : py::iter(snapshots)) {
        const std::size_t k = arrays.size();
        snapshot_array rows = snapshot_array::ensure(snapshot);
        if (!rows) {
            PyErr_Clear();
            throw py::value_error("snapshot " + std::to_string(k) +
                                  " is not an array of numbers: " + text_of(snapshot.get_type()));
        }
        const bool fits = rows.ndim() == 2 &&
                          (columns ? rows.shape(1) >= least_width : rows.shape(1) == least_width);
        if (!fits) {
            std::string shape;
            for (py::ssize_t d = 0; d < rows.ndim(); ++d) {
                shape += (d == 0 ? "" : ", ") + std::to_string(rows.shape(d));
            }
            if (rows.ndim() == 1) shape += ",";
            const std::string wanted = columns ? "(n, k) with k >= " + std::to_string(least_width) +
                                                     ", the largest field number of columns"
                                               : std::string("(n, 3), rows of x, y, b");
            throw py::value_error("snapshot " + std::to_string(k) + " must have shape " + wanted +
                                  "; it has shape (" + shape + ")");
        }
        arrays.push_back(std::move(rows));
    }
    if (arrays.empty()) {
        throw py::value_error("snapshots is empty: a run needs at least one snapshot");
    }
    return arrays;
}

// A map handed to numpy without a copy: the array owns the cells from now on.
py::array_t<double> array_of(cell_map map) {
    auto cells = std::make_unique<std::vector<double>>(std::move(map.cells));
    double* data = cells->data();
    const py::capsule owner(cells.get(),
                            [](void* held) { delete static_cast<std::vector<double>*>(held); });
    cells.release();
    return py::array_t<double>(
        {static_cast<py::ssize_t>(map.N_x), static_cast<py::ssize_t>(map.N_y)}, data, owner);
}

// What a call returns: the six maps by their file names' stems, their integrals, the number of
// valid files; with errors the error maps and the integrals' standard errors, with profiles the
// profiles (None otherwise).
struct correlation_result {
    py::object pp, pm, mm, pp_simmet, pm_simmet, mm_simmet;
    // The separations at the centres of the maps' rows (x) and columns (y), and the outer
    // edges of the outer cells (left, right, bottom, top) for an image of the maps.
    py::object x, y, extent;
    py::dict integrals;
    int valid_files = 0;
    py::object errors = py::none();
    py::object integral_errors = py::none();
    py::object profiles = py::none();
    // With series=True, counts=True and like_pairs=True.
    py::object series = py::none();
    py::object counts = py::none();
    py::object count_totals = py::none();
    py::object like_maps = py::none();
    py::object like_integrals = py::none();
};

py::object& plain_slot(correlation_result& result, pair_kind kind) {
    return kind == pair_kind::pp ? result.pp : kind == pair_kind::pm ? result.pm : result.mm;
}
py::object& symmetrised_slot(correlation_result& result, pair_kind kind) {
    return kind == pair_kind::pp   ? result.pp_simmet
           : kind == pair_kind::pm ? result.pm_simmet
                                   : result.mm_simmet;
}

std::string symmetrised_name(pair_kind kind) {
    return std::string(kind_name(kind)) + "_simmet";
}

// The six maps of a run as arrays, and its six integrals, each keyed by the map's name.
py::dict arrays_of(run_maps maps) {
    py::dict arrays;
    for (const pair_kind kind : pair_kinds) {
        arrays[py::str(std::string(kind_name(kind)))] = array_of(std::move(maps.plain[kind]));
    }
    for (const pair_kind kind : pair_kinds) {
        arrays[py::str(symmetrised_name(kind))] = array_of(std::move(maps.symmetrised[kind]));
    }
    return arrays;
}

py::dict values_of(const run_integrals& integrals) {
    py::dict values;
    for (const pair_kind kind : pair_kinds) {
        values[py::str(std::string(kind_name(kind)))] = integrals.plain[kind];
    }
    for (const pair_kind kind : pair_kinds) {
        values[py::str(symmetrised_name(kind))] = integrals.symmetrised[kind];
    }
    return values;
}

// A profile as the columns of its file: centre, mean, stderr, cells, one row per bin.
py::array_t<double> profile_array(const profile_table& table) {
    const std::size_t bins = table.centres.size();
    py::array_t<double> rows({static_cast<py::ssize_t>(bins), py::ssize_t{4}});
    double* cells = rows.mutable_data();
    for (std::size_t b = 0; b < bins; ++b) {
        *cells++ = table.centres[b];
        *cells++ = table.means[b];
        *cells++ = table.standard_errors[b];
        *cells++ = static_cast<double>(table.cell_counts[b]);
    }
    return rows;
}

// The profiles keyed by their file names without the closing "00" ("pm_simmet_radial").
py::dict profiles_of(const std::vector<profile_file>& files) {
    py::dict profiles;
    for (const profile_file& file : files) {
        const std::string key = file.name.substr(0, file.name.size() - 2);
        profiles[py::str(key)] = profile_array(file.table);
    }
    return profiles;
}

// The separation at the centre of each of count cells from mesh cell first on along an axis.
py::array_t<double> centres_of(const window_axis& kept, const mesh_axis& axis) {
    py::array_t<double> centres(static_cast<py::ssize_t>(kept.count));
    double* values = centres.mutable_data();
    for (int k = 0; k < kept.count; ++k) values[k] = cell_centre(kept.first + k, axis);
    return centres;
}

// (left, right, bottom, top): half a cell beyond the centres of the first and last cells kept
// along each axis, so that matplotlib's imshow of a map transposed with origin="lower" draws
// every cell centred on its separation.
py::tuple image_extent(const window_axis& x, const window_axis& y, const mesh_geometry& g) {
    const auto edges = [](const window_axis& kept, const mesh_axis& axis) {
        const double cell_size = axis.cell_size;
        return std::pair{cell_centre(kept.first, axis) - 0.5 * cell_size,
                         cell_centre(kept.first + kept.count - 1, axis) + 0.5 * cell_size};
    };
    const auto [left, right] = edges(x, g.x);
    const auto [bottom, top] = edges(y, g.y);
    return py::make_tuple(left, right, bottom, top);
}

// Result.plot, defined only where matplotlib can be found; it imports matplotlib.pyplot on its
// first call, so that importing the module never does.
constexpr const char* plot_helper_source = R"(
def plot(self, name="pm_simmet", ax=None, limit=None, colorbar=True, **imshow_keywords):
    """Draws one of the six maps with matplotlib's imshow and returns the image.

    name: "pp", "pm", "mm", "pp_simmet", "pm_simmet" or "mm_simmet". ax: the axes to draw into
    (default: matplotlib.pyplot.gca()). limit: the colour range -limit..limit (default: the
    99th percentile of the cells' magnitudes, 1 where all are zero). colorbar: add a colour bar
    labelled g - 1. Every cell is drawn centred on its separation (the map transposed,
    origin="lower", extent=self.extent, x to the right); further keywords go to imshow and
    override these.
    """
    import numpy
    import matplotlib.pyplot as pyplot
    if name not in ("pp", "pm", "mm", "pp_simmet", "pm_simmet", "mm_simmet"):
        raise ValueError("name must be one of pp, pm, mm, pp_simmet, pm_simmet, mm_simmet, not "
                         + repr(name))
    cells = getattr(self, name)
    if ax is None:
        ax = pyplot.gca()
    if limit is None:
        limit = float(numpy.percentile(numpy.abs(cells), 99)) or 1.0
    keywords = dict(origin="lower", extent=self.extent, cmap="RdBu_r", vmin=-limit, vmax=limit,
                    interpolation="nearest")
    keywords.update(imshow_keywords)
    image = ax.imshow(cells.T, **keywords)
    ax.set_xlabel("Δx")
    ax.set_ylabel("Δy")
    ax.set_title(name)
    if colorbar:
        ax.figure.colorbar(image, ax=ax, label="g - 1")
    return image
)";

void add_plot_helper_if_matplotlib(py::object result_class) {
    const py::object found = py::module_::import("importlib.util").attr("find_spec")("matplotlib");
    if (found.is_none()) return;
    py::dict scope;
    py::exec(plot_helper_source, scope);
    result_class.attr("plot") = scope["plot"];
}

// The series as columns: names (a list of str, as the file system gives them), valid (bool),
// n_plus and n_minus (int64), and per kind pp, pm, mm its integral and near mean (float).
py::dict series_of(const std::vector<series_row>& rows) {
    const auto count = static_cast<py::ssize_t>(rows.size());
    py::list names;
    py::array_t<bool> valid(count);
    py::array_t<std::int64_t> n_plus(count);
    py::array_t<std::int64_t> n_minus(count);
    per_kind<py::array_t<double>> integral;
    per_kind<py::array_t<double>> near;
    for (const pair_kind kind : pair_kinds) {
        integral[kind] = py::array_t<double>(count);
        near[kind] = py::array_t<double>(count);
    }
    const py::object fsdecode = py::module_::import("os").attr("fsdecode");
    for (py::ssize_t k = 0; k < count; ++k) {
        const series_row& row = rows[static_cast<std::size_t>(k)];
        names.append(fsdecode(py::bytes(row.name)));
        valid.mutable_at(k) = row.valid;
        n_plus.mutable_at(k) = static_cast<std::int64_t>(row.n_plus);
        n_minus.mutable_at(k) = static_cast<std::int64_t>(row.n_minus);
        for (const pair_kind kind : pair_kinds) {
            integral[kind].mutable_at(k) = row.digest.integral[kind];
            near[kind].mutable_at(k) = row.digest.near[kind];
        }
    }
    py::dict series;
    series["names"] = names;
    series["valid"] = valid;
    series["n_plus"] = n_plus;
    series["n_minus"] = n_minus;
    for (const pair_kind kind : pair_kinds) {
        series[py::str(std::string(kind_name(kind)) + "_integral")] = integral[kind];
        series[py::str(std::string(kind_name(kind)) + "_near")] = near[kind];
    }
    return series;
}

// Each kind's summed counts as an array of shape (N_x, N_y) of uint64.
py::dict counts_of(const pair_count_totals& totals, int N_x, int N_y) {
    py::dict counts;
    for (const pair_kind kind : pair_kinds) {
        py::array_t<std::uint64_t> array(
            {static_cast<py::ssize_t>(N_x), static_cast<py::ssize_t>(N_y)});
        std::copy(totals.counts[kind].begin(), totals.counts[kind].end(), array.mutable_data());
        counts[py::str(std::string(kind_name(kind)))] = array;
    }
    return counts;
}

py::dict count_totals_of(const pair_count_totals& totals) {
    py::dict pairs;
    py::dict normalisers;
    for (const pair_kind kind : pair_kinds) {
        pairs[py::str(std::string(kind_name(kind)))] = totals.pairs[kind];
        normalisers[py::str(std::string(kind_name(kind)))] = totals.normalisers[kind];
    }
    py::dict result;
    result["valid_files"] = totals.valid_files;
    result["plus_entries"] = totals.plus_entries;
    result["minus_entries"] = totals.minus_entries;
    result["pairs"] = pairs;
    result["normalisers"] = normalisers;
    return result;
}

correlation_result result_of(run_result run, const run_request& request) {
    const bool with_profiles = request.statistics.profiles;
    const mesh_geometry& g = request.geometry;
    const window_axis x = request.window ? request.window->x : window_axis{0, g.x.N};
    const window_axis y = request.window ? request.window->y : window_axis{0, g.y.N};
    correlation_result result;
    result.x = centres_of(x, g.x);
    result.y = centres_of(y, g.y);
    result.extent = image_extent(x, y, g);
    result.valid_files = run.valid_file_count;
    for (const pair_kind kind : pair_kinds) {
        plain_slot(result, kind) = array_of(std::move(run.maps.plain[kind]));
        symmetrised_slot(result, kind) = array_of(std::move(run.maps.symmetrised[kind]));
    }
    result.integrals = values_of(run.integrals);
    if (run.errors) result.errors = arrays_of(std::move(*run.errors));
    if (run.integral_errors) result.integral_errors = values_of(*run.integral_errors);
    if (with_profiles) result.profiles = profiles_of(run.profiles);
    if (request.per_file.series) result.series = series_of(run.series);
    if (run.counts) {
        result.counts = counts_of(*run.counts, g.x.N, g.y.N);
        result.count_totals = count_totals_of(*run.counts);
    }
    if (run.like_maps) {
        py::dict like;
        py::dict integrals;
        for (const pair_kind kind : {pair_kind::pp, pair_kind::mm}) {
            like[py::str(std::string(kind_name(kind)))] =
                array_of(std::move(run.like_maps->plain[kind]));
            integrals[py::str(std::string(kind_name(kind)))] = run.like_integrals->plain[kind];
        }
        for (const pair_kind kind : {pair_kind::pp, pair_kind::mm}) {
            like[py::str(symmetrised_name(kind))] =
                array_of(std::move(run.like_maps->symmetrised[kind]));
            integrals[py::str(symmetrised_name(kind))] = run.like_integrals->symmetrised[kind];
        }
        result.like_maps = like;
        result.like_integrals = integrals;
    }
    return result;
}

// Ctrl-C during a call that holds no GIL. Python only notes the signal; its handler runs when
// the main thread next calls PyErr_CheckSignals with the GIL. The call does that now and then
// (at most every 50 ms, since taking the GIL may wait for another Python thread's turn), from
// where the run or the reading looks for an interruption, and a handler's exception
// (KeyboardInterrupt) ends the work there. In another thread than the main one Python runs no
// handler, and the call is not interrupted, as Python code in that thread is not.
class python_signals {
  public:
    // Thrown through the run when a handler raised; the Python error is set.
    struct raised {};

    // Needs no GIL.
    void check() {
        const auto now = std::chrono::steady_clock::now();
        if (now - last_look_ < std::chrono::milliseconds(50)) return;
        last_look_ = now;
        const py::gil_scoped_acquire gil;
        if (PyErr_CheckSignals() != 0) {
            handler_raised_ = true;
            throw raised{};
        }
    }
    bool handler_raised() const { return handler_raised_; }

  private:
    std::chrono::steady_clock::time_point last_look_ = std::chrono::steady_clock::now();
    bool handler_raised_ = false;
};

// The run without the GIL; its warnings are issued afterwards, also when it fails. A signal
// handler's exception (Ctrl-C) ends it and is raised instead, without the warnings.
correlation_result run_released(configuration_source inputs, const run_request& request) {
    warning_collector warnings;
    std::optional<run_result> run;
    std::optional<run_error> failure;
    python_signals signals;
    run_request interruptible = request;
    interruptible.check_interrupt = [&signals] { signals.check(); };
    {
        py::gil_scoped_release released;
        try {
            run = correlate(inputs, interruptible, warnings);
        } catch (const run_error& error) {
            failure = error;
        } catch (const python_signals::raised&) {
        }
    }
    if (signals.handler_raised()) throw py::error_already_set();
    warnings.issue(warning_category);
    if (failure) {
        // The only failure of a run is that none of its files could be opened.
        PyErr_SetString(PyExc_OSError, failure->what());
        throw py::error_already_set();
    }
    return result_of(std::move(*run), request);
}

// The keywords of a run beyond the geometry, as the command line's options.
struct run_keywords {
    long long threads = 0;
    bool errors = false;
    bool profiles = false;
    py::object ring = py::none();
    py::object columns = py::none();
    bool wrap = false;
    long long max_copies = static_cast<long long>(default_copy_limit);
    py::object window = py::none();
    long long blocks = 0;
    bool groups = false;
    bool series = false;
    py::object near = py::none();
    bool counts = false;
    bool like_pairs = false;
};

// blocks, groups, series, near, counts and like_pairs as --blocks, --groups, --series, --near,
// --counts and --like-pairs, with the command line's checks.
void check_campaign_keywords(const run_keywords& keywords, run_request& request) {
    if (keywords.blocks < 0 || keywords.blocks > 999999) {
        throw py::value_error("blocks must be a whole number from 1 to 999999 (0 for none), not " +
                              std::to_string(keywords.blocks));
    }
    if ((keywords.blocks > 0 || keywords.groups) && !keywords.errors && !keywords.profiles) {
        throw py::value_error(std::string(keywords.groups ? "groups" : "blocks") +
                              " needs errors=True or profiles=True");
    }
    if (keywords.blocks > 0 && keywords.groups) {
        throw py::value_error("blocks and groups exclude each other");
    }
    if (!keywords.near.is_none()) {
        const double near = length_value(keywords.near, "near");
        if (!std::isfinite(near) || !(near > 0.0)) {
            throw py::value_error("near must be a positive length, not " + text_of(keywords.near));
        }
        if (!keywords.series && !keywords.errors) {
            throw py::value_error("near needs series=True or errors=True");
        }
        request.per_file.near_radius = near;
    }
    if (request.window && (keywords.series || keywords.counts || keywords.like_pairs)) {
        throw py::value_error("series, counts and like_pairs need the whole mesh, not window=");
    }
    request.statistics.block_files = static_cast<std::size_t>(keywords.blocks);
    request.statistics.groups = keywords.groups;
    request.per_file.series = keywords.series;
    request.per_file.counts = keywords.counts;
    request.per_file.like_pairs = keywords.like_pairs;
}

// A mesh that cannot fit is refused before the run, as the command line refuses it, instead of
// the process being killed after the allocation.
void check_memory(const mesh_geometry& geometry, const std::optional<mesh_window>& window,
                  int threads, bool errors) {
    const int workers = worker_threads(threads);
    if (const std::optional<std::string> shortfall =
            window ? window_memory_shortfall(window->x.count, window->y.count, geometry.x.N,
                                             geometry.y.N, workers, errors, available_memory())
                   : memory_shortfall(geometry.x.N, geometry.y.N, workers, errors,
                                      available_memory())) {
        PyErr_SetString(PyExc_MemoryError, shortfall->c_str());
        throw py::error_already_set();
    }
}

run_request request_of(const mesh_geometry& geometry, const run_keywords& keywords) {
    const std::optional<mesh_window> window = checked_window(keywords.window, geometry);
    run_request request{
        geometry, checked_threads(keywords.threads),
        checked_statistics(keywords.errors, keywords.profiles, keywords.ring, geometry),
        "dislocorr", window};
    if (window && keywords.ring.is_none()) request.statistics.ring = default_window_ring(*window);
    check_campaign_keywords(keywords, request);
    check_memory(geometry, window, request.threads, request.statistics.errors);
    return request;
}

// max_copies as --max-copies N.
std::uint64_t checked_copy_limit(long long max_copies) {
    if (max_copies < 1 || static_cast<unsigned long long>(max_copies) > largest_copy_limit) {
        throw py::value_error("max_copies must be a whole number from 1 to " +
                              std::to_string(largest_copy_limit) + ", not " +
                              std::to_string(max_copies));
    }
    return static_cast<std::uint64_t>(max_copies);
}

read_options reading_of(const mesh_geometry& geometry, const std::optional<column_layout>& columns,
                        const run_keywords& keywords) {
    return {columns,
            keywords.wrap,
            {geometry.x.L, geometry.y.L},
            checked_copy_limit(keywords.max_copies)};
}

correlation_result correlate_files(const py::object& files, const py::object& box,
                                   const py::object& mesh, const run_keywords& keywords) {
    const mesh_geometry geometry = checked_geometry(box, mesh, !keywords.window.is_none());
    const run_request request = request_of(geometry, keywords);
    const read_options reading = reading_of(geometry, checked_columns(keywords.columns), keywords);
    return run_released(configuration_source::of_files(file_names(files), reading), request);
}

correlation_result correlate_snapshots(const py::object& snapshots, const py::object& box,
                                       const py::object& mesh, const run_keywords& keywords) {
    const mesh_geometry geometry = checked_geometry(box, mesh, !keywords.window.is_none());
    const run_request request = request_of(geometry, keywords);
    const std::optional<column_layout> columns = checked_columns(keywords.columns);
    const std::vector<snapshot_array> arrays = snapshot_arrays(snapshots, columns);
    std::vector<snapshot_table> tables;
    for (const snapshot_array& array : arrays) {
        tables.push_back({{array.data(), static_cast<std::size_t>(array.size())},
                          static_cast<std::size_t>(array.shape(1))});
    }
    return run_released(configuration_source::of_snapshots(std::move(tables),
                                                           reading_of(geometry, columns, keywords)),
                        request);
}

output_mode checked_mode(int mode) {
    if (mode < 0 || mode > 4) {
        throw py::value_error("mode must be one of the matrix-file layouts 0 to 4, not " +
                              std::to_string(mode));
    }
    return static_cast<output_mode>(mode);
}

py::array_t<double> read_map(const py::object& path, int mode) {
    const std::string name =
        checked_name(py::module_::import("os").attr("fsencode")(path).cast<std::string>());
    const output_mode layout = checked_mode(mode);
    double_matrix rows;
    python_signals signals;
    try {
        py::gil_scoped_release released;
        rows = read_double_matrix_or_throw(name.c_str(), layout, [&signals] { signals.check(); });
    } catch (const matrix_file_error& error) {
        PyErr_SetString(PyExc_OSError, error.what());
        throw py::error_already_set();
    } catch (const python_signals::raised&) {
        throw py::error_already_set();
    }
    const py::ssize_t row_count = static_cast<py::ssize_t>(rows.size());
    const py::ssize_t column_count = rows.empty() ? 0 : static_cast<py::ssize_t>(rows[0].size());
    py::array_t<double> map({row_count, column_count});
    double* cells = map.mutable_data();
    // The reader's rows have one length; a shorter one would be zeros, as the writer takes it.
    for (const double_vector& row : rows) {
        const auto kept = std::min(row.size(), static_cast<std::size_t>(column_count));
        std::fill(std::copy_n(row.begin(), kept, cells), cells + column_count, 0.0);
        cells += column_count;
    }
    return map;
}

// The text goes through Python's open, so that a failure is an OSError of the usual kind.
void write_map(const py::object& path, const py::object& map, int mode) {
    const output_mode layout = checked_mode(mode);
    const snapshot_array cells = snapshot_array::ensure(map);
    if (!cells || cells.ndim() != 2) {
        PyErr_Clear();
        throw py::value_error("map must be a two-dimensional array of numbers");
    }
    const py::ssize_t row_count = cells.shape(0);
    const py::ssize_t column_count = cells.shape(1);
    double_matrix rows(static_cast<std::size_t>(row_count));
    for (py::ssize_t i = 0; i < row_count; ++i) {
        const double* first = cells.data(i, 0);
        rows[static_cast<std::size_t>(i)].assign(first, first + column_count);
    }
    const std::string text = format_double_matrix(rows, layout);
    const py::object file = py::module_::import("builtins").attr("open")(path, "wb");
    try {
        file.attr("write")(py::bytes(text));
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

}  // namespace
}  // namespace dislocorr

PYBIND11_MODULE(dislocorr, module) {
    using namespace dislocorr;
    using namespace pybind11::literals;
    module.doc() =
        "Pair-correlation maps of dislocation snapshots: the numbers of the dislocorr command "
        "line as numpy arrays, at full precision.";

    warning_category = PyErr_NewExceptionWithDoc(
        "dislocorr.DislocorrWarning",
        "A warning of a run: a file that could not be opened, a record that was dropped.",
        PyExc_UserWarning, nullptr);
    if (warning_category == nullptr) throw py::error_already_set();
    module.attr("DislocorrWarning") = py::reinterpret_borrow<py::object>(warning_category);

    py::class_<correlation_result> result_class(
        module, "Result",
        "The maps of a run. Each map is a float64 array of shape (N_x, N_y) (with window=, the "
        "kept cells), indexed [ix, iy]: cell (ix, iy) holds the pair-correlation estimate minus "
        "one at the separation (x[ix], y[iy]). Along an axis of N cells of length L, mesh cell k "
        "is centred on -L/2 + k L/N: cell 0 on the box edge (the separations of the half cell "
        "beyond +L/2 wrap into it), zero separation in cell N/2 for an even N, on the lower edge "
        "of cell (N + 1)/2 for an odd one. The arrays are the result files' cells without their "
        "closing row and column, at full precision.");
    result_class
        .def_readonly("pp", &correlation_result::pp,
                      "The plus-plus map (the cells of pp00), indexed [ix, iy].")
        .def_readonly("pm", &correlation_result::pm,
                      "The plus-minus map (the cells of pm00; each pair counted once, the "
                      "separation from the plus to the minus dislocation), indexed [ix, iy].")
        .def_readonly("mm", &correlation_result::mm,
                      "The minus-minus map (the cells of mm00), indexed [ix, iy].")
        .def_readonly("pp_simmet", &correlation_result::pp_simmet,
                      "The plus-plus map averaged with its mirror images (the cells of "
                      "pp_simmet00), indexed [ix, iy].")
        .def_readonly("pm_simmet", &correlation_result::pm_simmet,
                      "The plus-minus map averaged with its mirror images (the cells of "
                      "pm_simmet00), indexed [ix, iy].")
        .def_readonly("mm_simmet", &correlation_result::mm_simmet,
                      "The minus-minus map averaged with its mirror images (the cells of "
                      "mm_simmet00), indexed [ix, iy].")
        .def_readonly("x", &correlation_result::x,
                      "The separation along x at the centre of each row of the maps, in box "
                      "units: all N_x cells, -L_x/2 + ix L_x/N_x, or with window= the kept ones.")
        .def_readonly("y", &correlation_result::y,
                      "The separation along y at the centre of each column of the maps, in box "
                      "units: all N_y cells, -L_y/2 + iy L_y/N_y, or with window= the kept ones.")
        .def_readonly("extent", &correlation_result::extent,
                      "(left, right, bottom, top): half a cell beyond x[0], x[-1], y[0] and "
                      "y[-1], for matplotlib: imshow(result.pm.T, origin=\"lower\", "
                      "extent=result.extent) draws every cell centred on its separation.")
        .def_readonly("integrals", &correlation_result::integrals,
                      "The mean cell value of each map (the summary's integrals), a dict keyed "
                      "by the maps' names.")
        .def_readonly("valid_files", &correlation_result::valid_files,
                      "How many configurations entered the mean.")
        .def_readonly("errors", &correlation_result::errors,
                      "With errors=True and two valid files or more: the standard errors of the "
                      "six maps' cells (the error files pp_err00 and so on), a dict keyed as "
                      "integrals, each array shaped and indexed as the maps; otherwise None.")
        .def_readonly("integral_errors", &correlation_result::integral_errors,
                      "With errors=True and two valid files or more: the standard error of each "
                      "integral over the files, keyed as integrals; otherwise None.")
        .def_readonly("profiles", &correlation_result::profiles,
                      "With profiles=True: every profile by its file's name without 00 "
                      "(\"pm_simmet_radial\"), an array of shape (bins, 4) with the columns "
                      "centre, mean, stderr, cells (nan where the file says nan); otherwise None.")
        .def_readonly("series", &correlation_result::series,
                      "With series=True: one entry per file in file order, a dict of columns: "
                      "names (list of str), valid (bool), n_plus and n_minus (int64), "
                      "pp_integral, pp_near, pm_integral, pm_near, mm_integral, mm_near "
                      "(float, nan where a value does not exist); otherwise None.")
        .def_readonly("counts", &correlation_result::counts,
                      "With counts=True: the summed pair counts of the valid files of each kind, "
                      "uint64 arrays of the maps' shape keyed pp, pm, mm; otherwise None.")
        .def_readonly("count_totals", &correlation_result::count_totals,
                      "With counts=True: valid_files, plus_entries, minus_entries, and per kind "
                      "the pairs counted (pairs) and the sum of n_a x n_b (normalisers).")
        .def_readonly("like_maps", &correlation_result::like_maps,
                      "With like_pairs=True: the pp and mm maps normalised by the n (n - 1) pairs "
                      "that exist, keyed pp, mm, pp_simmet, mm_simmet; otherwise None.")
        .def_readonly("like_integrals", &correlation_result::like_integrals,
                      "With like_pairs=True: the integrals of like_maps, 0 up to rounding.")
        .def("__repr__", [](const correlation_result& result) {
            const py::array map = result.pp;
            return "<dislocorr.Result of " + std::to_string(result.valid_files) +
                   " valid files on a " + std::to_string(map.shape(0)) + " x " +
                   std::to_string(map.shape(1)) + " mesh>";
        });
    add_plot_helper_if_matplotlib(result_class);

    module.def(
        "correlate",
        [](const py::object& files, const py::object& box, const py::object& mesh,
           long long threads, bool errors, bool profiles, const py::object& ring,
           const py::object& columns, bool wrap, long long max_copies, const py::object& window,
           long long blocks, bool groups, bool series, const py::object& near, bool counts,
           bool like_pairs) {
            return correlate_files(files, box, mesh,
                                   {threads, errors, profiles, ring, columns, wrap, max_copies,
                                    window, blocks, groups, series, near, counts, like_pairs});
        },
        "files"_a, "box"_a, "mesh"_a, py::kw_only(), "threads"_a = 0, "errors"_a = false,
        "profiles"_a = false, "ring"_a = py::none(), "columns"_a = py::none(), "wrap"_a = false,
        "max_copies"_a = default_copy_limit, "window"_a = py::none(), "blocks"_a = 0,
        "groups"_a = false, "series"_a = false, "near"_a = py::none(), "counts"_a = false,
        "like_pairs"_a = false,
        "The run of the command line on snapshot files: dislocorr [options] L_x L_y N_x N_y "
        "files..., without its console text and result files.\n\n"
        "files: file names (str, bytes or os.PathLike), processed in order, plain or compressed; "
        "box: (L_x, L_y); mesh: (N_x, N_y). threads as --threads, 0 for every hardware thread; "
        "errors as --errors; profiles as --profiles, ring=(inner, outer, sectors) as --ring; "
        "columns=(x, y, b) as --columns X,Y,B; wrap as --wrap; max_copies as --max-copies; "
        "window=W or (WX, WY) as --window WX,WY: the maps then hold the kept cells, at the "
        "separations in the result's x and y; blocks=B as --blocks B, groups as --groups (the "
        "files' directories); series as --series (the result's series, columns as arrays), "
        "near=R as --near R; counts as --counts (integer arrays); like_pairs as --like-pairs. "
        "Files "
        "that cannot be opened and "
        "dropped records give DislocorrWarning; OSError when no file could be opened, ValueError "
        "for a bad geometry or option.");
    module.def(
        "correlate_snapshots",
        [](const py::object& snapshots, const py::object& box, const py::object& mesh,
           long long threads, bool errors, bool profiles, const py::object& ring,
           const py::object& columns, bool wrap, long long max_copies, const py::object& window,
           long long blocks, bool groups, bool series, const py::object& near, bool counts,
           bool like_pairs) {
            return correlate_snapshots(snapshots, box, mesh,
                                       {threads, errors, profiles, ring, columns, wrap, max_copies,
                                        window, blocks, groups, series, near, counts, like_pairs});
        },
        "snapshots"_a, "box"_a, "mesh"_a, py::kw_only(), "threads"_a = 0, "errors"_a = false,
        "profiles"_a = false, "ring"_a = py::none(), "columns"_a = py::none(), "wrap"_a = false,
        "max_copies"_a = default_copy_limit, "window"_a = py::none(), "blocks"_a = 0,
        "groups"_a = false, "series"_a = false, "near"_a = py::none(), "counts"_a = false,
        "like_pairs"_a = false,
        "correlate() for snapshots in memory: an iterable of arrays of shape (n, 3), rows x, y, "
        "b, or with columns=(x, y, b) of shape (n, k) read from those columns (counted from 1), "
        "each read by the rules of a file (a record at the origin or with |b| of 2^31 or more is "
        "dropped, a record enters once per started unit of |b|, wrap or the box warning). A row "
        "with a value that is not finite ends its snapshot, as text that is not a number ends a "
        "file. ValueError for a bad geometry, option or shape.");
    module.def("read_map", &read_map, "path"_a, "mode"_a = 4,
               "A matrix file as an array of shape (rows, columns), without the closing row and "
               "column of modes 3 and 4 (for a result file: (N_x, N_y)). OSError when the file "
               "cannot be opened or read.");
    module.def("write_map", &write_map, "path"_a, "map"_a, "mode"_a = 4,
               "Writes a two-dimensional array as a matrix file in the given layout, with the "
               "writer of the command line: mode 4 gives the bytes of its result files.");
}
