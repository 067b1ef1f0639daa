/*
 * Reads where a NumPy array's cells lie through the buffer protocol: cell_format turns the
 * struct-module format into a kind, size and byte-order flag, and array_memory asks for a strided
 * read-only buffer, copies its pointer, shape and strides, and lets it go.
 */
#include "python/array_memory.hpp"

#include <bit>
#include <string_view>
#include <utility>

#include "python/exceptions.hpp"

namespace tabseam::py {

CellFormat cell_format(const Py_buffer& view) {
    // A buffer without a format holds unsigned bytes.
    std::string_view format = view.format ? view.format : "B";
    bool swapped = false;
    // '@' and '=' are native order; on a little-endian machine '>' and '!' (network, big-endian)
    // are foreign, so "<d" there gives kind 'f', size 8, not swapped.
    if (!format.empty() && std::string_view("@=<>!").contains(format[0])) {
        constexpr char foreign = std::endian::native == std::endian::little ? '>' : '<';
        swapped = format[0] == foreign || (foreign == '>' && format[0] == '!');
        format.remove_prefix(1);
    }
    // Formats of more than one letter, such as records or repeat counts like "2d", give kind 0.
    if (format.size() != 1 || view.itemsize <= 0) return {};
    const auto size = static_cast<std::size_t>(view.itemsize);
    const char letter = format[0];
    // Floating point letters name their size; an integer's is the item's.
    char kind = 0;
    // Integer letters take their size from itemsize, so 'l' with itemsize 8 reads as an 8-byte
    // signed integer.
    if (letter == '?' && size == 1)
        kind = 'b';
    else if (std::string_view("bhilq").contains(letter))
        kind = 'i';
    else if (std::string_view("BHILQ").contains(letter))
        kind = 'u';
    else if ((letter == 'e' && size == 2) || (letter == 'f' && size == 4) ||
             (letter == 'd' && size == 8))
        kind = 'f';
    else if (letter == 'O' && size == sizeof(PyObject*))
        return {'O', size, false};
    if (kind == 0) return {};
    return {kind, size, swapped};
}

PyResult<std::optional<ArrayMemory>> array_memory(PyObject* array) {
    Py_buffer view;
    // PyBUF_RECORDS_RO asks for strides and the format string along with the data.
    if (PyObject_GetBuffer(array, &view, PyBUF_RECORDS_RO) < 0) {
        // NumPy exports no buffer of dates or durations: such arrays are
        // read cell by cell.
        if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError) &&
            !PyErr_ExceptionMatches(PyExc_BufferError))
            return error_set();
        PyErr_Clear();
        return std::optional<ArrayMemory>{};
    }
    ArrayMemory memory{static_cast<const char*>(view.buf),
                       {view.shape, view.shape + view.ndim},
                       {view.strides, view.strides + view.ndim},
                       cell_format(view)};
    PyBuffer_Release(&view);
    return std::optional(std::move(memory));
}

}  // namespace tabseam::py
