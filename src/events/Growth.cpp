#include "events/Growth.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>

#include "model/Cells.h"
#include "model/HardSpheres.h"
#include "model/Measures.h"

namespace gasbox {

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
// Partners from here on are walls, kWall + 2 * axis + (upper ? 1 : 0), and cell crossings,
// kCross + 2 * axis + (up ? 1 : 0).
constexpr std::uint32_t kWall = kNone - 16;
constexpr std::uint32_t kCross = kNone - 8;
constexpr double kNever = std::numeric_limits<double>::infinity();

// The spheres grow this share beyond the radius asked for, so that the rounding of their
// positions leaves no overlap and no centre too near a wall at that radius.
constexpr double kOvershoot = 1e-9;
// A pair leaves a collision at least this share of G faster than their surfaces grow: a pair
// that rounding finds exactly at the growth speed would otherwise collide again at once.
constexpr double kLeastPush = 1e-12;
// Velocity-changing events, per sphere, between two rescalings: about a hundred collisions a
// sphere. Each rescaling slows the pairs that just parted below the growth speed, so that they
// meet again at once: rescaled every collision or two a sphere, growth at G = 1 jammed near 0.48.
constexpr std::uint64_t kEventsPerRescale = 50;
// Collisions per sphere per sigma / u (u the larger of the thermal and the growth speeds)
// beyond which the growth is jammed: about 3.4 (Z - 1) in a fluid of compressibility factor Z,
// so a Z near 10^4, which a sphere only reaches within a hair of its cage's walls.
constexpr double kJammedRate = 3.4e4;
constexpr std::uint64_t kEventsBetweenStopChecks = 1 << 16;

struct Sphere {
  coord3D x;  // at the sphere's own time t
  coord3D v;
  double t;
  std::uint32_t cell;
  std::uint32_t count;  // velocity changes so far
};

struct Pending {
  double time;
  std::uint32_t partner;
  std::uint32_t partnerCount;
};

double At(const coord3D& c, int a) { return a == 0 ? c.x : a == 1 ? c.y : c.z; }
double& At(coord3D& c, int a) { return a == 0 ? c.x : a == 1 ? c.y : c.z; }

// Time until two spheres dr apart, closing at -dv, touch with their diameter sigma growing at
// G; never where they miss. Touching (or, by rounding, overlapping) and closing: now.
double PairTime(const coord3D& dr, const coord3D& dv, double sigma, double G) {
  const double A = VectScalIncrease(dv, dv) - G * G;
  const double B = VectScalIncrease(dr, dv) - sigma * G;
  double C = VectScalIncrease(dr, dr) - sigma * sigma;
  if (C <= 0) {
    if (B < 0) return 0;
    C = 0;
  }
  if (B < 0) {
    const double D = B * B - A * C;
    if (D < 0) return kNever;
    return C / (-B + std::sqrt(D));
  }
  // Drawing apart now, they meet again only when the surfaces outgrow their relative speed.
  if (A >= 0) return kNever;
  return (B + std::sqrt(B * B - A * C)) / -A;
}

struct Growth {
  std::uint32_t N = 0;
  double L[3]{};
  std::array<bool, 3> periodic{};  // x, y, z: the others have walls
  double G = 0;
  // Several sizes: each diameter is its share of the largest, lambda_i G t, and each sphere has
  // its mass; empty for one size.
  std::vector<double> lambda, mass;
  CellLayout grid;
  std::vector<Sphere> s;
  std::vector<Pending> e;
  std::vector<std::uint32_t> head, next, prev;
  std::vector<std::uint32_t> heap, slot;  // slot: where each sphere is in the heap
  double now = 0;
  std::uint64_t pairs = 0, walls = 0;

  bool Before(std::uint32_t a, std::uint32_t b) const {
    return e[a].time < e[b].time || (e[a].time == e[b].time && a < b);
  }

  void Swap(std::uint32_t k, std::uint32_t l) {
    std::swap(heap[k], heap[l]);
    slot[heap[k]] = k;
    slot[heap[l]] = l;
  }

  void SiftUp(std::uint32_t k) {
    while (k > 0) {
      const std::uint32_t up = (k - 1) / 2;
      if (!Before(heap[k], heap[up])) return;
      Swap(k, up);
      k = up;
    }
  }

  void SiftDown(std::uint32_t k) {
    for (;;) {
      const std::uint32_t l = 2 * k + 1, r = l + 1;
      std::uint32_t least = k;
      if (l < N && Before(heap[l], heap[least])) least = l;
      if (r < N && Before(heap[r], heap[least])) least = r;
      if (least == k) return;
      Swap(k, least);
      k = least;
    }
  }

  void Requeue(std::uint32_t i) {
    SiftUp(slot[i]);
    SiftDown(slot[i]);
  }

  void Insert(std::uint32_t i, std::uint32_t cell) {
    s[i].cell = cell;
    prev[i] = kNone;
    next[i] = head[cell];
    if (next[i] != kNone) prev[next[i]] = i;
    head[cell] = i;
  }

  void Remove(std::uint32_t i) {
    if (prev[i] != kNone) {
      next[prev[i]] = next[i];
    } else {
      head[s[i].cell] = next[i];
    }
    if (next[i] != kNone) prev[next[i]] = prev[i];
  }

  void Move(Sphere& a) {
    a.x = VectorSum(a.x, VectorNumbIncrease(now - a.t, a.v));
    a.t = now;
  }

  // Sphere i's earliest event from now, where it is at now.
  void Predict(std::uint32_t i) {
    const Sphere& a = s[i];
    const double sigma = G * now;
    Pending best{kNever, kNone, 0};
    auto consider = [&best](double dt, std::uint32_t partner, std::uint32_t count) {
      if (dt < best.time) best = {dt, partner, count};
    };
    std::uint32_t c[3];
    CellCoords(grid, a.cell, c);
    static constexpr int lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
    ForCellsAround(grid, c, lo, hi, [&](std::uint32_t k, const coord3D& shift) {
      for (std::uint32_t j = head[k]; j != kNone; j = next[j]) {
        if (j == i) continue;
        const Sphere& b = s[j];
        const coord3D xj = VectorSum(VectorSum(b.x, VectorNumbIncrease(now - b.t, b.v)), shift);
        if (lambda.empty()) {
          consider(PairTime(VectorDif(a.x, xj), VectorDif(a.v, b.v), sigma, G), j, b.count);
        } else {
          const double share = (lambda[i] + lambda[j]) / 2;
          consider(PairTime(VectorDif(a.x, xj), VectorDif(a.v, b.v), share * sigma, share * G), j,
                   b.count);
        }
      }
    });
    const double own = lambda.empty() ? sigma : lambda[i] * sigma;
    const double ownG = lambda.empty() ? G : lambda[i] * G;
    for (int ax = 0; ax < 3; ++ax) {
      const double x = At(a.x, ax), v = At(a.v, ax);
      if (!periodic[ax]) {
        // A centre keeps half its diameter from each wall, whose distance shrinks at G / 2.
        if (v - ownG / 2 < 0) {
          consider(std::max(x - own / 2, 0.0) / (ownG / 2 - v), kWall + 2 * ax, 0);
        }
        if (-v - ownG / 2 < 0) {
          consider(std::max(L[ax] - x - own / 2, 0.0) / (v + ownG / 2), kWall + 2 * ax + 1, 0);
        }
      }
      const std::uint32_t n = grid.n[ax];
      if (v == 0 || (!periodic[ax] && n == 1)) continue;
      const bool up = v > 0;
      if (!periodic[ax] && (up ? c[ax] == n - 1 : c[ax] == 0)) continue;
      const double border = (up ? c[ax] + 1 : c[ax]) * grid.w[ax];
      consider(std::max((border - x) / v, 0.0), kCross + 2 * ax + (up ? 1 : 0), 0);
    }
    best.time += now;
    e[i] = best;
  }

  // Runs sphere i's event, at now; true where a velocity changed.
  bool Handle(std::uint32_t i) {
    const Pending ev = e[i];
    Move(s[i]);
    if (ev.partner < N) {
      const std::uint32_t j = ev.partner;
      if (s[j].count != ev.partnerCount) {  // the partner has moved on since
        Predict(i);
        Requeue(i);
        return false;
      }
      Move(s[j]);
      coord3D dr = VectorDif(s[i].x, s[j].x);
      for (int ax = 0; ax < 3; ++ax) {
        if (periodic[ax]) At(dr, ax) = NearestImage(At(dr, ax), L[ax]);
      }
      const coord3D n = VectorNumbIncrease(1 / dlina(dr), dr);
      const double u = VectScalIncrease(n, VectorDif(s[i].v, s[j].v));
      if (lambda.empty()) {
        // Apart as fast as they closed, seen from the growing surfaces.
        const double push = std::max(G - u, kLeastPush * G);
        s[i].v = VectorSum(s[i].v, VectorNumbIncrease(push, n));
        s[j].v = VectorDif(s[j].v, VectorNumbIncrease(push, n));
      } else {
        // The same for the pair's own growth, the momentum shared by their masses.
        const double Gij = (lambda[i] + lambda[j]) / 2 * G;
        const double push = std::max(Gij - u, kLeastPush * Gij);
        const double mi = mass[i], mj = mass[j];
        s[i].v = VectorSum(s[i].v, VectorNumbIncrease(2 * mj / (mi + mj) * push, n));
        s[j].v = VectorDif(s[j].v, VectorNumbIncrease(2 * mi / (mi + mj) * push, n));
      }
      ++s[i].count;
      ++s[j].count;
      ++pairs;
      Predict(i);
      Requeue(i);
      Predict(j);
      Requeue(j);
      return true;
    }
    if (ev.partner >= kCross) {
      const int ax = static_cast<int>(ev.partner - kCross) / 2;
      const bool up = (ev.partner - kCross) % 2 == 1;
      std::uint32_t c[3];
      CellCoords(grid, s[i].cell, c);
      const std::uint32_t n = grid.n[ax];
      if (up) {
        c[ax] = c[ax] + 1 == n ? 0 : c[ax] + 1;
        if (c[ax] == 0) At(s[i].x, ax) -= L[ax];
      } else {
        if (c[ax] == 0) At(s[i].x, ax) += L[ax];
        c[ax] = c[ax] == 0 ? n - 1 : c[ax] - 1;
      }
      Remove(i);
      Insert(i, CellIndex(grid, c[0], c[1], c[2]));
      Predict(i);
      Requeue(i);
      return false;
    }
    const int ax = static_cast<int>(ev.partner - kWall) / 2;
    double& v = At(s[i].v, ax);
    const double ownG = lambda.empty() ? G : lambda[i] * G;
    if ((ev.partner - kWall) % 2 == 1) {
      if (v > -ownG / 2) v = -ownG - v;
    } else if (v < ownG / 2) {
      v = ownG - v;
    }
    ++s[i].count;
    ++walls;
    Predict(i);
    Requeue(i);
    return true;
  }

  // Every sphere at now, in the box, in its cell.
  void Synchronize() {
    std::fill(head.begin(), head.end(), kNone);
    for (std::uint32_t i = 0; i < N; ++i) {
      Move(s[i]);
      for (int ax = 0; ax < 3; ++ax) {
        if (periodic[ax]) {
          double& x = At(s[i].x, ax);
          if (x < 0) x += L[ax];
          if (x >= L[ax]) x -= L[ax];
          if (!(x >= 0 && x < L[ax])) x = 0;  // a hair below 0 that rounds up to L
        }
      }
      Insert(i, CellOf(grid, s[i].x));
    }
  }

  // Drift removed and the kinetic energy brought to Ek.
  void Rescale(double Ek, double m) {
    if (!mass.empty()) {
      // Several masses: the centre of mass at rest.
      coord3D P{0, 0, 0};
      double M = 0, sum = 0;
      for (std::uint32_t i = 0; i < N; ++i) {
        P = VectorSum(P, VectorNumbIncrease(mass[i], s[i].v));
        M += mass[i];
      }
      P = VectorNumbIncrease(1.0 / M, P);
      for (std::uint32_t i = 0; i < N; ++i) {
        s[i].v = VectorDif(s[i].v, P);
        sum += mass[i] * VectScalIncrease(s[i].v, s[i].v);
      }
      const double scale = sum > 0 ? std::sqrt(Ek / (0.5 * sum)) : 1;
      for (Sphere& a : s) a.v = VectorNumbIncrease(scale, a.v);
      return;
    }
    coord3D P{0, 0, 0};
    for (const Sphere& a : s) P = VectorSum(P, a.v);
    P = VectorNumbIncrease(1.0 / N, P);
    double sum = 0;
    for (Sphere& a : s) {
      a.v = VectorDif(a.v, P);
      sum += VectScalIncrease(a.v, a.v);
    }
    const double scale = sum > 0 ? std::sqrt(Ek / (0.5 * m * sum)) : 1;
    for (Sphere& a : s) a.v = VectorNumbIncrease(scale, a.v);
  }

  void PredictAll() {
    for (std::uint32_t i = 0; i < N; ++i) {
      Predict(i);
      heap[i] = i;
      slot[i] = i;
    }
    for (std::uint32_t k = N / 2; k-- > 0;) SiftDown(k);
  }
};

double FilledAt(const GasParams& p, double sigma) {
  if (Mixed(p)) {
    const double share = sigma / (2 * p.r);
    return PackingFraction(p, p.N) * share * share * share;
  }
  GasParams at = p;
  at.r = sigma / 2;
  return PackingFraction(at, p.N);
}

}  // namespace

GrowthOutcome GrowSpheres(const GasParams& p, double rate, std::vector<coord3D>& X,
                          std::vector<coord3D>& V, const StartStop& stop,
                          const ParticleSizes* sizes) {
  GrowthOutcome out;
  const bool mixed = sizes && Sized(*sizes);
  const double Ek = mixed ? KineticEnergy(V, *sizes, p.m) : KineticEnergy(V, p.m);
  if (!(p.r > 0) || p.N == 0) return out;
  Growth g;
  if (mixed) {
    g.lambda.resize(p.N);
    g.mass.resize(p.N);
    for (std::uint32_t i = 0; i < p.N; ++i) {
      g.lambda[i] = sizes->r[i] / p.r;
      g.mass[i] = MassOf(*sizes, i, p.m);
    }
  }
  g.N = p.N;
  g.L[0] = p.Xmax;
  g.L[1] = p.Ymax;
  g.L[2] = p.Zmax;
  for (int a = 0; a < 3; ++a) g.periodic[a] = IsPeriodic(p.boundary, a);
  // Several masses: the thermal speed of the mean mass.
  const double thermal = std::sqrt(2 * Ek / (3.0 * p.N * p.m));
  g.G = rate * thermal;
  const double sigmaEnd = 2 * p.r * (1 + kOvershoot);
  const double tEnd = sigmaEnd / g.G;
  if (!(g.G > 0) || !std::isfinite(tEnd)) {  // a gas at rest never grows
    out.end = GrowthEnd::Jammed;
    return out;
  }
  g.grid = MakeCellLayout(g.L, p.boundary, sigmaEnd * (1 + 1e-6), p.N);
  g.s.resize(p.N);
  for (std::uint32_t i = 0; i < p.N; ++i) g.s[i] = {X[i], V[i], 0, 0, 0};
  g.e.resize(p.N);
  g.head.assign(g.grid.Count(), kNone);
  g.next.assign(p.N, kNone);
  g.prev.assign(p.N, kNone);
  g.heap.resize(p.N);
  g.slot.resize(p.N);
  g.Synchronize();
  g.PredictAll();

  const double speed = std::max(thermal, g.G);
  const std::uint64_t perStage = kEventsPerRescale * p.N;
  std::uint64_t events = 0;
  for (;;) {
    const double stageStart = g.now;
    std::uint64_t changes = 0;
    bool reached = false;
    while (changes < perStage) {
      const std::uint32_t i = g.heap[0];
      if (g.e[i].time >= tEnd) {
        reached = true;
        break;
      }
      if (++events % kEventsBetweenStopChecks == 0 && stop && stop()) {
        out.end = GrowthEnd::Stopped;
        out.packingFraction = FilledAt(p, g.G * g.now);
        return out;
      }
      g.now = g.e[i].time;
      if (g.Handle(i)) ++changes;
    }
    out.pairCollisions = g.pairs;
    out.wallCollisions = g.walls;
    if (reached) {
      g.now = tEnd;
      g.Synchronize();
      break;
    }
    g.Synchronize();
    // Collisions per sphere per unit time: with 2 spheres each.
    const double elapsed = g.now - stageStart;
    const double collisions = 2.0 * static_cast<double>(changes) / p.N;
    if (!(collisions * g.G * g.now < kJammedRate * speed * elapsed)) {
      out.end = GrowthEnd::Jammed;
      out.packingFraction = FilledAt(p, g.G * g.now);
      out.time = g.now;
      return out;
    }
    g.Rescale(Ek, p.m);
    g.PredictAll();
  }
  g.Rescale(Ek, p.m);
  for (std::uint32_t i = 0; i < p.N; ++i) {
    X[i] = g.s[i].x;
    V[i] = g.s[i].v;
  }
  out.packingFraction = PackingFraction(p, p.N);
  out.time = tEnd;
  return out;
}

}  // namespace gasbox
