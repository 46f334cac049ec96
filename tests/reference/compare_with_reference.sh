#!/usr/bin/env bash
# Differential test: random small runs, each compared byte for byte (console text and all six
# result files) with the plain second implementation in reference_run.py.
#   compare_with_reference.sh DISLOCORR_BINARY [ROUNDS] [SEED]
set -euo pipefail
binary=$(realpath "$1")
rounds=${2:-30}
seed=${3:-4242}
here=$(dirname "$(realpath "$0")")
command -v python3 >/dev/null || { echo "python3 not found: skipped"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work" "$rounds" "$seed" <<'PY'
import random, sys, os
work, rounds, seed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = random.Random(seed)
for r in range(rounds):
    d = os.path.join(work, "case%03d" % r)
    os.makedirs(d)
    L_x = rng.choice([1.0, 10.0, 3.7, 0.25, 1e3])
    L_y = rng.choice([1.0, 10.0, 2.9, 7.0])
    N_x = rng.choice([1, 2, 3, 5, 10, 16, 17])
    N_y = rng.choice([1, 2, 4, 7, 10, 12])
    names = []
    for f in range(rng.randint(1, 4)):
        name = "c%d.txt" % f
        lines = []
        for k in range(rng.randint(0, 40)):
            # Positions mostly in the box, some outside and some on cell boundaries.
            if rng.random() < 0.15:
                x = rng.choice([0.0, -L_x, 1.5 * L_x, 2.5 * L_x, L_x / N_x * rng.randint(-3, 3)])
            else:
                x = rng.uniform(0, L_x)
            if rng.random() < 0.15:
                y = rng.choice([0.0, -L_y, 1.6 * L_y, L_y / N_y * rng.randint(-3, 3)])
            else:
                y = rng.uniform(0, L_y)
            b = rng.choice([1, -1, 2, -2, 0.5, -2.5, 1.00001, 1e-5, 0, 3])
            lines.append("%r %r %r" % (x, y, b))
        with open(os.path.join(d, name), "w") as fh:
            fh.write("\n".join(lines) + ("\n" if rng.random() < 0.8 else ""))
        names.append(name)
    if rng.random() < 0.2:
        names.insert(rng.randint(0, len(names)), "missing.txt")
    with open(os.path.join(d, "args"), "w") as fh:
        fh.write(" ".join([repr(L_x), repr(L_y), str(N_x), str(N_y)] + names) + "\n")
PY
failures=0
for d in "$work"/case*; do
  read -r -a args < "$d/args"
  mkdir "$d/tool" "$d/ref"
  cp "$d"/*.txt "$d/tool/"; cp "$d"/*.txt "$d/ref/"
  (cd "$d/tool" && exec -a dislocorr "$binary" "${args[@]}" > ../tool.out 2>&1) || true
  (cd "$d/ref" && python3 "$here/reference_run.py" "${args[@]}" > ../ref.out 2>&1) || true
  if ! cmp -s "$d/tool.out" "$d/ref.out"; then
    echo "console text differs for seed $seed $(basename "$d"): ${args[*]}"; diff "$d/ref.out" "$d/tool.out" | head -5
    failures=$((failures + 1)); continue
  fi
  for f in pp00 mm00 pm00 pp_simmet00 mm_simmet00 pm_simmet00; do
    # A run without a valid file writes none.
    [ ! -e "$d/tool/$f" ] && [ ! -e "$d/ref/$f" ] && continue
    if ! cmp -s "$d/tool/$f" "$d/ref/$f"; then
      echo "$f differs for seed $seed $(basename "$d"): ${args[*]}"; diff "$d/ref/$f" "$d/tool/$f" | head -5
      failures=$((failures + 1))
    fi
  done
done
echo "$((rounds - failures)) passed, $failures failed"
[ "$failures" = 0 ]
