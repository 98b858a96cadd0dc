"""Two Python threads, each computing on its own calculator, against one Python
thread making the same two calls in turn: the ratio (in turn / both at once)
is 2 when nothing serialises the calls.

Two kinds of threads are timed: fresh ones, started for each round (each call
then also starts its own OpenMP team and warms its per-thread storage), and
kept ones, two threads of a concurrent.futures pool that serve every round as
a program's worker threads do.

Each configuration runs in a fresh interpreter (the OpenMP wait policy is read
at start-up). Each layout (in turn, fresh threads, kept threads) is timed in a
run of --repeats rounds one after another, as each process of the ceiling
times its calls, and the three runs are repeated --rounds times; the figure
is the best round of each layout. Rounds of different layouts are not
interleaved: on a virtual machine, the cores left idle while one thread makes
the calls in turn are slow to wake for a round that follows at once, which
would charge their wake to that layout. Usage:
    python bench/two_threads.py [--families soap,acsf,nep] [--threads 1,4]
        [--atoms 4096] [--layout batch|one] [--repeats 10] [--rounds 2]
        [--module-path DIR ...]
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

# Both children: the module to measure, the scaling benchmark's families and
# the input.
SETUP = r"""
import importlib.util, json, sys, threading, time
if {module_path!r}:
    sys.path.insert(0, {module_path!r})
sys.path.insert(0, {here!r})
spec = importlib.util.spec_from_file_location("scale", {scale!r})
scale = importlib.util.module_from_spec(spec)
spec.loader.exec_module(scale)
arrays = scale.build_input({layout!r}, {atoms})
"""

CHILD = SETUP + r"""
import concurrent.futures
calls = [scale.families()[{family!r}]({threads}) for _ in range(2)]
for c in calls:
    c(arrays, None)
pool = concurrent.futures.ThreadPoolExecutor(2)
list(pool.map(lambda c: c(arrays, None), calls))


def fresh_threads():
    threads = [threading.Thread(target=c, args=(arrays, None)) for c in calls]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


layouts = {{
    "serial": lambda: [c(arrays, None) for c in calls],
    "pair": fresh_threads,
    "kept": lambda: list(pool.map(lambda c: c(arrays, None), calls)),
}}
best = dict.fromkeys(layouts, float("inf"))
for _ in range({rounds}):
    for name, run in layouts.items():
        for _ in range({repeats}):
            t = time.perf_counter()
            run()
            best[name] = min(best[name], time.perf_counter() - t)
serial, pair, kept = best["serial"], best["pair"], best["kept"]
print(json.dumps([serial / pair, serial, pair, serial / kept, kept]))
"""

# The machine's own ceiling: the same call in two processes at once, each timing
# its own calls (best of the repeats), against one such process alone.
PROCESS = SETUP + r"""
call = scale.families()[{family!r}]({threads})
call(arrays, None)
time.sleep(max(0.0, {start_at} - time.time()))
best = float("inf")
for _ in range({repeats}):
    t = time.perf_counter()
    call(arrays, None)
    best = min(best, time.perf_counter() - t)
print(best)
"""


def process_ceiling(args, family, threads, env):
    import time
    def run(count):
        code = PROCESS.format(module_path=args.module_path[0] if args.module_path else "",
                              here=HERE, family=family, layout=args.layout, atoms=args.atoms,
                              threads=threads, scale=os.path.join(HERE, "scale.py"),
                              repeats=args.repeats, start_at=time.time() + 4.0)
        procs = [subprocess.Popen([sys.executable, "-c", code], env=env, text=True,
                                  stdout=subprocess.PIPE) for _ in range(count)]
        return [float(p.communicate()[0].strip().splitlines()[-1]) for p in procs]
    alone = run(1)[0]
    return alone / max(run(2))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--families", default="soap,acsf,nep")
    parser.add_argument("--threads", default="1,4", help="num_threads of each call")
    parser.add_argument("--atoms", type=int, default=4096)
    parser.add_argument("--layout", default="batch", choices=("batch", "one", "small"))
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=2,
                        help="runs of --repeats rounds per layout, alternating layouts")
    parser.add_argument("--policies", default="active,passive")
    parser.add_argument("--module-path", action="append", default=[],
                        help="directory of a _tovarin to measure (repeatable; default: installed)")
    parser.add_argument("--ceiling", action="store_true",
                        help="also time two processes at once (the first module path)")
    args = parser.parse_args()
    paths = args.module_path or [""]
    print(f"{args.layout} of {args.atoms} atoms; ratio = in turn / two Python threads "
          f"(best of {args.rounds} runs of {args.repeats} rounds), fresh threads then kept "
          f"ones; seconds in turn "
          f"and at once")
    for family in args.families.split(","):
        for threads in (int(t) for t in args.threads.split(",")):
            for policy in args.policies.split(","):
                line = f"  {family:<12} num_threads {threads}  {policy:<8}"
                env = dict(os.environ, OMP_WAIT_POLICY=policy, OPENBLAS_NUM_THREADS="1")
                for path in paths:
                    code = CHILD.format(module_path=path, here=HERE, family=family,
                                        layout=args.layout, atoms=args.atoms, threads=threads,
                                        scale=os.path.join(HERE, "scale.py"),
                                        repeats=args.repeats, rounds=args.rounds)
                    res = subprocess.run([sys.executable, "-c", code], env=env,
                                         capture_output=True, text=True)
                    if res.returncode != 0:
                        line += "  error: " + res.stderr.strip().splitlines()[-1]
                        continue
                    ratio, serial, pair, kept_ratio, kept = json.loads(
                        res.stdout.strip().splitlines()[-1])
                    line += (f"  fresh {ratio:5.2f} ({serial:.3f} / {pair:.3f})"
                             f"  kept {kept_ratio:5.2f} ({kept:.3f})")
                if args.ceiling:
                    line += f"  processes {2 * process_ceiling(args, family, threads, env):5.2f}"
                print(line, flush=True)


if __name__ == "__main__":
    main()
