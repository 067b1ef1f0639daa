#pragma once
// Tables in and out: a caller's NumPy array or pandas DataFrame becomes a
// Matrix (plus what is needed to rebuild the caller's kind of table and the
// label maps of its string columns), and a filled Matrix becomes a new table
// of the same kind. Also the checks every imputer shares.
#include <Python.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "lib/label_encoding.hpp"
#include "python/column_reader.hpp"
#include "python/ref.hpp"
#include "utils/encoding.hpp"
#include "utils/matrix.hpp"

namespace tabseam::py {

// The caller's container kind, carried from input to output conversion.
struct OutArray {};
struct OutDataFrame {
    std::vector<std::string> columns;
};
using Out = std::variant<OutArray, OutDataFrame>;

struct Converted {
    Out out;
    norvale::Matrix matrix;
    // Present exactly when the element-wise (label-encoding) path ran.
    std::optional<EncodingInfo> info;
    // A genuine array or DataFrame read without running any code of the
    // caller's (no __float__, __str__ or __index__ of a cell or label):
    // reading it again gives the same matrix and labels.
    bool plain = false;
};

// Reads `data` into a fresh Matrix. A two-dimensional float64 array is copied
// in bulk whatever `encoding` says; anything else needs an encoding and is
// read column by column (genuine arrays and DataFrames) or cell by cell, with
// string columns label-encoded.
PyResult<Converted> pyany_to_vec(PyObject* data, std::optional<norvale::StringEncoding> encoding);

struct BufferRelease {
    void operator()(Py_buffer* view) const;
};

// A table read for one call. A two-dimensional C-contiguous native float64
// array, and (with an encoding) a DataFrame of one float64 dtype whose
// values lie in row order, are not copied: their cells are borrowed until
// the TableInput goes away. Any other table is converted as pyany_to_vec
// does.
class TableInput {
public:
    explicit TableInput(Converted converted);
    TableInput(Out out, std::unique_ptr<Py_buffer, BufferRelease> borrowed);
    // Column-ordered cells borrowed from a DataFrame (see read_columns).
    static TableInput by_columns(Out out, std::optional<EncodingInfo> info,
                                 std::unique_ptr<Py_buffer, BufferRelease> borrowed);
    // Cells left where they lie (see read_in_place); `plain_names` says
    // whether reading the column names ran none of the caller's code.
    static TableInput in_place(Out out, ColumnSources sources, bool plain_names);

    Out out;
    std::optional<EncodingInfo> info;

    // The cells in row-major order; not available for column-ordered cells
    // or cells left in place.
    norvale::MatrixView view() const;
    // The columns where they lie, when they were left in place or borrowed
    // in column order.
    std::optional<norvale::StridedColumnsView> sources() const;
    // The table's column count, in any order.
    std::size_t cols() const;
    // Lets go of the cells read, for a pass that has written its output
    // and reads them no more: only the output's memory stays.
    void release_cells();
    // Converted, in row-major order, and plain (see Converted::plain): a
    // fit_transform may hand this table from its fit to its transform in
    // place of reading the argument again, with the same result.
    bool reusable() const { return reusable_; }

private:
    friend class OutputCells;
    norvale::Matrix matrix_;
    std::unique_ptr<Py_buffer, BufferRelease> borrowed_;
    norvale::MatrixView view_;
    std::optional<ColumnSources> sources_;
    bool reusable_ = false;
};

PyResult<TableInput> read_table(PyObject* data, std::optional<norvale::StringEncoding> encoding);

// A table read for statistics that take each column on its own (fit). A
// DataFrame whose values form one column-ordered float64 block is borrowed
// as it is, so that it is not transposed; any other table is read as
// read_table reads it. Errors are those of read_table.
PyResult<TableInput> read_columns(PyObject* data, std::optional<norvale::StringEncoding> encoding);

// A table read for a pass that takes each column's cells from where they
// lie: a genuine DataFrame or array that the column reader serves without
// running any code of the caller's keeps its number columns in their own
// memory, not copied (see ColumnSources). Any other table is read as
// read_columns reads it. Errors are those of read_table.
PyResult<TableInput> read_in_place(PyObject* data, std::optional<norvale::StringEncoding> encoding);

// Cells of an output table, written by the caller and then handed to
// arr_to_out, whose NumPy array takes them over without a copy.
class OutputCells {
public:
    // Fresh, uninitialised cells.
    OutputCells(std::size_t rows, std::size_t cols);
    // The matrix's own cells: a converted table belongs to its call, so the
    // fill may overwrite it. The table's view stays valid: the cells move
    // to the output, their memory does not.
    static OutputCells reuse(TableInput& table);

    std::span<double> cells();
    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }

    // The cells, handed from a matrix.
    struct Store {
        norvale::Matrix::Cells cells;
    };
    std::unique_ptr<Store> release() && { return std::move(store_); }
    OutputCells(OutputCells&&) noexcept;
    ~OutputCells();

private:
    OutputCells() = default;
    std::unique_ptr<Store> store_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

// A new array or DataFrame holding the cells, with the string columns of
// `info` decoded back to labels (returns a new reference). The overloads
// taking cells by value hand them to the NumPy array without a copy.
PyResult<Ref> arr_to_out(OutputCells&& cells, Out out, const std::optional<EncodingInfo>& info);
PyResult<Ref> arr_to_out(norvale::Matrix&& matrix, Out out,
                         const std::optional<EncodingInfo>& info);
PyResult<Ref> arr_to_out(const norvale::Matrix& matrix, Out out,
                         const std::optional<EncodingInfo>& info);

// ValueError "The following columns contain only NaNs can [..]" when some
// column holds no number.
PyStatus raise_if_nan_col(norvale::MatrixView table);
PyStatus raise_if_nan_col(norvale::StridedColumnsView table);
// Any order, as the table was read.
PyStatus raise_if_nan_col(const TableInput& table);
inline PyStatus raise_if_nan_col(const norvale::Matrix& matrix) {
    return raise_if_nan_col(matrix.view());
}

// ValueError when the fitted and the provided column counts differ.
PyStatus check_feature_mismatch(std::size_t fitted, std::size_t provided);

// A new sklearn.exceptions.NotFittedError instance, not raised.
PyResult<Ref> raise_not_fitted();

}  // namespace tabseam::py
