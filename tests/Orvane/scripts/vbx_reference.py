"""Reference VBx (variational Bayes over PLDA features, no speaker transitions), in numpy.

Written from the published recipe: speaker models are re-estimated from the responsibilities,
responsibilities from the per-speaker log-likelihoods and priors, until the lower bound stops
growing by more than epsilon. Usage:

    vbx_reference.py <input> <output>

<input> is text: a line "N D S Fa Fb iters smoothing", a line with D values of the between-class
diagonal, a line with N initial labels, then N lines of D features. <output> gets S priors on the
first line and N lines of S responsibilities, then a line with the number of iterations run.
"""
import sys

import numpy as np


def logsumexp(a, axis):
    m = a.max(axis=axis, keepdims=True)
    return (m + np.log(np.exp(a - m).sum(axis=axis, keepdims=True))).squeeze(axis)


def softmax(a):
    e = np.exp(a - a.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def vbx(X, Phi, Fa, Fb, pi, gamma, max_iters, epsilon=1e-4):
    D = X.shape[1]
    G = -0.5 * (np.sum(X ** 2, axis=1, keepdims=True) + D * np.log(2 * np.pi))
    rho = X * np.sqrt(Phi)
    bounds = []
    iterations = 0
    for ii in range(max_iters):
        iterations = ii + 1
        invL = 1.0 / (1 + Fa / Fb * gamma.sum(axis=0, keepdims=True).T * Phi)
        alpha = Fa / Fb * invL * gamma.T.dot(rho)
        log_p = Fa * (rho.dot(alpha.T) - 0.5 * (invL + alpha ** 2).dot(Phi) + G)
        a = log_p + np.log(pi + 1e-8)
        log_px = logsumexp(a, axis=1)
        gamma = np.exp(a - log_px[:, None])
        pi = gamma.sum(axis=0)
        pi = pi / pi.sum()
        bound = log_px.sum() + Fb * 0.5 * np.sum(np.log(invL) - invL - alpha ** 2 + 1)
        bounds.append(bound)
        if ii > 0 and bound - bounds[-2] < epsilon:
            break
    return gamma, pi, iterations


def main():
    with open(sys.argv[1]) as f:
        head = f.readline().split()
        n, d, s = int(head[0]), int(head[1]), int(head[2])
        fa, fb, iters, smoothing = float(head[3]), float(head[4]), int(head[5]), float(head[6])
        phi = np.array(f.readline().split(), dtype=np.float64)
        labels = np.array(f.readline().split(), dtype=np.int64)
        x = np.loadtxt(f, ndmin=2, dtype=np.float64)
    assert x.shape == (n, d) and phi.shape == (d,) and labels.shape == (n,)
    init = np.zeros((n, s))
    init[np.arange(n), labels] = 1.0
    gamma, pi, iterations = vbx(x, phi, fa, fb, np.ones(s) / s, softmax(init * smoothing), iters)
    with open(sys.argv[2], "w") as out:
        out.write(" ".join(repr(float(v)) for v in pi) + "\n")
        for row in gamma:
            out.write(" ".join(repr(float(v)) for v in row) + "\n")
        out.write(f"{iterations}\n")


if __name__ == "__main__":
    main()
