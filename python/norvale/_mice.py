"""Multivariate imputation by chained equations.

Every iteration visits the columns in ascending order; each column's model is
fitted on the rows where it is observed, from all other columns of the
working table (categorical ones one-hot encoded), and its predictions (or
draws) are written into the missing rows before the next column is visited.
The models of every iteration are kept and replayed by ``transform``.

Two families of methods: ``"ridge"`` and ``"linear"`` write predictions and
give one deterministic completed table, for pipelines; ``"norm"`` and
``"pmm"`` (with a bootstrap logistic model for categorical columns) draw the
model's parameters and then the values, as R's mice does, so that the tables
of :func:`multiple_imputations` carry the whole uncertainty of the imputation
and Rubin's rules give intervals that cover.
"""

from __future__ import annotations

import contextlib
import numbers
import warnings

import numpy as np
import pandas as pd
from sklearn.utils import check_random_state
from sklearn.utils._param_validation import Interval, StrOptions
from sklearn.utils.validation import check_is_fitted

from norvale import _engine
from norvale._base import _CALLER_FRAMES, _BaseImputer, _fill_gaps, _is_dask, _start_fills
from norvale._column_models import ForestColumn, check_stored_models, from_stored_form, stored_form
from norvale._chained import (
    TracedIterations,
    check_stop,
    _Convergence,
    _EngineTable,
    _Hooks,
    _Trace,
    _checked_columns,
    _empty_pools,
    cell_order,
    working_table,
    _initial_fill,
    _model_rows,
    _random_start,
    _thin_pools,
    run_sweeps,
)
from norvale._progress import progress

_SEED_BOUND = np.iinfo(np.int64).max
_MAX_ITERATIONS = 100_000

# Method codes of the chained engine. Numeric columns take the first four;
# categorical ones follow the family of their numeric method: a
# deterministic method gives the one-vs-rest classifier (the most likely
# label), a drawing one a bootstrap logistic model (proportional odds for an
# ordered pandas Categorical, multinomial otherwise).
_NUMERIC_METHODS = {"linear": 0, "ridge": 1, "norm": 2, "pmm": 3, "bayesian_ridge": 7}
_CATEGORICAL_METHODS = {"classifier": 4, "logreg": 5, "polyreg": 5, "polr": 6}
_DRAWN_CODES = (2, 3, 5, 6)
# Names the engine does not fit: "mean" keeps the start fill (mean, or most
# frequent label) and "" leaves the column's gaps missing, though both
# predict the others; "passive" marks a column computed by its ``passive``
# formula; "forest" is fitted in Python at the column's turn.
_UNMODELLED = {"mean", "", "passive"}
_METHODS = {*_NUMERIC_METHODS, *_CATEGORICAL_METHODS, *_UNMODELLED, "forest"}
class MICEImputer(TracedIterations, _BaseImputer):
    """Multivariate imputation by chained equations.

    Starting from the column means (most frequent labels for categorical
    columns), or from random observed values when a method draws, every
    iteration visits the columns in ascending order and replaces the missing
    cells of each by the predictions (or draws) of a model fitted on its
    observed rows from all other columns, using the values the earlier
    columns received in the same iteration. Categorical predictors enter
    every model one-hot encoded.

    The models of every iteration are kept: ``transform`` replays them in the
    same order on any table. With a deterministic method ``transform`` of the
    fit table equals ``fit_transform``; with a drawing method it is another
    draw from the same fitted models.

    Parameters
    ----------
    method : str, dict or None, default=None
        Model of each column: one name for every column, or a dict from
        column (name or index) to name. None, and the columns a dict leaves
        out, take R mice's defaults: ``"pmm"`` for numbers (imputed values
        are observed ones, so never outside the observed range),
        ``"logreg"`` for labels (``"polr"`` for an ordered pandas
        Categorical). Numeric columns:

        - ``"ridge"``: ridge regression (``alpha``) with an unpenalised
          intercept, predictions written as they are (deterministic);
        - ``"bayesian_ridge"``: ridge regression whose penalty and noise
          level each column's data set (MacKay's evidence updates, as
          scikit-learn's ``BayesianRidge``), predictions as they are
          (deterministic);
        - ``"linear"``: least squares (minimum-norm, the rank cutoff of
          ``numpy.linalg.lstsq``), predictions as they are (deterministic);
        - ``"norm"``: Bayesian linear regression: σ* and β* drawn from their
          posterior, the cell drawn as ``xβ* + σ*ε`` (R mice's ``norm``);
        - ``"pmm"``: predictive mean matching, type-1 matching as R mice's
          default: the ``n_neighbors`` observed rows whose predictions under
          β̂ lie nearest to the missing row's prediction under the drawn β*
          are the donors, and one donor's observed value is imputed.

        Either kind takes ``"mean"``: the column keeps its start fill (the
        mean, or the most frequent label) and is not modelled, though it
        predicts the others; ``""``: the same inside the iterations, and its
        gaps come back missing (R mice's empty method); ``"forest"``: a
        random forest of ten trees (regression or classification) refitted
        at every visit on the column's observed rows, imputing its
        prediction; ``"passive"`` names a column computed by ``passive``. Categorical columns take ``"logreg"`` (also ``"polyreg"``): a
        multinomial logistic model fitted to a bootstrap sample of the
        observed rows, and the label drawn from its probabilities;
        ``"polr"``: the same with a proportional-odds model, for ordered
        labels (the default of an ordered pandas Categorical, whose order it
        follows); or ``"classifier"``: one-vs-rest least squares giving the
        most likely label. A single numeric name sets the categorical
        columns' family too: ``"ridge"``/``"linear"``/``"bayesian_ridge"``
        give ``"classifier"``,
        ``"norm"``/``"pmm"`` give ``"logreg"`` (``"polr"`` when ordered).
    max_iter : int, default=10
        Number of iterations; 0 gives the start fill.
    alpha : float, default=1.0
        Ridge penalty of ``"ridge"``.
    n_neighbors : int, default=5
        Donors per imputed cell of predictive mean matching.
    random_state : int, RandomState instance or None, default=None
        Seeds the draws: equal seeds give equal imputations, different seeds
        different draws (see :func:`multiple_imputations`).
    verbose : int, default=0
        1 or more shows a progress bar over the iterations.
    categorical_features : array-like of int, str or bool, default=None
        Number-coded columns to treat as categorical (indices, names or a
        mask); object, string, category and bool columns always are.
    add_indicator : bool, default=False
        Append a bool column per feature that had missing cells at fit.
    predictors : dict or array-like of shape (n_features, n_features), default=None
        Which columns enter each column's model: a dict from a column to the
        list of its predictors (columns left out of the dict use the
        automatic choice below), or a square 0/1 matrix whose row i marks the
        predictors of column i (used as given). By default every other column
        predicts, except those that cannot help and only cost: columns
        without any observed value, constant columns and categorical columns
        whose labels are nearly unique per row (ID-like: over 50 labels and
        at least one per two observed rows). Each exclusion is warned about
        and recorded in ``logged_events_``.
    n_nearest_features : int, default=None
        Each column's model uses at most this many of its predictors, drawn
        once per fit with probabilities proportional to their absolute
        correlation with it in the mean-filled table (as scikit-learn's
        IterativeImputer, which draws them anew at every visit): keeps the
        models of a wide table small. A predictor matrix is used as given.
        None uses every predictor up to 100 columns; a wider table without
        ``predictors`` gets 50 per column, with a warning (a model on
        thousands of predictors is neither estimable nor affordable).
    visit_sequence : {"roman", "arabic", "ascending", "descending", "random"} \
            or list, default="roman"
        Order in which every iteration visits the columns: left to right,
        right to left, by increasing or decreasing number of missing cells,
        a random order drawn at fit, or a list of columns (names or indices;
        a column left out is not imputed by the models and keeps its start
        fill).
    min_value, max_value : float, array-like of shape (n_features,) or dict, \
            default=-inf, inf
        Bounds of the imputed numeric cells, applied inside every iteration
        (so the other columns' models see bounded values): one number for
        every column, one per column, or a dict from column to bound.
    post : dict, default=None
        Column → function applied to that column's imputed cells after each
        of its visits (fit and transform): it takes the 1-D array of the
        cells and returns one of the same length, e.g. ``np.round`` or
        ``lambda v: v + 2.0`` for a delta adjustment under a missing-not-at-
        random scenario. The changed values are what the later columns'
        models see.
    passive : dict, default=None
        Column → function of the working table (a DataFrame of numbers with
        the column labels; categorical columns as category codes) giving
        the column's values, e.g. ``{"bmi": lambda t: t["wgt"] / (t["hgt"] /
        100) ** 2}``. A passive column is not modelled: its missing cells
        are recomputed after every visit of another column, so it stays
        consistent with its inputs while predicting the other columns.
    keep_empty_features : bool, default=False
        A column without any observed value is dropped from the output, as
        scikit-learn does, with a warning; True keeps it (numeric: filled
        with 0; categorical: left missing), also with a warning. Either way it
        predicts nothing.
    backend : {"ridge", "linear", "pmm"} or None, default=None
        Deprecated alias of ``method``.
    pmm_backend : None
        Deprecated and ignored: predictive mean matching now matches the
        predictions of its Bayesian regression.

    Attributes
    ----------
    methods_ : ndarray of shape (n_features,), dtype uint8
        Method code of each column: 0 linear, 1 ridge, 2 norm, 3 pmm,
        4 classifier, 5 logreg, 6 polr.
    initial_fill_ : ndarray of shape (n_features,)
        Start fill of each column in ``transform`` (a category code for
        categorical ones; NaN for a categorical column without any label at
        fit, which stays missing).
    coefficients_ : ndarray of shape (n_iter_, n_model_rows, n_encoded + 1)
        The models of every iteration, as used for the missing cells (the
        drawn β* of drawing methods). Row layout: one row per numeric
        column, one per category of a categorical column (NaN for a category
        never observed); columns: the intercept, then the one-hot encoded
        table (one feature per numeric column, one per category); a column's
        own features have weight 0. Unpacked on each access from the
        stored form below.
    column_coefficients_ : ndarray of shape (n_iter_, n_numeric_cells)
        The stored models of the numeric columns: per column (in column
        order) its intercept and the weights of its predictors' features.
    class_coefficients_ : ndarray of shape (n_iter_, n_class_cells), float32
        The stored models of the categorical columns: per column one row per
        label observed at fit, over the intercept and its predictors'
        features. Class weights are fitted at float32 precision.
    observed_labels_ : ndarray of bool
        Per label of each modelled categorical column, whether it was
        observed at fit (and so has a model row).
    model_format_ : int
        The form of the stored models (2); a state of the earlier dense form
        (1, ``coefficients_`` stored whole) is converted when loaded.
    sigmas_ : ndarray of shape (n_iter_, n_features)
        The drawn σ* of ``"norm"`` columns per iteration (0 elsewhere).
    match_predictions_, match_values_, match_offsets_ : ndarray
        The donors of predictive mean matching after the last iteration:
        per column its observed values ordered by prediction (at most 50,000
        per column, evenly spaced), empty for other methods.
    column_models_ : list of dict
        Per iteration, the models of the columns fitted in Python (column
        index → fitted forest), which ``transform`` replays. A column without
        gaps at fit is fitted once, after the last iteration; that model (and
        its rows of ``coefficients_``) serves every iteration.
    seed_ : int
        Seed of the draws.
    n_iter_ : int
        Number of iterations run.
    predictors_ : ndarray of shape (n_features, n_features), dtype uint8
        Row i marks the predictors used for column i.
    visit_sequence_ : ndarray of int64
        The columns every iteration visits, in order.
    min_value_, max_value_ : ndarray of shape (n_features,)
        The bounds of each column's imputed cells.
    logged_events_ : DataFrame
        What the fit decided on its own, as R mice's ``loggedEvents``: one row
        per event with its iteration (0 before the first), column, event and
        detail.
    trace_values_ : ndarray of shape (n_iter_, n_features, 3)
        Per iteration and column: mean and standard deviation (ddof 0) of the
        imputed cells and their change from the previous iteration (root mean
        square; for categorical columns the share of imputed cells whose label
        changed, and NaN mean and sd). NaN for columns without missing cells.
    categorical_, categories_, n_categories_ : per-column kinds and labels.
    n_features_in_ : int
    feature_names_in_ : ndarray of str

    See Also
    --------
    multiple_imputations : m completed tables with proper draws.

    Examples
    --------
    >>> import numpy as np
    >>> from norvale import MICEImputer
    >>> X = np.array([[1.0, 2.0], [2.0, np.nan], [3.0, 6.0], [4.0, 8.0]])
    >>> MICEImputer(method="linear").fit_transform(X)[1, 1].round(6)
    4.0
    """

    # The fills go into a new column-major working table, so Z may be the
    # caller's own float64 table or a DataFrame's block, read where it lies.
    _fills_in_place = False
    _any_cell_order = True

    _parameter_constraints = {
        **_BaseImputer._parameter_constraints,
        "method": [StrOptions(_METHODS - set(_CATEGORICAL_METHODS) - _UNMODELLED), dict, None],
        "max_iter": [Interval(numbers.Integral, 0, _MAX_ITERATIONS, closed="both")],
        "alpha": [Interval(numbers.Real, 0, None, closed="neither")],
        "n_neighbors": [Interval(numbers.Integral, 1, None, closed="left")],
        "random_state": ["random_state"],
        "verbose": ["verbose"],
        "predictors": [dict, "array-like", None],
        "n_nearest_features": [None, Interval(numbers.Integral, 1, None, closed="left")],
        "visit_sequence": [StrOptions({"roman", "arabic", "ascending", "descending", "random"}),
                           list, tuple],
        "min_value": [numbers.Real, "array-like", dict],
        "max_value": [numbers.Real, "array-like", dict],
        "post": [dict, None],
        "passive": [dict, None],
        "keep_empty_features": ["boolean"],
        "backend": [StrOptions({"linear", "ridge", "pmm"}), None],
        "pmm_backend": [StrOptions({"linear", "ridge"}), None],
    }

    def __init__(self, *, method=None, max_iter=10, alpha=1.0, n_neighbors=5,
                 random_state=None, verbose=0, categorical_features=None, add_indicator=False,
                 predictors=None, n_nearest_features=None, visit_sequence="roman", min_value=-np.inf, max_value=np.inf,
                 post=None, passive=None, keep_empty_features=False, backend=None,
                 pmm_backend=None):
        self.method = method
        self.max_iter = max_iter
        self.alpha = alpha
        self.n_neighbors = n_neighbors
        self.random_state = random_state
        self.verbose = verbose
        self.categorical_features = categorical_features
        self.add_indicator = add_indicator
        self.predictors = predictors
        self.n_nearest_features = n_nearest_features
        self.visit_sequence = visit_sequence
        self.min_value = min_value
        self.max_value = max_value
        self.post = post
        self.passive = passive
        self.keep_empty_features = keep_empty_features
        self.backend = backend
        self.pmm_backend = pmm_backend

    # ---- methods --------------------------------------------------------------

    def _method_codes(self) -> np.ndarray:
        """The method code of every column, from ``method`` and the column kinds."""
        if self.pmm_backend is not None:
            warnings.warn("MICEImputer's pmm_backend is deprecated and ignored: predictive mean "
                          "matching matches the predictions of its Bayesian regression",
                          FutureWarning, skip_file_prefixes=_CALLER_FRAMES)
        if self.backend is not None:
            warnings.warn("MICEImputer's backend is deprecated; pass method instead",
                          FutureWarning, skip_file_prefixes=_CALLER_FRAMES)
        from_dict = isinstance(self._requested(), dict)
        codes = np.empty(self.n_features_in_, dtype=np.uint8)
        for j, name in enumerate(self._requested_names()):
            codes[j] = self._code_of(j, name, from_dict=from_dict)
        return codes

    def _requested(self):
        """``method``, or the deprecated ``backend`` when given."""
        return self.backend if self.backend is not None else self.method

    def _requested_names(self) -> list:
        """The method name asked for each column (None: its kind's default)."""
        requested = self._requested()
        if requested is None or isinstance(requested, str):
            return [requested] * self.n_features_in_
        names = [None] * self.n_features_in_
        for key, name in requested.items():
            names[self._column_index(key)] = name
        return names

    def _columns_named(self, *names) -> list:
        return [j for j, name in enumerate(self._requested_names()) if name in names]

    def _modelled_in_python(self, seed: int, bounds: tuple, modelled: np.ndarray) -> dict:
        # Columns the engine does not see (ID-like ones) are modelled by no one.
        return {j: step for j, step in self._python_models(seed, bounds).items() if j in modelled}

    def _python_models(self, seed: int, bounds: tuple) -> dict:
        """Column → model step of the columns fitted in Python."""
        return {j: ForestColumn(self.n_categories_, seed) for j in self._columns_named("forest")}

    def _column_index(self, key) -> int:
        n = self.n_features_in_
        if isinstance(key, numbers.Integral) and not isinstance(key, bool) and -n <= key < n:
            return int(key) % n
        names = getattr(self, "feature_names_in_", None)
        if names is not None and key in list(names):
            return list(names).index(key)
        raise ValueError(f"method: no column {key!r}")

    def _code_of(self, j: int, name, from_dict: bool) -> int:
        categorical = bool(self.categorical_[j])
        if categorical and self.n_categories_[j] == 0:
            # No label at all: the engine takes it as a numeric column of
            # zeros; it predicts nothing and stays missing.
            return _NUMERIC_METHODS["linear"]
        ordered = bool(getattr(self, "ordered_", np.zeros(self.n_features_in_, bool))[j])
        drawn_label = "polr" if ordered else "logreg"
        if name is None:
            name = drawn_label if categorical else "pmm"
        if name not in _METHODS:
            raise ValueError(f"method: unknown method {name!r} for column {self._column_label(j)!r}; "
                             f"expected one of {sorted(_METHODS)}")
        if name == "passive" and not any(self._column_index(k) == j for k in (self.passive or {})):
            raise ValueError(f"method: column {self._column_label(j)!r} is 'passive' but has no "
                             "formula in passive")
        if name in _UNMODELLED or name == "forest":
            # Not fitted by the engine; the code only says which kind of column it is.
            return _CATEGORICAL_METHODS["classifier"] if categorical else _NUMERIC_METHODS["linear"]
        if categorical and name in _NUMERIC_METHODS:
            if from_dict:
                raise ValueError(f"method: column {self._column_label(j)!r} is categorical and "
                                 f"takes 'logreg', 'polyreg', 'polr' or 'classifier', not {name!r}")
            name = "classifier" if name in ("linear", "ridge", "bayesian_ridge") else drawn_label
        if not categorical and name in _CATEGORICAL_METHODS:
            raise ValueError(f"method: column {self._column_label(j)!r} is numeric and takes one "
                             f"of {sorted(_NUMERIC_METHODS)}, not {name!r}")
        return _NUMERIC_METHODS.get(name, _CATEGORICAL_METHODS.get(name))

    def _draws(self) -> bool:
        """Whether the fitted methods draw their imputations."""
        codes = getattr(self, "methods_", None)
        return codes is not None and bool(np.isin(codes, _DRAWN_CODES).any())

    # ---- fit and transform ----------------------------------------------------

    def _fit_codes(self, Z: np.ndarray) -> None:
        self._fit_transform_codes(Z)

    def fit_transform(self, X, y=None, *, where=None):
        """Fit on a table and fill its missing cells (or the cells ``where`` marks).

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Table with missing cells.
        y : None
            Ignored.
        where : array-like or DataFrame of bool, shape (n_samples, n_features), default=None
            The cells to impute, as R mice's ``where``: a marked observed cell
            is imputed as if it were missing, an unmarked missing cell comes
            back missing (inside the iterations it holds a fill, so that the
            other columns' models can use its row). None marks the missing
            cells.

        Returns
        -------
        X_filled : ndarray or DataFrame
        """
        with self._cells_to_impute(where, X):
            return super().fit_transform(X, y)

    def transform(self, X, *, where=None):
        """Fill the missing cells of a table (or the cells ``where`` marks).

        Parameters
        ----------
        X : array-like or DataFrame of shape (n_samples, n_features)
            Table with the columns seen at fit.
        where : array-like or DataFrame of bool, default=None
            The cells to impute, as in :meth:`fit_transform`.

        Returns
        -------
        X_filled : ndarray or DataFrame
        """
        with self._cells_to_impute(where, X):
            return super().transform(X)

    @contextlib.contextmanager
    def _cells_to_impute(self, where, X):
        """Holds the ``where`` mask for the call (never in the fitted state)."""
        if where is None:
            yield
            return
        if _is_dask(X):
            raise TypeError("where takes in-memory tables; fill a Dask collection without it")
        mask = where.to_numpy() if isinstance(where, pd.DataFrame) else np.asarray(where)
        if mask.dtype != bool or mask.shape != np.shape(X)[:2]:
            raise ValueError(f"where must be a bool mask of the table's shape {np.shape(X)[:2]}, "
                             f"got {mask.dtype} {mask.shape}")
        self._where = mask
        try:
            yield
        finally:
            self.__dict__.pop("_where", None)

    def _apply_where(self, Z: np.ndarray) -> tuple:
        """Z with the marked cells blanked, and the missing cells to give back missing."""
        where = getattr(self, "_where", None)
        if where is None:
            return Z, None
        return np.where(where, np.nan, Z), np.isnan(Z) & ~where

    def _fit_transform_codes(self, Z: np.ndarray) -> np.ndarray:
        if Z.shape[1] > _MAX_COLUMNS:
            raise ValueError(
                f"{type(self).__name__} models at most {_MAX_COLUMNS:,} columns (its predictor "
                f"matrix holds a cell for every pair of columns); this table has {Z.shape[1]:,}: "
                "impute groups of related columns apart")
        Z, left_missing = self._apply_where(Z)
        methods = self._method_codes()
        missing = np.isnan(Z)
        left_missing = self._not_imputed(missing, left_missing)
        max_iter = self._iterations(missing)
        counts = self.n_categories_.astype(np.int64)
        fill = _initial_fill(Z, self.categorical_, counts, *self._start_strategy())
        random_state = check_random_state(self.random_state)
        seed = int(random_state.randint(_SEED_BOUND, dtype=np.int64))
        predictors, events = self._predictor_mask(Z, missing)
        self._warn_events(events)
        self._warn_kept_empty(missing)
        # ID-like columns are neither modelled nor predictors: the engine
        # never sees them (one-hot blocks as wide as the table cost time and
        # memory for nothing); their gaps keep the start fill.
        modelled = np.flatnonzero(~self._id_like(events)).astype(np.int64)
        predictors[:, ~np.isin(np.arange(Z.shape[1]), modelled)] = 0
        visit = self._visit_order(missing, random_state)
        passive = [self._column_index(key) for key in (self.passive or {})]
        fixed = self._columns_named("mean", "")
        visit = visit[~np.isin(visit, passive + fixed)]
        lower, upper = self._bounds()
        drawn = bool(np.isin(methods, _DRAWN_CODES).any())
        order = cell_order(predictors[np.ix_(modelled, modelled)])
        working = (_random_start(Z, missing, fill, np.random.RandomState(seed % 2**32), order) if drawn
                   else self._start(Z, fill, order))
        for j in fixed:
            working[missing[:, j], j] = np.nan_to_num(fill[j])
        engine = _EngineTable(working, missing, modelled)
        # A column without gaps changes nothing during the fit; its model only
        # serves transform. It is fitted once, after the last iteration, and
        # that model replays in every iteration.
        complete = ~missing[:, visit].any(axis=0)
        plan = engine.plan(visit[~complete], lower, upper, predictors)
        complete_plan = engine.plan(visit[complete], lower, upper, predictors)
        counts_m, methods_m = engine.columns(counts), engine.columns(methods)
        width = _model_rows(counts_m)
        coefficients = np.zeros((max_iter, width, width + 1))
        sigmas = np.zeros((max_iter, modelled.size))
        pools = _empty_pools(methods_m == _NUMERIC_METHODS["pmm"], engine.missing)
        hooks = self._hooks(missing, self._modelled_in_python(seed, (lower, upper), modelled),
                            predictors, (lower, upper))
        # An iteration that is one engine call on the whole table takes the
        # trace rows of the columns it writes as it writes them.
        traced_by_engine = hooks.idle and engine.whole
        trace = _Trace(working, missing, self.categorical_, taken_by_engine=traced_by_engine)
        hooks.apply_passive(engine)
        convergence = _Convergence(self._tolerance(), Z, missing, engine.write_back())
        column_models = [{} for _ in range(max_iter)]

        def sweep(t: int, plan: tuple, traced: bool = False) -> None:
            arrays = trace.during_iteration() if traced else None
            hooks.sweep(engine, plan, lambda visit: _engine.mice_fit_methods_iteration(
                engine.table, engine.missing, counts_m, coefficients[t], methods_m, sigmas[t],
                *pools, float(self.alpha), self.n_neighbors, seed, t, *visit, engine.products, arrays),
                column_models[t], iteration=t)

        with progress(max_iter, "MICE iterations", self.verbose) as bar:
            def sweep_and_count(t: int) -> None:
                sweep(t, plan, traced_by_engine)
                bar.update()

            traces = run_sweeps(max_iter, sweep_and_count, lambda: trace.record(engine.write_back()),
                                lambda t: convergence.reached(engine.full), Z.shape[1])
        n_iter = len(traces)
        self._converged = convergence.converged
        if n_iter > 0 and complete_plan[0].size:
            sweep(n_iter - 1, complete_plan)
            _share_last_models(complete_plan[0], counts_m, coefficients[:n_iter], sigmas[:n_iter],
                               column_models[:n_iter], modelled)
        coefficients, sigmas = coefficients[:n_iter], sigmas[:n_iter]
        layout = _ModelLayout(counts_m, plan[3].reshape(modelled.size, modelled.size),
                              _observed_labels(coefficients, counts_m))
        self.column_models_ = column_models[:n_iter]
        self.methods_ = methods
        self.modelled_ = modelled
        self.predictors_ = predictors
        self.visit_sequence_ = visit
        self.min_value_, self.max_value_ = lower, upper
        self._events = events
        self.initial_fill_ = fill
        self.model_format_ = _MODEL_FORMAT
        self.observed_labels_ = layout.observed_labels
        self.column_coefficients_, self.class_coefficients_ = layout.pack(coefficients)
        self.sigmas_ = np.zeros((n_iter, Z.shape[1]))
        self.sigmas_[:, modelled] = sigmas
        (self.match_predictions_, self.match_values_,
         self.match_offsets_) = _thin_pools(*pools)
        self.seed_ = seed
        self.n_iter_ = n_iter
        self.trace_values_ = traces
        return self._unlabelled_to_missing(engine.write_back(), left_missing)

    def _transform_codes(self, Z: np.ndarray) -> np.ndarray:
        check_is_fitted(self, "model_format_")
        Z, left_missing = self._apply_where(Z)
        missing = np.isnan(Z)
        modelled = np.asarray(self.modelled_, np.int64)
        visit, lower, upper, predictors = self._fitted_plan()
        working = self._start(Z, self.initial_fill_, cell_order(predictors[np.ix_(modelled, modelled)]))
        counts = self.n_categories_.astype(np.int64)
        left_missing = self._not_imputed(missing, left_missing)
        layout = self._model_layout()
        engine = _EngineTable(working, missing, modelled)
        sigmas = np.ascontiguousarray(np.asarray(self.sigmas_, dtype=np.float64)[:, modelled])
        pools = (np.ascontiguousarray(self.match_predictions_, dtype=np.float64),
                 np.ascontiguousarray(self.match_values_, dtype=np.float64),
                 np.ascontiguousarray(self.match_offsets_, dtype=np.int64))
        methods = engine.columns(np.asarray(self.methods_, dtype=np.uint8))
        plan = engine.plan(visit, lower, upper, predictors)
        counts_m = engine.columns(counts)
        seed = self._replay_seed()
        models = self._modelled_in_python(seed, (lower, upper), modelled)
        stored = getattr(self, "column_models_", [{}] * self.n_iter_)
        if any(set(models) != set(fitted) for fitted in stored):
            raise ValueError(f"{type(self).__name__}: the column models of the fit do not match "
                             "the parameters; fit again after changing them")
        hooks = self._hooks(missing, models, predictors, (lower, upper))
        hooks.apply_passive(engine)
        with progress(self.n_iter_, "MICE iterations", self.verbose) as bar:
            for t in range(self.n_iter_):
                check_stop()
                coefficients = layout.unpack(self.column_coefficients_[t], self.class_coefficients_[t])
                hooks.sweep(engine, plan, lambda visit, t=t: _engine.mice_replay_methods_iteration(
                    engine.table, engine.missing, counts_m, coefficients, methods, sigmas[t],
                    *pools, float(self.alpha), self.n_neighbors, seed, t, *visit),
                    stored[t], replay=True, iteration=t)
                bar.update()
        return self._unlabelled_to_missing(engine.write_back(), left_missing)

    def _start_strategy(self) -> tuple:
        """How numeric columns start: a strategy name and its fill value."""
        return "mean", None

    def _tolerance(self) -> float | None:
        """Stop early when an iteration changes the imputed cells less than
        this share of the largest observed magnitude; None runs max_iter."""
        return None

    def _iterations(self, missing: np.ndarray) -> int:
        """Iterations the fit runs."""
        return self.max_iter

    def _replay_seed(self) -> int:
        """Seed of transform's draws: the fit's, so that a transform is
        reproducible."""
        return self.seed_

    def _not_imputed(self, missing: np.ndarray, left_missing) -> np.ndarray | None:
        """Cells given back missing: those ``where`` leaves out, and every gap
        of a column whose method is ""."""
        skipped = self._columns_named("")
        if not skipped:
            return left_missing
        out = np.zeros_like(missing) if left_missing is None else left_missing.copy()
        out[:, skipped] |= missing[:, skipped]
        return out

    def _hooks(self, missing: np.ndarray, models: dict, predictors: np.ndarray,
               bounds: tuple) -> "_Hooks":
        labels = [self._column_label(j) for j in range(self.n_features_in_)]
        post = {self._column_index(k): f for k, f in (self.post or {}).items()}
        passive = {self._column_index(k): f for k, f in (self.passive or {}).items()}
        if any(self.categorical_[j] for j in passive):
            raise ValueError("passive columns must be numeric")
        return _Hooks(post, passive, missing, labels, models, predictors, bounds)

    def _id_like(self, events: list) -> np.ndarray:
        flags = np.zeros(self.n_features_in_, dtype=bool)
        labels = [self._column_label(j) for j in range(self.n_features_in_)]
        for _, column, _, detail in events:
            if detail.startswith("ID-like"):
                flags[labels.index(column)] = True
        return flags

    def _fitted_plan(self) -> tuple:
        """Visit order, bounds and predictor mask of the fit (all columns in
        order, unbounded, every predictor for states saved without them)."""
        n = self.n_features_in_
        return (np.asarray(getattr(self, "visit_sequence_", np.arange(n)), dtype=np.int64),
                np.asarray(getattr(self, "min_value_", np.full(n, -np.inf)), dtype=np.float64),
                np.asarray(getattr(self, "max_value_", np.full(n, np.inf)), dtype=np.float64),
                np.asarray(getattr(self, "predictors_", np.ones((n, n))), dtype=np.uint8))

    # ---- what each column's model sees ----------------------------------------

    def _predictor_mask(self, Z: np.ndarray, missing: np.ndarray) -> tuple:
        """The predictor mask and the exclusions decided on the way."""
        observed = Z.shape[0] - missing.sum(axis=0)
        # fmin/fmax skip NaN without copying the observed cells.
        constant = np.fmin.reduce(Z, axis=0, initial=np.inf) == np.fmax.reduce(Z, axis=0, initial=-np.inf)
        correlations = _Correlations(Z)
        return self._mask_from(
            observed, constant,
            lambda usable: _collinear_pairs(Z, missing, usable, self.categorical_, correlations),
            correlations)

    def _mask_from(self, observed, constant, collinear_pairs, correlations=None) -> tuple:
        """The predictor mask from each column's observed count, whether it
        is constant, and ``collinear_pairs(usable)``, the (column, twin, r)
        of the nearly collinear predictors among the usable ones (a fit over
        partitions takes these from streamed sums)."""
        n = len(observed)
        given = self.predictors
        if given is not None and not isinstance(given, dict):
            mask = np.asarray(given)
            if mask.shape != (n, n) or not np.isin(mask, (0, 1)).all():
                raise ValueError(f"predictors must be a {n} x {n} matrix of 0 and 1")
            mask = mask.astype(np.uint8)
            np.fill_diagonal(mask, 0)
            return mask, []
        mask = np.ones((n, n), dtype=np.uint8)
        events = []
        for j in range(n):
            reason = self._useless_predictor(int(observed[j]), bool(constant[j]), j)
            if reason:
                mask[:, j] = 0
                events.append((0, self._column_label(j), "predictor excluded", reason))
        usable = np.flatnonzero(mask.any(axis=0))
        for j, twin, r in (collinear_pairs(usable) if self._drops_collinear else []):
            if mask[:, j].any():
                mask[:, j] = 0
                events.append((0, self._column_label(j), "predictor excluded",
                               f"collinear with {self._column_label(twin)!r} (r = {r:.4f})"))
        np.fill_diagonal(mask, 0)
        nearest = self._predictors_per_column(n)
        if nearest is not None and nearest < n - 1:
            mask = self._nearest_features(correlations, mask, nearest)
        for key, chosen in (given or {}).items():
            row = np.zeros(n, dtype=np.uint8)
            row[[self._column_index(k) for k in chosen]] = 1
            mask[self._column_index(key)] = row
        np.fill_diagonal(mask, 0)
        return mask, events

    # R mice's rule: a predictor nearly collinear with an earlier one is
    # dropped rather than left to an ill-conditioned solve.
    _drops_collinear = True

    # A Dask fit may run the chained loop over the partitions (the settings
    # it can reproduce exactly are checked by _dask_mice.fit).
    _fits_partitions = True

    def _predictors_per_column(self, n: int) -> int | None:
        """n_nearest_features, or the cap of a wide table given no choice."""
        if self.n_nearest_features is not None or self.predictors is not None or n <= _WIDE_TABLE:
            return self.n_nearest_features
        warnings.warn(f"{type(self).__name__}: a table of {n:,} columns: each column is modelled on "
                      f"{_WIDE_PREDICTORS} predictors drawn by correlation; pass n_nearest_features "
                      "or predictors to choose", UserWarning, skip_file_prefixes=_CALLER_FRAMES)
        return _WIDE_PREDICTORS

    def _nearest_features(self, correlations: "_Correlations", mask: np.ndarray,
                          nearest: int) -> np.ndarray:
        """At most ``nearest`` predictors per column, drawn by correlation."""
        rng = check_random_state(self.random_state)
        chosen = np.zeros_like(mask)
        for first, weights in correlations.blocks():
            for offset, row in enumerate(np.abs(weights) + 1e-6):
                c = first + offset
                candidates = np.flatnonzero(mask[c])
                if candidates.size <= nearest:
                    chosen[c, candidates] = 1
                    continue
                p = row[candidates] / row[candidates].sum()
                chosen[c, rng.choice(candidates, nearest, replace=False, p=p)] = 1
        return chosen

    def _useless_predictor(self, observed: int, constant: bool, j: int) -> str | None:
        if observed == 0:
            return "no observed value"
        if constant:
            return "constant"
        labels = int(self.n_categories_[j])
        if labels > 50 and 2 * labels >= observed:
            return f"ID-like: {labels} labels in {observed} observed rows"
        return None

    def _warn_events(self, events: list) -> None:
        if events:
            listed = ", ".join(f"{column!r} ({detail})" for _, column, _, detail in events)
            warnings.warn(f"{type(self).__name__} does not use these columns as predictors: {listed}",
                          UserWarning, skip_file_prefixes=_CALLER_FRAMES)

    def _warn_kept_empty(self, missing: np.ndarray) -> None:
        # Dropped columns are warned about where they are dropped.
        if not self.keep_empty_features:
            return
        for j in np.flatnonzero(missing.all(axis=0)):
            fate = "left missing" if self.categorical_[j] else "filled with 0"
            warnings.warn(f"{type(self).__name__}: column {self._column_label(j)!r} has no observed value "
                          f"and is {fate}", UserWarning, skip_file_prefixes=_CALLER_FRAMES)

    def _visit_order(self, missing: np.ndarray, random_state) -> np.ndarray:
        n = missing.shape[1]
        order = self.visit_sequence
        counts = missing.sum(axis=0)
        if isinstance(order, (list, tuple)):
            visit = [self._column_index(key) for key in order]
            if len(set(visit)) != len(visit):
                raise ValueError("visit_sequence names a column twice")
            return np.asarray(visit, dtype=np.int64)
        visit = {
            "roman": np.arange(n),
            "arabic": np.arange(n)[::-1],
            "ascending": np.argsort(counts, kind="stable"),
            "descending": np.argsort(-counts, kind="stable"),
        }.get(order)
        if visit is None:
            visit = random_state.permutation(n)
        return np.ascontiguousarray(visit, dtype=np.int64)

    def _bounds(self) -> tuple:
        lower, upper = (self._per_column(bound, name) for bound, name in
                        ((self.min_value, "min_value"), (self.max_value, "max_value")))
        if np.any(np.isnan(lower)) or np.any(np.isnan(upper)):
            raise ValueError("min_value and max_value must not be NaN")
        # Equal bounds would leave nothing to impute but the bound itself.
        if np.any(lower >= upper):
            column = self._column_label(int(np.argmax(lower >= upper)))
            raise ValueError(f"One (or more) features have min_value >= max_value. (column {column!r})")
        return lower, upper

    def _per_column(self, bound, name: str) -> np.ndarray:
        n = self.n_features_in_
        if isinstance(bound, dict):
            out = np.full(n, -np.inf if name == "min_value" else np.inf)
            for key, value in bound.items():
                out[self._column_index(key)] = float(value)
            return out
        out = np.asarray(bound, dtype=np.float64)
        if out.ndim == 0:
            return np.full(n, float(out))
        if out.shape != (n,):
            raise ValueError(f"'{name}' should be of shape ({n},) when an array-like is provided. "
                             f"Got {out.shape}, for {name}={bound}.")
        return out.copy()

    @property
    def logged_events_(self) -> pd.DataFrame:
        """The fit's own decisions: iteration, column, event, detail."""
        check_is_fitted(self, "model_format_")
        events = getattr(self, "_events", [])
        return pd.DataFrame(list(events), columns=["iteration", "column", "event", "detail"])

    def _model_layout(self) -> "_ModelLayout":
        """Where the stored models of the engine's columns lie."""
        modelled = np.asarray(self.modelled_, np.int64)
        return _ModelLayout(self.n_categories_.astype(np.int64)[modelled],
                            np.asarray(self.predictors_, dtype=np.uint8)[np.ix_(modelled, modelled)],
                            np.asarray(self.observed_labels_, dtype=bool))

    @property
    def coefficients_(self) -> np.ndarray:
        """The models of every iteration as dense blocks (n_iter_, n_model_rows,
        n_encoded + 1), unpacked from their stored form on each access."""
        check_is_fitted(self, "model_format_")
        layout = self._model_layout()
        return np.stack([layout.unpack(numeric, classes) for numeric, classes
                         in zip(self.column_coefficients_, self.class_coefficients_)]
                        ) if self.n_iter_ else np.zeros((0, layout.rows, layout.rows + 1))

    @staticmethod
    def _start(Z: np.ndarray, fill: np.ndarray, order: str = "C") -> np.ndarray:
        # Columns without a fill take part as a constant code 0 (the models
        # see every cell filled) and are set back to missing at the end.
        return working_table(Z, fill, order)

    def _unlabelled_to_missing(self, working: np.ndarray, left_missing=None) -> np.ndarray:
        working[:, np.isnan(self.initial_fill_)] = np.nan
        if left_missing is not None:
            working[left_missing] = np.nan
        return working

    def _fills_whole_numbers(self) -> bool:
        # Predictive mean matching imputes observed values; every other
        # numeric method a prediction or a draw around one.
        codes = getattr(self, "methods_", None)
        return codes is not None and bool(np.all(codes[~self.categorical_] == _NUMERIC_METHODS["pmm"]))

    def _batch_dependence(self) -> str | None:
        if self._draws():
            return "draws each filled cell from a random stream taken in row order"
        return None

    # ---- fitted state ---------------------------------------------------------

    def __getstate__(self):
        state = dict(super().__getstate__())
        if "column_models_" in state:
            state["column_models_"] = [stored_form(fitted) for fitted in state["column_models_"]]
        return state

    def _restore(self, state) -> None:
        if isinstance(state, dict) and "coefficients_" in state and "model_format_" not in state:
            state = self._from_format_1(state)
        super()._restore(state)
        if "column_models_" in self.__dict__:
            self.column_models_ = [from_stored_form(stored, self.n_features_in_)
                                   for stored in self.column_models_]
        if "methods_" in self.__dict__:
            self._check_restored_parameters()  # the replay check reads them
            try:
                self._check_replay()
            except (TypeError, ValueError) as error:
                raise ValueError(f"malformed fitted state: {error}") from None

    def _gives_fitted_methods(self, codes: np.ndarray) -> bool:
        """Whether the parameters' method codes are the fitted ones."""
        return np.array_equal(codes, self.methods_)

    def _from_format_1(self, state: dict) -> dict:
        """A state saved with one dense model block per iteration (model
        format 1) in today's stored form: the same models, the class weights
        at float32 precision as a fit now stores them."""
        if "methods_" not in state:
            raise ValueError("malformed fitted state: a MICEImputer saved before its columns had "
                             "methods; fit the imputer again")
        try:
            n = int(state["n_features_in_"])
            counts = np.asarray(state["n_categories_"], dtype=np.int64)
            modelled = _checked_columns(state.get("modelled_", np.arange(n)), n)
            mask = np.asarray(state.get("predictors_", np.ones((n, n), dtype=np.uint8)))
            dense = np.asarray(state["coefficients_"])
            counts = counts[modelled]
        except (KeyError, TypeError, ValueError, IndexError) as error:
            raise ValueError(f"malformed fitted state: {error}") from None
        width = _model_rows(counts)
        if not (mask.shape == (n, n) and np.isin(mask, (0, 1)).all() and dense.dtype.kind == "f"
                and dense.ndim == 3 and dense.shape[1:] == (width, width + 1) and np.all(counts >= 0)):
            raise ValueError("malformed fitted state: coefficients_ should hold one block of "
                             f"{width} x {width + 1} models per iteration")
        self._check_model_rows(dense, counts)
        layout = _ModelLayout(counts, mask.astype(np.uint8)[np.ix_(modelled, modelled)],
                              _observed_labels(dense, counts))
        numeric, classes = layout.pack(dense)
        upgraded = {key: value for key, value in state.items() if key != "coefficients_"}
        upgraded.update(model_format_=_MODEL_FORMAT, modelled_=modelled, predictors_=mask,
                        observed_labels_=layout.observed_labels, column_coefficients_=numeric,
                        class_coefficients_=classes)
        return upgraded

    def _check_replay(self) -> None:
        """The parameters give the fitted methods, hooks and column models,
        as a fit with them would have (transform derives them again)."""
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", FutureWarning)
            if not self._gives_fitted_methods(self._method_codes()):
                raise ValueError("methods_ is not what the parameters give")
        visit, lower, upper, predictors = self._fitted_plan()
        modelled = np.asarray(getattr(self, "modelled_", np.arange(self.n_features_in_)), np.int64)
        models = self._modelled_in_python(self.seed_, (lower, upper), modelled)
        self._hooks(np.zeros((0, self.n_features_in_), dtype=bool), models, predictors, (lower, upper))
        check_stored_models(getattr(self, "column_models_", [{}] * self.n_iter_), set(models),
                            predictors, self.n_categories_)

    def _check_state(self, state: dict) -> None:
        if "model_format_" not in state:
            if "n_iter_" in state:
                raise ValueError("malformed fitted state: model_format_ is missing")
            return
        model_format = state["model_format_"]
        if not (type(model_format) is int and model_format == _MODEL_FORMAT):
            raise ValueError(f"malformed fitted state: model format {str(model_format)[:20]}; this norvale "
                             f"reads model format {_MODEL_FORMAT}: fit the imputer again")
        try:
            n = int(state["n_features_in_"])
            counts = np.asarray(state["n_categories_"])
            categorical = np.asarray(state["categorical_"], dtype=bool)
            n_iter = state["n_iter_"]
            seed = state["seed_"]
            names = ("column_coefficients_", "class_coefficients_", "observed_labels_", "initial_fill_",
                     "trace_values_", "methods_", "sigmas_", "match_predictions_", "match_values_",
                     "match_offsets_")
            arrays = {key: np.asarray(state[key]) for key in names}
            modelled = _checked_columns(state["modelled_"], n)
            predictors = np.asarray(state["predictors_"])
        except (KeyError, TypeError, ValueError) as error:
            raise ValueError(f"malformed fitted state: {error}") from None
        # A state from elsewhere must not ask transform for unbounded work.
        if not (isinstance(n_iter, int) and 0 <= n_iter <= _MAX_ITERATIONS and isinstance(seed, int)
                and 0 <= seed <= _SEED_BOUND and counts.shape == (n,) and counts.dtype.kind in "iu"
                and np.all(counts >= 0)):
            raise ValueError("malformed fitted state: n_iter_, seed_ or n_categories_")
        self._check_plan(state, n)
        fill = arrays["initial_fill_"]
        labels = arrays["observed_labels_"]
        if labels.shape != (int(counts[modelled].sum()),) or labels.dtype.kind != "b":
            raise ValueError("malformed fitted state: observed_labels_ needs one flag per label of the "
                             "modelled categorical columns")
        mask = predictors.astype(np.uint8)[np.ix_(modelled, modelled)]
        layout = _ModelLayout(counts[modelled].astype(np.int64), mask, labels)
        expected = {
            "column_coefficients_": ((n_iter, layout.numeric_cells), "f"),
            "class_coefficients_": ((n_iter, layout.class_cells), "f"),
            "initial_fill_": ((n,), "f"),
            "trace_values_": ((n_iter, n, 3), "f"),
            "methods_": ((n,), "u"),
            "sigmas_": ((n_iter, n), "f"),
            "match_predictions_": ((arrays["match_values_"].size,), "f"),
            "match_values_": ((arrays["match_values_"].size,), "f"),
            "match_offsets_": ((modelled.size + 1,), "i"),
        }
        for key, (shape, kind) in expected.items():
            if arrays[key].shape != shape or arrays[key].dtype.kind != kind:
                raise ValueError(f"malformed fitted state: {key} should have shape {shape}")
        coded = (counts > 0) & ~np.isnan(fill)
        codes = fill[coded]
        if (np.any(np.isinf(fill)) or np.any(np.isnan(fill) & ~categorical)
                or np.any(codes < 0) or np.any(codes >= counts[coded])
                or np.any(codes != np.round(codes))):
            raise ValueError("malformed fitted state: initial_fill_ holds an invalid cell")
        values, offsets = arrays["match_values_"], arrays["match_offsets_"]
        if offsets[0] != 0 or np.any(np.diff(offsets) < 0) or offsets[-1] != values.size:
            raise ValueError("malformed fitted state: match_offsets_ do not cover match_values_")
        self._check_method_state(arrays, counts > 0)
        models = state.get("column_models_", [[]] * n_iter)
        if not (isinstance(models, list) and len(models) == n_iter):
            raise ValueError("malformed fitted state: column_models_ needs one entry per iteration")

    @staticmethod
    def _check_plan(state: dict, n: int) -> None:
        """Visit order, bounds and predictor mask (absent in older states)."""
        visit = np.asarray(state.get("visit_sequence_", np.arange(n)))
        lower = np.asarray(state.get("min_value_", np.full(n, -np.inf)))
        upper = np.asarray(state.get("max_value_", np.full(n, np.inf)))
        mask = np.asarray(state.get("predictors_", np.ones((n, n))))
        ok = (visit.ndim == 1 and visit.dtype.kind == "i" and np.all((visit >= 0) & (visit < n))
              and np.unique(visit).size == visit.size
              and lower.shape == upper.shape == (n,) and lower.dtype.kind == upper.dtype.kind == "f"
              and not np.isnan(lower).any() and not np.isnan(upper).any() and np.all(lower < upper)
              and mask.shape == (n, n) and np.isin(mask, (0, 1)).all())
        if not ok:
            raise ValueError("malformed fitted state: visit_sequence_, bounds or predictors_")

    @staticmethod
    def _check_model_rows(coefficients: np.ndarray, counts: np.ndarray) -> None:
        """Each model row is finite, or wholly NaN where it stands for a
        category the fit never observed; a NaN weight anywhere else would
        turn the predictions of the rows that meet it into NaN."""
        unobserved = np.isnan(coefficients)
        partial = unobserved.any(axis=-1) & ~unobserved.all(axis=-1)
        of_category = np.repeat(counts > 0, np.maximum(counts, 1))
        if partial.any() or unobserved.all(axis=-1)[:, ~of_category].any():
            raise ValueError("malformed fitted state: coefficients_ holds a NaN weight")

    @staticmethod
    def _check_method_state(arrays: dict, coded: np.ndarray) -> None:
        methods = arrays["methods_"]
        fits_kind = np.where(coded, np.isin(methods, (4, 5, 6)), np.isin(methods, (0, 1, 2, 3, 7)))
        if not fits_kind.all():
            raise ValueError("malformed fitted state: methods_ does not suit the column kinds")
        sigmas = arrays["sigmas_"]
        if not np.all(np.isfinite(sigmas) & (sigmas >= 0)):
            raise ValueError("malformed fitted state: sigmas_ holds a negative or non-finite σ")
        for key in ("match_predictions_", "match_values_"):
            if not np.isfinite(arrays[key]).all():
                raise ValueError(f"malformed fitted state: {key} holds a non-finite value")
        # Only the labels observed at fit have models: every weight is finite.
        for key in ("column_coefficients_", "class_coefficients_"):
            if not np.isfinite(arrays[key]).all():
                raise ValueError(f"malformed fitted state: {key} holds a non-finite value")
        if np.isinf(arrays["trace_values_"]).any():
            raise ValueError("malformed fitted state: trace_values_ holds an infinite value")


def _share_last_models(positions: np.ndarray, counts: np.ndarray, coefficients: np.ndarray,
                       sigmas: np.ndarray, column_models: list, modelled: np.ndarray) -> None:
    """Copies the last iteration's models of the columns at the engine
    ``positions`` into every earlier iteration."""
    sizes = np.maximum(counts, 1)
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    for q in positions:
        rows = slice(offsets[q], offsets[q] + sizes[q])
        coefficients[:, rows] = coefficients[-1, rows]
        sigmas[:, q] = sigmas[-1, q]
        column = int(modelled[q])
        if column in column_models[-1]:
            for fitted in column_models[:-1]:
                fitted[column] = column_models[-1][column]


# The form of the stored models. Format 2 keeps, per column, only the rows
# of the labels observed at fit and the weights of its predictors' features
# (the class weights of categorical columns at float32 precision, as the
# engine fits them); format 1 kept one dense block of every column's rows
# over every encoded feature per iteration (``coefficients_``).
_MODEL_FORMAT = 2


def _observed_labels(coefficients: np.ndarray, counts: np.ndarray) -> np.ndarray:
    """Per label of each categorical engine column, whether it has a model
    (the engine leaves a row of NaN for a label never observed)."""
    sizes = np.maximum(counts, 1)
    offsets = np.concatenate([[0], np.cumsum(sizes)])
    flags = [np.zeros(0, dtype=bool)]
    for q in np.flatnonzero(counts > 0):
        rows = coefficients[:, offsets[q]:offsets[q + 1], 0]
        flags.append(~np.isnan(rows).any(axis=0))
    return np.concatenate(flags)


class _ModelLayout:
    """Where each engine column's model lies in an iteration's dense block
    (model rows × (1 + encoded features), the engine's layout) and in the
    stored form: per column its rows (one for a numeric column, one per
    observed label) over the intercept and its predictors' features,
    flattened in column order, numeric columns and categorical ones apart."""

    def __init__(self, counts: np.ndarray, mask: np.ndarray, observed_labels: np.ndarray):
        sizes = np.maximum(counts, 1)
        offsets = np.concatenate([[0], np.cumsum(sizes)])
        label_offsets = np.concatenate([[0], np.cumsum(counts)])
        self.rows = int(offsets[-1])
        self.counts = counts
        self.observed_labels = observed_labels
        self.numeric, self.classes = [], []
        for q in range(counts.size):
            predictors = [1 + np.arange(offsets[j], offsets[j + 1])
                          for j in np.flatnonzero(mask[q]) if j != q]
            features = np.concatenate([[0], *predictors]).astype(np.intp)
            if counts[q] > 0:
                labels = np.flatnonzero(observed_labels[label_offsets[q]:label_offsets[q + 1]])
                self.classes.append((offsets[q], counts[q], offsets[q] + labels, features))
            else:
                self.numeric.append((offsets[q], 1, np.array([offsets[q]]), features))
        self.numeric_cells = sum(rows.size * features.size for _, _, rows, features in self.numeric)
        self.class_cells = sum(rows.size * features.size for _, _, rows, features in self.classes)

    def pack(self, coefficients: np.ndarray) -> tuple:
        """The stored form of dense blocks (n_iter, rows, rows + 1)."""
        def gather(parts, dtype):
            out = np.empty((coefficients.shape[0], 0), dtype=dtype)
            cells = [coefficients[:, rows][:, :, features].reshape(coefficients.shape[0],
                                                                   rows.size * features.size)
                     for _, _, rows, features in parts]
            return np.concatenate([out, *cells], axis=1).astype(dtype)
        return gather(self.numeric, np.float64), gather(self.classes, np.float32)

    def unpack(self, numeric: np.ndarray, classes: np.ndarray) -> np.ndarray:
        """One iteration's dense block from its stored form."""
        block = np.zeros((self.rows, self.rows + 1))
        for first, size, _, _ in self.classes:
            # A label without a model keeps a row of NaN: never predicted.
            block[first:first + size] = np.nan
        for parts, values in ((self.numeric, numeric), (self.classes, classes)):
            position = 0
            for _, _, rows, features in parts:
                cells = rows.size * features.size
                block[rows] = 0.0
                block[np.ix_(rows, features)] = values[position:position + cells].reshape(rows.size, -1)
                position += cells
        return block


# R mice's threshold: a column this correlated with an earlier one adds
# nothing to a model but an ill-conditioned solve.
_COLLINEAR = 0.999

# Beyond this many columns, and with no predictor choice given, each column
# is modelled on _WIDE_PREDICTORS predictors drawn by correlation.
_WIDE_TABLE, _WIDE_PREDICTORS = 100, 50
# The widest table modelled: its predictor matrix takes 400 MB.
_MAX_COLUMNS = 20_000

# Columns per block of a correlation matrix: a wide table's p x p matrix is
# never held whole (10,000 columns would take 800 MB).
_CORRELATION_BLOCK = 512


# Up to this many columns the correlation matrix is taken whole, once, and
# shared by the collinearity check and the nearest-feature draw (2,048
# columns: 32 MB); a whole product also halves the work (a symmetric rank-k
# update instead of a general product).
_WHOLE_CORRELATIONS = 2048


def _unit_columns(values: np.ndarray) -> np.ndarray:
    """The mean-filled table, centred (its gaps hold 0), then scaled to unit
    norm in place (0 for a constant column): one copy of the table in all."""
    means = _start_fills(values, np.zeros(values.shape[1]))
    unit = _fill_gaps(values, means)
    unit -= means
    norms = np.sqrt(np.einsum("ij,ij->j", unit, unit))
    unit *= np.divide(1.0, norms, out=np.zeros_like(norms), where=norms > 0)
    return unit


# Rows per chunk of the mean-filled table whose products are summed for the
# whole correlation matrix (16 MB of a 32-column table): the table is never
# copied whole.
_CORRELATION_ROWS = 65_536


def _mean_filled_correlations(values: np.ndarray) -> np.ndarray:
    """The correlation matrix of the mean-filled table (0 for a constant
    column), from its centred products summed a chunk of rows at a time."""
    means = _start_fills(values, np.zeros(values.shape[1]))
    products = np.zeros((values.shape[1], values.shape[1]))
    for first in range(0, values.shape[0], _CORRELATION_ROWS):
        chunk = _fill_gaps(values[first:first + _CORRELATION_ROWS], means)
        chunk -= means
        products += chunk.T @ chunk
    norms = np.sqrt(np.diag(products))
    scale = np.divide(1.0, norms, out=np.zeros_like(norms), where=norms > 0)
    return products * scale[:, None] * scale[None, :]


def _correlation_blocks(values: np.ndarray):
    """(first, block): the correlations in the mean-filled table of the
    columns first .. first + len(block) - 1 with every column, a block of
    rows of the correlation matrix at a time (0 for a constant column)."""
    unit = _unit_columns(values)
    for first in range(0, unit.shape[1], _CORRELATION_BLOCK):
        yield first, unit[:, first:first + _CORRELATION_BLOCK].T @ unit


class _Correlations:
    """The correlations of a table's columns in its mean-filled form, for any
    subset of them: taken whole once when the matrix is small, block by block
    on each request otherwise."""

    def __init__(self, Z: np.ndarray):
        self.Z = Z
        self.whole = None

    def blocks(self, columns: np.ndarray | None = None):
        """(first, block) over the rows of the subset's correlation matrix."""
        if self.Z.shape[1] > _WHOLE_CORRELATIONS:
            yield from _correlation_blocks(self.Z if columns is None else self.Z[:, columns])
            return
        if self.whole is None:
            self.whole = _mean_filled_correlations(self.Z)
        yield 0, self.whole if columns is None else self.whole[np.ix_(columns, columns)]


def _collinear_pairs(Z: np.ndarray, missing: np.ndarray, usable: np.ndarray,
                     categorical: np.ndarray, correlations: _Correlations) -> list:
    """(column, earlier column, r) for numeric columns whose correlation over
    the rows where both are observed reaches _COLLINEAR in absolute value.

    One product of the mean-filled table finds the candidates: filling a
    column's gaps with its mean shrinks its correlations by about the square
    root of its observed share, so a pair is a candidate above that shrunken
    threshold (with room for sampling noise). Each candidate pair is then
    measured on its complete rows."""
    numeric = np.asarray([j for j in usable if not categorical[j]], dtype=np.intp)
    if numeric.size < 2:
        return []
    every = numeric.size == Z.shape[1]  # no copy of the usual all-numeric table
    values = Z if every else Z[:, numeric]  # NaN where missing
    observed = ~(missing if every else missing[:, numeric])
    share = np.sqrt(observed.mean(axis=0))
    candidates = []
    for first, block in correlations.blocks(None if every else numeric):
        shrink = np.outer(share[first:first + block.shape[0]], share)
        for a, b in zip(*np.nonzero(np.abs(block) > 0.9 * _COLLINEAR * shrink)):
            if first + a < b:
                candidates.append((first + a, b))
    pairs, dropped = [], set()
    for a, b in candidates:
        if b in dropped:
            continue
        both = observed[:, a] & observed[:, b]
        r = _correlation(values[both, a], values[both, b]) if both.sum() > 2 else 0.0
        if abs(r) >= _COLLINEAR:
            dropped.add(b)
            pairs.append((int(numeric[b]), int(numeric[a]), r))
    return pairs


def quickpred(X, mincor=0.1, minpuc=0.0, include=(), exclude=()):
    """A predictor matrix for :class:`MICEImputer`, as R mice's ``quickpred``.

    Column j predicts column i when the absolute correlation of j with i, or
    of j with i's missingness indicator, exceeds ``mincor`` (over the rows
    where both are observed), and when at least ``minpuc`` of the rows where
    i is missing have j observed (the proportion of usable cases). Labels
    enter as their category codes, as R takes factors.

    Parameters
    ----------
    X : DataFrame or array-like of shape (n_samples, n_features)
        The table to impute.
    mincor : float, default=0.1
        Least absolute correlation.
    minpuc : float, default=0.0
        Least proportion of usable cases.
    include, exclude : list of column labels (or indices), default=()
        Columns that always, or never, predict.

    Returns
    -------
    predictors : DataFrame of 0 and 1, shape (n_features, n_features)
        Row i marks the predictors of column i; pass it (or its values) as
        ``MICEImputer(predictors=...)``.

    Examples
    --------
    >>> import numpy as np, pandas as pd
    >>> from norvale import quickpred
    >>> t = pd.DataFrame({"x": [1.0, 2, 3, 4, 5, 6], "y": [2.0, np.nan, 6, 8, 10, 12],
    ...                   "noise": [1.0, 1, -1, -1, 1, 1]})
    >>> quickpred(t, mincor=0.5).loc["y"].tolist()
    [1, 0, 0]
    """
    frame = X if isinstance(X, pd.DataFrame) else pd.DataFrame(np.asarray(X))
    if not 0 <= mincor <= 1 or not 0 <= minpuc <= 1:
        raise ValueError("mincor and minpuc are shares between 0 and 1")
    values = np.column_stack([_as_codes(frame.iloc[:, j]) for j in range(frame.shape[1])])
    observed = ~np.isnan(values)
    n = values.shape[1]
    mask = np.zeros((n, n), dtype=np.int64)
    for i in range(n):
        for j in range(n):
            if i == j:
                continue
            both = observed[:, i] & observed[:, j]
            strong = abs(_correlation(values[both, i], values[both, j])) > mincor
            strong |= abs(_correlation((~observed[observed[:, j], i]).astype(float),
                                       values[observed[:, j], j])) > mincor
            missing_i = ~observed[:, i]
            usable = observed[missing_i, j].mean() if missing_i.any() else 1.0
            mask[i, j] = int(strong and usable >= minpuc)
    labels = list(frame.columns)
    for key in include:
        mask[:, labels.index(key)] = 1
    for key in exclude:
        mask[:, labels.index(key)] = 0
    np.fill_diagonal(mask, 0)
    return pd.DataFrame(mask, index=frame.columns, columns=frame.columns)


def _as_codes(column: pd.Series) -> np.ndarray:
    if pd.api.types.is_numeric_dtype(column.dtype) and not pd.api.types.is_bool_dtype(column.dtype):
        return column.to_numpy(dtype=np.float64, na_value=np.nan)
    codes = pd.Categorical(column).codes.astype(np.float64)
    codes[codes < 0] = np.nan
    return codes


def _correlation(a: np.ndarray, b: np.ndarray) -> float:
    """Pearson correlation, 0 where either side is constant or too short."""
    if a.size < 3 or a.std() == 0 or b.std() == 0:
        return 0.0
    return float(np.corrcoef(a, b)[0, 1])
