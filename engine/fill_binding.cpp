// The start fills, the gap fill and the trace of the estimators, on tables
// read where they lie: any 2-D float64 array whose steps are whole cells (a
// row-major array, a DataFrame's column-major block, a slice of either).
#include <algorithm>
#include <span>
#include <string>

#include "arrays.hpp"
#include "bindings.hpp"
#include "engine/start_fill.hpp"
#include "engine/trace.hpp"
#include "python/exceptions.hpp"
#include "python/object.hpp"

namespace norvale::engine {
namespace {

namespace py = tabseam::py;

// Gives, for example, "start_fills: n_categories must hold one value per column".
PyStatus check_length(std::size_t length, std::size_t cols, ArgName where) {
    if (length == cols) return {};
    return py::raise(PyExc_ValueError, std::string(where.function) + ": " + std::string(where.parameter) +
                                           " must hold one value per column");
}

PyResult<py::Ref> largest_magnitudes(PyObject*, const py::Args<2>& args) {
    constexpr char kName[] = "largest_magnitudes";
    // The table is read where it lies, in either cell order, without a copy.
    NV_ASSIGN_OR_RETURN(const ArrayView table,
                        ArrayView::cell_strided(args[0], {kName, "table"}, false));
    const auto cells = cells_of<const double>(table);
    const auto largest = engine::largest_magnitudes(cells);
    // out must be a writable 1-D float64 array whose length equals that of the result from
    // engine::largest_magnitudes.
    NV_RETURN_IF_ERROR(write_doubles(args[1], largest, {kName, "out"}));
    return py::none();
}

PyResult<py::Ref> column_totals(PyObject*, const py::Args<4>& args) {
    constexpr char kName[] = "column_totals";
    NV_ASSIGN_OR_RETURN(const ArrayView table,
                        ArrayView::cell_strided(args[0], {kName, "table"}, false));
    const auto totals = engine::column_totals(cells_of<const double>(table));
    // The counts are copied into doubles because write_doubles writes float64 only.
    const std::vector<double> counts(totals.counts.begin(), totals.counts.end());
    // The three targets are written in turn. If one of them is refused, the targets before it have
    // already been filled and the ones after it are left untouched.
    NV_RETURN_IF_ERROR(write_doubles(args[1], totals.sums, {kName, "sums"}));
    NV_RETURN_IF_ERROR(write_doubles(args[2], counts, {kName, "counts"}));
    NV_RETURN_IF_ERROR(write_doubles(args[3], totals.largest, {kName, "largest"}));
    return py::none();
}

PyResult<py::Ref> start_fills(PyObject*, const py::Args<3>& args) {
    constexpr char kName[] = "start_fills";
    NV_ASSIGN_OR_RETURN(const ArrayView table,
                        ArrayView::cell_strided(args[0], {kName, "table"}, false));
    const auto cells = cells_of<const double>(table);
    // One int64 count per column, C-contiguous; the lengths are checked against the table on the
    // next line.
    NV_ASSIGN_OR_RETURN(const auto n_categories, to_int64s(args[1], {kName, "n_categories"}));
    NV_RETURN_IF_ERROR(check_length(n_categories.size(), cells.cols, {kName, "n_categories"}));
    // A failure from engine::start_fills becomes a Python error, and `out` is not written.
    NV_ASSIGN_OR_RETURN(const auto fills, py::or_raise(engine::start_fills(cells, n_categories)));
    NV_RETURN_IF_ERROR(write_doubles(args[2], fills, {kName, "out"}));
    return py::none();
}

PyResult<py::Ref> fill_gaps(PyObject*, const py::Args<3>& args) {
    constexpr char kName[] = "fill_gaps";
    NV_ASSIGN_OR_RETURN(const ArrayView table,
                        ArrayView::cell_strided(args[0], {kName, "table"}, false));
    const auto cells = cells_of<const double>(table);
    NV_ASSIGN_OR_RETURN(const auto fills, to_doubles(args[1], {kName, "fills"}));
    NV_RETURN_IF_ERROR(check_length(fills.size(), cells.cols, {kName, "fills"}));
    // out is taken writable and read where it lies, so it may be strided or column-major like the
    // table.
    NV_ASSIGN_OR_RETURN(const ArrayView out,
                        ArrayView::cell_strided(args[2], {kName, "out"}, true));
    const auto target = cells_of<double>(out);
    // Only the shape is compared; out may use a different cell order from the table.
    if (target.rows != cells.rows || target.cols != cells.cols)
        return py::raise(PyExc_ValueError, "fill_gaps: out must have the table's shape");
    engine::fill_gaps(cells, fills, target);
    return py::none();
}

// Offsets that cut `rows` into one segment per column, and rows inside the table.
bool cuts_rows(std::span<const std::int64_t> rows, std::span<const std::int64_t> offsets,
               std::size_t table_rows) {
    // offsets must start at 0 and end at the number of listed rows. For example, with 5 rows,
    // offsets [0, 2, 2, 5] give column 0 rows[0..2), column 1 nothing, and column 2 rows[2..5).
    if (offsets.empty() || offsets.front() != 0 || offsets.back() != static_cast<std::int64_t>(rows.size()))
        return false;
    // is_sorted allows equal neighbours, so a column may have an empty run.
    if (!std::ranges::is_sorted(offsets)) return false;
    // Each listed row must be an index in [0, table_rows).
    return std::ranges::all_of(rows, [&](std::int64_t r) {
        return r >= 0 && static_cast<std::size_t>(r) < table_rows;
    });
}

PyResult<py::Ref> record_trace(PyObject*, const py::Args<8>& args) {
    constexpr char kName[] = "record_trace";
    NV_ASSIGN_OR_RETURN(const ArrayView table,
                        ArrayView::cell_strided(args[0], {kName, "table"}, false));
    const auto cells = cells_of<const double>(table);
    // rows and offsets are viewed in place as C-contiguous int64, not copied.
    NV_ASSIGN_OR_RETURN(const ArrayView rows, ArrayView::contiguous(args[1], {kName, "rows"}, 'q', 1, false));
    NV_ASSIGN_OR_RETURN(const ArrayView offsets,
                        ArrayView::contiguous(args[2], {kName, "offsets"}, 'q', 1, false));
    NV_ASSIGN_OR_RETURN(const ArrayView previous,
                        ArrayView::contiguous(args[3], {kName, "previous"}, 'd', 1, true));
    NV_ASSIGN_OR_RETURN(const auto shift, to_doubles(args[4], {kName, "shift"}));
    NV_ASSIGN_OR_RETURN(const auto n_categories, to_int64s(args[5], {kName, "n_categories"}));
    NV_ASSIGN_OR_RETURN(const ArrayView out, ArrayView::contiguous(args[6], {kName, "out"}, 'd', 2, true));
    const auto row_list = rows.cells<const std::int64_t>();
    const auto cuts = offsets.cells<const std::int64_t>();
    // A table with cols columns needs cols + 1 offsets. The count is checked before cuts_rows
    // reads its ends.
    if (cuts.size() != cells.cols + 1 || !cuts_rows(row_list, cuts, cells.rows))
        return py::raise(PyExc_ValueError, "record_trace: offsets must cut rows into one run per column "
                                           "of rows inside the table");
    NV_RETURN_IF_ERROR(check_length(shift.size(), cells.cols, {kName, "shift"}));
    NV_RETURN_IF_ERROR(check_length(n_categories.size(), cells.cols, {kName, "n_categories"}));
    // previous needs one value per listed row, and out holds three values for each column, one row
    // per column.
    if (previous.size() != row_list.size() || out.shape(0) != cells.cols || out.shape(1) != 3)
        return py::raise(PyExc_ValueError, "record_trace: previous must hold one value per row and "
                                           "out one row of three per column");
    // The columns whose rows out already holds (None: none).
    ArrayView given;
    // This stays empty when taken is missing or None. `given` keeps the buffer held until
    // record_trace returns, because taken points into it.
    std::span<const std::uint8_t> taken;
    // Both a missing argument and an explicit None mean no columns are taken.
    if (args[7] != nullptr && args[7] != Py_None) {
        NV_ASSIGN_OR_RETURN(given, ArrayView::contiguous(args[7], {kName, "taken"}, 'B', 1, false));
        NV_RETURN_IF_ERROR(check_length(given.size(), cells.cols, {kName, "taken"}));
        taken = given.cells<const std::uint8_t>();
    }
    // previous and out are written in place through their cells.
    engine::record_trace(cells, {row_list, cuts, previous.cells<double>()}, shift, n_categories,
                         out.cells<double>(), taken);
    return py::none();
}

// The signature strings give the Python names and defaults; only taken is optional.
PyMethodDef functions[] = {
    py::method<"largest_magnitudes(table, out)", &largest_magnitudes>(),
    py::method<"column_totals(table, sums, counts, largest)", &column_totals>(),
    py::method<"start_fills(table, n_categories, out)", &start_fills>(),
    py::method<"fill_gaps(table, fills, out)", &fill_gaps>(),
    py::method<"record_trace(table, rows, offsets, previous, shift, n_categories, out, taken=None)", &record_trace>(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyStatus add_fills(PyObject* module) {
    // The status of PyModule_AddFunctions is turned into this function's status.
    return py::checked_status(PyModule_AddFunctions(module, functions));
}

}  // namespace norvale::engine
