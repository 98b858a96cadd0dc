"""Scaling of every entry point family: time per atom, peak memory, speed-up
on all threads against the machine's own ceiling, and cancel latency.

Structures are jittered rock-salt cells (bench/cells.py): one structure of N
atoms (a k x k x k supercell, N = 8 k^3) and batches of 64-atom cells with N
atoms in all. Every figure is measured in a fresh process with the thread
count in OMP_NUM_THREADS (and in `num_threads` where the entry point has it)
and OMP_WAIT_POLICY from --omp-wait-policy.

- time: best of 3 calls (1 when a call takes longer than --long seconds), in
  microseconds per atom, one thread and all threads;
- memory: peak resident memory of the process minus the peak after import and
  set-up, beside the size of the result (the first call of each process);
  MBTR and EAD also on 20,000 10-atom structures;
- speed-up: one structure of --speedup-atoms atoms on all k threads against one
  thread; the ceiling is k t1 / t_par, where t_par is the time of the same
  one-thread call while k one-thread processes run it at once (the ratio of
  the two is t_par / (k t_k); --speedup-rounds repeats both, keeping the best);
- cancel: `control.cancel()` from the main thread once the call has run for a
  while (30% of its time, at most 0.5 s); the latency is the time until the
  call raises CancelledError ("lost": the call completed instead, "done": it
  ended before the cancel).

    .venv/bin/python bench/scale.py --quick
    .venv/bin/python bench/scale.py --families soap,mbtr_g1 --sizes 64,4096
    .venv/bin/python bench/scale.py --module-path /path/to/site-packages --json out.json
"""

import argparse
import atexit
import json
import math
import os
import resource
import subprocess
import sys
import tempfile
import time

from cancel_timing import latency, start_worker

HERE = os.path.dirname(os.path.abspath(__file__))
SPECIES = [11, 17]

# Largest structure, per family and layout ("one" structure, "batch" of
# 64-atom cells), that the full run measures: LODE and the Ewald sum grow as
# N^2 on one structure, and the N x N matrices of one structure are 8 N^2 bytes.
CAPS = {
    "lode": {"one": 4096, "batch": 4096},
    "ewald": {"one": 4096, "batch": 32768},
    "sine": {"one": 4096, "batch": 32768},
    "coulomb": {"one": 4096, "batch": 32768},
}


# --- model files -------------------------------------------------------------

def write_mlip2(path, funcs=3, basis_size=8, min_dist=1.0, max_dist=5.0):
    """MLIP-2: per radial function the monomials of ranks 0..3 and, as the
    mapped moments, the rank-0 moment and the squared norms of ranks 1..3."""
    basic, times, mapping, by_rank = [], [], [], []
    for mu in range(funcs):
        ranks = {}
        for rank in range(4):
            rows = []
            for a in range(rank + 1):
                for b in range(rank - a + 1):
                    c = rank - a - b
                    weight = math.factorial(rank) // (math.factorial(a) * math.factorial(b)
                                                      * math.factorial(c))
                    rows.append((len(basic), weight))
                    basic.append((mu, a, b, c))
            ranks[rank] = rows
        by_rank.append(ranks)
        mapping.append(ranks[0][0][0])
    count = len(basic)
    for mu in range(funcs):
        for rank in (1, 2, 3):
            times += [(i, i, w, count) for i, w in by_rank[mu][rank]]
            mapping.append(count)
            count += 1
    species = len(SPECIES)
    lines = ["MTP", "version = 1.1.0", "potential_name = scale", f"species_count = {species}",
             "potential_tag = ", "radial_basis_type = RBChebyshev", f"\tmin_dist = {min_dist!r}",
             f"\tmax_dist = {max_dist!r}", f"\tradial_basis_size = {basis_size}",
             f"\tradial_funcs_count = {funcs}", "\tradial_coeffs"]
    for i in range(species):
        for j in range(species):
            lines.append(f"\t\t{i}-{j}")
            for mu in range(funcs):
                row = [0.1 * (1 + i + 2 * j) + 0.05 * mu - 0.03 * k + 0.02 * k * k
                       for k in range(basis_size)]
                lines.append("\t\t\t{" + ", ".join(repr(v) for v in row) + "}")
    lines += [f"alpha_moments_count = {count}", f"alpha_index_basic_count = {len(basic)}",
              "alpha_index_basic = {" + ", ".join(
                  "{" + ", ".join(map(str, r)) + "}" for r in basic) + "}",
              f"alpha_index_times_count = {len(times)}",
              "alpha_index_times = {" + ", ".join(
                  "{" + ", ".join(map(str, r)) + "}" for r in times) + "}",
              f"alpha_scalar_moments = {len(mapping)}",
              "alpha_moment_mapping = {" + ", ".join(map(str, mapping)) + "}"]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def write_mlip4(path, funcs=5, basis_size=8, min_dist=1.0, max_dist=5.0):
    """MLIP-4: per radial function the rank-0 moment and the squared norms of
    ranks 1..3, and the contracted pairs of distinct radial functions."""
    basis = [[mu, 0] for mu in range(funcs)]
    for a in range(funcs):
        for b in range(a, funcs):
            basis += [[a, b, r, r, r, r] for r in (1, 2, 3)]
    S = len(SPECIES)
    params = []
    for i in range(S):
        for j in range(S):
            for mu in range(funcs):
                params += [0.1 * (1 + i + 2 * j) + 0.05 * mu - 0.03 * k + 0.02 * k * k
                           for k in range(basis_size)]
    params += [0.0] * (S + len(basis))
    doc = {"pair_descriptor_pot": {
        "species_order": SPECIES, "params": params,
        "radial_basis": ["RadialBasisChebyshev",
                         {"basis_size": basis_size, "mindist": min_dist, "maxdist": max_dist}]},
        "mtp_basis": {"is_orth": False, "basis_functions": basis}}
    with open(path, "w") as f:
        json.dump(doc, f)


def write_nep(path, seed=0):
    """A two-type NEP4 model (n_max 4 4, basis 8 8, l_max 4 2 1, 30 hidden,
    cutoffs 6 and 4), random coefficients."""
    import random
    rng = random.Random(seed)
    n_rad, n_ang, basis, types, hidden = 4, 4, 8, 2, 30
    features = (n_ang + 1) * 6 + n_rad + 1
    count = (hidden * (features + 2) * types + 1 + (n_rad + 1) * (basis + 1) * types * types
             + (n_ang + 1) * (basis + 1) * types * types)
    values = [rng.uniform(-1, 1) for _ in range(count)]
    values += [rng.uniform(0.5, 2.0) for _ in range(features)]
    lines = [f"nep4 {types} Na Cl", "cutoff 6 4 100 100", f"n_max {n_rad} {n_ang}",
             f"basis_size {basis} {basis}", "l_max 4 2 1", f"ANN {hidden} 0"]
    lines += [" ".join(repr(v) for v in values[i:i + 8]) for i in range(0, len(values), 8)]
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# --- families ----------------------------------------------------------------
# A family builds call(arrays, control) for a thread count.

def families():
    import _tovarin as tv

    def soap(threads):
        o = tv.SoapOptions()
        o.species, o.species_weights = SPECIES, [1.0, 1.0]
        n, L = o.n_max, o.l_max + 1
        radii = [o.r_cut * (k + 1) / n for k in range(n)]
        o.alphas = [1.0 / (2.0 * r * r) for _ in range(L) for r in radii]
        o.betas = [1.0 if i == j else 0.0 for _ in range(L) for i in range(n) for j in range(n)]
        o.inner_average = False
        calc = tv.SoapCalculator(o)
        return lambda a, c: calc.compute(*a, control=c, num_threads=threads,
                                         inner_average=False)

    def soapturbo(threads):
        o = tv.SoapTurboOptions()
        o.species, o.alpha_max, o.l_max = SPECIES, [8, 8], 6
        o.rcut_hard, o.rcut_soft, o.nf = 6.0, 5.5, 4.0
        o.atom_sigma_r, o.atom_sigma_r_scaling = [0.5, 0.5], [0.0, 0.0]
        o.atom_sigma_t, o.atom_sigma_t_scaling = [0.5, 0.5], [0.0, 0.0]
        o.amplitude_scaling, o.central_weight = [1.0, 1.0], [1.0, 1.0]
        o.num_threads = threads
        calc = tv.SoapTurboCalculator(o)
        return lambda a, c: calc.compute(*a, control=c)

    def acsf(threads):
        o = tv.AcsfOptions()
        o.species, o.r_cut = SPECIES, 6.0
        g2 = [(eta, rs) for eta in (0.003, 0.01, 0.03, 0.1, 0.3, 0.6, 1.0, 1.6, 2.5, 4.0)
              for rs in (0.0, 2.8)]
        g4 = [(eta, zeta, lam) for eta in (0.001, 0.005, 0.02, 0.05, 0.1)
              for zeta in (1.0, 2.0, 4.0) for lam in (1.0, -1.0)]
        o.g2_params = [v for p in g2 for v in p]
        o.g4_params = [v for p in g4 for v in p]
        o.n_g2, o.n_g4 = len(g2), len(g4)
        o.num_threads = threads
        calc = tv.AcsfCalculator(o)
        return lambda a, c: calc.compute(*a, control=c)

    def c00ps(threads):
        o = tv.C00PSMlffOptions()
        o.species, o.num_threads = SPECIES, threads
        calc = tv.C00PSMlffCalculator(o)
        return lambda a, c: calc.compute(*a, control=c)

    def model(name, write):
        path = os.path.join(tempfile.gettempdir(), f"scale-{os.getpid()}-{name}")
        write(path)
        atexit.register(os.remove, path)
        return path

    def nep(threads):
        o = tv.NepOptions()
        o.model_path, o.num_threads = model("nep.txt", write_nep), threads
        calc = tv.NepCalculator(o)
        return lambda a, c: calc.compute(*a, control=c)

    def mtp(kind):
        def make(threads):
            o = tv.MtpOptions()
            o.species, o.num_threads = SPECIES, threads
            if kind == "native":
                o.min_dist, o.max_dist = 1.0, 5.0
                o.radial_basis_size, o.radial_funcs_count, o.max_rank = 6, 1, 4
            elif kind == "mlip2":
                o.potential_path = model("scale.mtp", write_mlip2)
            else:
                o.potential_path = model("scale.json", write_mlip4)
            calc = tv.MtpCalculator(o)
            return lambda a, c: calc.compute(*a, control=c)
        return make

    def function(f, **kw):
        return lambda threads: (lambda a, c: f(*a, control=c, **kw))

    def threaded(f, **kw):
        return lambda threads: (lambda a, c: f(*a, control=c, num_threads=threads, **kw))

    def matrix(kind):
        def make(threads):
            def call(a, c):
                n_max = int(max(a[4][1:] - a[4][:-1]))
                return tv.compute_matrix(*a, n_max, "none", kind=kind, control=c)
            return call
        return make

    def coulomb(threads):
        def call(a, c):
            n_max = int(max(a[4][1:] - a[4][:-1]))
            return tv.compute_coulomb_matrix(*a, n_max, "none", control=c)
        return call

    angles = dict(grid_min=0.0, grid_max=180.0, grid_sigma=2.0, grid_n=90)
    cosines = dict(grid_min=-1.0, grid_max=1.0, grid_sigma=0.02, grid_n=90)
    inverse = dict(grid_min=0.0, grid_max=1.0, grid_sigma=0.02, grid_n=50)
    out = {
        "soap": soap, "soapturbo": soapturbo, "acsf": acsf, "c00ps": c00ps, "nep": nep,
        "mtp_native": mtp("native"), "mtp_mlip2": mtp("mlip2"), "mtp_mlip4": mtp("mlip4"),
        "pyxtal": function(tv.compute_pyxtal, kind=0, cutoff=5.0),
        "ead": function(tv.compute_ead, max_degree=2, cutoff=6.0, eta=[0.05, 0.2, 0.8, 3.0],
                        rs=[0.0, 1.5, 3.0, 4.5]),
    }
    for g, grid in ((1, {}), (2, inverse), (3, angles), (4, cosines)):
        for local in (False, True):
            out[f"mbtr_g{g}{'_local' if local else ''}"] = function(
                tv.compute_mbtr, species=SPECIES, geometry=g, local=local, **grid)
    out.update({
        "featomic_expansion": threaded(tv.compute_featomic_spherical, species=SPECIES, kind=0),
        "featomic_power": threaded(tv.compute_featomic_spherical, species=SPECIES, kind=3),
        "featomic_by_pair": threaded(tv.compute_featomic_spherical_by_pair, species=SPECIES),
        "featomic_sorted": threaded(tv.compute_featomic_sorted_distances, species=SPECIES,
                                    cutoff=6.0, max_neighbors=16),
        "featomic_neighbors": function(tv.compute_featomic_neighbor_list, cutoff=6.0),
        "lode": threaded(tv.compute_featomic_spherical, species=SPECIES, kind=4, exponent=1),
        "ewald": matrix(1), "sine": matrix(0), "coulomb": coulomb,
    })
    return out


FAMILIES = ["soap", "soapturbo", "acsf", "c00ps", "nep", "mtp_native", "mtp_mlip2",
            "mtp_mlip4", "pyxtal", "ead"] + [
    f"mbtr_g{g}{s}" for g in (1, 2, 3, 4) for s in ("", "_local")] + [
    "featomic_expansion", "featomic_power", "featomic_by_pair", "featomic_sorted",
    "featomic_neighbors", "lode", "ewald", "sine", "coulomb"]
CALCULATORS = ["soap", "soapturbo", "acsf", "c00ps", "nep", "mtp_native", "mtp_mlip2",
               "mtp_mlip4"]


# --- inputs ------------------------------------------------------------------

def one_structure(atoms):
    import numpy as np
    from cells import rocksalt_supercell
    k = round((atoms / 8) ** (1 / 3))
    numbers, positions, cell = rocksalt_supercell(k=k, seed=1)
    return (numbers, positions, cell[None], np.ones((1, 3), np.int32),
            np.array([0, len(numbers)], np.int64))


def small_structures(count, atoms=10, seed=3):
    """`count` cells of `atoms` atoms at the density of rock salt: one set of
    well-separated sites, moved by 0.1 A per structure."""
    import numpy as np
    rng = np.random.default_rng(seed)
    edge = (atoms / 0.0446) ** (1 / 3)
    sites = []
    while len(sites) < atoms:
        p = rng.uniform(0, edge, 3)
        if all(np.linalg.norm((p - q + edge / 2) % edge - edge / 2) > 2.0 for q in sites):
            sites.append(p)
    sites = np.array(sites)
    positions = (sites[None] + 0.1 * rng.standard_normal((count, atoms, 3))).reshape(-1, 3)
    numbers = np.tile(np.array([11, 17] * (atoms // 2) + [11] * (atoms % 2), np.int32), count)
    cells = np.repeat((np.eye(3) * edge)[None], count, axis=0)
    return (numbers, positions, cells, np.ones((count, 3), np.int32),
            np.arange(count + 1, dtype=np.int64) * atoms)


def build_input(layout, atoms):
    from cells import batch
    if layout == "one":
        return one_structure(atoms)
    if layout == "batch":
        return batch(max(1, atoms // 64))
    return small_structures(atoms // 10)  # "small": 10-atom structures


def result_bytes(out):
    parts = out if isinstance(out, tuple) else (out,)
    return sum(getattr(p, "nbytes", 0) for p in parts)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


# --- child processes ---------------------------------------------------------

def child(args):
    if args.module_path:
        sys.path.insert(0, args.module_path)
    sys.path.insert(0, HERE)
    if args.memory_limit_gb > 0:
        limit = int(args.memory_limit_gb * 2**30)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import _tovarin as tv
    arrays = build_input(args.layout, args.atoms)
    call = families()[args.family](args.threads)
    atoms = int(len(arrays[0]))
    report = dict(atoms=atoms, module=tv.__file__)
    if args.role == "ceiling":
        call(one_structure(64), None)  # starts the runtime, fills the tables
        print("ready", flush=True)
        sys.stdin.readline()
        best = float("inf")
        for _ in range(args.repeats):
            start = time.perf_counter()
            call(arrays, None)
            best = min(best, time.perf_counter() - start)
        report["seconds"] = best
        print(json.dumps(report), flush=True)
        return
    before = peak_mb()
    try:
        start = time.perf_counter()
        out = call(arrays, None)
        times = [time.perf_counter() - start]
    except MemoryError as e:
        report.update(error=f"MemoryError {e}", peak_mb=peak_mb() - before)
        print(json.dumps(report), flush=True)
        return
    report["result_mb"] = result_bytes(out) / 2**20
    del out
    report["peak_mb"] = peak_mb() - before
    while len(times) < args.repeats and times[0] < args.long:
        start = time.perf_counter()
        call(arrays, None)
        times.append(time.perf_counter() - start)
    report["seconds"] = min(times)
    report["calls"] = len(times)
    if args.cancel:
        report["cancel"] = [cancel_trial(call, arrays, min(times))
                            for _ in range(args.repeats if min(times) < args.long else 1)]
    print(json.dumps(report), flush=True)


def cancel_trial(call, arrays, seconds):
    import _tovarin as tv
    control = tv.ComputeControl()
    worker, outcome = start_worker(lambda: call(arrays, control))
    time.sleep(min(0.5, max(0.001, 0.3 * seconds)))
    sent = time.perf_counter()
    control.cancel()
    worker.join()
    return latency(outcome, sent)


def child_env(args, threads):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), OMP_WAIT_POLICY=args.omp_wait_policy,
               OPENBLAS_NUM_THREADS="1")
    return env


def child_command(args, family, layout, atoms, threads, role="time", cancel=False):
    command = [sys.executable, os.path.abspath(__file__), "--child", role, "--family", family,
               "--layout", layout, "--atoms", str(atoms), "--threads", str(threads),
               "--repeats", str(args.repeats), "--long", str(args.long),
               "--memory-limit-gb", str(args.memory_limit_gb)]
    if args.module_path:
        command += ["--module-path", args.module_path]
    if cancel:
        command.append("--cancel")
    return command


def run_child(args, family, layout, atoms, threads, cancel=False):
    res = subprocess.run(child_command(args, family, layout, atoms, threads, cancel=cancel),
                         env=child_env(args, threads), capture_output=True, text=True)
    if res.returncode != 0:
        tail = (res.stderr.strip().splitlines() or ["exit %d" % res.returncode])[-1]
        return dict(error=tail)
    return json.loads(res.stdout.strip().splitlines()[-1])


def run_ceiling(args, family, atoms, k):
    """k one-thread processes running the same call at once: their mean time."""
    procs = [subprocess.Popen(child_command(args, family, "one", atoms, 1, role="ceiling"),
                              env=child_env(args, 1), stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(k)]
    for p in procs:
        if p.stdout.readline().strip() != "ready":
            for q in procs:
                q.kill()
            return None
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    times = []
    for p in procs:
        out, _ = p.communicate()
        times.append(json.loads(out.strip().splitlines()[-1])["seconds"])
    return sum(times) / len(times)


# --- driver ------------------------------------------------------------------

def fmt_cancel(trials):
    """The best latency of the trials; 'lost' or 'done' when no trial was
    cancelled, a '*' when some were and others were not."""
    if not trials:
        return "-"
    values = [t for t in trials if not isinstance(t, str)]
    if not values:
        return "lost" if "lost" in trials else "done"
    return f"{min(values):.3f}" + ("*" if len(values) < len(trials) else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--families", help="comma-separated, from: " + ", ".join(FAMILIES))
    parser.add_argument("--sizes", help="atom counts (default 64,4096,32768; --quick 64,512)")
    parser.add_argument("--quick", action="store_true", help="small sizes only")
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 1,
                        help="the 'all threads' count (default: the cores)")
    parser.add_argument("--omp-wait-policy", default="passive", choices=("passive", "active"))
    parser.add_argument("--module-path", help="directory of the _tovarin to measure")
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--long", type=float, default=10.0,
                        help="calls longer than this many seconds are timed once")
    parser.add_argument("--speedup-atoms", type=int, help="default 4096 (--quick 512)")
    parser.add_argument("--speedup-rounds", type=int, default=1,
                        help="times the k-thread call and the ceiling are measured, "
                             "back to back; the best of each is used")
    parser.add_argument("--small-structures", type=int,
                        help="10-atom structures of the MBTR/EAD memory figure "
                             "(default 20000, --quick 2000)")
    parser.add_argument("--skip", default="", help="comma-separated: all-threads, speedup, "
                                                    "cancel, memory, pair")
    parser.add_argument("--memory-limit-gb", type=float, default=6.0,
                        help="address-space limit of each measuring process (0: none)")
    parser.add_argument("--json", help="also write every figure to this file")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    parser.add_argument("--family", help=argparse.SUPPRESS)
    parser.add_argument("--layout", help=argparse.SUPPRESS)
    parser.add_argument("--atoms", type=int, help=argparse.SUPPRESS)
    parser.add_argument("--cancel", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.module_path:
        args.module_path = os.path.abspath(args.module_path)
    if args.child:
        args.role = args.child
        child(args)
        return

    sizes = ([int(s) for s in args.sizes.split(",")] if args.sizes
             else [64, 512] if args.quick else [64, 4096, 32768])
    speedup_atoms = args.speedup_atoms or (512 if args.quick else 4096)
    small_count = args.small_structures or (2000 if args.quick else 20000)
    chosen = args.families.split(",") if args.families else FAMILIES
    unknown = [f for f in chosen if f not in FAMILIES]
    if unknown:
        parser.error("unknown families: " + ", ".join(unknown))
    skip = set(filter(None, args.skip.split(",")))
    k = args.threads

    if args.module_path:
        sys.path.insert(0, args.module_path)
    import _tovarin
    print(f"module: {_tovarin.__file__}")
    print(f"OMP_WAIT_POLICY={args.omp_wait_policy}; all threads = {k}; sizes {sizes}; "
          f"best of {args.repeats} (one call above {args.long:g} s); load average "
          f"{os.getloadavg()[0]:.1f}")
    caps = {f: c for f, c in CAPS.items() if f in chosen}
    if caps:
        print("caps (largest atoms per layout): " + "; ".join(
            f"{f} one {c['one']}, batch {c['batch']}" for f, c in caps.items()))
    print()
    results = {}
    started = time.perf_counter()

    def measure(family, layout, atoms, threads, cancel):
        key = f"{family}|{layout}|{atoms}|{threads}"
        t0 = time.perf_counter()
        r = run_child(args, family, layout, atoms, threads, cancel=cancel)
        r["wall"] = time.perf_counter() - t0
        results[key] = r
        status = r.get("error") or f"{1e6 * r['seconds'] / r['atoms']:.2f} us/atom"
        print(f"  [{family} {layout} {atoms} atoms, {threads} thr: {status}; "
              f"{r['wall']:.1f} s]", file=sys.stderr, flush=True)
        return r

    for family in chosen:
        cap = CAPS.get(family, {})
        for atoms in sizes:
            for layout in ("one", "batch"):
                if atoms > cap.get(layout, atoms):
                    continue
                cancel = "cancel" not in skip
                measure(family, layout, atoms, 1, cancel)
                if "all-threads" not in skip:
                    measure(family, layout, atoms, k, cancel)
        if "speedup" not in skip and speedup_atoms <= cap.get("one", speedup_atoms):
            key = f"{family}|one|{speedup_atoms}|"
            ceiling_key = f"{family}|ceiling|{speedup_atoms}"
            # Each round times the k-thread call and the ceiling again, back to
            # back; the best of the rounds is kept for each, so that a burst of
            # other work during one of them does not move the ratio.
            for round_ in range(args.speedup_rounds):
                for threads in (1, k):
                    if round_ == 0 and key + str(threads) in results:
                        continue
                    if round_ > 0 and threads == 1:
                        continue
                    best = results.get(key + str(threads))
                    r = measure(family, "one", speedup_atoms, threads, False)
                    if best and "error" not in best and "error" not in r and \
                            best["seconds"] < r["seconds"]:
                        results[key + str(threads)] = best
                t0 = time.perf_counter()
                par = run_ceiling(args, family, speedup_atoms, k)
                if par is not None and (results.get(ceiling_key) is None
                                        or par < results[ceiling_key]):
                    results[ceiling_key] = par
                print(f"  [{family} ceiling: {time.perf_counter() - t0:.1f} s]", file=sys.stderr)
        if "memory" not in skip and family.startswith(("mbtr", "ead")):
            measure(family, "small", small_count * 10, 1, False)
    print_tables(args, results, chosen, sizes, speedup_atoms, small_count, k, skip)
    if "pair" not in skip:
        pair = [f for f in chosen if f in CALCULATORS]
        if pair:
            print_pairs(args, pair, speedup_atoms)
    print(f"\nwhole run {time.perf_counter() - started:.0f} s")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(dict(results=results, sizes=sizes, threads=k,
                           omp_wait_policy=args.omp_wait_policy), f, indent=1)


def print_tables(args, results, chosen, sizes, speedup_atoms, small_count, k, skip):
    def get(family, layout, atoms, threads):
        return results.get(f"{family}|{layout}|{atoms}|{threads}")

    def us(r):
        if r is None:
            return "-"
        if "error" in r:
            return "error"
        return f"{1e6 * r['seconds'] / r['atoms']:.2f}"

    print("time, us/atom, one thread (all threads in brackets); one/batch: one structure "
          "over the same atoms as 64-atom cells")
    head = f"{'family':<20}" + "".join(f"{f'one {n}':>22}{f'batch {n}':>22}" for n in sizes)
    print(head + f"{'one/batch':>14}")
    for family in chosen:
        line = f"{family:<20}"
        for n in sizes:
            for layout in ("one", "batch"):
                a, b = get(family, layout, n, 1), get(family, layout, n, k)
                cell = us(a) + (f" ({us(b)})" if b else "")
                line += f"{cell:>22}"
        ratio = ""
        for n in reversed(sizes):
            a, b = get(family, "one", n, 1), get(family, "batch", n, 1)
            if a and b and "error" not in a and "error" not in b:
                ratio = f"{(a['seconds'] / a['atoms']) / (b['seconds'] / b['atoms']):.2f} at {n}"
                break
        print(line + f"{ratio:>14}")

    if "memory" not in skip:
        limit = (f"; each process limited to {args.memory_limit_gb:g} GB of address space"
                 if args.memory_limit_gb > 0 else "")
        print("\npeak memory of the call over the process after set-up / result, MB "
              f"(one thread{limit})")
        print(f"{'family':<20}" + "".join(f"{f'one {n}':>20}{f'batch {n}':>20}" for n in sizes)
              + f"{f'{small_count} x 10 atoms':>22}")
        for family in chosen:
            line = f"{family:<20}"
            cells = [(layout, n) for n in sizes for layout in ("one", "batch")]
            for layout, n in cells + [("small", small_count * 10)]:
                r = get(family, layout, n, 1)
                if r is None:
                    text = "-"
                elif "error" in r:
                    text = r["error"].split()[0]
                else:
                    text = f"{r['peak_mb']:.0f} / {r['result_mb']:.0f}"
                line += f"{text:>{22 if layout == 'small' else 20}}"
            print(line)

    if "speedup" not in skip:
        print(f"\none structure of {speedup_atoms} atoms: speed-up on {k} threads, machine "
              f"ceiling ({k} one-thread processes at once), speed-up over ceiling")
        print(f"{'family':<20}{'1 thread s':>12}{f'{k} threads s':>13}{'speed-up':>10}"
              f"{'ceiling':>9}{'ratio':>8}")
        for family in chosen:
            a, b = get(family, "one", speedup_atoms, 1), get(family, "one", speedup_atoms, k)
            par = results.get(f"{family}|ceiling|{speedup_atoms}")
            if not a or not b or "error" in a or "error" in b or not par:
                print(f"{family:<20}{'-':>12}")
                continue
            s, c = a["seconds"] / b["seconds"], k * a["seconds"] / par
            print(f"{family:<20}{a['seconds']:>12.4f}{b['seconds']:>13.4f}{s:>10.2f}"
                  f"{c:>9.2f}{s / c:>8.2f}")

    if "cancel" not in skip:
        print("\ncancel latency, s, best of the trials, one thread / all threads; 'lost': "
              "completed despite the cancel, 'done': ended before it, '*': some trials did")
        print(f"{'family':<20}" + "".join(f"{f'one {n}':>18}{f'batch {n}':>18}" for n in sizes))
        for family in chosen:
            line = f"{family:<20}"
            for n in sizes:
                for layout in ("one", "batch"):
                    a, b = get(family, layout, n, 1), get(family, layout, n, k)
                    text = "-" if a is None else (fmt_cancel(a.get("cancel")) + "/"
                                                  + fmt_cancel((b or {}).get("cancel")))
                    line += f"{text:>18}"
            print(line)


def print_pairs(args, chosen, atoms):
    """Two Python threads, one calculator each, on one thread each: the speed-up
    over one Python thread doing both calls in turn."""
    print(f"\ntwo Python threads on two calculators (batch of {atoms} atoms, one "
          "thread each): speed-up over the two calls in turn")
    import two_threads  # beside this script; its child times the two layouts
    for family in chosen:
        code = two_threads.CHILD.format(module_path=args.module_path or "", here=HERE,
                                        family=family, layout="batch", atoms=atoms, threads=1,
                                        scale=os.path.abspath(__file__), repeats=args.repeats,
                                        rounds=1)
        res = subprocess.run([sys.executable, "-c", code], env=child_env(args, 1),
                             capture_output=True, text=True)
        if res.returncode != 0:
            print(f"  {family:<18} error: {res.stderr.strip().splitlines()[-1]}")
            continue
        ratio, serial, pair = json.loads(res.stdout.strip().splitlines()[-1])[:3]
        print(f"  {family:<18} in turn {serial:.4f} s, two threads {pair:.4f} s, "
              f"speed-up {ratio:.2f}")




if __name__ == "__main__":
    main()
