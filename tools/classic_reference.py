#!/usr/bin/env python3
"""Independent model of the classic gasbox run (radius 0), written apart from the C++ code.

Prints what `gasbox` must print on standard output. Python floats are IEEE doubles and every
operation below is rounded once, in the same order as the model defines it, so the figures agree
bit for bit; "%g" is C's default six-significant-digit conversion.
"""

N = 10000
L = 10.0
MASS = 250.0
DT = 0.015
STEPS = 10
TRACER = 15
INV_RAND_MAX = 1.0 / 32767


def msvc_rand():
    state = 1
    while True:
        state = (state * 214013 + 2531011) & 0xFFFFFFFF
        yield (state >> 16) & 0x7FFF


def main():
    draw = msvc_rand()
    pos, vel = [], []
    px = py = pz = 0.0
    for _ in range(N):
        p = [next(draw) * INV_RAND_MAX * L + 0.0 for _ in range(3)]
        v = [next(draw) * INV_RAND_MAX for _ in range(3)]
        pos.append(p)
        vel.append(v)
        px, py, pz = px + v[0], py + v[1], pz + v[2]
    inv_n = 1.0 / N
    drift = (px * inv_n, py * inv_n, pz * inv_n)
    ek = 0.0
    for v in vel:
        for a in range(3):
            v[a] = v[a] - drift[a]
        ek = ek + MASS * (v[0] * v[0] + v[1] * v[1] + v[2] * v[2]) / 2

    pwall = 0.0
    lines = []
    for _ in range(STEPS):
        new_vel = []
        for p, v in zip(pos, vel):
            nv = list(v)
            for a in range(3):
                if (p[a] < 0.0 and v[a] < 0) or (p[a] > L and v[a] > 0):
                    nv[a] = -v[a]
                    pwall = pwall + abs(v[a]) * MASS * 2
            new_vel.append(nv)
        pos = [[nv[a] * DT + p[a] for a in range(3)] for p, nv in zip(pos, new_vel)]
        vel = new_vel
        lines.append("%g %g %g" % tuple(pos[TRACER]))

    area = 600.0
    lines.append("davlenie=%g" % pwall)
    pwall = pwall / (float(STEPS) * area * DT)
    temp = (ek + ek) / 4.14
    lines.append("davlenie=%g" % pwall)
    lines.append("S=%g" % area)
    lines.append("temp=%g" % temp)
    print("\n".join(lines))


if __name__ == "__main__":
    main()
