// The Python module dislocorr: the run of the command line as a function call that hands back the
// doubles of the six maps as numpy arrays, for files or for snapshots already in memory, and the
// matrix-file reader and writer for result files.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/console.hpp"
#include "config/configuration.hpp"
#include "correlation/mesh_geometry.hpp"
#include "driver/arguments.hpp"
#include "driver/configuration_source.hpp"
#include "driver/correlate.hpp"
#include "matrixio/matrix_text.hpp"
#include "matrixio/matrixio.hpp"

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
mesh_geometry checked_geometry(py::handle box, py::handle mesh) {
    const auto [given_L_x, given_L_y] = two_values(box, "box", "(L_x, L_y)");
    const auto [given_N_x, given_N_y] = two_values(mesh, "mesh", "(N_x, N_y)");
    const geometry_values values{length_value(given_L_x, "L_x"), length_value(given_L_y, "L_y"),
                                 cell_count_value(given_N_x, "N_x"),
                                 cell_count_value(given_N_y, "N_y")};
    const std::string texts[] = {text_of(given_L_x), text_of(given_L_y), text_of(given_N_x),
                                 text_of(given_N_y)};
    if (const std::optional<std::string> error =
            geometry_error(values, {texts[0], texts[1], texts[2], texts[3]})) {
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

// The options that are not computed by this build are refused by name, not ignored.
void refuse_error_maps(bool errors) {
    if (errors) {
        PyErr_SetString(PyExc_NotImplementedError,
                        "errors=True asks for the error maps, which this version of dislocorr "
                        "does not compute");
        throw py::error_already_set();
    }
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
        names.push_back(fsencode(file).cast<std::string>());
    }
    if (names.empty()) throw py::value_error("files is empty: a run needs at least one file");
    return names;
}

using snapshot_array = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Each snapshot as an array of doubles of shape (n, 3), converted only where it is not one
// already; the arrays stay referenced for the run.
std::vector<snapshot_array> snapshot_arrays(py::handle snapshots) {
    std::vector<snapshot_array> arrays;
    for (const py::handle snapshot : py::iter(snapshots)) {
        const std::size_t k = arrays.size();
        snapshot_array rows = snapshot_array::ensure(snapshot);
        if (!rows) {
            PyErr_Clear();
            throw py::value_error("snapshot " + std::to_string(k) +
                                  " is not an array of numbers: " + text_of(snapshot.get_type()));
        }
        if (rows.ndim() != 2 || rows.shape(1) != 3) {
            std::string shape;
            for (py::ssize_t d = 0; d < rows.ndim(); ++d) {
                shape += (d == 0 ? "" : ", ") + std::to_string(rows.shape(d));
            }
            if (rows.ndim() == 1) shape += ",";
            throw py::value_error("snapshot " + std::to_string(k) +
                                  " must have shape (n, 3), rows of x, y, b; it has shape (" +
                                  shape + ")");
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
// valid files and the error maps (None unless asked for).
struct correlation_result {
    py::object pp, pm, mm, pp_simmet, pm_simmet, mm_simmet;
    py::dict integrals;
    int valid_files = 0;
    py::object errors = py::none();
};

py::object& plain_slot(correlation_result& result, pair_kind kind) {
    return kind == pair_kind::pp ? result.pp : kind == pair_kind::pm ? result.pm : result.mm;
}
py::object& symmetrised_slot(correlation_result& result, pair_kind kind) {
    return kind == pair_kind::pp   ? result.pp_simmet
           : kind == pair_kind::pm ? result.pm_simmet
                                   : result.mm_simmet;
}

correlation_result result_of(run_result run) {
    correlation_result result;
    result.valid_files = run.valid_file_count;
    for (const pair_kind kind : pair_kinds) {
        const std::string name(kind_name(kind));
        plain_slot(result, kind) = array_of(std::move(run.maps.plain[kind]));
        result.integrals[py::str(name)] = run.integrals.plain[kind];
    }
    for (const pair_kind kind : pair_kinds) {
        const std::string name = std::string(kind_name(kind)) + "_simmet";
        symmetrised_slot(result, kind) = array_of(std::move(run.maps.symmetrised[kind]));
        result.integrals[py::str(name)] = run.integrals.symmetrised[kind];
    }
    return result;
}

// The run without the GIL; its warnings are issued afterwards, also when it fails.
correlation_result run_released(const configuration_source& inputs, const run_request& request) {
    warning_collector warnings;
    std::optional<run_result> run;
    std::optional<run_error> failure;
    {
        py::gil_scoped_release released;
        try {
            run = correlate(inputs, request, warnings);
        } catch (const run_error& error) {
            failure = error;
        }
    }
    warnings.issue(warning_category);
    if (failure) {
        // The only failure of a run is that none of its files could be opened.
        PyErr_SetString(PyExc_OSError, failure->what());
        throw py::error_already_set();
    }
    return result_of(std::move(*run));
}

correlation_result correlate_files(const py::object& files, const py::object& box,
                                   const py::object& mesh, long long threads, bool errors) {
    const mesh_geometry geometry = checked_geometry(box, mesh);
    const run_request request{geometry, checked_threads(threads), {}, "dislocorr"};
    refuse_error_maps(errors);
    const read_options reading{std::nullopt, false, {geometry.L_x, geometry.L_y}};
    return run_released(configuration_source::of_files(file_names(files), reading), request);
}

correlation_result correlate_snapshots(const py::object& snapshots, const py::object& box,
                                       const py::object& mesh, long long threads, bool errors) {
    const mesh_geometry geometry = checked_geometry(box, mesh);
    const run_request request{geometry, checked_threads(threads), {}, "dislocorr"};
    refuse_error_maps(errors);
    const std::vector<snapshot_array> arrays = snapshot_arrays(snapshots);
    std::vector<snapshot_table> rows;
    for (const snapshot_array& array : arrays) {
        rows.push_back({{array.data(), static_cast<std::size_t>(array.size())}, 3});
    }
    const read_options reading{std::nullopt, false, {geometry.L_x, geometry.L_y}};
    return run_released(configuration_source::of_snapshots(std::move(rows), reading), request);
}

output_mode checked_mode(int mode) {
    if (mode < 0 || mode > 4) {
        throw py::value_error("mode must be one of the matrix-file layouts 0 to 4, not " +
                              std::to_string(mode));
    }
    return static_cast<output_mode>(mode);
}

py::array_t<double> read_map(const py::object& path, int mode) {
    const std::string name = py::module_::import("os").attr("fsencode")(path).cast<std::string>();
    const output_mode layout = checked_mode(mode);
    double_matrix rows;
    try {
        py::gil_scoped_release released;
        rows = read_double_matrix_or_throw(name.c_str(), layout);
    } catch (const matrix_file_error& error) {
        PyErr_SetString(PyExc_OSError, error.what());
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

    py::class_<correlation_result>(module, "Result",
                                   "The maps of a run, shape (N_x, N_y), cell (ix, iy) for the "
                                   "separation (ix * L_x / N_x, iy * L_y / N_y).")
        .def_readonly("pp", &correlation_result::pp)
        .def_readonly("pm", &correlation_result::pm)
        .def_readonly("mm", &correlation_result::mm)
        .def_readonly("pp_simmet", &correlation_result::pp_simmet)
        .def_readonly("pm_simmet", &correlation_result::pm_simmet)
        .def_readonly("mm_simmet", &correlation_result::mm_simmet)
        .def_readonly("integrals", &correlation_result::integrals,
                      "The mean cell value of each map, keyed by the map's name.")
        .def_readonly("valid_files", &correlation_result::valid_files,
                      "How many configurations entered the mean.")
        .def_readonly("errors", &correlation_result::errors,
                      "The error maps when asked for with errors=True, otherwise None.")
        .def("__repr__", [](const correlation_result& result) {
            const py::array map = result.pp;
            return "<dislocorr.Result of " + std::to_string(result.valid_files) +
                   " valid files on a " + std::to_string(map.shape(0)) + " x " +
                   std::to_string(map.shape(1)) + " mesh>";
        });

    module.def("correlate", &correlate_files, "files"_a, "box"_a, "mesh"_a, py::kw_only(),
               "threads"_a = 0, "errors"_a = false,
               "The run of the command line on snapshot files: dislocorr [--threads N] L_x L_y "
               "N_x N_y files..., without its console text and result files.\n\n"
               "files: file names (str, bytes or os.PathLike), processed in order; box: (L_x, "
               "L_y); mesh: (N_x, N_y). threads as --threads, 0 for every hardware thread. Files "
               "that cannot be opened and dropped records give DislocorrWarning; OSError when no "
               "file could be opened, ValueError for a bad geometry.");
    module.def("correlate_snapshots", &correlate_snapshots, "snapshots"_a, "box"_a, "mesh"_a,
               py::kw_only(), "threads"_a = 0, "errors"_a = false,
               "correlate() for snapshots in memory: an iterable of arrays of shape (n, 3), rows "
               "x, y, b, each read by the rules of a file (a record at the origin or with |b| of "
               "2^31 or more is dropped, a record enters once per started unit of |b|). A row "
               "with a value that is not finite ends its snapshot, as text that is not a number "
               "ends a file. ValueError for a bad geometry or shape.");
    module.def("read_map", &read_map, "path"_a, "mode"_a = 4,
               "A matrix file as an array of shape (rows, columns), without the closing row and "
               "column of modes 3 and 4 (for a result file: (N_x, N_y)). OSError when the file "
               "cannot be opened or read.");
    module.def("write_map", &write_map, "path"_a, "map"_a, "mode"_a = 4,
               "Writes a two-dimensional array as a matrix file in the given layout, with the "
               "writer of the command line: mode 4 gives the bytes of its result files.");
}
