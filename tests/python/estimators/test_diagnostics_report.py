"""The imputation report: one self-contained HTML page or one PNG."""

import base64
import re

import numpy as np
import pandas as pd
import pytest
from sklearn.impute import SimpleImputer

import norvale

from norvale._report import _column_table, _report_figure, _summary, write_report
from norvale.diagnostics import _imputed_frames
from test_diagnostics import TracedImputer

NAN = np.nan
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"


@pytest.fixture
def imputation():
    """A fitted traced imputer, its table (column names needing escapes) and the completed table."""
    X = pd.DataFrame({
        "a<b>": [1.0, NAN, 3.0, 4.0, NAN, 6.0],
        "full": [1.0, 2.0, 3.0, 4.0, 5.0, 6.0],
        "colour": ["red", None, "blue", "red", "blue", "red"],
    })
    estimator = TracedImputer(max_iter=5).fit(X)
    estimator.oob_error_ = {"NRMSE": 0.25, "PFC": 0.125}
    return estimator, X, estimator.transform(X)


def embedded_images(page):
    return [base64.b64decode(data) for data in re.findall(r'src="data:image/png;base64,([^"]+)"', page)]


def test_html_report_is_self_contained_with_table_and_plots(tmp_path, imputation):
    estimator, X, filled = imputation
    page = write_report(tmp_path / "report.html", estimator, X, filled).read_text()

    # nothing is fetched from outside the file
    assert not re.search(r"https?:|<link|<script|src=\"(?!data:)", page)
    images = embedded_images(page)
    assert len(images) == 2 and all(image.startswith(PNG_MAGIC) for image in images)
    # summary: method, parameters, iterations run, out-of-bag errors
    for text in ("TracedImputer", "max_iter=5", "random_state=0", "iterations run</th><td>5",
                 "NRMSE: 0.25, PFC: 0.125"):
        assert text in page
    # one row per column with its missing cells; names are escaped
    assert "<td>a&lt;b&gt;</td><td>numeric</td><td class=\"num\">2</td><td>33.3 %</td>" in page
    assert "<td>full</td><td>numeric</td><td class=\"num\">0</td>" in page
    assert "<td>colour</td><td>categorical</td><td class=\"num\">1</td>" in page
    assert "<b>" not in page


def test_html_report_lists_per_column_out_of_bag_errors_as_the_forest_gives_them(tmp_path, imputation):
    estimator, X, filled = imputation
    estimator.oob_error_ = np.array([0.5, NAN, 0.125])
    estimator.n_iter_ = 4  # the fifth, traced iteration was undone
    page = write_report(tmp_path / "report.htm", estimator, X, filled).read_text()
    assert "iterations run</th><td>4 (5 traced)" in page
    assert "<th>out-of-bag error</th>" in page
    assert re.search(r"<td>a&lt;b&gt;</td>.*?<td>0.5</td></tr>", page)
    assert re.search(r"<td>full</td>.*?<td>—</td></tr>", page)


def test_report_of_an_imputer_without_trace_has_only_the_distributions(tmp_path):
    X = np.array([[1.0, NAN], [2.0, 4.0], [NAN, 5.0], [4.0, 8.0]])
    estimator = SimpleImputer().fit(X)
    page = write_report(tmp_path / "plain.html", estimator, X, estimator.transform(X)).read_text()
    assert len(embedded_images(page)) == 1
    assert "Convergence" not in page and "iterations run" not in page
    assert "SimpleImputer" in page and "strategy=mean" in page


def test_png_report_is_one_image(tmp_path, imputation):
    from matplotlib.image import imread

    estimator, X, filled = imputation
    path = write_report(tmp_path / "report.PNG", estimator, X, filled)
    assert path.read_bytes().startswith(PNG_MAGIC)
    assert min(imread(path).shape[:2]) > 500
    # what the image holds: the table, then convergence, then distributions
    figure = _report_figure(estimator, estimator, *_imputed_frames(estimator, X, filled),
                            _summary(estimator), _column_table(estimator, X))
    assert [axes.get_title() for axes in figure.axes if axes.get_title()] == [
        "a<b>: mean", "a<b>: sd", "colour: share of labels changed",
        "a<b> (2 imputed)", "colour (1 imputed)"]
    (table,) = figure.axes[1].tables
    assert table[1, 0].get_text().get_text() == "a<b>" and table[2, 2].get_text().get_text() == "0"


def test_report_refuses_other_formats(tmp_path, imputation):
    with pytest.raises(ValueError, match=r"\.html or \.png"):
        write_report(tmp_path / "report.pdf", *imputation)
    assert not (tmp_path / "report.pdf").exists()


@pytest.mark.parametrize("suffix", [".html", ".png"])
def test_report_on_a_complete_table_has_the_table_and_no_plots(tmp_path, suffix):
    X = pd.DataFrame({"a": [1.0, 2.0, 3.0], "b": ["x", "y", "x"]})
    estimator = TracedImputer().fit(X)
    path = write_report(tmp_path / f"complete{suffix}", estimator, X, X)
    if suffix == ".html":
        page = path.read_text()
        assert not embedded_images(page) and "<td>b</td><td>categorical</td><td class=\"num\">0</td>" in page
    else:
        assert path.read_bytes().startswith(PNG_MAGIC)


def test_report_of_a_fitted_mice_imputer(tmp_path):
    rng = np.random.default_rng(0)
    X = pd.DataFrame({"x": rng.normal(size=40), "y": rng.normal(size=40),
                      "kind": rng.choice(["p", "q"], 40).astype(object)})
    X.loc[rng.random(40) < 0.2, "x"] = NAN
    X.loc[rng.random(40) < 0.2, "kind"] = None
    estimator = norvale.MICEImputer(max_iter=4)
    filled = estimator.fit_transform(X)
    page = write_report(tmp_path / "mice.html", estimator, X, filled).read_text()
    assert len(embedded_images(page)) == 2
    assert "iterations run</th><td>4" in page and "<td>kind</td><td>categorical</td>" in page
