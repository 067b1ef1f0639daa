"""Make a complete table incomplete, for simulation studies of imputation.

The procedure is the multivariate amputation of Schouten, Lugtig and Vink
(2018), "Generating missing values for simulation purposes: a multivariate
amputation procedure", J. Stat. Comput. Simul. 88(15), which R's
``mice::ampute`` implements: every row is given a missing-data pattern, and
within each pattern a row becomes incomplete with a probability that is
constant (MCAR) or a logistic function of a weighted sum of its values (MAR,
MNAR), shifted so that the expected share of incomplete rows is ``prop``.
"""

from __future__ import annotations

import numbers
import warnings

import numpy as np
import pandas as pd
from sklearn.utils import check_random_state

_MECHANISMS = ("MCAR", "MAR", "MNAR")
_TYPES = ("RIGHT", "LEFT", "MID", "TAIL")


def _check_prop(prop) -> float:
    if isinstance(prop, bool) or not isinstance(prop, numbers.Real):
        raise TypeError(f"prop must be a number in (0, 1), got {type(prop).__name__}")
    if not 0 < prop < 1:
        raise ValueError(f"prop must lie in (0, 1), got {prop}")
    return float(prop)


def _check_choice(value, options, name: str) -> str:
    if value not in options:
        raise ValueError(f"{name} must be one of {', '.join(map(repr, options))}, got {value!r}")
    return value


def _as_frame(X) -> pd.DataFrame:
    if isinstance(X, pd.DataFrame):
        return X
    array = np.asarray(X)
    if array.ndim != 2:
        raise ValueError(f"X must be a 2-D table, got {array.ndim} dimension(s)")
    if array.dtype.kind == "c":
        raise TypeError("X holds complex numbers; ampute needs real numbers or labels")
    # An object array may hold numbers in some columns: let pandas find them,
    # so they can carry weight in the scores.
    return pd.DataFrame(array).infer_objects()


def _numeric_columns(frame: pd.DataFrame) -> np.ndarray:
    """Which columns enter the weighted sum scores (numbers, bools as 0/1)."""
    return np.array([pd.api.types.is_numeric_dtype(dtype)
                     and not pd.api.types.is_complex_dtype(dtype)
                     for dtype in frame.dtypes], dtype=bool)


def _check_complete(frame: pd.DataFrame, numeric: np.ndarray) -> None:
    missing = frame.isna().to_numpy().any(axis=0)
    if missing.any():
        names = ", ".join(repr(name) for name in frame.columns[missing])
        raise ValueError(f"X must be complete: column(s) {names} have missing cells "
                         "(ampute makes a complete table incomplete)")
    for j in np.flatnonzero(numeric):
        if not np.isfinite(frame.iloc[:, j].to_numpy(dtype=float)).all():
            raise ValueError(f"column {frame.columns[j]!r} holds an infinite value")


def _check_patterns(patterns, n_columns: int) -> np.ndarray:
    if patterns is None:
        # One pattern per variable, that variable alone made missing, as
        # R's ampute.default.patterns.
        return 1 - np.eye(n_columns, dtype=int)
    patterns = np.asarray(patterns)
    if patterns.ndim == 1:
        patterns = patterns[np.newaxis, :]
    if patterns.ndim != 2 or patterns.shape[0] == 0:
        raise ValueError("patterns must be a non-empty 0/1 matrix, one row per pattern")
    if patterns.shape[1] != n_columns:
        raise ValueError(f"patterns have {patterns.shape[1]} columns but X has {n_columns}")
    if not np.isin(patterns, (0, 1)).all():
        raise ValueError("patterns may only hold 0 (made missing) and 1 (kept)")
    complete = np.flatnonzero(patterns.all(axis=1))
    if complete.size:
        raise ValueError(f"pattern {complete[0]} has no 0, so it would make nothing missing")
    return patterns.astype(int)


def _as_numbers(values, name: str) -> np.ndarray:
    try:
        return np.asarray(values, dtype=float)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must hold numbers only") from None


def _check_freq(freq, n_patterns: int) -> np.ndarray:
    if freq is None:
        return np.full(n_patterns, 1.0 / n_patterns)
    freq = _as_numbers(freq, "freq").ravel()
    if freq.shape != (n_patterns,):
        raise ValueError(f"freq has {freq.size} entries but there are {n_patterns} patterns")
    if not np.isfinite(freq).all() or (freq < 0).any() or freq.sum() == 0:
        raise ValueError("freq must be non-negative finite numbers, not all zero")
    if not np.isclose(freq.sum(), 1.0):
        warnings.warn(f"freq sums to {freq.sum():g}, not 1; it is rescaled to sum to 1",
                      UserWarning, stacklevel=3)
    return freq / freq.sum()


def _check_types(type, n_patterns: int) -> list[str]:
    if isinstance(type, str):
        types = [type] * n_patterns
    elif isinstance(type, (list, tuple, np.ndarray)):
        types = list(type)
    else:
        raise TypeError(f"type must be a string or a list of strings, got {type.__class__.__name__}")
    if len(types) != n_patterns:
        raise ValueError(f"type has {len(types)} entries but there are {n_patterns} patterns")
    return [_check_choice(kind, _TYPES, "type") for kind in types]


def _check_weights(weights, patterns, mechanism, numeric, columns) -> np.ndarray | None:
    """The (k, p) score weights, or None under MCAR."""
    if mechanism == "MCAR":
        if weights is not None:
            warnings.warn("weights are ignored under MCAR", UserWarning, stacklevel=3)
        return None
    if weights is None:
        # R's ampute.default.weights: MAR weighs the variables that stay
        # observed, MNAR the ones made missing. Labels carry no weight.
        return ((patterns if mechanism == "MAR" else 1 - patterns) * numeric).astype(float)
    weights = _as_numbers(weights, "weights")
    if weights.ndim == 1:
        weights = weights[np.newaxis, :]
    if weights.shape != patterns.shape:
        raise ValueError(f"weights have shape {weights.shape}; expected {patterns.shape}, "
                         "one row per pattern and one column per variable")
    if not np.isfinite(weights).all():
        raise ValueError("weights must be finite")
    labelled = np.flatnonzero((weights != 0).any(axis=0) & ~numeric)
    if labelled.size:
        raise ValueError(f"column {columns[labelled[0]]!r} is not numeric, so it cannot "
                         "carry weight in the sum scores")
    if mechanism == "MAR" and ((weights != 0) & (patterns == 0)).any():
        warnings.warn("weights fall on variables the pattern makes missing, so the "
                      "missingness is MNAR rather than MAR", UserWarning, stacklevel=3)
    return weights


def _cells_to_rows(prop, patterns, freq) -> float:
    # A share of cells becomes a share of rows through the expected number
    # of cells a pattern makes missing, as R's recalculate.prop.
    cells_per_row = freq @ (patterns == 0).sum(axis=1)
    rows = prop * patterns.shape[1] / cells_per_row
    if rows >= 1:
        raise ValueError(f"prop={prop} of the cells needs more rows ({rows:.3g}) than there "
                         "are with these patterns; lower prop or add zeros to the patterns")
    return rows


def _standardize(values: np.ndarray) -> np.ndarray:
    """Columns (or a vector) to zero mean and unit sd; constant ones to 0."""
    centred = values - values.mean(axis=0)
    sd = values.std(axis=0, ddof=1) if values.shape[0] > 1 else np.zeros(values.shape[1:])
    return np.divide(centred, sd, out=np.zeros_like(centred), where=sd > 0)


def _logistic(x: np.ndarray) -> np.ndarray:
    return 0.5 * (1.0 + np.tanh(0.5 * x))   # 1 / (1 + exp(-x)) without overflow


def _shape(scores: np.ndarray, kind: str) -> np.ndarray:
    """The logit of amputation before the shift, as R's ampute.continuous."""
    deviation = scores - scores.mean()
    return {"RIGHT": deviation,
            "LEFT": -deviation,
            "MID": -np.abs(deviation) + 0.75,
            "TAIL": np.abs(deviation) - 0.75}[kind]


def _shifted_probabilities(logits: np.ndarray, prop: float) -> np.ndarray:
    """``logistic(logits + b)`` with b found by bisection so they average ``prop``."""
    def mean_probability(shift):
        return _logistic(logits + shift).mean()

    # The mean rises with the shift; widen the bracket until it holds prop.
    low, high = -1.0, 1.0
    while mean_probability(low) > prop:
        low *= 2
    while mean_probability(high) < prop:
        high *= 2
    for _ in range(100):
        middle = 0.5 * (low + high)
        if mean_probability(middle) < prop:
            low = middle
        else:
            high = middle
        if high - low < 1e-12:
            break
    return _logistic(logits + 0.5 * (low + high))


def _sum_scores(values: np.ndarray, weights: np.ndarray, pattern: int) -> np.ndarray:
    """Standardized weighted sums of one pattern's rows, as R's sumscores:
    the columns are standardized among these rows, the sums once more."""
    scores = _standardize(values) @ weights
    if values.shape[0] > 1 and np.ptp(scores) == 0:
        warnings.warn(f"the weighted sum scores of pattern {pattern} are all equal; its rows "
                      "are amputed completely at random", UserWarning, stacklevel=4)
    return _standardize(scores)


def _amputed_rows(numbers, pattern_of_row, patterns, weights, types, prop, rng) -> np.ndarray:
    """Whether each row is made incomplete (its pattern's zeros go missing)."""
    amputed = np.zeros(pattern_of_row.size, dtype=bool)
    for i in range(patterns.shape[0]):
        rows = np.flatnonzero(pattern_of_row == i)
        if rows.size == 0:
            continue
        if weights is None:
            probabilities = np.full(rows.size, prop)
        else:
            scores = _sum_scores(numbers[rows], weights[i], i)
            probabilities = _shifted_probabilities(_shape(scores, types[i]), prop)
        amputed[rows] = rng.random(rows.size) < probabilities
    return amputed


def _with_gaps(frame: pd.DataFrame, mask: np.ndarray, X):
    """The caller's kind of table with NaN (or pandas' own marker) at the mask."""
    if isinstance(X, pd.DataFrame):
        return X.mask(mask)
    array = np.asarray(X)
    if array.dtype.kind == "f":
        amputed = array.copy()
    elif array.dtype.kind == "O" or array.dtype.kind in "US":
        amputed = array.astype(object)
    else:   # integers and bools cannot hold NaN
        amputed = array.astype(float)
    amputed[mask] = np.nan
    return amputed


def ampute(X, prop=0.5, *, mechanism="MAR", patterns=None, freq=None, weights=None,
           type="RIGHT", bycases=True, random_state=None):
    """Make cells of a complete table missing under MCAR, MAR or MNAR.

    Multivariate amputation (Schouten, Lugtig and Vink, 2018), the method of
    R's ``mice::ampute``. Each row is assigned one of the missing-data
    ``patterns`` at random with probabilities ``freq``. Within a pattern, a
    row is made incomplete (the pattern's zeros become missing) with a
    probability that is the same for all its rows under MCAR. Under MAR and
    MNAR it is a logistic function of the row's weighted sum score: the
    numeric columns are standardized among the pattern's rows, weighted,
    summed and the sums standardized again; the logistic curve is then
    shifted by bisection so the probabilities of the pattern's rows average
    ``prop``. A pattern whose scores are all equal (no numeric variable
    weighed, say) is amputed completely at random, with a warning.

    Parameters
    ----------
    X : array-like or DataFrame of shape (n_samples, n_features)
        A complete table; a missing cell (NaN, None, pd.NA, NaT) is a
        ``ValueError``. Numeric columns (bools count as 0/1) enter the sum
        scores; other columns (strings, categories, dates) can be made
        missing but carry no weight.
    prop : float in (0, 1), default=0.5
        The expected share of rows made incomplete (as R's default,
        ``bycases=TRUE``), or of cells with ``bycases=False``.
    mechanism : {"MAR", "MNAR", "MCAR"}, default="MAR"
        How the chance of a row depends on its values. MAR: on the variables
        its pattern keeps (default weight 1 on each, 0 on those made
        missing). MNAR: on the variables made missing (the reverse weights).
        MCAR: on nothing.
    patterns : array-like of shape (n_patterns, n_features), default=None
        0/1 matrix, one row per pattern; 0 marks a variable made missing.
        Each row needs at least one 0. Default: one pattern per variable,
        with that variable alone missing.
    freq : array-like of shape (n_patterns,), default=None
        The share of rows given each pattern; default equal shares. Shares
        that do not sum to 1 are rescaled with a warning.
    weights : array-like of shape (n_patterns, n_features), default=None
        The score weights of each pattern (on the standardized columns),
        overriding the defaults of ``mechanism``; only their relative sizes
        matter. Ignored with a warning under MCAR; a non-numeric column must
        get weight 0.
    type : {"RIGHT", "LEFT", "MID", "TAIL"} or list of them, default="RIGHT"
        Which rows of a pattern are most likely amputed: the high scores,
        the low ones, those near the mean, or both tails. A list gives one
        per pattern.
    bycases : bool, default=True
        False reads ``prop`` as the share of cells, converted to rows through
        the patterns' expected number of zeros (as R's ``bycases=FALSE``).
    random_state : int, RandomState instance or None, default=None
        Seeds the pattern assignment and the draws.

    Returns
    -------
    amputed : ndarray or DataFrame of shape (n_samples, n_features)
        ``X`` with the masked cells missing. A DataFrame keeps its index,
        columns and every dtype that holds a missing value, as
        ``DataFrame.mask`` does: an int64 column given a gap becomes float64
        (NaN), a bool one object; nullable, string and category columns keep
        their dtype (``pd.NA`` / NaN). An array of floats or objects keeps its
        dtype; an int or bool array becomes float64, a string array object.
    mask : ndarray or DataFrame of bool, shape (n_samples, n_features)
        True at the cells made missing; a DataFrame with ``X``'s index and
        columns when ``X`` is one.

    Notes
    -----
    The rows are made incomplete by independent draws, as in R, so the
    realized share varies binomially around ``prop``. Unlike R, the shift is
    solved on the pattern's own scores, so their expected share is ``prop``
    whatever the scores' distribution (R solves it once on a standard normal
    sample), and ``bycases=False`` hits the share of cells also when the
    patterns hide different numbers of variables. R's discrete mode
    (``cont=FALSE`` with ``odds``) and ``std=FALSE`` are not offered.

    Examples
    --------
    >>> import numpy as np
    >>> import norvale
    >>> X = np.random.default_rng(0).normal(size=(1000, 3))
    >>> amputed, mask = norvale.ampute(X, prop=0.3, mechanism="MAR", random_state=0)
    >>> bool(abs(mask.any(axis=1).mean() - 0.3) < 0.05)
    True
    >>> np.unique(mask.sum(axis=1)).tolist()   # one variable per incomplete row
    [0, 1]
    """
    prop = _check_prop(prop)
    mechanism = _check_choice(mechanism, _MECHANISMS, "mechanism")
    frame = _as_frame(X)
    n_rows, n_columns = frame.shape
    if n_rows == 0 or n_columns == 0:
        raise ValueError(f"X has shape {frame.shape}; ampute needs at least one row and column")
    numeric = _numeric_columns(frame)
    _check_complete(frame, numeric)
    patterns = _check_patterns(patterns, n_columns)
    if mechanism == "MAR":
        all_missing = np.flatnonzero(~patterns.any(axis=1))
        if all_missing.size:
            raise ValueError(f"pattern {all_missing[0]} makes every variable missing, "
                             "leaving none for MAR to depend on")
    freq = _check_freq(freq, patterns.shape[0])
    types = _check_types(type, patterns.shape[0])
    weights = _check_weights(weights, patterns, mechanism, numeric, frame.columns)
    if not bycases:
        prop = _cells_to_rows(prop, patterns, freq)

    rng = check_random_state(random_state)
    pattern_of_row = rng.choice(patterns.shape[0], size=n_rows, p=freq)
    # Labels carry weight 0, so zeros stand in for them.
    numbers = np.zeros((n_rows, n_columns))
    numbers[:, numeric] = frame.iloc[:, numeric].to_numpy(dtype=float)
    amputed_rows = _amputed_rows(numbers, pattern_of_row, patterns, weights, types, prop, rng)
    mask = amputed_rows[:, np.newaxis] & (patterns[pattern_of_row] == 0)

    amputed = _with_gaps(frame, mask, X)
    if isinstance(X, pd.DataFrame):
        mask = pd.DataFrame(mask, index=X.index, columns=X.columns)
    return amputed, mask
