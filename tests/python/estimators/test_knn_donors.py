"""KNNImputer's donor search on tables larger than one block, and max_donors."""

import pickle
import warnings

import numpy as np
import pandas as pd
import pytest
from sklearn.impute import KNNImputer as SklearnKNNImputer

import norvale


def masked(rows, cols, fraction=0.15, seed=0):
    rng = np.random.default_rng(seed)
    data = rng.normal(size=(rows, cols))
    data[rng.random((rows, cols)) < fraction] = np.nan
    data[0] = np.where(np.isnan(data[0]), 0.0, data[0])
    return data


# ---- the blocked search ----


@pytest.mark.parametrize("weights", ["uniform", "distance"])
@pytest.mark.parametrize("offset", [0.0, 1e6], ids=["centred", "far_from_origin"])
def test_fills_like_scikit_learn_across_blocks(weights, offset):
    # 2,500 rows span several donor tiles, query blocks and native calls.
    # Shifted far from the origin, |a|^2 + |b|^2 - 2ab alone would lose the
    # digits that rank the neighbours; the fills must stay those of the
    # unshifted table (scikit-learn's on it), shifted. A wrong neighbour
    # moves a fill by a tenth or so; 1e-6 leaves room for the rounding of
    # scikit-learn's own distances in the weights.
    data = masked(2500, 6)
    ours = norvale.KNNImputer(n_neighbors=4, weights=weights).fit_transform(data + offset)
    theirs = SklearnKNNImputer(n_neighbors=4, weights=weights).fit_transform(data)
    np.testing.assert_allclose(ours - offset, theirs, rtol=0, atol=1e-6)


def test_cells_keep_their_own_donors_in_sparse_columns():
    # Column 3 has a value in one fitted row of fifty: its cells take their
    # donors far down the order, past rows that are nearer but lack it.
    data = masked(2000, 4, fraction=0.05, seed=1)
    sparse = np.full(2000, np.nan)
    sparse[::50] = np.arange(40.0)
    data[:, 3] = sparse
    ours = norvale.KNNImputer(n_neighbors=3).fit_transform(data)
    theirs = SklearnKNNImputer(n_neighbors=3).fit_transform(data)
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-12)


# ---- max_donors ----


def donor_rows(estimator, table):
    """Positions in `table` of the estimator's donors."""
    position = {row.tobytes(): i for i, row in enumerate(table)}
    return np.array([position[row.tobytes()] for row in estimator.fit_X_])


def test_max_donors_keeps_a_seeded_sample_in_table_order():
    table = masked(500, 4)
    fitted = norvale.KNNImputer(max_donors=120, random_state=3).fit(table)
    again = norvale.KNNImputer(max_donors=120, random_state=3).fit(table)
    other = norvale.KNNImputer(max_donors=120, random_state=4).fit(table)

    rows = donor_rows(fitted, table)
    assert fitted.fit_X_.shape == (120, 4)
    assert np.all(np.diff(rows) > 0)
    np.testing.assert_array_equal(again.fit_X_, fitted.fit_X_)
    assert not np.array_equal(other.fit_X_, fitted.fit_X_)
    for everything in (None, 500, 10_000):
        kept = norvale.KNNImputer(max_donors=everything, random_state=3).fit(table)
        np.testing.assert_array_equal(kept.fit_X_, table)


def test_max_donors_fills_from_the_sample_alone():
    table = masked(600, 5, seed=2)
    sampled = norvale.KNNImputer(max_donors=150, random_state=0, weights="distance").fit(table)
    on_the_sample = norvale.KNNImputer(weights="distance").fit(table[donor_rows(sampled, table)])
    np.testing.assert_array_equal(sampled.transform(table), on_the_sample.transform(table))


def test_max_donors_gives_every_partition_and_copy_the_same_donors():
    dd = pytest.importorskip("dask.dataframe")
    frame = pd.DataFrame(masked(400, 3, seed=5), columns=["a", "b", "c"])
    estimator = norvale.KNNImputer(max_donors=50, random_state=1).fit(frame)
    whole = estimator.transform(frame)

    with warnings.catch_warnings():
        warnings.simplefilter("ignore", FutureWarning)
        lazy = estimator.transform(dd.from_pandas(frame, npartitions=6))
    pd.testing.assert_frame_equal(lazy.compute(scheduler="sync"), whole)
    pd.testing.assert_frame_equal(pickle.loads(pickle.dumps(estimator)).transform(frame), whole)


@pytest.mark.parametrize("max_donors", [0, -3, 2.5, "all"])
def test_max_donors_must_be_a_positive_integer(max_donors):
    with pytest.raises(ValueError, match="max_donors"):
        norvale.KNNImputer(max_donors=max_donors).fit(masked(20, 2))
