#pragma once
// A grown tree stored as one flat array of nodes, so that a forest of
// thousands of deep trees stays compact (16 bytes a node) and prediction walks
// contiguous memory. A split sends a row left when its feature value is at
// most the threshold and right otherwise (NaN goes right), as DecisionTree
// does.
#include <cstdint>
#include <limits>
#include <span>
#include <tuple>
#include <vector>

#include "utils/matrix.hpp"

namespace norvale::forest {

struct FlatNode {
    static constexpr std::uint32_t kLeaf = std::numeric_limits<std::uint32_t>::max();

    double value = 0.0;            // threshold of a split, prediction of a leaf
    std::uint32_t feature = kLeaf; // table column a split reads; kLeaf for a leaf
    std::uint32_t left = 0;        // a split's children are nodes left and left + 1

    bool is_leaf() const { return feature == kLeaf; }

    static auto fields(auto& self) { return std::tie(self.value, self.feature, self.left); }
    friend bool operator==(const FlatNode&, const FlatNode&) = default;
};

// Node 0 is the root; children always come after their parent, which is what
// keeps every walk finite.
struct GrownTree {
    std::vector<FlatNode> nodes;

    // The leaf value `row` reaches; `row` is a whole table row.
    double predict_row(std::span<const double> row) const {
        std::uint32_t at = 0;
        while (!nodes[at].is_leaf()) {
            const FlatNode& split = nodes[at];
            // `<=` is false for NaN, so a missing value goes right.
            at = row[split.feature] <= split.value ? split.left : split.left + 1;
        }
        return nodes[at].value;
    }

    // predict_row for rows `rows` of `table`, into `out` (one per row).
    // Several rows walk together, so that their memory reads overlap.
    void predict_rows(const Matrix& table, std::span<const std::uint32_t> rows,
                      std::span<double> out) const;

    static auto fields(auto& self) { return std::tie(self.nodes); }
    friend bool operator==(const GrownTree&, const GrownTree&) = default;
};

}  // namespace norvale::forest
