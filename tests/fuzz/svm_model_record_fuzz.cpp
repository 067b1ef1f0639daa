// One stored LIBSVM model: load (the record checks run as it is read), round
// trip, and predict a few fixed feature vectors with it.
#include <array>

#include <libsvm/svm.h>

#include "fuzz_support.hpp"
#include "imputer/svm/libsvm_model.hpp"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto record = fuzz::load<SvmModelRecord>(data, size, /*canonical=*/true);
    // Precomputed kernels are refused before prediction by every caller.
    if (!record || record->kernel_type.value == kPrecomputed) return 0;
    const LibsvmModel model(*record);
    const std::array<std::array<svm_node, 4>, 4> queries{{
        {{{-1, 0.0}}},
        {{{1, 1.0}, {2, -0.5}, {-1, 0.0}}},
        {{{1, 0.25}, {3, 2.0}, {7, 1e6}, {-1, 0.0}}},
        {{{2, -3.0}, {4, 0.125}, {-1, 0.0}}},
    }};
    for (const auto& query : queries) {
        std::size_t length = 0;
        while (query[length].index != -1) ++length;
        (void)model.predict(std::span(query.data(), length + 1));
    }
    return 0;
}
