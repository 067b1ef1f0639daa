import warnings

import norvale
from demo import banner, show_rows


def show(table):
    banner("The scikit-learn estimators: species stays a label column, categories fixed at fit")
    show_rows("before", table)
    estimators = [
        norvale.SimpleImputer(),
        norvale.KNNImputer(n_neighbors=5),
        norvale.MICEImputer(random_state=0),
        norvale.SVMImputer(),
        norvale.MissForestImputer(n_estimators=50, random_state=0),
    ]
    for estimator in estimators:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            filled = estimator.fit_transform(table)
        show_rows(f"after {estimator!r}", filled)
