#!/usr/bin/python3
"""Writes the reference answers that the room map's maths is checked against, computed
by NumPy and SciPy: eigenpairs (numpy.linalg.eigh), classical scaling of distance
tables, and range solves (scipy.optimize.least_squares).

Usage: make_room_map_fixtures.py [OUTPUT_FILE]
       (default tests/web/fixtures/room_map_reference.json)

Run with /usr/bin/python3: Debian's python3-numpy and python3-scipy are installed for
that interpreter only. The output is committed, so the page tests need no Python.
"""

import json
import os
import sys

import numpy as np
from scipy.optimize import least_squares

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_OUTPUT = os.path.join(HERE, os.pardir, "web", "fixtures", "room_map_reference.json")


def eigen_case(name, matrix):
    values, vectors = np.linalg.eigh(matrix)
    order = np.argsort(values)[::-1]
    return {
        "name": name,
        "matrix": matrix.tolist(),
        "values": values[order].tolist(),
        "vectors": [vectors[:, k].tolist() for k in order],
    }


def random_symmetric(rng, n):
    a = rng.normal(size=(n, n))
    return (a + a.T) / 2


def distance_table(points):
    diff = points[:, None, :] - points[None, :, :]
    return np.sqrt((diff ** 2).sum(axis=2))


def classical_scaling(distances, allow_height):
    n = len(distances)
    centring = np.eye(n) - np.ones((n, n)) / n
    b = -0.5 * centring @ (distances ** 2) @ centring
    values, vectors = np.linalg.eigh(b)
    order = np.argsort(values)[::-1]
    values, vectors = values[order], vectors[:, order]
    dim = 3 if allow_height and values[2] > max(0.0001, 0.02 * values[0]) else 2
    coords = np.zeros((n, 3))
    coords[:, :dim] = vectors[:, :dim] * np.sqrt(np.maximum(values[:dim], 0))
    total = np.abs(values).sum()
    rank_ratio = 0.0 if total <= 1e-12 else float(np.maximum(values[:dim], 0).sum() / total)
    return coords, dim, rank_ratio


def scaling_case(name, points, allow_height, rng, noise):
    distances = distance_table(points)
    if noise:
        jitter = rng.normal(scale=noise, size=distances.shape)
        distances = np.abs(distances + np.triu(jitter, 1) + np.triu(jitter, 1).T)
    coords, dim, rank_ratio = classical_scaling(distances, allow_height)
    return {
        "name": name,
        "distances": distances.tolist(),
        "allowHeight": allow_height,
        "points": coords.tolist(),
        "dim": dim,
        "rankRatio": rank_ratio,
    }


def range_case(name, anchors, point, bias, with_bias, rng, noise, dims):
    anchors = np.asarray(anchors, dtype=float)
    true_ranges = np.linalg.norm(anchors[:, :dims] - np.asarray(point[:dims]), axis=1) + (bias if with_bias else 0)
    ranges = true_ranges + rng.normal(scale=noise, size=len(anchors))
    weights = rng.uniform(0.2, 4.0, size=len(anchors))

    def residuals(unknowns):
        p = unknowns[:dims]
        b = unknowns[dims] if with_bias else 0.0
        return np.sqrt(weights) * (np.linalg.norm(anchors[:, :dims] - p, axis=1) + b - ranges)

    start = np.concatenate([anchors[:, :dims].mean(axis=0), [0.0] if with_bias else []])
    solved = least_squares(residuals, start, method="lm", xtol=1e-15, ftol=1e-15, gtol=1e-15, max_nfev=10000)
    answer = list(solved.x[:dims]) + [0.0] * (3 - dims)
    return {
        "name": name,
        "anchors": [dict(zip("xyz", a)) for a in anchors.tolist()],
        "ranges": ranges.tolist(),
        "weights": weights.tolist(),
        "dims": dims,
        "withBias": with_bias,
        "solution": dict(zip("xyz", answer)),
        "bias": float(solved.x[dims]) if with_bias else 0.0,
    }


def main():
    output = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_OUTPUT
    rng = np.random.default_rng(20261227)
    five_one = np.array([[-1.5, 2.0, 0], [0, 2.3, 0], [1.5, 2.0, 0], [-2.1, -1.2, 0], [2.0, -1.4, 0]])
    with_heights = np.array([[-1.5, 2.0, 0.1], [1.5, 2.0, 0], [0, 2.4, 0.05], [-2.0, -1.5, 0],
                             [2.1, -1.3, 0.1], [-1.0, 1.0, 2.2], [1.1, 0.9, 2.3]])
    b_matrix = -0.5 * (np.eye(5) - 0.2) @ distance_table(five_one) ** 2 @ (np.eye(5) - 0.2)
    fixtures = {
        "eigen": [
            eigen_case("random 4 x 4", random_symmetric(rng, 4)),
            eigen_case("random 7 x 7", random_symmetric(rng, 7)),
            eigen_case("scaling matrix of a 5-speaker layout", b_matrix),
            eigen_case("already diagonal", np.diag([0.5, 3.0, -2.0])),
        ],
        "scaling": [
            scaling_case("5 speakers on the floor", five_one, False, rng, 0),
            scaling_case("5 speakers, readings off by a few mm", five_one, False, rng, 0.004),
            scaling_case("7 speakers with two overhead", with_heights, True, rng, 0.002),
            scaling_case("the same 7 speakers without height allowed", with_heights, False, rng, 0),
        ],
        "pseudorange": [
            range_case("2-D with a common offset", five_one, [0.3, -0.4, 0], 0.8, True, rng, 0.003, 2),
            range_case("3-D with a common offset", with_heights, [0.2, 0.1, 1.1], -0.35, True, rng, 0.003, 3),
            range_case("2-D without an offset", five_one[:3], [0.1, -2.5, 0], 0, False, rng, 0.002, 2),
        ],
    }
    with open(output, "w", encoding="utf-8") as f:
        json.dump(fixtures, f, indent=1)
        f.write("\n")


if __name__ == "__main__":
    main()
