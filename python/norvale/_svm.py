"""Predict each column with a support-vector model of the other columns."""

from __future__ import annotations

import numbers

import numpy as np
from sklearn.utils._param_validation import Interval, StrOptions

from norvale import _engine
from norvale._base import _BaseImputer, _nan_statistics, _one_hot, _start_fills, check_state_array, check_state_fills
from norvale._progress import progress

# LIBSVM's numbering of model types and kernels.
_C_SVC, _EPSILON_SVR = 0, 3
_KERNELS = {"linear": 0, "poly": 1, "rbf": 2, "sigmoid": 3}


class SVMImputer(_BaseImputer):
    """Fill each column with a LIBSVM model trained on the other columns.

    Numeric columns are predicted by epsilon-SVR, categorical ones by C-SVC
    (so they receive labels). The predictors are the mean/mode-filled table:
    numeric columns standardised by their fitted mean and standard deviation
    (``scale=True``), categorical columns one-hot. With ``scale=True`` the
    regression target is standardised too, so ``epsilon`` and ``C`` mean the
    same on every column.

    Parameters
    ----------
    kernel : {"rbf", "linear", "poly", "sigmoid"}, default="rbf"
    C : float, default=1.0
        Penalty of the SVM.
    epsilon : float, default=0.1
        Half width of the epsilon-SVR tube (in standard deviations with
        ``scale=True``).
    gamma : {"scale", "auto"} or float, default="scale"
        Kernel coefficient, as in scikit-learn's SVR.
    degree : int, default=3
        Degree of the "poly" kernel.
    coef0 : float, default=0.0
        Independent term of the "poly" and "sigmoid" kernels.
    tol : float, default=1e-3
        Stopping tolerance of LIBSVM.
    scale : bool, default=True
        Standardise numeric predictors and regression targets.
    categorical_features : array-like of int, str or bool, default=None
        Number-coded columns to treat as categorical.
    add_indicator : bool, default=False
        Append a bool column per feature that had missing cells at fit.
    verbose : int, default=0
        1 or more shows a progress bar over the columns.

    Attributes
    ----------
    models_ : list of bytes or None
        The stored LIBSVM model of each column (None for a column without
        any observed value at fit, which keeps its starting fill).
    start_ : ndarray of shape (n_features,)
        The starting fill (mean or most frequent code).
    categorical_, categories_, n_categories_ : see :class:`KNNImputer`.
    """

    _parameter_constraints = {
        **_BaseImputer._parameter_constraints,
        "kernel": [StrOptions(set(_KERNELS))],
        "C": [Interval(numbers.Real, 0, None, closed="neither")],
        "epsilon": [Interval(numbers.Real, 0, None, closed="left")],
        "gamma": [StrOptions({"scale", "auto"}), Interval(numbers.Real, 0, None, closed="neither")],
        "degree": [Interval(numbers.Integral, 0, 1000, closed="both")],
        "coef0": [numbers.Real],
        "tol": [Interval(numbers.Real, 0, None, closed="neither")],
        "scale": ["boolean"],
        "verbose": ["verbose"],
    }

    # Kernels square and multiply feature values: beyond this a kernel value
    # (and so LIBSVM's rho) could overflow.
    _largest_magnitude = 1e150

    def __init__(self, *, kernel="rbf", C=1.0, epsilon=0.1, gamma="scale", degree=3, coef0=0.0,
                 tol=1e-3, scale=True, categorical_features=None, add_indicator=False, verbose=0):
        self.kernel = kernel
        self.C = C
        self.epsilon = epsilon
        self.gamma = gamma
        self.degree = degree
        self.coef0 = coef0
        self.tol = tol
        self.scale = scale
        self.categorical_features = categorical_features
        self.add_indicator = add_indicator
        self.verbose = verbose

    # ---- the design of the predictors ------------------------------------

    def _design(self, Z: np.ndarray) -> tuple[np.ndarray, list[slice]]:
        """The start-filled table as predictors, and each column's slice."""
        filled = np.where(np.isnan(Z), self.start_, Z)
        blocks, slices, at = [], [], 0
        for j in range(Z.shape[1]):
            if self.categorical_[j]:
                block = _one_hot(filled[:, j], self.n_categories_[j])
            else:
                block = ((filled[:, j] - self.center_[j]) / self.scale_[j])[:, None]
            # A column still empty after the start fill adds nothing.
            block = np.nan_to_num(block.astype(np.float64))
            blocks.append(block)
            slices.append(slice(at, at + block.shape[1]))
            at += block.shape[1]
        return np.hstack(blocks), slices

    @staticmethod
    def _predictors(design: np.ndarray, own: slice) -> np.ndarray:
        return np.ascontiguousarray(np.delete(design, np.arange(own.start, own.stop), axis=1))

    def _gamma(self, features: np.ndarray) -> float:
        n_predictors = max(features.shape[1], 1)
        if self.gamma == "auto":
            return 1.0 / n_predictors
        if self.gamma == "scale":
            variance = features.var() if features.size else 0.0
            return 1.0 / (n_predictors * variance) if variance > 0 else 1.0
        return float(self.gamma)

    # ---- fit and transform -------------------------------------------------

    def _fit_codes(self, Z: np.ndarray) -> None:
        n_features = Z.shape[1]
        self.start_ = _start_fills(Z, self.n_categories_)
        with _nan_statistics():
            center = np.nanmean(Z, axis=0)
            spread = np.nanstd(Z, axis=0)
        numeric = ~self.categorical_ & np.isfinite(center)
        self.center_ = np.where(numeric & self.scale, center, 0.0)
        self.scale_ = np.where(numeric & self.scale & (spread > 0), spread, 1.0)
        self.center_ = np.where(np.isfinite(self.center_), self.center_, 0.0)
        design, slices = self._design(Z)
        models = []
        with progress(n_features, "SVM columns", self.verbose, unit="column") as bar:
            for j in range(n_features):
                models.append(self._train(Z[:, j], j, self._predictors(design, slices[j])))
                bar.update()
        self.models_ = models

    def _train(self, target: np.ndarray, j: int, features: np.ndarray) -> bytes | None:
        observed = ~np.isnan(target)
        if not observed.any():
            return None
        categorical = bool(self.categorical_[j])
        labels = target if categorical else (target - self.center_[j]) / self.scale_[j]
        try:
            return _engine.svm_train(
                features, np.ascontiguousarray(labels), _C_SVC if categorical else _EPSILON_SVR,
                _KERNELS[self.kernel], float(self.C), float(self.epsilon),
                self._gamma(features[observed]), float(self.coef0), int(self.degree),
                float(self.tol))
        except (ValueError, RuntimeError) as error:
            hint = "" if self.scale else "; scale=True standardises the columns first"
            raise ValueError(f"SVM of column {self._column_label(j)!r}: {error}{hint}") from None
        except MemoryError:
            raise MemoryError(self._too_large(j, target[observed], features.shape[1])) from None

    def _too_large(self, j: int, observed: np.ndarray, n_predictors: int) -> str:
        """Why column j's training cannot have its memory, and what to do."""
        name = self._column_label(j)
        rows = observed.size
        if not self.categorical_[j]:
            needed = _engine.svm_training_bytes(rows, 2, n_predictors)
            return (f"SVM of column {name!r}: {rows} rows with {n_predictors} predictors need "
                    f"about {needed / 2**30:.1f} GiB, more than this process can have; "
                    "fit on fewer rows")
        labels = np.unique(observed).size
        needed = _engine.svm_training_bytes(rows, labels, n_predictors)
        return (f"SVM of column {name!r}: {labels} labels in {rows} rows need "
                f"{labels * (labels - 1) // 2} one-vs-one models and about "
                f"{needed / 2**30:.1f} GiB, more than this process can have; "
                "an ID-like column cannot be imputed this way: leave it out of the table")

    def _transform_codes(self, Z: np.ndarray) -> np.ndarray:
        missing = np.isnan(Z)
        columns = np.flatnonzero(missing.any(axis=0))
        if columns.size == 0:
            return Z
        design, slices = self._design(Z)
        filled = Z.copy()
        with progress(columns.size, "SVM columns", self.verbose, unit="column") as bar:
            for j in columns:
                rows = missing[:, j]
                filled[rows, j] = self._predict(j, self._predictors(design[rows], slices[j]))
                bar.update()
        return filled

    def _predict(self, j: int, features: np.ndarray) -> np.ndarray:
        model = self.models_[j]
        if model is None:
            return np.full(features.shape[0], self.start_[j])
        out = np.empty(features.shape[0])
        _engine.svm_predict(model, features, out)
        if self.categorical_[j]:
            out = np.clip(np.round(out), 0, self.n_categories_[j] - 1)
        else:
            with np.errstate(over="ignore", invalid="ignore"):
                out = out * self.scale_[j] + self.center_[j]
        # A filled cell is a number or an error, never NaN or infinity.
        if not np.isfinite(out).all():
            raise ValueError(f"the SVM of column {self._column_label(j)!r} predicts "
                             f"{out[~np.isfinite(out)][0]!r}: its values are too large to fill")
        return out

    def _check_state(self, state: dict) -> None:
        if "models_" not in state:
            return
        m = np.asarray(state.get("n_categories_")).shape[0]
        models = state["models_"]
        arrays_ok = all(np.asarray(state.get(name)).shape == (m,)
                        for name in ("start_", "center_", "scale_"))
        if not (isinstance(models, list) and len(models) == m and arrays_ok
                and all(model is None or isinstance(model, bytes) for model in models)):
            raise ValueError("malformed fitted state: one model per column expected")
        # Predictions are unscaled with these: a NaN or infinite one would
        # come out as an empty or infinite cell.
        check_state_fills(state, "start_")
        check_state_array(state, "center_", np.float64, (m,), "finite")
        check_state_array(state, "scale_", np.float64, (m,), "positive and finite")
        # Each model must decode and take its column's predictors: asked for
        # no rows, the engine checks both without predicting.
        counts = np.asarray(state["n_categories_"])
        widths = np.where(np.asarray(state["categorical_"]), counts, 1)
        for j, model in enumerate(models):
            if model is not None:
                try:
                    _engine.svm_predict(model, np.zeros((0, int(widths.sum() - widths[j]))),
                                        np.empty(0))
                except (ValueError, RuntimeError) as error:
                    raise ValueError(f"models_[{j}]: {error}") from None
