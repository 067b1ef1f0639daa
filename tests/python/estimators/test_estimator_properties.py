"""Any small mixed table gives a filled table of its own shape, or an ordinary error."""

import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from norvale import KNNImputer, MICEImputer, MissForestImputer, SimpleImputer, SVMImputer

CELLS = {
    "number": st.one_of(st.none(), st.just(float("nan")), st.floats(-1e6, 1e6)),
    "label": st.one_of(st.none(), st.sampled_from(["a", "b", "c", ""])),
}


@st.composite
def tables(draw):
    rows = draw(st.integers(1, 8))
    kinds = draw(st.lists(st.sampled_from(sorted(CELLS)), min_size=1, max_size=4))
    return pd.DataFrame({f"c{j}": draw(st.lists(CELLS[k], min_size=rows, max_size=rows))
                         for j, k in enumerate(kinds)})


@pytest.mark.filterwarnings("error::RuntimeWarning")  # no numpy noise reaches the caller
@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(frame=tables(), which=st.sampled_from(range(6)))
def test_result_or_ordinary_error(frame, which):
    est = [SimpleImputer(), KNNImputer(n_neighbors=2), KNNImputer(metric="gower"),
           SVMImputer(kernel="linear"), MICEImputer(max_iter=3),
           MissForestImputer(n_estimators=5, max_iter=3, random_state=0)][which]
    try:
        out = est.fit_transform(frame)
    except (ValueError, TypeError):
        return
    # SimpleImputer and KNNImputer drop the columns without any value, as scikit-learn's.
    kept = [c for c in frame.columns
            if getattr(est, "keep_empty_features", True) or frame[c].notna().any()]
    assert list(out.columns) == kept
    for column in kept:
        if frame[column].notna().any():
            assert out[column].notna().all(), column
        observed = frame[column].notna()
        assert list(out[column][observed]) == list(frame[column][observed])
