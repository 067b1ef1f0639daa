#pragma once
// What every fuzz target does with its bytes: load them as a state record
// with the state codec, prove that what loaded survives encoding and loading
// again unchanged, and run the model over a small fixed table. A broken
// promise aborts, so libFuzzer keeps the input as a crash.
//
// Adding a target is one file, tests/fuzz/<record>_fuzz.cpp (CMake globs
// *_fuzz.cpp; `make fuzz` runs every target it finds, with a seed corpus
// from tests/fuzz/corpus/<record>_fuzz/ when that directory exists):
//
//     #include "fuzz_support.hpp"
//     extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
//         const auto state = norvale::fuzz::load<MyRecord>(data, size, /*canonical=*/true);
//         if (!state) return 0;
//         ... run the model on norvale::fuzz::fixed_table(columns) ...
//         return 0;
//     }
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "codec/state_codec.hpp"
#include "utils/errors.hpp"
#include "utils/matrix.hpp"

namespace norvale::fuzz {

// Loaded states are run only on tables up to this width; wider states are
// still decoded and round-tripped.
inline constexpr std::size_t kMaxColumns = 24;

[[noreturn]] inline void fail(std::string_view what) {
    std::fprintf(stderr, "fuzz check failed: %.*s\n", static_cast<int>(what.size()), what.data());
    std::abort();
}

// ---- equality of decoded values, f64 by bit pattern (NaN payloads too) ----

template <class T>
bool same(const T& a, const T& b);

namespace detail {

template <class Tuple, std::size_t... I>
bool same_elements(const Tuple& a, const Tuple& b, std::index_sequence<I...>) {
    return (same(std::get<I>(a), std::get<I>(b)) && ...);
}

template <class Tuple>
bool same_tuple(const Tuple& a, const Tuple& b) {
    return same_elements(a, b, std::make_index_sequence<std::tuple_size_v<Tuple>>());
}

}  // namespace detail

template <class T>
bool same(const T& a, const T& b) {
    using namespace codec;
    if constexpr (std::same_as<T, double>) {
        return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
    } else if constexpr (std::same_as<T, bool> || Number<T> || std::same_as<T, std::string> ||
                         PlainEnum<T>) {
        return a == b;
    } else if constexpr (IsVariant<T>::value) {
        if (a.index() != b.index()) return false;
        return std::visit(
            [&](const auto& left) {
                using Alternative = std::remove_cvref_t<decltype(left)>;
                return same(left, std::get<Alternative>(b));
            },
            a);
    } else if constexpr (IsBox<T>::value) {
        return same(*a, *b);
    } else if constexpr (IsOptional<T>::value) {
        if (a.has_value() != b.has_value()) return false;
        return !a || same(*a, *b);
    } else if constexpr (IsSeq<T>::value) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a[i], b[i])) return false;
        return true;
    } else if constexpr (IsMap<T>::value) {
        if (a.size() != b.size()) return false;
        for (const auto& [key, mapped] : a) {
            const auto found = b.find(key);
            if (found == b.end() || !same(mapped, found->second)) return false;
        }
        return true;
    } else if constexpr (IsTuple<T>::value) {
        return detail::same_tuple(a, b);
    } else if constexpr (std::same_as<T, Array1>) {
        return same(a.values, b.values);
    } else if constexpr (std::same_as<T, Matrix>) {
        if (a.rows() != b.rows() || a.cols() != b.cols()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!same(a.cells()[i], b.cells()[i])) return false;
        return true;
    } else if constexpr (RecordType<T>) {
        return detail::same_tuple(T::fields(a), T::fields(b));
    } else {
        static_assert(sizeof(T) == 0, "no type word for this type");
    }
}

// ---- the state round trip ----

// Decodes `data` as a T. When it loads, encoding it again must give bytes
// that load to an equal value; with `canonical` (records without maps,
// whose encoding is unique) those bytes must also be exactly the prefix of
// `data` the decoder read.
template <class T>
std::optional<T> load(const std::uint8_t* data, std::size_t size, bool canonical) {
    const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
    auto decoded = codec::decode<T>(input);
    if (!decoded) {
        if (decoded.error().empty()) fail("a failed decode gave no reason");
        return std::nullopt;
    }
    const std::vector<std::byte> bytes = codec::encode(*decoded);
    if (bytes.size() != codec::encoded_size(*decoded)) fail("encoded size differs from its size pass");
    if (bytes.size() > size) fail("the encoding is longer than the bytes it was read from");
    if (canonical && std::memcmp(bytes.data(), data, bytes.size()) != 0)
        fail("the encoding differs from the bytes it was read from");
    auto again = codec::decode<T>(bytes);
    if (!again) fail("an encoded state does not load: " + again.error());
    if (!same(*decoded, *again)) fail("encoding and loading changed the state");
    return std::move(*decoded);
}

// ---- the fixed table ----

// Six rows of `columns` columns: label-code-like and fractional values,
// negatives, zeros, -0.0, and missing cells in every column but with at
// least one observed cell per column (a fit needs one).
inline Matrix fixed_table(std::size_t columns) {
    static constexpr double kCycle[] = {0.0, 1.0, 2.5, -3.0, 1.0, -0.0, 7.25, 2.0, 0.5};
    Matrix table(6, columns);
    for (std::size_t r = 0; r < table.rows(); ++r)
        for (std::size_t c = 0; c < columns; ++c) {
            const std::size_t k = r * 5 + c * 3;
            table(r, c) = (r + c) % 3 == 1 ? std::nan("") : kCycle[k % std::size(kCycle)];
        }
    return table;
}

// An imputer's output has the input's shape and keeps every observed cell.
inline void check_filled(const Matrix& input, const Matrix& output) {
    if (output.rows() != input.rows() || output.cols() != input.cols())
        fail("the filled table has another shape");
    for (std::size_t i = 0; i < input.size(); ++i) {
        const double in = input.cells()[i];
        if (!std::isnan(in) && !same(in, output.cells()[i])) fail("an observed cell changed");
    }
}

// Runs a fallible step; an Errors value is an ordinary outcome, but its
// message must render.
template <class T>
std::optional<T> ok_or_none(Result<T> result) {
    if (!result) {
        if (result.error().render().empty()) fail("an error without a message");
        return std::nullopt;
    }
    return std::move(*result);
}

inline bool ok_or_false(Status status) {
    if (!status) {
        if (status.error().render().empty()) fail("an error without a message");
        return false;
    }
    return true;
}

}  // namespace norvale::fuzz
