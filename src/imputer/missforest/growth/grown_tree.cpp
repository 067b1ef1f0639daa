#include "imputer/missforest/growth/grown_tree.hpp"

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

DecisionTree GrownTree::to_decision_tree() const {
    if (nodes.empty()) return DecisionTree{};
    return DecisionTree{build_from(nodes)};
}

}  // namespace norvale::forest
