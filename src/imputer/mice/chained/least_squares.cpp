/*
 * Solves minimum-norm least squares through LAPACK's DGELSD. min_norm_solve first checks that
 * every dimension fits a LAPACK integer. It then copies the column-major targets into slots of
 * max(rows, cols, 1) rows each. Next it asks DGELSD for its workspace sizes and calls it a second
 * time to solve. Last, it copies the first cols rows of each slot out, and any nonzero LAPACK info
 * becomes a least-squares error.
 */
#include "imputer/mice/chained/least_squares.hpp"

#include <cblas.h>

#include <algorithm>
#include <climits>
#include <format>
#include <limits>

extern "C" {
void dgelsd_(const blasint* m, const blasint* n, const blasint* nrhs, double* a,
             const blasint* lda, double* b, const blasint* ldb, double* s, const double* rcond,
             blasint* rank, double* work, const blasint* lwork, blasint* iwork, blasint* info);
}

namespace norvale::mice::chained {
namespace {

// A negative info names the rejected argument by its position; a positive one is reported as a
// computational failure.
Errors lapack_failure(blasint info) {
    if (info < 0)
        return Errors::least_squares(
            std::format("Invalid value for LAPACK subroutine {}-th argument", -info));
    return Errors::least_squares(
        std::format("Computational failure in LAPACK subroutine: return_code = {}", info));
}

Result<blasint> lapack_int(std::size_t value, blasint position) {
    // An oversized dimension is reported as an invalid value of argument `position`, the same form
    // LAPACK uses.
    if (value > static_cast<std::size_t>(INT_MAX)) return std::unexpected(lapack_failure(-position));
    return static_cast<blasint>(value);
}

}  // namespace

double default_rcond(std::size_t rows, std::size_t cols) {
    // For example, a 100 × 3 block gives 100·2^-52, about 2.2e-14.
    return std::numeric_limits<double>::epsilon() * static_cast<double>(std::max(rows, cols));
}

Result<std::vector<double>> min_norm_solve(Block a, std::span<const double> t, std::size_t targets,
                                           double rcond) {
    NV_ASSIGN_OR_RETURN(const blasint m, lapack_int(a.rows, 1));
    NV_ASSIGN_OR_RETURN(const blasint n, lapack_int(a.cols, 2));
    NV_ASSIGN_OR_RETURN(const blasint nrhs, lapack_int(targets, 3));
    if (t.size() != a.rows * targets) panic("targets do not match the block rows");
    // b holds the targets on entry and the solutions on return.
    const std::size_t ldb_rows = std::max<std::size_t>({a.rows, a.cols, 1});
    // Each slot must hold the rows targets on entry and the cols solution rows on return. A 3 × 5
    // block gets 5-row slots.
    NV_ASSIGN_OR_RETURN(const blasint ldb, lapack_int(ldb_rows, 7));
    std::vector<double> solutions(a.cols * targets, 0.0);
    // With no rows or no columns every minimum-norm solution is zero.
    if (a.rows == 0 || a.cols == 0 || targets == 0) return solutions;

    std::vector<double> b(ldb_rows * targets, 0.0);
    for (std::size_t j = 0; j < targets; ++j)
        std::copy_n(t.data() + j * a.rows, a.rows, b.data() + j * ldb_rows);
    std::vector<double> singular(std::min(a.rows, a.cols));
    const blasint lda = m;
    blasint rank = 0, info = 0, query = -1, iwork_query = 0;
    double work_query = 0.0;
    // With lwork = −1 this call only writes the optimal work and iwork sizes; it does not solve.
    dgelsd_(&m, &n, &nrhs, a.data, &lda, b.data(), &ldb, singular.data(), &rcond, &rank,
            &work_query, &query, &iwork_query, &info);
    if (info != 0) return std::unexpected(lapack_failure(info));
    // Clamped to at least 1 so that neither buffer is ever empty.
    const blasint lwork = std::max<blasint>(1, static_cast<blasint>(work_query));
    std::vector<double> work(static_cast<std::size_t>(lwork));
    std::vector<blasint> iwork(static_cast<std::size_t>(std::max<blasint>(1, iwork_query)));
    dgelsd_(&m, &n, &nrhs, a.data, &lda, b.data(), &ldb, singular.data(), &rcond, &rank,
            work.data(), &lwork, iwork.data(), &info);
    if (info != 0) return std::unexpected(lapack_failure(info));
    for (std::size_t j = 0; j < targets; ++j)
        std::copy_n(b.data() + j * ldb_rows, a.cols, solutions.data() + j * a.cols);
    return solutions;
}

}  // namespace norvale::mice::chained
