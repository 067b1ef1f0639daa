/*
 * Walks eight rows down the tree together, each lane moving one level per round until all reach
 * leaves; rows past the last full block of eight use predict_row one at a time.
 */
#include "engine/forest/grown_tree.hpp"

namespace norvale::forest {

void GrownTree::predict_rows(const Matrix& table, std::span<const std::uint32_t> rows,
                             std::span<double> out) const {
    constexpr std::size_t kLanes = 8;
    std::size_t i = 0;
    for (; i + kLanes <= rows.size(); i += kLanes) {
        const double* row[kLanes];
        std::uint32_t at[kLanes] = {};
        for (std::size_t j = 0; j < kLanes; ++j) row[j] = table.row(rows[i + j]).data();
        // Rounds repeat until none moves; lanes already at a leaf are skipped.
        for (bool moving = true; moving;) {
            moving = false;
            for (std::size_t j = 0; j < kLanes; ++j) {
                const FlatNode& node = nodes[at[j]];
                if (node.is_leaf()) continue;
                at[j] = row[j][node.feature] <= node.value ? node.left : node.left + 1;
                moving = true;
            }
        }
        for (std::size_t j = 0; j < kLanes; ++j) out[i + j] = nodes[at[j]].value;
    }
    // For example, 19 rows make two blocks of eight, then three single walks.
    for (; i < rows.size(); ++i) out[i] = predict_row(table.row(rows[i]));
}

}  // namespace norvale::forest
