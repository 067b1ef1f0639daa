#pragma once
// Reading a table's values column by column. Two readers share the rules of
// one cell: the per-cell reader in convert.cpp, which fetches every cell
// through Python item access and serves any object with a shape, and the
// column reader here, which serves genuine NumPy arrays and pandas
// DataFrames: number and bool columns straight from their memory, object
// columns in one pass over their own object arrays. Both give the same
// matrix and EncodingInfo, and run a caller's __float__/__str__ in the same
// order (columns ascending, rows ascending within a column).
#include <Python.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/label_encoding.hpp"
#include "python/array_memory.hpp"
#include "python/ref.hpp"
#include "utils/matrix.hpp"
#include "utils/strided_columns.hpp"

namespace tabseam::py {

// One column read cell by cell: numbers while every cell reads as a float,
// texts from the first cell that does not on.
struct ColumnCells {
    bool holds_strings = false;
    std::vector<double> numbers;
    TextColumn texts;
};

// Reads one cell into its column: as a number while the column holds
// numbers, as its str() from the first cell that is not a number on.
PyStatus read_cell(PyObject* cell, ColumnCells& column);

// Places the read columns into `matrix` on the pool: number columns are
// copied, string columns label-encoded. Disengaged entries are columns the
// caller has already written.
EncodingInfo place_columns(std::vector<std::optional<ColumnCells>>& columns,
                           norvale::Matrix& matrix);

// A table read column by column.
struct ColumnsRead {
    norvale::Matrix matrix;
    EncodingInfo info;
    // Every cell was a number in memory or an exact float, int, bool, str or
    // None: no __float__ or __str__ of the caller's ran.
    bool plain_cells = false;
};

// A table read column by column whose cells stay where they lie: number
// columns in their arrays' memory, held by `owners`; object columns as the
// numbers or (string columns) the codes in `cells`.
struct ColumnSources {
    std::size_t rows = 0;
    std::vector<norvale::StridedColumn> columns;
    std::vector<std::vector<double>> cells;
    std::vector<Ref> owners;
    EncodingInfo info;

    norvale::StridedColumnsView view() const { return {columns, rows}; }
};

// A table read_by_columns serves, when every cell of its object columns is
// an exact float, int, bool, str or None: the reading runs none of the
// caller's code, and the number columns are not copied. Nothing otherwise.
PyResult<std::optional<ColumnSources>> read_sources(PyObject* data, bool frame);

// A genuine NumPy array or pandas DataFrame whose columns all have NumPy
// bool, integer, float or object dtypes, read column by column. Nothing
// when the table needs the per-cell reader (other types or dtypes).
PyResult<std::optional<ColumnsRead>> read_by_columns(PyObject* data, bool frame);

// The `to_numpy()` array of a genuine pandas DataFrame whose columns share
// one NumPy number or bool dtype; nothing (an empty Ref) for any other table.
PyResult<Ref> uniform_frame_values(PyObject* data);

}  // namespace tabseam::py
