#pragma once
// The neighbour fill of the engine into a fresh row-major Matrix, for tests
// that compare whole tables.
#include "engine/knn/donor_vote.hpp"
#include "utils/matrix.hpp"

namespace norvale::knn {

inline Result<Matrix> filled(TableCells measure, TableCells values, const DonorTable& donors,
                             const Distance& distance, const DonorRule& rule,
                             const SearchPlan& plan = {}) {
    Matrix out(values.rows, values.cols);
    NV_RETURN_IF_ERROR(fill_from_donors(measure, values, donors, distance, rule, out.strided(), plan));
    return out;
}

}  // namespace norvale::knn
