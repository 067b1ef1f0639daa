#include "python/convert.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <format>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <string_view>
#include <unordered_map>

#include <unistd.h>

#include "lib/columns.hpp"
#include "python/column_reader.hpp"
#include "python/exceptions.hpp"
#include "utils/category_code.hpp"
#include "utils/parallel.hpp"

namespace tabseam::py {
namespace {

using norvale::Matrix;

// ---- small Python helpers ----

PyResult<Ref> import(const char* name) { return checked(PyImport_ImportModule(name)); }

PyResult<Ref> attribute(PyObject* object, const char* name) {
    return checked(PyObject_GetAttrString(object, name));
}

PyResult<std::string> utf8(PyObject* text) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) return error_set();
    return std::string(data, static_cast<std::size_t>(size));
}

PyResult<std::string> type_name(PyObject* object) {
    NV_ASSIGN_OR_RETURN(Ref name, checked(PyType_GetName(Py_TYPE(object))));
    return utf8(name.get());
}

PyResult<Ref> str_of(std::string_view text) {
    return checked(
        PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

PyResult<Ref> cell_key(std::size_t row, std::size_t col) {
    return checked(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(row),
                                 static_cast<Py_ssize_t>(col)));
}

// ---- container and column names ----

enum class Container { Array, DataFrame };

PyResult<Container> recognise(PyObject* data) {
    NV_ASSIGN_OR_RETURN(std::string name, type_name(data));
    if (name == "ndarray" || name == "memmap") return Container::Array;
    if (name == "DataFrame") return Container::DataFrame;
    PySys_FormatStdout("%s\n", name.c_str());
    return raise(PyExc_TypeError,
                 std::format("Unsupported type: '{}'. Supported types are: {}", name,
                             "numpy.ndarray, pandas.DataFrame"));
}

// The names when `columns` is a sequence of str (and not a str itself).
PyResult<std::optional<std::vector<std::string>>> string_names(PyObject* columns) {
    if (PyUnicode_Check(columns) || !PySequence_Check(columns))
        return std::optional<std::vector<std::string>>{};
    Ref items = Ref::steal(PySequence_Fast(columns, "columns"));
    if (!items) {
        PyErr_Clear();
        return std::optional<std::vector<std::string>>{};
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        if (!PyUnicode_Check(item)) return std::optional<std::vector<std::string>>{};
        NV_ASSIGN_OR_RETURN(std::string name, utf8(item));
        names.push_back(std::move(name));
    }
    return std::optional(std::move(names));
}

struct ColumnNames {
    std::vector<std::string> names;
    // Every label was a str or an int: no __index__ of the caller's ran.
    bool plain = true;
};

// Column names as strings: str labels as they are, integer labels in
// decimal. Other labels raise the integer conversion's error.
PyResult<ColumnNames> column_names(PyObject* frame) {
    NV_ASSIGN_OR_RETURN(Ref columns, attribute(frame, "columns"));
    NV_ASSIGN_OR_RETURN(auto names, string_names(columns.get()));
    if (names) return ColumnNames{std::move(*names)};

    NV_ASSIGN_OR_RETURN(Ref list, checked(PyObject_CallMethod(columns.get(), "tolist", nullptr)));
    Ref items = Ref::steal(PySequence_Fast(list.get(), "columns.tolist() must return a list"));
    if (!items) return error_set();
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
    ColumnNames decimal;
    decimal.names.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PySequence_Fast_GET_ITEM(items.get(), i);
        decimal.plain = decimal.plain && PyLong_Check(item);
        const long long label = PyLong_AsLongLong(item);
        if (label == -1 && PyErr_Occurred()) return error_set();
        decimal.names.push_back(std::to_string(label));
    }
    return decimal;
}

// ---- the float64 fast path ----

bool is_native_f64(const Py_buffer& view) {
    const CellFormat cells = cell_format(view);
    return cells.kind == 'f' && cells.size == sizeof(double) && !cells.swapped;
}

// A two-dimensional native float64 array, copied in logical order; nothing
// when `data` is any other array.
PyResult<std::optional<Matrix>> read_f64_array(PyObject* data) {
    Py_buffer view;
    if (PyObject_GetBuffer(data, &view, PyBUF_RECORDS_RO) < 0) {
        // Arrays that cannot export a strided buffer (object or datetime
        // arrays, say) take the element-wise path.
        PyErr_Clear();
        return std::optional<Matrix>{};
    }
    struct Release {
        Py_buffer* view;
        ~Release() { PyBuffer_Release(view); }
    } release{&view};
    if (view.ndim != 2 || !is_native_f64(view)) return std::optional<Matrix>{};

    const auto rows = static_cast<std::size_t>(view.shape[0]);
    const auto cols = static_cast<std::size_t>(view.shape[1]);
    Matrix matrix(rows, cols);
    if (PyBuffer_IsContiguous(&view, 'C')) {
        if (matrix.size() > 0)
            std::memcpy(matrix.cells().data(), view.buf, matrix.size() * sizeof(double));
        return std::optional(std::move(matrix));
    }
    const auto* base = static_cast<const char*>(view.buf);
    for (std::size_t r = 0; r < rows; ++r) {
        const char* row = base + static_cast<Py_ssize_t>(r) * view.strides[0];
        for (std::size_t c = 0; c < cols; ++c)
            std::memcpy(&matrix(r, c), row + static_cast<Py_ssize_t>(c) * view.strides[1],
                        sizeof(double));
    }
    return std::optional(std::move(matrix));
}

// ---- the element-wise path ----

// Room reserved per column before reading: a claimed shape is not trusted
// with more, the columns grow with what is actually read.
constexpr std::size_t kReservedRows = 1 << 16;

// The bytes this machine could ever give one table: its physical memory.
// A container only claims its shape, and its cells are read one call at a
// time, so a shape beyond this would allocate or loop for nothing.
std::size_t addressable_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || page_size <= 0) return static_cast<std::size_t>(PY_SSIZE_T_MAX);
    return static_cast<std::size_t>(pages) * static_cast<std::size_t>(page_size);
}

PyResult<std::pair<std::size_t, std::size_t>> table_shape(PyObject* data) {
    NV_ASSIGN_OR_RETURN(Ref shape, attribute(data, "shape"));
    if (!PyTuple_Check(shape.get()) || PyTuple_GET_SIZE(shape.get()) != 2)
        return raise(PyExc_TypeError, "the table's shape must be a pair (rows, columns)");
    std::size_t dims[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        const std::size_t value = PyLong_AsSize_t(PyTuple_GET_ITEM(shape.get(), i));
        if (value == static_cast<std::size_t>(-1) && PyErr_Occurred()) return error_set();
        dims[i] = value;
    }
    const auto cells = Matrix::cell_count(dims[0], dims[1]);
    if (!cells || *cells > static_cast<std::size_t>(PY_SSIZE_T_MAX) / sizeof(double) ||
        *cells > addressable_bytes() / sizeof(double))
        return raise(PyExc_ValueError,
                     std::format("a table of shape ({}, {}) is too large", dims[0], dims[1]));
    return std::pair{dims[0], dims[1]};
}

PyResult<std::vector<std::optional<ColumnCells>>> read_cells(PyObject* source, std::size_t rows,
                                                              std::size_t cols) {
    std::vector<std::optional<ColumnCells>> columns;
    for (std::size_t c = 0; c < cols; ++c) {
        ColumnCells& column = columns.emplace_back().emplace();
        column.numbers.reserve(std::min(rows, kReservedRows));
        for (std::size_t r = 0; r < rows; ++r) {
            // Every cell is a call into the caller's code: Ctrl-C ends the read.
            if (PyErr_CheckSignals() < 0) return error_set();
            NV_ASSIGN_OR_RETURN(Ref key, cell_key(r, c));
            NV_ASSIGN_OR_RETURN(Ref cell, checked(PyObject_GetItem(source, key.get())));
            NV_RETURN_IF_ERROR(read_cell(cell.get(), column));
        }
    }
    return columns;
}

PyStatus check_name_count(std::size_t names, std::size_t cols) {
    if (names == cols) return {};
    return raise(PyExc_ValueError,
                 std::format("the DataFrame has {} column names for {} columns", names, cols));
}

// The reference reader: one item access with a (row, column) key per cell.
PyResult<ColumnsRead> read_elementwise(PyObject* data, const Out& out) {
    NV_ASSIGN_OR_RETURN(auto shape, table_shape(data));
    const auto [rows, cols] = shape;
    const auto* frame = std::get_if<OutDataFrame>(&out);
    if (frame) NV_RETURN_IF_ERROR(check_name_count(frame->columns.size(), cols));
    Ref source = frame ? Ref::steal(PyObject_GetAttrString(data, "values")) : Ref::borrow(data);
    if (!source) return error_set();
    NV_ASSIGN_OR_RETURN(auto columns, read_cells(source.get(), rows, cols));
    auto matrix = Matrix::for_overwrite(rows, cols);
    EncodingInfo info = place_columns(columns, matrix);
    // Item access may be the caller's code, and so may every cell it gives.
    return ColumnsRead{std::move(matrix), std::move(info), false};
}

// Genuine arrays and DataFrames column by column, anything else cell by cell.
PyResult<ColumnsRead> read_values(PyObject* data, const Out& out) {
    const auto* frame = std::get_if<OutDataFrame>(&out);
    NV_ASSIGN_OR_RETURN(auto by_columns, read_by_columns(data, frame != nullptr));
    if (!by_columns) return read_elementwise(data, out);
    if (frame) NV_RETURN_IF_ERROR(check_name_count(frame->columns.size(), by_columns->matrix.cols()));
    return std::move(*by_columns);
}

// What a conversion learns before it reads any cell: the kind of table,
// its column names, and the cells of a float64 array, which need no encoding.
struct ConversionStart {
    Out out = OutArray{};
    // Reading the names ran none of the caller's code.
    bool plain_names = true;
    std::optional<Matrix> f64;
};

PyResult<ConversionStart> start_conversion(PyObject* data,
                                           std::optional<norvale::StringEncoding> encoding) {
    NV_ASSIGN_OR_RETURN(Container container, recognise(data));
    ConversionStart start;
    if (container == Container::DataFrame) {
        NV_ASSIGN_OR_RETURN(auto names, column_names(data));
        start.out = OutDataFrame{std::move(names.names)};
        start.plain_names = names.plain;
    } else {
        NV_ASSIGN_OR_RETURN(start.f64, read_f64_array(data));
        if (start.f64) return start;
    }
    if (!encoding) return raise(PyExc_Exception, "Provide a way to encode String!");
    return start;
}

// The cells of a table that needs an encoding, read into a matrix.
PyResult<Converted> finish_conversion(PyObject* data, ConversionStart start) {
    NV_ASSIGN_OR_RETURN(auto read, read_values(data, start.out));
    return Converted{std::move(start.out), std::move(read.matrix), std::move(read.info),
                     start.plain_names && read.plain_cells};
}

// ---- output ----

// The Python object that owns output cells; NumPy arrays over them keep it
// as their base. It is not part of any module.
struct CellOwner {
    PyObject_HEAD
    OutputCells::Store* store;
};

int owner_getbuffer(PyObject* self, Py_buffer* view, int flags) {
    static double no_cells = 0.0;
    auto& cells = reinterpret_cast<CellOwner*>(self)->store->cells;
    void* data = cells.empty() ? &no_cells : cells.data();
    return PyBuffer_FillInfo(view, self, data,
                             static_cast<Py_ssize_t>(cells.size() * sizeof(double)), 0, flags);
}

void owner_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    delete reinterpret_cast<CellOwner*>(self)->store;
    type->tp_free(self);
    Py_DECREF(type);
}

PyType_Slot owner_slots[] = {
    {Py_bf_getbuffer, reinterpret_cast<void*>(&owner_getbuffer)},
    {Py_tp_dealloc, reinterpret_cast<void*>(&owner_dealloc)},
    {Py_tp_doc, const_cast<char*>("Cells of an imputed table, owned by its NumPy array.")},
    {0, nullptr},
};

PyType_Spec owner_spec = {"tabseam.TableCells", sizeof(CellOwner), 0, Py_TPFLAGS_DEFAULT,
                          owner_slots};

PyResult<Ref> new_owner(std::unique_ptr<OutputCells::Store> store) {
    // Created once per process and kept, like the panic exception class.
    static PyObject* const type = PyType_FromSpec(&owner_spec);
    if (!type) return raise_panic("cannot create the output cell type");
    auto* tp = reinterpret_cast<PyTypeObject*>(type);
    PyObject* owner = tp->tp_alloc(tp, 0);
    if (!owner) return error_set();
    reinterpret_cast<CellOwner*>(owner)->store = store.release();
    return Ref::steal(owner);
}

// A float64 NumPy array of shape (rows, cols) over the owner's cells, with
// the owner as its base (returns a new reference).
PyResult<Ref> array_over(PyObject* owner, std::size_t rows, std::size_t cols) {
    NV_ASSIGN_OR_RETURN(Ref numpy, import("numpy"));
    NV_ASSIGN_OR_RETURN(Ref constructor, attribute(numpy.get(), "ndarray"));
    NV_ASSIGN_OR_RETURN(Ref shape, checked(Py_BuildValue("(nn)", static_cast<Py_ssize_t>(rows),
                                                         static_cast<Py_ssize_t>(cols))));
    NV_ASSIGN_OR_RETURN(Ref kwargs, checked(PyDict_New()));
    NV_ASSIGN_OR_RETURN(Ref dtype, str_of("float64"));
    NV_RETURN_IF_ERROR(checked_status(PyDict_SetItemString(kwargs.get(), "shape", shape.get())));
    NV_RETURN_IF_ERROR(checked_status(PyDict_SetItemString(kwargs.get(), "dtype", dtype.get())));
    NV_RETURN_IF_ERROR(checked_status(PyDict_SetItemString(kwargs.get(), "buffer", owner)));
    NV_ASSIGN_OR_RETURN(Ref args, checked(PyTuple_New(0)));
    return checked(PyObject_Call(constructor.get(), args.get(), kwargs.get()));
}

const DecodeMap& decode_map_of(const EncodingInfo& info, std::uint64_t col,
                               norvale::MatrixView table) {
    if (col >= table.cols) norvale::panic("string column index beyond the table");
    const auto found = info.decode_maps.find(col);
    if (found == info.decode_maps.end()) norvale::panic("string column without a decode map");
    return found->second;
}

// The label object of each code of one string column, made once and shared
// by every cell of that code; `missing` stands for NaN and for codes without
// a label. A table's own codes run from 0, so most sit in a vector.
class LabelObjects {
public:
    LabelObjects(const DecodeMap& map, Ref missing)
        : map_(map), missing_(std::move(missing)), dense_(map.size()) {}

    // A borrowed reference, valid while this object lives.
    PyResult<PyObject*> of(double cell) {
        if (std::isnan(cell)) return missing_.get();
        const std::uint64_t code = norvale::saturating_code(cell);
        Ref& label = code < dense_.size() ? dense_[code] : sparse_[code];
        if (!label) {
            NV_ASSIGN_OR_RETURN(label, make(code));
        }
        return label.get();
    }

private:
    PyResult<Ref> make(std::uint64_t code) const {
        const auto found = map_.find(code);
        if (found == map_.end()) return Ref::borrow(missing_.get());
        return str_of(found->second);
    }

    const DecodeMap& map_;
    Ref missing_;
    std::vector<Ref> dense_;
    std::unordered_map<std::uint64_t, Ref> sparse_;
};

// The cells of a NumPy object array that has just been made, as a pointer
// to the first one and the byte steps between rows and between columns.
struct ObjectCells {
    char* first;
    Py_ssize_t row_step;
    Py_ssize_t col_step;
};

PyResult<ObjectCells> object_cells(PyObject* objects, std::size_t rows, std::size_t cols,
                                   std::size_t ndim) {
    NV_ASSIGN_OR_RETURN(auto memory, array_memory(objects));
    const bool fits = memory && memory->cells.kind == 'O' && memory->shape.size() == ndim &&
                      static_cast<std::size_t>(memory->shape[0]) == rows &&
                      (ndim == 1 || static_cast<std::size_t>(memory->shape[1]) == cols);
    if (!fits) norvale::panic("a new object array has an unexpected layout");
    return ObjectCells{const_cast<char*>(memory->data), memory->strides[0],
                       ndim == 2 ? memory->strides[1] : 0};
}

// The cells of column `col`, side by side, copied on the pool: labels are
// then made from contiguous codes, rather than from cells a whole table
// row apart.
std::vector<double> column_codes(norvale::MatrixView table, std::uint64_t col) {
    if (col >= table.cols) norvale::panic("string column index beyond the table");
    std::vector<double> codes(table.rows);
    constexpr std::size_t kRowsPerTask = 8192;
    norvale::parallel_for_each((table.rows + kRowsPerTask - 1) / kRowsPerTask, [&](std::size_t task) {
        const std::size_t end = std::min(table.rows, (task + 1) * kRowsPerTask);
        for (std::size_t row = task * kRowsPerTask; row < end; ++row) codes[row] = table(row, col);
    });
    return codes;
}

// Puts the label of each of a column's codes into the object array's
// column at `target`, releasing what the array held there.
PyStatus write_labels(std::span<const double> codes, LabelObjects& labels, char* target,
                      Py_ssize_t row_step) {
    for (std::size_t row = 0; row < codes.size(); ++row) {
        NV_ASSIGN_OR_RETURN(PyObject* label, labels.of(codes[row]));
        char* slot = target + static_cast<Py_ssize_t>(row) * row_step;
        PyObject* old = nullptr;
        std::memcpy(&old, slot, sizeof old);
        PyObject* fresh = Py_NewRef(label);
        std::memcpy(slot, &fresh, sizeof fresh);
        Py_XDECREF(old);
    }
    return {};
}

// Array output: every cell becomes an object, a string column's cell its
// code's label, or "NaN" when it has none. A NaN cell (still missing) also
// gives "NaN", never a real label.
PyResult<Ref> decoded_array(norvale::MatrixView table, Ref array, const EncodingInfo& info) {
    NV_ASSIGN_OR_RETURN(Ref objects, checked(PyObject_CallMethod(array.get(), "astype", "s", "object")));
    NV_ASSIGN_OR_RETURN(ObjectCells cells, object_cells(objects.get(), table.rows, table.cols, 2));
    for (const std::uint64_t col : info.cat_cols) {
        const DecodeMap& map = decode_map_of(info, col, table);
        NV_ASSIGN_OR_RETURN(Ref missing, str_of("NaN"));
        LabelObjects labels(map, std::move(missing));
        char* target = cells.first + static_cast<Py_ssize_t>(col) * cells.col_step;
        NV_RETURN_IF_ERROR(write_labels(column_codes(table, col), labels, target, cells.row_step));
    }
    return objects;
}

// DataFrame output: NaN and codes without a label become None. Returns a
// 1-D object array.
PyResult<Ref> column_objects(std::span<const double> codes, const DecodeMap& map) {
    NV_ASSIGN_OR_RETURN(Ref numpy, import("numpy"));
    // A new object array holds None in every cell.
    NV_ASSIGN_OR_RETURN(Ref objects, checked(PyObject_CallMethod(numpy.get(), "empty", "(ns)",
                                                                 static_cast<Py_ssize_t>(codes.size()),
                                                                 "object")));
    NV_ASSIGN_OR_RETURN(ObjectCells cells, object_cells(objects.get(), codes.size(), 1, 1));
    LabelObjects labels(map, Ref::borrow(Py_None));
    NV_RETURN_IF_ERROR(write_labels(codes, labels, cells.first, cells.row_step));
    return objects;
}

// The column names as a list of str.
PyResult<Ref> name_list(const std::vector<std::string>& columns) {
    NV_ASSIGN_OR_RETURN(Ref names, checked(PyList_New(static_cast<Py_ssize_t>(columns.size()))));
    for (std::size_t i = 0; i < columns.size(); ++i) {
        NV_ASSIGN_OR_RETURN(Ref name, str_of(columns[i]));
        PyList_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), name.release());
    }
    return names;
}

// pandas.DataFrame(data, copy=False), with `columns` when given.
PyResult<Ref> call_frame(PyObject* data, PyObject* columns) {
    NV_ASSIGN_OR_RETURN(Ref pandas, import("pandas"));
    NV_ASSIGN_OR_RETURN(Ref constructor, attribute(pandas.get(), "DataFrame"));
    NV_ASSIGN_OR_RETURN(Ref args, checked(PyTuple_Pack(1, data)));
    NV_ASSIGN_OR_RETURN(Ref kwargs, checked(PyDict_New()));
    if (columns)
        NV_RETURN_IF_ERROR(checked_status(PyDict_SetItemString(kwargs.get(), "columns", columns)));
    NV_RETURN_IF_ERROR(checked_status(PyDict_SetItemString(kwargs.get(), "copy", Py_False)));
    return checked(PyObject_Call(constructor.get(), args.get(), kwargs.get()));
}

// The DataFrame is built over the array itself: no further copy of the cells.
PyResult<Ref> new_frame(PyObject* array, const std::vector<std::string>& columns) {
    NV_ASSIGN_OR_RETURN(Ref names, name_list(columns));
    return call_frame(array, names.get());
}

// A DataFrame whose string columns hold their labels, as object columns,
// and whose other columns are views of the array's columns, made in one
// constructor call from the columns by position (repeated names cannot mix
// columns up), then named. Replacing each string column of a frame over the
// whole array would copy its labels once more.
PyResult<Ref> labelled_frame(PyObject* array, norvale::MatrixView table,
                             const std::vector<std::string>& columns, const EncodingInfo& info) {
    std::vector<char> is_string(table.cols, 0);
    for (const std::uint64_t col : info.cat_cols) {
        if (col >= table.cols) norvale::panic("string column index beyond the table");
        is_string[col] = 1;
    }
    NV_ASSIGN_OR_RETURN(Ref by_position, checked(PyDict_New()));
    NV_ASSIGN_OR_RETURN(Ref all_rows, checked(PySlice_New(nullptr, nullptr, nullptr)));
    for (std::size_t col = 0; col < table.cols; ++col) {
        NV_ASSIGN_OR_RETURN(Ref position, checked(PyLong_FromSize_t(col)));
        Ref values;
        if (is_string[col]) {
            const DecodeMap& map = decode_map_of(info, col, table);
            NV_ASSIGN_OR_RETURN(values, column_objects(column_codes(table, col), map));
        } else {
            NV_ASSIGN_OR_RETURN(Ref key, checked(PyTuple_Pack(2, all_rows.get(), position.get())));
            NV_ASSIGN_OR_RETURN(values, checked(PyObject_GetItem(array, key.get())));
        }
        NV_RETURN_IF_ERROR(
            checked_status(PyDict_SetItem(by_position.get(), position.get(), values.get())));
    }
    NV_ASSIGN_OR_RETURN(Ref frame, call_frame(by_position.get(), nullptr));
    NV_ASSIGN_OR_RETURN(Ref names, name_list(columns));
    NV_RETURN_IF_ERROR(checked_status(PyObject_SetAttrString(frame.get(), "columns", names.get())));
    return frame;
}

// A native float64 two-dimensional buffer of `data` in the order `contiguity`
// asks for (PyBUF_C_CONTIGUOUS or PyBUF_F_CONTIGUOUS), its cells aligned so
// that they are read as doubles where they lie; nothing otherwise.
PyResult<std::unique_ptr<Py_buffer, BufferRelease>> borrow_f64(PyObject* data,
                                                               int contiguity = PyBUF_C_CONTIGUOUS) {
    auto view = std::make_unique<Py_buffer>();
    if (PyObject_GetBuffer(data, view.get(), contiguity | PyBUF_FORMAT) < 0) {
        PyErr_Clear();
        return std::unique_ptr<Py_buffer, BufferRelease>{};
    }
    std::unique_ptr<Py_buffer, BufferRelease> held(view.release());
    if (held->ndim != 2 || !is_native_f64(*held) ||
        reinterpret_cast<std::uintptr_t>(held->buf) % alignof(double) != 0)
        return std::unique_ptr<Py_buffer, BufferRelease>{};
    return held;
}

}  // namespace

void BufferRelease::operator()(Py_buffer* view) const {
    PyBuffer_Release(view);
    delete view;
}

TableInput::TableInput(Converted converted)
    : out(std::move(converted.out)),
      info(std::move(converted.info)),
      matrix_(std::move(converted.matrix)),
      view_(matrix_.view()),
      reusable_(converted.plain) {}

TableInput::TableInput(Out out_kind, std::unique_ptr<Py_buffer, BufferRelease> borrowed)
    : out(std::move(out_kind)), borrowed_(std::move(borrowed)) {
    view_ = {static_cast<const double*>(borrowed_->buf), static_cast<std::size_t>(borrowed_->shape[0]),
             static_cast<std::size_t>(borrowed_->shape[1])};
}

TableInput TableInput::by_columns(Out out_kind, std::optional<EncodingInfo> info,
                                  std::unique_ptr<Py_buffer, BufferRelease> borrowed) {
    TableInput table(std::move(out_kind), std::move(borrowed));
    table.info = std::move(info);
    // The cells as columns where they lie, each one's cells together.
    ColumnSources sources;
    sources.rows = table.view_.rows;
    for (std::size_t col = 0; col < table.view_.cols; ++col)
        sources.columns.push_back(norvale::StridedColumn::of(
            {table.view_.data + col * table.view_.rows, table.view_.rows}));
    table.sources_ = std::move(sources);
    table.view_.data = nullptr;  // the shape stays, for the output
    return table;
}

TableInput TableInput::in_place(Out out_kind, ColumnSources sources, bool plain_names) {
    TableInput table(Converted{std::move(out_kind), norvale::Matrix(), std::move(sources.info),
                               plain_names});
    table.view_ = {nullptr, sources.rows, sources.columns.size()};
    table.sources_ = std::move(sources);
    return table;
}

norvale::MatrixView TableInput::view() const {
    if (sources_) norvale::panic("cells left in place read as a matrix");
    return view_;
}

std::optional<norvale::StridedColumnsView> TableInput::sources() const {
    if (!sources_) return std::nullopt;
    return sources_->view();
}

std::size_t TableInput::cols() const { return view_.cols; }

void TableInput::release_cells() {
    sources_.reset();
    borrowed_.reset();
    matrix_ = norvale::Matrix();
    view_ = {};
}

namespace {

// The float64 block of a DataFrame of one float64 dtype, borrowed when its
// cells lie in row order, or (when `column_order` allows) in column order.
// Nothing for any other frame, which is then converted.
PyResult<std::optional<TableInput>> borrow_frame(PyObject* data, bool column_order) {
    using Borrowed = std::optional<TableInput>;
    // The names first, as pyany_to_vec reads them, so that errors come in
    // the same order.
    NV_ASSIGN_OR_RETURN(auto labels, column_names(data));
    auto& names = labels.names;
    NV_ASSIGN_OR_RETURN(Ref values, uniform_frame_values(data));
    if (!values) return Borrowed{};
    NV_ASSIGN_OR_RETURN(auto borrowed, borrow_f64(values.get(), PyBUF_C_CONTIGUOUS));
    if (!borrowed && column_order) {
        NV_ASSIGN_OR_RETURN(borrowed, borrow_f64(values.get(), PyBUF_F_CONTIGUOUS));
        column_order = static_cast<bool>(borrowed);
    } else {
        column_order = false;
    }
    if (!borrowed) return Borrowed{};
    NV_RETURN_IF_ERROR(check_name_count(names.size(), static_cast<std::size_t>(borrowed->shape[1])));
    // A frame of one number dtype has no string columns: no labels to keep,
    // but label encoding ran, as it does when such a frame is converted.
    Out out = OutDataFrame{std::move(names)};
    if (column_order)
        return Borrowed(TableInput::by_columns(std::move(out), EncodingInfo{}, std::move(borrowed)));
    TableInput table(std::move(out), std::move(borrowed));
    table.info = EncodingInfo{};
    return Borrowed(std::move(table));
}

// How a pass wants the cells it reads.
enum class Reading {
    Rows,     // a row-major matrix
    Columns,  // a row-major matrix, or a borrowed column-ordered block
    InPlace,  // either, or the columns where they lie
};

// pyany_to_vec, keeping a table that read_sources serves where it lies.
PyResult<TableInput> convert_in_place(PyObject* data,
                                      std::optional<norvale::StringEncoding> encoding) {
    NV_ASSIGN_OR_RETURN(auto start, start_conversion(data, encoding));
    if (start.f64)
        return TableInput(Converted{std::move(start.out), std::move(*start.f64), std::nullopt});
    const auto* frame = std::get_if<OutDataFrame>(&start.out);
    NV_ASSIGN_OR_RETURN(auto sources, read_sources(data, frame != nullptr));
    if (!sources) {
        NV_ASSIGN_OR_RETURN(auto converted, finish_conversion(data, std::move(start)));
        return TableInput(std::move(converted));
    }
    if (frame) NV_RETURN_IF_ERROR(check_name_count(frame->columns.size(), sources->columns.size()));
    return TableInput::in_place(std::move(start.out), std::move(*sources), start.plain_names);
}

PyResult<TableInput> read_any(PyObject* data, std::optional<norvale::StringEncoding> encoding,
                              Reading reading) {
    NV_ASSIGN_OR_RETURN(Container container, recognise(data));
    if (container == Container::Array) {
        NV_ASSIGN_OR_RETURN(auto borrowed, borrow_f64(data));
        if (borrowed) return TableInput(OutArray{}, std::move(borrowed));
    } else if (encoding) {
        NV_ASSIGN_OR_RETURN(auto borrowed, borrow_frame(data, reading != Reading::Rows));
        if (borrowed) return std::move(*borrowed);
    }
    if (reading == Reading::InPlace) return convert_in_place(data, encoding);
    NV_ASSIGN_OR_RETURN(auto converted, pyany_to_vec(data, encoding));
    return TableInput(std::move(converted));
}

}  // namespace

PyResult<TableInput> read_table(PyObject* data, std::optional<norvale::StringEncoding> encoding) {
    return read_any(data, encoding, Reading::Rows);
}

PyResult<TableInput> read_columns(PyObject* data, std::optional<norvale::StringEncoding> encoding) {
    return read_any(data, encoding, Reading::Columns);
}

PyResult<TableInput> read_in_place(PyObject* data, std::optional<norvale::StringEncoding> encoding) {
    return read_any(data, encoding, Reading::InPlace);
}

OutputCells::OutputCells(std::size_t rows, std::size_t cols)
    : store_(std::make_unique<Store>(norvale::Matrix::for_overwrite(rows, cols).take_cells())),
      rows_(rows),
      cols_(cols) {}

OutputCells OutputCells::reuse(TableInput& table) {
    if (table.borrowed_ || table.sources_) return OutputCells(table.view_.rows, table.view_.cols);
    OutputCells cells;
    cells.rows_ = table.matrix_.rows();
    cells.cols_ = table.matrix_.cols();
    cells.store_ = std::make_unique<Store>(std::move(table.matrix_).take_cells());
    return cells;
}

OutputCells::OutputCells(OutputCells&&) noexcept = default;
OutputCells::~OutputCells() = default;

std::span<double> OutputCells::cells() { return store_->cells; }

PyResult<Converted> pyany_to_vec(PyObject* data, std::optional<norvale::StringEncoding> encoding) {
    NV_ASSIGN_OR_RETURN(auto start, start_conversion(data, encoding));
    if (start.f64) return Converted{std::move(start.out), std::move(*start.f64), std::nullopt};
    return finish_conversion(data, std::move(start));
}

PyResult<Ref> arr_to_out(OutputCells&& cells, Out out, const std::optional<EncodingInfo>& info) {
    const std::size_t rows = cells.rows();
    const std::size_t cols = cells.cols();
    const norvale::MatrixView table{cells.cells().data(), rows, cols};
    NV_ASSIGN_OR_RETURN(Ref owner, new_owner(std::move(cells).release()));
    NV_ASSIGN_OR_RETURN(Ref array, array_over(owner.get(), rows, cols));
    if (auto* frame_out = std::get_if<OutDataFrame>(&out)) {
        NV_RETURN_IF_ERROR(check_name_count(frame_out->columns.size(), cols));
        if (!info || info->cat_cols.empty()) return new_frame(array.get(), frame_out->columns);
        return labelled_frame(array.get(), table, frame_out->columns, *info);
    }
    if (!info) return array;
    return decoded_array(table, std::move(array), *info);
}

PyResult<Ref> arr_to_out(Matrix&& matrix, Out out, const std::optional<EncodingInfo>& info) {
    Converted converted{OutArray{}, std::move(matrix), std::nullopt};
    TableInput table(std::move(converted));
    return arr_to_out(OutputCells::reuse(table), std::move(out), info);
}

PyResult<Ref> arr_to_out(const Matrix& matrix, Out out, const std::optional<EncodingInfo>& info) {
    return arr_to_out(Matrix(matrix), std::move(out), info);
}

namespace {

PyStatus raise_empty_columns(const std::vector<std::uint64_t>& empty) {
    if (empty.empty()) return {};
    std::string list = "[";
    for (std::size_t i = 0; i < empty.size(); ++i) {
        if (i > 0) list += ", ";
        list += std::to_string(empty[i]);
    }
    list += ']';
    return raise(PyExc_ValueError,
                 std::format("The following columns contain only NaNs can {}", list));
}

}  // namespace

PyStatus raise_if_nan_col(norvale::MatrixView table) {
    return raise_empty_columns(all_empty_column(table));
}

PyStatus raise_if_nan_col(norvale::StridedColumnsView table) {
    return raise_empty_columns(all_empty_column(table));
}

PyStatus raise_if_nan_col(const TableInput& table) {
    if (const auto sources = table.sources()) return raise_if_nan_col(*sources);
    return raise_if_nan_col(table.view());
}

PyStatus check_feature_mismatch(std::size_t fitted, std::size_t provided) {
    if (fitted == provided) return {};
    return raise(PyExc_ValueError,
                 std::format("The estimator was fitted on {} features, but {} were provided!",
                             fitted, provided));
}

PyResult<Ref> raise_not_fitted() {
    Ref module = Ref::steal(PyImport_ImportModule("sklearn.exceptions"));
    if (!module) return raise_panic("cannot import sklearn.exceptions");
    Ref type = Ref::steal(PyObject_GetAttrString(module.get(), "NotFittedError"));
    if (!type || !PyType_Check(type.get())) return raise_panic("sklearn.exceptions.NotFittedError is not a class");
    return checked(PyObject_CallFunction(
        type.get(), "s",
        "This estimator is not fitted yet. Call 'fit' before using this estimator."));
}

}  // namespace tabseam::py
