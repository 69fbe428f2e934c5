"""Figures of alternating runs: each value of one browser is paired with the
other browser's value of the same round, and the ratios of the pairs, not
only of the medians, say how far apart the two are and how sure that is."""
import statistics


def summary(values):
    """The median, quartiles and range of `values`."""
    v = sorted(values)
    if len(v) < 2:
        return {"median": v[0], "q1": v[0], "q3": v[0], "min": v[0], "max": v[0], "n": len(v)}
    q1, _, q3 = statistics.quantiles(v, n=4, method="inclusive")
    return {"median": statistics.median(v), "q1": q1, "q3": q3, "min": v[0], "max": v[-1], "n": len(v)}


def paired(values, others):
    """The summary of the ratios value / other, round by round."""
    return summary([a / b for a, b in zip(values, others) if b])
