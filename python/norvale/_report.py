"""One file that shows what an imputation did: a summary table and the diagnostic plots.

``write_report`` writes either a self-contained HTML page (styles inline, plots
embedded as base64 PNG, no link to anything outside the file) or a single PNG
holding the same table and plots. The command line's ``--report FILE`` calls it.
"""

from __future__ import annotations

import base64
import html
import io
import numbers
from pathlib import Path

import numpy as np
import pandas as pd

from norvale import diagnostics

__all__ = ["write_report"]

_DPI = 90


def write_report(path, estimator, X_before, X_after, chains=None) -> Path:
    """Write a report on one imputation to ``path`` (``.html`` or ``.png``).

    Parameters
    ----------
    path : str or path-like
        Destination; its suffix (``.html``/``.htm`` or ``.png``) picks the format.
    estimator : fitted imputer
        Its class, parameters, iterations run (``n_iter_`` or the length of
        its trace), out-of-bag errors (``oob_error_``) and convergence trace are
        reported where it has them.
    X_before : array-like or DataFrame
        The table with missing cells.
    X_after : array-like or DataFrame
        The completed table.
    chains : MultipleImputations, default=None
        The draws of a multiple imputation, whose chains the convergence
        plot then shows side by side (``estimator`` is one of them).

    Returns
    -------
    path : Path
        The file written.
    """
    path = Path(path)
    kind = path.suffix.lower()
    if kind not in (".html", ".htm", ".png"):
        raise ValueError(f"a report is written as .html or .png, not {path.name!r}")
    before, after = diagnostics._imputed_frames(estimator, X_before, X_after)
    summary = _summary(estimator)
    columns = _column_table(estimator, before)
    traces = chains if chains is not None else estimator
    if kind == ".png":
        _write_png(path, estimator, traces, before, after, summary, columns)
    else:
        path.write_text(_html_page(estimator, traces, before, after, summary, columns),
                        encoding="utf-8")
    return path


# -- what the report says -----------------------------------------------------------


def _format(value) -> str:
    if isinstance(value, (float, np.floating)):
        return f"{value:.4g}"
    if isinstance(value, np.ndarray):
        return np.array2string(value, precision=4, separator=", ", threshold=20)
    return str(value)


def _iterations_run(estimator) -> str | None:
    n_iter = getattr(estimator, "n_iter_", None)
    trace = getattr(estimator, "trace_values_", None)
    traced = None if trace is None else np.shape(trace)[0]
    if n_iter is None:
        return None if traced is None else str(traced)
    # the forest traces the iteration that made things worse, then returns the one before it
    return str(n_iter) if traced in (None, n_iter) else f"{n_iter} ({traced} traced)"


def _per_column_oob(estimator, n_features: int):
    """Out-of-bag errors as one value per column, when the estimator reports them so."""
    oob = getattr(estimator, "oob_error_", None)
    if oob is None or isinstance(oob, (dict, str, numbers.Number)):
        return None
    values = np.asarray(oob)
    return values if values.ndim == 1 and values.size == n_features else None


def _summary(estimator) -> list[tuple[str, str]]:
    """(name, value) lines about the method as a whole."""
    lines = [("method", type(estimator).__name__)]
    get_params = getattr(estimator, "get_params", None)
    if callable(get_params):
        params = get_params(deep=False)
        lines.append(("parameters", ", ".join(f"{k}={_format(v)}" for k, v in sorted(params.items()))
                      or "none"))
    iterations = _iterations_run(estimator)
    if iterations is not None:
        lines.append(("iterations run", iterations))
    oob = getattr(estimator, "oob_error_", None)
    if oob is not None and _per_column_oob(estimator, getattr(estimator, "n_features_in_", -1)) is None:
        text = (", ".join(f"{k}: {_format(v)}" for k, v in oob.items())
                if isinstance(oob, dict) else _format(oob))
        lines.append(("out-of-bag error", text))
    return lines


def _column_table(estimator, before: pd.DataFrame) -> pd.DataFrame:
    """Per column: kind, missing cells and their share, and the out-of-bag error if known."""
    categorical, _ = diagnostics._column_kinds(estimator, before)
    missing = before.isna().sum().to_numpy()
    table = pd.DataFrame({
        "column": [str(name) for name in before.columns],
        "kind": ["categorical" if flag else "numeric" for flag in categorical],
        "missing cells": missing,
        "missing share": [f"{100.0 * count / max(len(before), 1):.1f} %" for count in missing],
    })
    oob = _per_column_oob(estimator, before.shape[1])
    if oob is not None:
        # a column without missing cells has no out-of-bag error to show
        table["out-of-bag error"] = ["—" if pd.isna(value) else _format(value) for value in oob]
    return table


def _has_trace(estimator) -> bool:
    try:
        frame = diagnostics.collect_traces(estimator)
    except (ValueError, TypeError, AttributeError):
        return False
    return bool(diagnostics._traced_columns(frame))


# -- HTML ---------------------------------------------------------------------------


def _png_base64(figure) -> str:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=_DPI)
    return base64.b64encode(buffer.getvalue()).decode("ascii")


_STYLE = """
body { font-family: sans-serif; margin: 2em; color: #222; max-width: 70em; }
table { border-collapse: collapse; margin: 0.5em 0 1.5em; }
th, td { border: 1px solid #bbb; padding: 0.25em 0.7em; text-align: left; }
th { background: #eee; }
td.num { text-align: right; }
img { max-width: 100%; height: auto; }
"""


def _html_table(frame: pd.DataFrame) -> str:
    head = "".join(f"<th>{html.escape(str(name))}</th>" for name in frame.columns)
    rows = []
    for record in frame.itertuples(index=False):
        cells = "".join(
            f'<td class="num">{value}</td>' if isinstance(value, numbers.Number)
            else f"<td>{html.escape(str(value))}</td>" for value in record)
        rows.append(f"<tr>{cells}</tr>")
    return f"<table><thead><tr>{head}</tr></thead><tbody>{''.join(rows)}</tbody></table>"


def _html_summary(summary) -> str:
    rows = "".join(f"<tr><th>{html.escape(name)}</th><td>{html.escape(value)}</td></tr>"
                   for name, value in summary)
    return f"<table><tbody>{rows}</tbody></table>"


def _html_page(estimator, traces, before, after, summary, columns) -> str:
    title = f"Imputation report: {type(estimator).__name__}"
    parts = [
        "<!DOCTYPE html>", '<html lang="en"><head><meta charset="utf-8">',
        f"<title>{html.escape(title)}</title><style>{_STYLE}</style></head><body>",
        f"<h1>{html.escape(title)}</h1>",
        f"<p>{len(before)} rows, {before.shape[1]} columns, "
        f"{int(columns['missing cells'].sum())} missing cells imputed.</p>",
        _html_summary(summary),
        "<h2>Missing cells per column</h2>", _html_table(columns),
    ]
    for heading, alt, figure in _figures(estimator, traces, before, after):
        parts += [f"<h2>{heading}</h2>",
                  f'<img alt="{alt}" src="data:image/png;base64,{_png_base64(figure)}">']
    parts.append("</body></html>")
    return "\n".join(parts)


def _figures(estimator, traces, before, after):
    """(heading, alt text, Figure) for each plot that applies to this imputation."""
    if _has_trace(estimator):
        yield ("Convergence", "mean and sd of the imputed cells per iteration",
               diagnostics.plot_convergence(traces))
    if before.isna().any(axis=None):
        yield ("Imputed versus observed", "distribution of imputed and observed values per column",
               diagnostics.plot_distributions(estimator, before, after))


# -- PNG ----------------------------------------------------------------------------


def _write_png(path: Path, estimator, traces, before, after, summary, columns) -> None:
    _report_figure(estimator, traces, before, after, summary, columns).savefig(
        path, format="png", dpi=_DPI)


def _report_figure(estimator, traces, before, after, summary, columns):
    """Table, convergence and distributions stacked in one figure."""
    from matplotlib.figure import Figure

    traced = diagnostics._traced_columns(diagnostics.collect_traces(traces)) \
        if _has_trace(estimator) else []
    imputed = [name for name in before if before[name].isna().any()]
    n_dist_rows = -(-len(imputed) // 3)
    heights = [0.5 + 0.17 * len(summary) + 0.24 * (len(columns) + 1),
               1.9 * len(traced), 2.9 * n_dist_rows]
    kept = [k for k, height in enumerate(heights) if k == 0 or height > 0]
    figure = Figure(figsize=(11.0, sum(heights[k] for k in kept) + 0.5), layout="constrained")
    panes = figure.subfigures(len(kept), 1, height_ratios=[heights[k] for k in kept])
    panes = dict(zip(kept, np.atleast_1d(panes)))
    _draw_tables(panes[0], estimator, summary, columns)
    if 1 in panes:
        diagnostics._draw_convergence(panes[1], diagnostics.collect_traces(traces), traced)
    if 2 in panes:
        diagnostics._draw_distributions(panes[2], estimator, before, after, imputed)
    return figure


def _draw_tables(pane, estimator, summary, columns) -> None:
    text_axes, table_axes = pane.subplots(
        2, 1, height_ratios=[0.17 * len(summary), 0.24 * (len(columns) + 1)])
    text_axes.set_axis_off()
    table_axes.set_axis_off()
    lines = [f"{name}: {value}" for name, value in summary]
    text_axes.text(0.0, 1.0, "\n".join(lines), va="top", ha="left", fontsize=9, wrap=True,
                   transform=text_axes.transAxes)
    table = table_axes.table(cellText=columns.astype(str).to_numpy().tolist(),
                             colLabels=list(columns.columns), cellLoc="left",
                             bbox=(0.0, 0.0, 1.0, 1.0))
    table.auto_set_font_size(False)
    table.set_fontsize(8)
    pane.suptitle(f"Imputation report: {type(estimator).__name__}")
