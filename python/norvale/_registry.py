"""The public estimators and functions of norvale, each named once.

``import norvale`` loads them on first use, the command line offers the
imputers as ``--method`` words, and model files may name exactly the
imputers the command line fits and saves. All three read this table, so an
estimator added here is everywhere at once.
"""

# Imputer class name -> (module, the command line's --method word). The
# order is the order of --help and of the model files' error messages.
IMPUTERS = {
    "SimpleImputer": ("norvale._simple", "mean"),
    "KNNImputer": ("norvale._knn", "knn"),
    "MICEImputer": ("norvale._mice", "mice"),
    "SVMImputer": ("norvale._svm", "svm"),
    "MissForestImputer": ("norvale._forest", "forest"),
}

# Other public names, loaded on first use like the imputers: name -> module.
# IterativeImputer is MICEImputer behind scikit-learn's parameters, so the
# command line and model files know it as MICEImputer only.
OTHER_NAMES = {
    "IterativeImputer": "norvale._iterative",
    "quickpred": "norvale._mice",
    "multiple_imputations": "norvale._multiple",
    "ampute": "norvale._ampute",
    "analyze": "norvale._pool",
    "pool": "norvale._pool",
    "wald_test": "norvale._pool",
}

# Every lazily loaded public name -> its module.
MODULES = {**{name: module for name, (module, _) in IMPUTERS.items()}, **OTHER_NAMES}

# The command line's --method word -> imputer class name.
METHODS = {method: name for name, (_, method) in IMPUTERS.items()}
