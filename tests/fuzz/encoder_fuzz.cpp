// Encoder states: load (maps included, so the encoding need not be unique:
// maps are written in hash order and a repeated key replaces the earlier
// entry), round trip, and look up every label a decode of the fixed table
// would.
#include "fuzz_support.hpp"
#include "lib/encoder.hpp"
#include "lib/label_encoding.hpp"
#include "utils/category_code.hpp"

using namespace norvale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto state = fuzz::load<tabseam::Encoder>(data, size, /*canonical=*/false);
    if (!state || !state->encoding_info) return 0;
    const tabseam::EncodingInfo& info = *state->encoding_info;
    const Matrix table = fuzz::fixed_table(fuzz::kMaxColumns);
    for (const std::uint64_t col : info.cat_cols) {
        if (col >= table.cols()) continue;  // decode refuses such tables first
        const auto map = info.decode_maps.find(col);
        if (map == info.decode_maps.end()) fuzz::fail("a loaded string column has no decode map");
        for (std::size_t r = 0; r < table.rows(); ++r) {
            const double cell = table(r, col);
            if (std::isnan(cell)) continue;
            const auto label = map->second.find(norvale::saturating_code(cell));
            if (label != map->second.end() && label->second.size() > size)
                fuzz::fail("a label longer than the state it came from");
        }
    }
    return 0;
}
