"""MICEImputer in the accuracy tables: ridge, least squares, and
the drawing methods (Bayesian regression, predictive mean matching) at 10
iterations, on the whole table, fitted on 70 %
of the rows and filling the other 30 %, and on iris with its species."""

from __future__ import annotations

SETTINGS = [
    ("MICEImputer ridge", {"method": "ridge"}),
    ("MICEImputer linear", {"method": "linear"}),
    ("MICEImputer norm", {"method": "norm", "random_state": 0}),
    ("MICEImputer pmm", {"method": "pmm", "random_state": 0}),
]


def _make(settings):
    from norvale import MICEImputer

    return MICEImputer(**settings)


def methods():
    return [("estimator", name, lambda masked, s=settings: _make(s).fit_transform(masked))
            for name, settings in SETTINGS]


def split_methods():
    return [("estimator", name, lambda train, test, s=settings: _make(s).fit(train).transform(test))
            for name, settings in SETTINGS]


def mixed_methods():
    return [("estimator", name, lambda frame, s=settings: _make(s).fit_transform(frame))
            for name, settings in SETTINGS]
