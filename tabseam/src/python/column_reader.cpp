#include "python/column_reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdfloat>
#include <string_view>

#include "python/exceptions.hpp"
#include "utils/number_text.hpp"
#include "utils/panic.hpp"
#include "utils/parallel.hpp"

namespace tabseam::py {
namespace {

using norvale::Matrix;

// IEEE half precision: the standard name where the compiler defines it (GCC),
// the extension type otherwise (clang, used by the sanitizer builds).
#if defined(__STDCPP_FLOAT16_T__)
using Half = std::float16_t;
#else
using Half = _Float16;
#endif

// Rows per task of the bulk pass.
constexpr std::size_t kRowsPerBlock = 2048;
// Bytes of matrix rows that every number column writes in turn before the
// next rows: small enough to stay in the first-level cache, together with
// the source rows when the columns are views of one row-ordered block.
constexpr std::size_t kTileBytes = 16 * 1024;
// Object cells read between two looks for a pending Ctrl-C.
constexpr std::size_t kRowsBetweenSignalChecks = 1024;

// Adds a row holding the str() of `cell`; returns the index of its text.
PyResult<TextColumn::Index> add_text(PyObject* cell, TextColumn& texts) {
    NV_ASSIGN_OR_RETURN(Ref text, checked(PyObject_Str(cell)));
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text.get(), &size);
    if (!data) return error_set();
    return texts.add(std::string_view(data, static_cast<std::size_t>(size)));
}

// The texts of cells whose str() runs no caller code and never changes
// (exact str objects and None), by the cell's address: a column mostly
// repeats a few such objects, and a repeat then costs no text lookup. Only
// for cells held alive while their column is read, so that one address
// names one object throughout.
class SeenTexts {
public:
    static bool applies(PyObject* cell) { return PyUnicode_CheckExact(cell) || cell == Py_None; }

    // Adds a row holding the text of such a cell.
    PyStatus add(PyObject* cell, TextColumn& texts) {
        Slot& slot = slots_[slot_of(cell)];
        if (slot.cell == cell) {
            texts.repeat(slot.text);
            return {};
        }
        NV_ASSIGN_OR_RETURN(const TextColumn::Index text, add_text(cell, texts));
        slot = {cell, text};
        return {};
    }

private:
    static constexpr std::size_t kSlots = 256;
    struct Slot {
        PyObject* cell = nullptr;
        TextColumn::Index text = 0;
    };
    static std::size_t slot_of(PyObject* cell) {
        // Objects are 16-byte aligned: the low bits say nothing.
        const auto bits = reinterpret_cast<std::uintptr_t>(cell) >> 4;
        return (bits ^ (bits >> 8)) % kSlots;
    }
    std::array<Slot, kSlots> slots_{};
};

// Cells whose float() and str() run no code of the caller's.
bool is_plain(PyObject* cell) {
    return PyFloat_CheckExact(cell) || PyLong_CheckExact(cell) || PyBool_Check(cell) ||
           PyUnicode_CheckExact(cell) || cell == Py_None;
}

// Turns a column that held numbers into a string column: the numbers read
// so far become their texts.
void turn_into_strings(ColumnCells& column) {
    column.holds_strings = true;
    column.texts.reserve(column.numbers.capacity());
    for (const double earlier : column.numbers) column.texts.add(norvale::number_label(earlier));
    column.numbers = {};
}

// ---- number columns straight from memory ----

// Converts rows [first, last) of one column, `stride` bytes apart from
// `base`, into out[0], out[out_stride], ...
using Convert = norvale::StridedColumn::Read;

// Cells of type T, whose bytes are reversed first when `Swap`.
template <class T, bool Swap>
void convert_cells(const char* base, Py_ssize_t stride, std::size_t first, std::size_t last,
                   double* out, std::size_t out_stride) {
    using Bits = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                 std::conditional_t<sizeof(T) == 2, std::uint16_t,
                 std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
    for (std::size_t row = first; row < last; ++row, out += out_stride) {
        Bits bits;
        std::memcpy(&bits, base + static_cast<Py_ssize_t>(row) * stride, sizeof bits);
        if constexpr (Swap) bits = std::byteswap(bits);
        *out = static_cast<double>(std::bit_cast<T>(bits));
    }
}

// NumPy's bool reads as 1.0 or 0.0, like float(numpy.bool_).
void convert_bools(const char* base, Py_ssize_t stride, std::size_t first, std::size_t last,
                   double* out, std::size_t out_stride) {
    for (std::size_t row = first; row < last; ++row, out += out_stride)
        *out = base[static_cast<Py_ssize_t>(row) * stride] != 0 ? 1.0 : 0.0;
}

template <class T>
Convert pick(bool swap) {
    if (sizeof(T) > 1 && swap) return &convert_cells<T, true>;
    return &convert_cells<T, false>;
}

template <class T1, class T2, class T4, class T8>
std::optional<Convert> pick_by_size(std::size_t size, bool swap) {
    switch (size) {
        case 1: return pick<T1>(swap);
        case 2: return pick<T2>(swap);
        case 4: return pick<T4>(swap);
        case 8: return pick<T8>(swap);
        default: return std::nullopt;
    }
}

// The reader of number cells; nothing for cells read one by one (objects,
// complex numbers, long doubles, strings, records, ...).
std::optional<Convert> converter(const CellFormat& cells) {
    const bool swap = cells.swapped;
    switch (cells.kind) {
        case 'b':
            return &convert_bools;
        case 'i':
            return pick_by_size<std::int8_t, std::int16_t, std::int32_t, std::int64_t>(cells.size, swap);
        case 'u':
            return pick_by_size<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>(cells.size,
                                                                                       swap);
        case 'f':
            if (cells.size == 2) return pick<Half>(swap);
            if (cells.size == 4) return pick<float>(swap);
            // Native f64 columns are read with the core's own reader, which
            // knows neighbouring ones as one row span.
            return swap ? pick<double>(swap) : &norvale::StridedColumn::read_f64;
        default:
            return std::nullopt;
    }
}

// ---- where an array's cells are ----

PyResult<std::optional<Py_ssize_t>> size_item(PyObject* item) {
    const Py_ssize_t value = PyLong_AsSsize_t(item);
    if (value == -1 && PyErr_Occurred()) return error_set();
    return std::optional(value);
}

// One column of the table: which array holds it and how it is read.
struct Column {
    PyObject* array = nullptr;  // kept alive by `owners`
    bool in_table = false;      // a column of a 2-D array rather than a 1-D array of its own
    std::size_t index = 0;      // its position in that 2-D array
    std::optional<Convert> convert;  // nothing for an object column
    const char* base = nullptr;
    Py_ssize_t stride = 0;
};

// The first cell and the row stride of `column`, read afresh from its array.
PyResult<std::optional<std::pair<const char*, Py_ssize_t>>> locate(const Column& column,
                                                                   std::size_t rows) {
    using Located = std::optional<std::pair<const char*, Py_ssize_t>>;
    NV_ASSIGN_OR_RETURN(auto memory, array_memory(column.array));
    if (!memory) return Located{};
    const std::size_t ndim = column.in_table ? 2 : 1;
    if (memory->shape.size() != ndim || static_cast<std::size_t>(memory->shape[0]) != rows)
        return Located{};
    const char* base = memory->data;
    if (column.in_table) base += static_cast<Py_ssize_t>(column.index) * memory->strides[1];
    return Located(std::pair{base, memory->strides[0]});
}

// Reads a column's kind from its array's cell format: a converter, or
// nothing for object columns; false when the column needs the per-cell
// reader.
bool classify(Column& column, const CellFormat& cells) {
    if (cells.kind == 'O') return true;
    column.convert = converter(cells);
    return column.convert.has_value();
}

PyResult<Ref> import(const char* name) { return checked(PyImport_ImportModule(name)); }

PyResult<bool> is_exact_type(PyObject* data, const char* module, const char* name) {
    Ref imported = Ref::steal(PyImport_ImportModule(module));
    if (!imported) {
        PyErr_Clear();
        return false;
    }
    NV_ASSIGN_OR_RETURN(Ref type, checked(PyObject_GetAttrString(imported.get(), name)));
    return reinterpret_cast<PyObject*>(Py_TYPE(data)) == type.get();
}

struct Layout {
    std::size_t rows = 0;
    std::vector<Column> columns;
    std::vector<Ref> owners;
};

// A 2-D ndarray of one supported dtype, its columns read in place.
PyResult<std::optional<Layout>> table_layout(PyObject* array) {
    NV_ASSIGN_OR_RETURN(auto memory, array_memory(array));
    if (!memory || memory->shape.size() != 2) return std::optional<Layout>{};
    Layout layout;
    layout.rows = static_cast<std::size_t>(memory->shape[0]);
    layout.owners.push_back(Ref::borrow(array));
    for (std::size_t c = 0; c < static_cast<std::size_t>(memory->shape[1]); ++c) {
        Column column{array, true, c, std::nullopt, nullptr, 0};
        if (!classify(column, memory->cells)) return std::optional<Layout>{};
        column.base = memory->data + static_cast<Py_ssize_t>(c) * memory->strides[1];
        column.stride = memory->strides[0];
        layout.columns.push_back(column);
    }
    return std::optional(std::move(layout));
}

// A genuine 2-D ndarray (or memmap) of one supported dtype.
PyResult<std::optional<Layout>> array_layout(PyObject* data) {
    NV_ASSIGN_OR_RETURN(bool plain, is_exact_type(data, "numpy", "ndarray"));
    NV_ASSIGN_OR_RETURN(bool mapped, is_exact_type(data, "numpy", "memmap"));
    if (!plain && !mapped) return std::optional<Layout>{};
    return table_layout(data);
}

// The array `to_numpy()` gives for a DataFrame whose columns share one NumPy
// number or bool dtype: a view of its single block when it has one, the
// same cells `.values` holds in any case. Nothing for other frames.
PyResult<Ref> uniform_values(PyObject* data, PyObject* numpy_dtype) {
    NV_ASSIGN_OR_RETURN(Ref dtypes, checked(PyObject_GetAttrString(data, "dtypes")));
    NV_ASSIGN_OR_RETURN(Ref list, checked(PyObject_CallMethod(dtypes.get(), "tolist", nullptr)));
    if (!PyList_Check(list.get()) || PyList_GET_SIZE(list.get()) == 0) return Ref{};
    PyObject* first = PyList_GET_ITEM(list.get(), 0);
    const int numpy_kind = PyObject_IsInstance(first, numpy_dtype);
    if (numpy_kind < 0) return error_set();
    if (!numpy_kind) return Ref{};
    for (Py_ssize_t i = 1; i < PyList_GET_SIZE(list.get()); ++i) {
        const int same = PyObject_RichCompareBool(PyList_GET_ITEM(list.get(), i), first, Py_EQ);
        if (same < 0) return error_set();
        if (!same) return Ref{};
    }
    NV_ASSIGN_OR_RETURN(Ref kind, checked(PyObject_GetAttrString(first, "kind")));
    if (!PyUnicode_Check(kind.get()) || PyUnicode_CompareWithASCIIString(kind.get(), "O") == 0)
        return Ref{};
    return checked(PyObject_CallMethod(data, "to_numpy", nullptr));
}

// Such a frame is read as its `to_numpy()` array.
PyResult<std::optional<Layout>> uniform_frame_layout(PyObject* data, PyObject* numpy_dtype) {
    NV_ASSIGN_OR_RETURN(Ref values, uniform_values(data, numpy_dtype));
    if (!values) return std::optional<Layout>{};
    NV_ASSIGN_OR_RETURN(auto layout, table_layout(values.get()));
    if (layout) layout->owners.push_back(std::move(values));
    return layout;
}

// pandas' own reader of the array a frame stores its i-th column in, where
// this pandas has one; nothing otherwise. A column is fetched through it in
// a few microseconds, through `iloc` in tens.
PyResult<Ref> stored_column_reader(PyObject* frame) {
    Ref reader = Ref::steal(PyObject_GetAttrString(frame, "_get_column_array"));
    if (reader) return reader;
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return error_set();
    PyErr_Clear();
    return Ref{};
}

// A genuine DataFrame whose columns all hold NumPy bool, integer, float or
// object dtypes; each column is read from its own array.
PyResult<std::optional<Layout>> frame_layout(PyObject* data) {
    NV_ASSIGN_OR_RETURN(bool genuine, is_exact_type(data, "pandas", "DataFrame"));
    if (!genuine) return std::optional<Layout>{};
    NV_ASSIGN_OR_RETURN(Ref numpy, import("numpy"));
    NV_ASSIGN_OR_RETURN(Ref numpy_dtype, checked(PyObject_GetAttrString(numpy.get(), "dtype")));
    NV_ASSIGN_OR_RETURN(auto uniform, uniform_frame_layout(data, numpy_dtype.get()));
    if (uniform) return uniform;
    NV_ASSIGN_OR_RETURN(Ref shape, checked(PyObject_GetAttrString(data, "shape")));
    if (!PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2)
        return std::optional<Layout>{};
    NV_ASSIGN_OR_RETURN(auto rows, size_item(PyTuple_GET_ITEM(shape.get(), 0)));
    NV_ASSIGN_OR_RETURN(auto cols, size_item(PyTuple_GET_ITEM(shape.get(), 1)));
    NV_ASSIGN_OR_RETURN(Ref iloc, checked(PyObject_GetAttrString(data, "iloc")));
    NV_ASSIGN_OR_RETURN(Ref all_rows, checked(PySlice_New(nullptr, nullptr, nullptr)));
    NV_ASSIGN_OR_RETURN(Ref ndarray, checked(PyObject_GetAttrString(numpy.get(), "ndarray")));
    NV_ASSIGN_OR_RETURN(Ref stored, stored_column_reader(data));
    Layout layout;
    layout.rows = static_cast<std::size_t>(*rows);
    for (Py_ssize_t c = 0; c < *cols; ++c) {
        NV_ASSIGN_OR_RETURN(Ref position, checked(PyLong_FromSsize_t(c)));
        // The array the frame stores the column in, when that is an ndarray:
        // what the column's to_numpy() gives, without making a Series.
        Ref array;
        if (stored) {
            NV_ASSIGN_OR_RETURN(array, checked(PyObject_CallOneArg(stored.get(), position.get())));
            if (reinterpret_cast<PyObject*>(Py_TYPE(array.get())) != ndarray.get()) array = Ref{};
        }
        if (!array) {
            NV_ASSIGN_OR_RETURN(Ref key, checked(PyTuple_Pack(2, all_rows.get(), position.get())));
            NV_ASSIGN_OR_RETURN(Ref series, checked(PyObject_GetItem(iloc.get(), key.get())));
            NV_ASSIGN_OR_RETURN(Ref dtype, checked(PyObject_GetAttrString(series.get(), "dtype")));
            // Extension dtypes (categories, nullable numbers, dates with time
            // zones, ...) are read cell by cell.
            const int numpy_kind = PyObject_IsInstance(dtype.get(), numpy_dtype.get());
            if (numpy_kind < 0) return error_set();
            if (!numpy_kind) return std::optional<Layout>{};
            NV_ASSIGN_OR_RETURN(array, checked(PyObject_CallMethod(series.get(), "to_numpy", nullptr)));
        }
        Column column{array.get(), false, 0, std::nullopt, nullptr, 0};
        NV_ASSIGN_OR_RETURN(auto memory, array_memory(array.get()));
        if (!memory || !classify(column, memory->cells) || memory->shape.size() != 1 ||
            static_cast<std::size_t>(memory->shape[0]) != layout.rows)
            return std::optional<Layout>{};
        column.base = memory->data;
        column.stride = memory->strides[0];
        layout.columns.push_back(column);
        layout.owners.push_back(std::move(array));
    }
    return std::optional(std::move(layout));
}

// Number columns that lie side by side in memory: native float64 columns,
// each starting one cell after the one before in every row (neighbours in
// one row-ordered block), copied row by row as one span.
struct NumberRun {
    std::size_t col;    // the first column of the run
    std::size_t width;  // its number of columns
};

std::vector<NumberRun> number_runs(const Layout& layout) {
    const Convert native_f64 = &norvale::StridedColumn::read_f64;
    std::vector<NumberRun> runs;
    for (std::size_t c = 0; c < layout.columns.size(); ++c) {
        const Column& column = layout.columns[c];
        if (!column.convert) continue;
        if (!runs.empty() && *column.convert == native_f64) {
            NumberRun& run = runs.back();
            const Column& last = layout.columns[run.col + run.width - 1];
            const Column& first = layout.columns[run.col];
            if (run.col + run.width == c && *first.convert == native_f64 &&
                last.stride == column.stride && last.base + sizeof(double) == column.base) {
                ++run.width;
                continue;
            }
        }
        runs.push_back({c, 1});
    }
    return runs;
}

// Number columns, all at once: row blocks of the matrix on the pool, each
// block filled by every number column in turn.
void read_number_columns(const Layout& layout, Matrix& matrix) {
    const std::vector<NumberRun> runs = number_runs(layout);
    if (runs.empty()) return;
    const std::size_t rows = layout.rows;
    const std::size_t cols = matrix.cols();
    norvale::SendPtr<double> cells(matrix.cells().data());
    const std::size_t tile =
        std::clamp<std::size_t>(kTileBytes / (cols * sizeof(double)), 16, kRowsPerBlock);
    norvale::parallel_for_each((rows + kRowsPerBlock - 1) / kRowsPerBlock, [&](std::size_t block) {
        const std::size_t end = std::min(rows, (block + 1) * kRowsPerBlock);
        for (std::size_t first = block * kRowsPerBlock; first < end; first += tile) {
            const std::size_t last = std::min(end, first + tile);
            for (const NumberRun& run : runs) {
                const Column& column = layout.columns[run.col];
                double* out = cells.get() + run.col;
                if (run.width == 1) {
                    (*column.convert)(column.base, column.stride, first, last, out + first * cols,
                                      cols);
                    continue;
                }
                for (std::size_t row = first; row < last; ++row)
                    std::memcpy(out + row * cols,
                                column.base + static_cast<Py_ssize_t>(row) * column.stride,
                                run.width * sizeof(double));
            }
        }
    });
}

// An object column in one pass over its own cells. The cell references are
// taken first, so that a caller's __float__ or __str__ that changes the
// array cannot pull a cell away while it is read.
PyStatus read_object_column(const Column& column, std::size_t rows, ColumnCells& cells,
                            std::vector<Ref>& held, bool& plain_cells) {
    NV_ASSIGN_OR_RETURN(auto where, locate(column, rows));
    if (!where) return raise(PyExc_ValueError, "the table changed its layout while it was read");
    const auto [base, stride] = *where;
    held.clear();
    held.reserve(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        PyObject* cell = nullptr;
        std::memcpy(&cell, base + static_cast<Py_ssize_t>(row) * stride, sizeof cell);
        held.push_back(Ref::borrow(cell ? cell : Py_None));
    }
    cells.numbers.reserve(rows);
    SeenTexts seen;
    std::size_t read = 0;
    for (const Ref& cell : held) {
        // A cell's __float__ or __str__ is the caller's code, and a column
        // may be long: Ctrl-C ends the read.
        if (++read % kRowsBetweenSignalChecks == 0 && PyErr_CheckSignals() < 0)
            return error_set();
        plain_cells = plain_cells && is_plain(cell.get());
        if (cells.holds_strings && SeenTexts::applies(cell.get())) {
            NV_RETURN_IF_ERROR(seen.add(cell.get(), cells.texts));
            continue;
        }
        NV_RETURN_IF_ERROR(read_cell(cell.get(), cells));
    }
    held.clear();
    return {};
}

// An object column read as read_object_column reads it, as long as its
// cells are plain: false, with nothing of the caller's run, at the first
// cell that is not. No cell can be pulled away while the column is read, so
// none is held.
PyResult<bool> read_plain_column(const Column& column, std::size_t rows, ColumnCells& cells) {
    NV_ASSIGN_OR_RETURN(auto where, locate(column, rows));
    if (!where) return false;
    const auto [base, stride] = *where;
    cells.numbers.reserve(rows);
    SeenTexts seen;
    for (std::size_t row = 0; row < rows; ++row) {
        PyObject* cell = nullptr;
        std::memcpy(&cell, base + static_cast<Py_ssize_t>(row) * stride, sizeof cell);
        if (!cell) cell = Py_None;
        if (!is_plain(cell)) return false;
        if (cells.holds_strings && SeenTexts::applies(cell)) {
            NV_RETURN_IF_ERROR(seen.add(cell, cells.texts));
            continue;
        }
        if (!cells.holds_strings && PyFloat_CheckExact(cell)) {
            cells.numbers.push_back(PyFloat_AS_DOUBLE(cell));
            continue;
        }
        NV_RETURN_IF_ERROR(read_cell(cell, cells));
    }
    return true;
}

}  // namespace

PyStatus read_cell(PyObject* cell, ColumnCells& column) {
    if (!column.holds_strings) {
        const double number = PyFloat_AsDouble(cell);
        if (!(number == -1.0 && PyErr_Occurred())) {
            column.numbers.push_back(number);
            return {};
        }
        // Any ordinary failure means "not a number"; an interrupt propagates.
        if (!PyErr_ExceptionMatches(PyExc_Exception)) return error_set();
        PyErr_Clear();
        turn_into_strings(column);
    }
    NV_RETURN_IF_ERROR(add_text(cell, column.texts));
    return {};
}

namespace {

// The codes of each string column's distinct texts, on the pool; nothing
// for the other columns.
std::vector<std::optional<TextCodes>> encode_string_columns(
    const std::vector<std::optional<ColumnCells>>& columns) {
    return norvale::parallel_map<std::optional<TextCodes>>(
        columns.size(), [&](std::size_t c) -> std::optional<TextCodes> {
            if (!columns[c] || !columns[c]->holds_strings) return std::nullopt;
            return encode_texts(columns[c]->texts);
        });
}

// The label maps of the encoded columns, taken from them.
EncodingInfo encoding_info(std::vector<std::optional<TextCodes>>& encoded) {
    EncodingInfo info;
    for (std::size_t c = 0; c < encoded.size(); ++c) {
        if (!encoded[c]) continue;
        info.cat_cols.push_back(c);
        info.encode_maps.emplace(c, std::move(encoded[c]->label_map));
        info.decode_maps.emplace(c, std::move(encoded[c]->decode_map));
    }
    return info;
}

}  // namespace

EncodingInfo place_columns(std::vector<std::optional<ColumnCells>>& columns, Matrix& matrix) {
    const std::size_t rows = matrix.rows();
    const std::size_t cols = matrix.cols();
    if (columns.size() != cols) norvale::panic("read columns do not match the table");
    std::vector<std::size_t> placed;
    for (std::size_t c = 0; c < cols; ++c) {
        if (!columns[c]) continue;
        const ColumnCells& column = *columns[c];
        if ((column.holds_strings ? column.texts.size() : column.numbers.size()) != rows)
            norvale::panic("column length differs from the table");
        placed.push_back(c);
    }
    if (placed.empty()) return {};

    // The codes of each string column's distinct texts, then every placed
    // column's cells row block by row block, so that neighbouring columns
    // share the matrix lines they write.
    auto encoded = encode_string_columns(columns);
    norvale::SendPtr<double> cells(matrix.cells().data());
    norvale::parallel_for_each((rows + kRowsPerBlock - 1) / kRowsPerBlock, [&](std::size_t block) {
        const std::size_t first = block * kRowsPerBlock;
        const std::size_t last = std::min(rows, first + kRowsPerBlock);
        for (const std::size_t c : placed) {
            const ColumnCells& column = *columns[c];
            double* out = cells.get() + c;
            if (column.holds_strings) {
                const auto texts = column.texts.rows();
                const auto& codes = encoded[c]->of_text;
                for (std::size_t r = first; r < last; ++r) out[r * cols] = codes[texts[r]];
            } else {
                for (std::size_t r = first; r < last; ++r) out[r * cols] = column.numbers[r];
            }
        }
    });

    for (const std::size_t c : placed) columns[c].reset();
    return encoding_info(encoded);
}

PyResult<Ref> uniform_frame_values(PyObject* data) {
    NV_ASSIGN_OR_RETURN(bool genuine, is_exact_type(data, "pandas", "DataFrame"));
    if (!genuine) return Ref{};
    NV_ASSIGN_OR_RETURN(Ref numpy, import("numpy"));
    NV_ASSIGN_OR_RETURN(Ref numpy_dtype, checked(PyObject_GetAttrString(numpy.get(), "dtype")));
    return uniform_values(data, numpy_dtype.get());
}

PyResult<std::optional<ColumnSources>> read_sources(PyObject* data, bool frame) {
    using Sources = std::optional<ColumnSources>;
    NV_ASSIGN_OR_RETURN(auto layout, frame ? frame_layout(data) : array_layout(data));
    if (!layout) return Sources{};
    const std::size_t rows = layout->rows;
    const std::size_t cols = layout->columns.size();
    // The number columns stay where they are: only when reading the object
    // columns runs no code of the caller's, which could change them.
    std::vector<std::optional<ColumnCells>> objects(cols);
    for (std::size_t c = 0; c < cols; ++c) {
        if (layout->columns[c].convert) continue;
        NV_ASSIGN_OR_RETURN(bool plain, read_plain_column(layout->columns[c], rows,
                                                          objects[c].emplace()));
        if (!plain) return Sources{};
    }

    // Object columns keep their cells as numbers: a string column its codes.
    auto encoded = encode_string_columns(objects);
    ColumnSources sources;
    sources.rows = rows;
    std::vector<std::size_t> owner_of(cols, 0);
    for (std::size_t c = 0; c < cols; ++c) {
        if (!objects[c]) continue;
        owner_of[c] = sources.cells.size();
        if (objects[c]->holds_strings)
            sources.cells.emplace_back(rows);
        else
            sources.cells.push_back(std::move(objects[c]->numbers));
    }
    norvale::parallel_for_each(cols, [&](std::size_t c) {
        if (!encoded[c]) return;
        const auto texts = objects[c]->texts.rows();
        const auto& codes = encoded[c]->of_text;
        double* out = sources.cells[owner_of[c]].data();
        for (std::size_t r = 0; r < rows; ++r) out[r] = codes[texts[r]];
    });
    for (std::size_t c = 0; c < cols; ++c) {
        const Column& column = layout->columns[c];
        if (column.convert)
            sources.columns.push_back({column.base, column.stride, *column.convert});
        else
            sources.columns.push_back(norvale::StridedColumn::of(sources.cells[owner_of[c]]));
    }
    sources.info = encoding_info(encoded);
    sources.owners = std::move(layout->owners);
    return Sources(std::move(sources));
}

PyResult<std::optional<ColumnsRead>> read_by_columns(PyObject* data, bool frame) {
    NV_ASSIGN_OR_RETURN(auto layout, frame ? frame_layout(data) : array_layout(data));
    if (!layout) return std::optional<ColumnsRead>{};
    const std::size_t cols = layout->columns.size();
    // Every cell is written below: number columns in bulk, the others when
    // they are placed.
    auto matrix = Matrix::for_overwrite(layout->rows, cols);
    read_number_columns(*layout, matrix);

    std::vector<std::optional<ColumnCells>> objects(cols);
    std::vector<Ref> held;
    bool plain_cells = true;
    for (std::size_t c = 0; c < cols; ++c) {
        if (layout->columns[c].convert) continue;
        objects[c].emplace();
        NV_RETURN_IF_ERROR(read_object_column(layout->columns[c], layout->rows, *objects[c], held,
                                              plain_cells));
    }
    EncodingInfo info = place_columns(objects, matrix);
    return std::optional(ColumnsRead{std::move(matrix), std::move(info), plain_cells});
}

}  // namespace tabseam::py
