#!/usr/bin/env python3
"""The cost model of SCALING.md: memory, traffic and step time of the brick engine at scale.

Every input is a flag; the defaults are the figures measured on the development machine for the
gas of SCALING.md (packing fraction 0.05, 10 spheres a unit volume, kT = 15 * 1.38, m = 250,
dt = 0.015). Prints markdown tables. Not run by the tests.

  tools/scaling_model.py                     # weak and strong scaling to 10^10 spheres
  tools/scaling_model.py --ns-per-step 60    # with a faster step
"""
import argparse
import math

TRAVELLER = 56  # bytes: id, X, V
TERM = 16  # an energy term: id, value
HIT = 16  # a wall hit: id, wall, momentum
BLOCK = 4096  # particles an energy block


def brick_grid(P):
    """The brick counts on the axes of a cube, as the engine picks them: fewest face areas."""
    best, faces_best = None, math.inf
    for kx in range(1, P + 1):
        for ky in range(1, P // kx + 1):
            if P % (kx * ky):
                continue
            kz = P // (kx * ky)
            faces = (kx - 1) + (ky - 1) + (kz - 1)
            if faces < faces_best:
                best, faces_best = (kx, ky, kz), faces
    return best


def model(N, P, a):
    L = (N / a.density) ** (1 / 3)
    k = brick_grid(P)
    w = [L / kk for kk in k]
    h = a.halo
    n = a.density
    M = N / P
    # The busiest brick: each cut axis in turn, both faces where it has two neighbours there;
    # later axes forward what earlier ones got.
    halo_particles, ext = 0.0, list(w)
    messages = 0
    for ax in range(3):
        if k[ax] == 1:
            continue
        others = [ext[b] for b in range(3) if b != ax]
        faces = min(2, k[ax] - 1)
        halo_particles += faces * n * h * others[0] * others[1]
        ext[ax] += faces * h
        messages += 2 * faces  # a count and the particles, to each neighbour
    halo_bytes = halo_particles * TRAVELLER
    surface = 2 * (w[0] * w[1] + w[1] * w[2] + w[0] * w[2])
    flux = n * a.mean_vx * a.dt  # particles through a unit area one way a step
    moved_bytes = flux * surface * TRAVELLER
    sum_bytes = TERM * M * (P - 1) / P
    root_in = 8 * N / BLOCK + HIT * flux * 6 * L * L  # block sums and wall hits
    mem_rank = a.bytes_per_particle * (M + halo_particles) + a.base_mb * 2**20
    # Latency: the halo's Sendrecvs in turn; 4 all-to-alls and 2 linear gathers of P-1 messages;
    # the tree-like bcast and fixed-size gathers.
    latency_msgs = messages + 6 * (P - 1) + 4 * math.ceil(math.log2(max(P, 2)))
    compute = a.ns_per_step * 1e-9 * (M + halo_particles)
    rows = []
    for name, bw, lat in (("10 Gbit/s", 1.25e9, 20e-6), ("100 Gbit/s", 12.5e9, 2e-6)):
        t_halo = halo_bytes / bw
        t_sum = sum_bytes / bw
        t_root = root_in / bw
        t_moved = moved_bytes / bw
        t_lat = latency_msgs * lat
        comm = t_halo + t_sum + t_root + t_moved + t_lat
        rows.append((name, t_halo, t_sum, t_root + t_moved, t_lat, comm, compute + comm))
    return dict(L=L, k=k, M=M, halo_particles=halo_particles, share=halo_particles / M,
                messages=messages, halo_bytes=halo_bytes, moved_bytes=moved_bytes,
                sum_bytes=sum_bytes, root_in=root_in, mem_rank=mem_rank, compute=compute,
                rows=rows)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--density", type=float, default=10.0, help="spheres a unit volume")
    ap.add_argument("--halo", type=float, default=0.21216, help="halo width (a diameter)")
    ap.add_argument("--mean-vx", type=float, default=0.11476,
                    help="mean positive velocity component, sqrt(kT / 2 pi m)")
    ap.add_argument("--dt", type=float, default=0.015)
    ap.add_argument("--ns-per-step", type=float, default=125.0,
                    help="node time a particle-step, ns (measured one core / 2)")
    ap.add_argument("--bytes-per-particle", type=float, default=164.0,
                    help="peak resident bytes a particle of a rank's share (measured)")
    ap.add_argument("--base-mb", type=float, default=24.0, help="a rank's resident memory at rest")
    a = ap.parse_args()

    def tables(title, cases):
        ms = [(N, P, model(N, P, a)) for N, P in cases]
        print(f"\n### {title}: a rank's memory and traffic a step\n")
        print("| N | nodes | bricks | N/P | halo share | halo msgs | halo MB | moved kB | "
              "energy terms MB | into rank 0 MB | GiB a node |")
        print("|" + "---|" * 11)
        for N, P, m in ms:
            print(f"| {N:.0e} | {P} | {'x'.join(map(str, m['k']))} | {m['M']:.2g} | "
                  f"{100 * m['share']:.2f} % | {m['messages']} | {m['halo_bytes'] / 1e6:.1f} | "
                  f"{m['moved_bytes'] / 1e3:.0f} | {m['sum_bytes'] / 1e6:.0f} | "
                  f"{m['root_in'] / 1e6:.1f} | {m['mem_rank'] / 2**30:.1f} |")
        print(f"\n### {title}: step time (compute {a.ns_per_step:g} ns a particle-step a node)\n")
        print("| N | nodes | compute s | network | halo ms | energy terms ms | "
              "moved + rank 0 ms | latency ms | step s | communication |")
        print("|" + "---|" * 10)
        for N, P, m in ms:
            for name, t_halo, t_sum, t_other, t_lat, comm, step in m["rows"]:
                print(f"| {N:.0e} | {P} | {m['compute']:.2f} | {name} | {1e3 * t_halo:.1f} | "
                      f"{1e3 * t_sum:.0f} | {1e3 * t_other:.1f} | {1e3 * t_lat:.1f} | "
                      f"{step:.2f} | {100 * comm / step:.1f} % |")

    tables("Weak scaling, 10^8 spheres a node", [(1e8 * P, P) for P in (8, 27, 64, 100)])
    tables("Strong scaling, 10^9 spheres", [(1e9, P) for P in (10, 25, 50, 100)])
    tables("Strong scaling, 10^10 spheres", [(1e10, P) for P in (80, 100)])

if __name__ == "__main__":
    main()
