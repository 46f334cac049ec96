#!/usr/bin/env python3
"""A deliberately plain second implementation of a dislocorr run, for differential tests.

Reads well-formed configuration files only (numbers that Python's float() takes), follows the
arithmetic of the run step by step in IEEE double, and prints the same console text. Result
files are written to the working directory like the real tool's.

    reference_run.py L_x L_y N_x N_y conffile...
"""
import sys
from fractions import Fraction


def normdist(d, L):
    h = 0.5 * L
    if -h > d:
        return d + L
    if d < h:
        return d
    return d - L


def mesh_bin(w, half_L, cell_size, N):
    if w < -half_L or w != w:
        return 0
    if w >= half_L:
        return N - 1
    t = (w + half_L) + (0.5 * cell_size)
    index = int(t / cell_size)
    return 0 if index >= N else index


def read_lists(text):
    """The plus and minus lists, the warnings and the number of whole records read."""
    tokens = text.split()
    plus, minus = [], []
    warnings = ""
    records = len(tokens) // 3
    for k in range(0, len(tokens) - len(tokens) % 3, 3):
        x, y, b = (float(t) for t in tokens[k:k + 3])
        if x == 0.0 and y == 0.0:
            warnings += "Warning: Dislocation in the origin! "
            continue
        if b > 1e-5:
            while b > 1e-5:
                plus.append((x, y))
                b -= 1.0
        elif b < -1e-5:
            while b < -1e-5:
                minus.append((x, y))
                b += 1.0
    return plus, minus, warnings, records


def box_warning(name, positions, L_x, L_y):
    """The warning for positions along an axis too far apart for the single periodic wrap."""
    axes, ranges = [], []
    for axis, k, L in (("x", 0, L_x), ("y", 1, L_y)):
        values = [p[k] for p in positions]
        if values and Fraction(max(values)) - Fraction(min(values)) >= Fraction(3, 2) * Fraction(L):
            axes.append(axis)
            ranges.append("%s from %s to %s, L_%s = %s"
                          % (axis, "%g" % min(values), "%g" % max(values), axis, "%g" % L))
    if not axes:
        return ""
    return ("dislocorr warning: %s: positions along %s lie 1.5 box lengths or more apart (%s): "
            "some separations are clamped into the edge cells instead of wrapped to the nearest "
            "image (--wrap reduces the positions into the box)\n"
            % (name, " and ".join(axes), "; ".join(ranges)))


def count_pairs(first, second, skip, g, hist):
    L_x, L_y, N_x, N_y, hx, hy, cx, cy = g
    for i, a in enumerate(first):
        for j, s in enumerate(second):
            if skip and i == j:
                continue
            ix = mesh_bin(normdist(s[0] - a[0], L_x), hx, cx, N_x)
            iy = mesh_bin(normdist(s[1] - a[1], L_y), hy, cy, N_y)
            hist[ix][iy] += 1


def add_estimate(hist, n_a, n_b, cell_count, m):
    P = float(n_a * n_b)
    for ix in range(len(hist)):
        for iy in range(len(hist[0])):
            c = float(hist[ix][iy])
            c = c * cell_count
            c = c / P
            c = c - 1.0
            m[ix][iy] = c + m[ix][iy]


def write_mode4(m, name):
    rows, cols = len(m), len(m[0])
    lines = []
    for j in range(cols + 1):
        for i in range(rows + 1):
            v = m[i][j] if i < rows and j < cols else 0.0
            lines.append("%d\t%d\t%s\n" % (i, j, "%g" % v))
        if j != cols:
            lines.append("\n")
    with open(name, "w", newline="") as f:
        f.write("".join(lines))


def main(argv):
    out, err = sys.stdout, sys.stderr
    L_x, L_y = float(argv[1]), float(argv[2])
    N_x, N_y = int(float(argv[3])), int(float(argv[4]))
    files = argv[5:]
    hx, hy = 0.5 * L_x, 0.5 * L_y
    cx, cy = L_x / float(N_x), L_y / float(N_y)
    cell_count = float(N_x * N_y)
    g = (L_x, L_y, N_x, N_y, hx, hy, cx, cy)

    try:
        with open(files[0]) as f:
            count = sum(1 for line in f.read().split("\n") if line != "")
    except OSError:
        err.write("dislocorr warning: unable to open %s\n" % files[0])
        err.flush()
        count = 0
    out.write("Nr. of dislocations:\t%d\nDislocation density:\t%s\n"
              % (count, "%g" % (float(count) / (L_x * L_y))))

    def zeros():
        return [[0.0] * N_y for _ in range(N_x)]

    pp, pm, mm = zeros(), zeros(), zeros()
    valid = 0
    unopened = 0
    no_record = 0
    for i, name in enumerate(files):
        out.write("Processing file (%d of %d)..." % (i + 1, len(files)))
        out.flush()
        try:
            with open(name) as f:
                text = f.read()
        except OSError:
            err.write("dislocorr warning: unable to open %s\n" % name)
            err.flush()
            unopened += 1
            continue
        plus, minus, warnings, records = read_lists(text)
        if records == 0:
            why = "the file is empty" if text.strip() == "" else "no line holds a whole record"
            err.write("%sdislocorr warning: %s: no record could be read (%s); left out of the mean\n"
                      % (warnings, name, why))
            err.flush()
            no_record += 1
            continue
        warnings += box_warning(name, plus + minus, L_x, L_y)
        err.write(warnings)
        err.flush()
        out.write(" , Plus dl: %d minus dl: %d\nOsszes: %d\n"
                  % (len(plus), len(minus), len(plus) + len(minus)))
        out.flush()
        hpp, hpm, hmm = zeros(), zeros(), zeros()
        count_pairs(plus, plus, True, g, hpp)
        count_pairs(plus, minus, False, g, hpm)
        count_pairs(minus, minus, True, g, hmm)
        if plus:
            add_estimate(hpp, len(plus), len(plus), cell_count, pp)
        if plus and minus:
            add_estimate(hpm, len(plus), len(minus), cell_count, pm)
        if minus:
            add_estimate(hmm, len(minus), len(minus), cell_count, mm)
        out.write(" done\n")
        out.flush()
        valid += 1

    if valid == 0:
        out.flush()
        err.write("dislocorr error: no valid datafiles\n")
        return 1
    V = float(valid)
    integral = [0.0, 0.0, 0.0]
    for iy in range(N_y):
        for ix in range(N_x):
            for k, m in enumerate((pp, pm, mm)):
                m[ix][iy] = m[ix][iy] / V
                integral[k] = (m[ix][iy] / cell_count) + integral[k]

    def symmetrised(M):
        S = zeros()
        for iy in range(N_y):
            for ix in range(N_x):
                if ix >= 1 and iy >= 1:
                    S[ix][iy] = 0.25 * (((M[ix][iy] + M[N_x - ix][N_y - iy]) + M[N_x - ix][iy])
                                        + M[ix][N_y - iy])
                elif ix >= 1:
                    S[ix][iy] = 0.5 * (M[ix][0] + M[N_x - ix][0])
                elif iy >= 1:
                    S[ix][iy] = 0.5 * (M[0][iy] + M[0][N_y - iy])
                else:
                    S[ix][iy] = M[0][0]
        return S

    spp, spm, smm = symmetrised(pp), symmetrised(pm), symmetrised(mm)
    simmet = [0.0, 0.0, 0.0]
    for iy in range(N_y):
        for ix in range(N_x):
            for k, S in enumerate((spp, spm, smm)):
                simmet[k] = (S[ix][iy] / cell_count) + simmet[k]

    for name, m in (("pp00", pp), ("mm00", mm), ("pm00", pm),
                    ("pp_simmet00", spp), ("mm_simmet00", smm), ("pm_simmet00", spm)):
        write_mode4(m, name)
    g6 = ["%g" % v for v in integral + simmet]
    out.write("File-ok száma:\t\t%d\n" % valid)
    if unopened + no_record:
        reasons = ([] if not unopened else ["%d could not be opened" % unopened]) + \
                  ([] if not no_record else ["%d held no record" % no_record])
        out.write("Files left out:\t\t%d (%s)\n" % (unopened + no_record, ", ".join(reasons)))
    out.write("Integráltak:\n")
    out.write("\tpp00 integrálja:\t%s\n\tpm00 integrálja:\t%s\n\tmm00 integrálja:\t%s\n" % tuple(g6[:3]))
    out.write("\tpp_simmet0 integrálja:\t%s\n\tpm_simmet0 integrálja:\t%s\n\tmm_simmet0 integrálja:\t%s\n"
              % tuple(g6[3:]))
    return 0


if __name__ == "__main__":
    sys.stdout.reconfigure(encoding="utf-8", newline="\n")
    sys.exit(main(sys.argv))
