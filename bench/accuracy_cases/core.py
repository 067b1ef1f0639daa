"""The native imputers of norvale.norvale, in every setting worth comparing."""

from __future__ import annotations

import numpy as np

# LIBSVM's linear kernel runs to its iteration limit when column scales differ
# by orders of magnitude (minutes on wine, longer on breast cancer), so such
# tables are left out for it.
MAX_SCALE_SPREAD = 100.0


def linear_svm(masked):
    import norvale

    spread = np.nanstd(masked, axis=0)
    if spread.max() > MAX_SCALE_SPREAD * spread.min():
        raise NotImplementedError(
            f"column scales differ by more than {MAX_SCALE_SPREAD:g}x (LIBSVM's linear kernel "
            "runs to its iteration limit on such raw units)")
    return norvale.SVMImputerCore(kernel="linear").fit_transform(masked)


def methods():
    import norvale

    def fill(make):
        return lambda masked: make().fit_transform(masked)

    rows = [
        ("core", "constant 0", fill(lambda: norvale.ConstantImputerCore(value=0.0))),
        ("core", "mean", fill(norvale.SimpleImputerCore)),
    ]
    for metric in ["nan_euclid", "expected_distance", "gower"]:
        rows.append(("core", f"knn k=5 {metric}",
                     fill(lambda metric=metric: norvale.KnnImputerCore(k=5, metric=metric))))
    for backend in ["linear", "ridge", "pmm"]:
        for max_iter in [1, 10, 50]:
            rows.append(("core", f"mice {backend} max_iter={max_iter}",
                         fill(lambda b=backend, i=max_iter: norvale.MiceCore(max_iter=i, backend=b))))
    rows.append(("core", "svm linear", linear_svm))
    rows.append(("core", "svm rbf", fill(lambda: norvale.SVMImputerCore(kernel="rbf"))))
    rows.append(("core", "missforest (experimental)", fill(norvale.MissForest)))
    return rows
