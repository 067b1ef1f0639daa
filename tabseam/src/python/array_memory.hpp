#pragma once
// Where the cells of a NumPy array lie and what they hold, read through the
// buffer protocol: the one reader of array memory for both extensions.
#include <Python.h>

#include <cstddef>
#include <optional>
#include <vector>

#include "python/ref.hpp"

namespace tabseam::py {

// What each cell of a buffer holds, read from its struct-module format: a
// number ('b' bool, 'i' signed or 'u' unsigned integer, 'f' floating point)
// of `size` bytes, stored in the other byte order than this machine's when
// `swapped`; an object reference ('O'); or anything else (kind 0).
struct CellFormat {
    char kind = 0;
    std::size_t size = 0;
    bool swapped = false;
};

CellFormat cell_format(const Py_buffer& view);

// Where a NumPy array's cells are, as its buffer reports it.
struct ArrayMemory {
    const char* data = nullptr;
    std::vector<Py_ssize_t> shape;
    std::vector<Py_ssize_t> strides;  // in bytes, one per dimension
    CellFormat cells;
};

// The memory layout of `array`, an ndarray kept alive by the caller: its
// cells stay where they are for as long as it lives, so the buffer is let go
// at once. Nothing when it exports no buffer (dates, durations).
PyResult<std::optional<ArrayMemory>> array_memory(PyObject* array);

}  // namespace tabseam::py
