#include "engine/forest/grown_tree.hpp"

#include "utils/panic.hpp"

namespace norvale::forest {
namespace {

// Children come after their parent, so building bottom-up from the end needs
// no recursion: every node's subtree is complete before its parent is made.
Node build_from(const std::vector<FlatNode>& nodes) {
    std::vector<Node> built(nodes.size());
    for (std::size_t i = nodes.size(); i-- > 0;) {
        const FlatNode& node = nodes[i];
        if (node.is_leaf()) {
            built[i] = Node::leaf(node.value);
            continue;
        }
        if (node.left <= i || node.left + 1 >= nodes.size()) panic("tree child before its parent");
        built[i] = Node::split(node.feature, node.value, std::move(built[node.left]),
                               std::move(built[node.left + 1]));
    }
    return std::move(built[0]);
}

}  // namespace

void GrownTree::predict_rows(const Matrix& table, std::span<const std::uint32_t> rows,
                             std::span<double> out) const {
    constexpr std::size_t kLanes = 8;
    std::size_t i = 0;
    for (; i + kLanes <= rows.size(); i += kLanes) {
        const double* row[kLanes];
        std::uint32_t at[kLanes] = {};
        for (std::size_t j = 0; j < kLanes; ++j) row[j] = table.row(rows[i + j]).data();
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
    for (; i < rows.size(); ++i) out[i] = predict_row(table.row(rows[i]));
}

DecisionTree GrownTree::to_decision_tree() const {
    if (nodes.empty()) return DecisionTree{};
    return DecisionTree{build_from(nodes)};
}

}  // namespace norvale::forest
