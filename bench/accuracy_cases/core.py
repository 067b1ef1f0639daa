"""The native imputers of norvale.norvale, in every setting worth comparing."""

from __future__ import annotations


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
    for kernel in ["linear", "rbf"]:
        rows.append(("core", f"svm {kernel}",
                     fill(lambda kernel=kernel: norvale.SVMImputerCore(kernel=kernel))))
    rows.append(("core", "missforest (experimental)", fill(norvale.MissForest)))
    return rows
