#include "events/EventEngine.h"

#include <algorithm>
#include <cmath>

#include "model/Cells.h"

namespace gasbox {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::uint32_t kNone = kNoEvent;

double Component(const coord3D& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }
double& Component(coord3D& v, int a) { return a == 0 ? v.x : a == 1 ? v.y : v.z; }

coord3D At(const EventParticle& q, double t) {
  const double d = t - q.t;
  return {q.x.x + q.v.x * d, q.x.y + q.v.y * d, q.x.z + q.v.z * d};
}

// Time from now until two spheres touch, given dr = x_j - x_i and dv = v_j - v_i now. A pair
// that touches, or after rounding sits a hair inside contact, collides at once if it
// approaches; a grazing pair (no real root) never does. The root is taken in the form that
// does not cancel.
double ContactTime(const coord3D& dr, const coord3D& dv, double sigma2) {
  const double b = VectScalIncrease(dr, dv);
  if (!(b < 0)) return kInf;
  const double c = VectScalIncrease(dr, dr) - sigma2;
  if (c <= 0) return 0;
  const double a = VectScalIncrease(dv, dv);
  const double disc = b * b - a * c;
  if (!(disc > 0)) return kInf;
  return c / (-b + std::sqrt(disc));
}

// The calendar orders the particles by their earliest event, ties by particle number.
void Reschedule(EventSystem& s, std::uint32_t i) {
  Reschedule(s.calendar, i, std::min(s.e[i].time, s.e[i].crossTime));
}

// --- Cell lists. ---

void EnterCell(EventSystem& s, std::uint32_t i, std::uint32_t cell) {
  s.p[i].cell = cell;
  s.prev[i] = kNone;
  s.next[i] = s.head[cell];
  if (s.head[cell] != kNone) s.prev[s.head[cell]] = i;
  s.head[cell] = i;
}

void LeaveCell(EventSystem& s, std::uint32_t i) {
  const std::uint32_t cell = s.p[i].cell;
  if (s.prev[i] != kNone) {
    s.next[s.prev[i]] = s.next[i];
  } else {
    s.head[cell] = s.next[i];
  }
  if (s.next[i] != kNone) s.prev[s.next[i]] = s.prev[i];
}

// --- Predictions. ---

struct Best {
  const HugeVector<std::uint32_t>& id;
  double time = kInf;
  std::uint32_t partner = kNone;
  // Ties go to the lower particle number, pairs before walls.
  bool Before(std::uint32_t j) const {
    if (partner == kNone) return true;
    if (j >= kWallEvent || partner >= kWallEvent) return j < partner;
    return id[j] < id[partner];
  }
  void Consider(double t, std::uint32_t j) {
    if (t < time || (t == time && Before(j))) {
      time = t;
      partner = j;
    }
  }
};

// Pairs of i (at xi, now) with the particles of the cells at offsets lo..hi.
template <bool kMixed>
void ScanCells(const EventSystem& s, std::uint32_t i, const coord3D& xi, double now,
               const int lo[3], const int hi[3], Best& best) {
  const CellLayout& g = s.grid;
  std::uint32_t c[3];
  CellCoords(g, s.p[i].cell, c);
  const coord3D vi = s.p[i].v;
  [[maybe_unused]] const double ri = kMixed ? s.radius[i] : 0;
  // The lists' first members are fetched together before the walk: most cells hold one or
  // none, so the walk then rarely waits on memory.
  std::uint32_t first[27];
  coord3D shifts[27];
  int cells = 0;
  bool inside = true;
  for (int a = 0; a < 3; ++a) {
    inside = inside && std::int64_t{c[a]} + lo[a] >= 0 && std::int64_t{c[a]} + hi[a] < g.n[a];
  }
  if (inside) {
    // Most cells are away from the boundary: rows of neighbours, no images to shift to.
    for (int dz = lo[2]; dz <= hi[2]; ++dz) {
      for (int dy = lo[1]; dy <= hi[1]; ++dy) {
        const std::uint32_t row = CellIndex(g, c[0], c[1] + dy, c[2] + dz);
        for (int dx = lo[0]; dx <= hi[0]; ++dx) {
          const std::uint32_t j = s.head[row + dx];
          if (j == kNone) continue;
          __builtin_prefetch(&s.p[j]);
          first[cells++] = j;
        }
      }
    }
  } else {
    ForCellsAround(g, c, lo, hi, [&](std::uint32_t cell, const coord3D& shift) {
      const std::uint32_t j = s.head[cell];
      if (j == kNone) return;
      __builtin_prefetch(&s.p[j]);
      first[cells] = j;
      shifts[cells++] = shift;
    });
  }
  for (int k = 0; k < cells; ++k) {
    const coord3D shift = inside ? coord3D{0, 0, 0} : shifts[k];
    for (std::uint32_t j = first[k]; j != kNone; j = s.next[j]) {
      if (j == i) continue;
      const EventParticle& q = s.p[j];
      const double d = now - q.t;
      const coord3D dr{q.x.x + q.v.x * d + shift.x - xi.x, q.x.y + q.v.y * d + shift.y - xi.y,
                       q.x.z + q.v.z * d + shift.z - xi.z};
      double sigma2 = s.sigma2;
      if constexpr (kMixed) sigma2 = (ri + s.radius[j]) * (ri + s.radius[j]);
      const double t = ContactTime(dr, VectorDif(q.v, vi), sigma2);
      if (t < kInf) best.Consider(now + t, j);
    }
  }
}

void PredictCrossing(EventSystem& s, std::uint32_t i, const coord3D& xi, double now) {
  std::uint32_t c[3];
  CellCoords(s.grid, s.p[i].cell, c);
  double time = kInf;
  std::uint32_t axis = kNone;
  for (int a = 0; a < 3; ++a) {
    const double v = Component(s.p[i].v, a), x = Component(xi, a);
    double t = kInf;
    if (v > 0 && (s.periodic[a] || c[a] + 1 < s.grid.n[a])) {
      t = ((c[a] + 1) * s.grid.w[a] - x) / v;
    } else if (v < 0 && (s.periodic[a] || c[a] > 0)) {
      t = (c[a] * s.grid.w[a] - x) / v;
    }
    t = std::max(t, 0.0);
    if (t < time) {
      time = t;
      axis = 2 * a + (v > 0 ? 1 : 0);
    }
  }
  s.e[i].crossTime = now + time;
  s.e[i].crossAxis = axis;
}

void SetInteraction(EventSystem& s, std::uint32_t i, const Best& best) {
  s.e[i].time = best.time;
  s.e[i].partner = best.partner;
  s.e[i].partnerCount = best.partner < s.N ? s.p[best.partner].count : 0;
}

// Every event of i from now: pairs in the 27 cells around it, walls, its next crossing.
template <bool kMixed>
void Predict(EventSystem& s, std::uint32_t i, double now) {
  const coord3D xi = At(s.p[i], now);
  Best best{s.id};
  // Each sphere meets a wall at its own radius.
  const double r = kMixed ? s.radius[i] : s.r;
  for (int a = 0; a < 3; ++a) {
    if (s.periodic[a]) continue;
    const double v = Component(s.p[i].v, a), x = Component(xi, a);
    if (v > 0) {
      best.Consider(now + std::max((s.L[a] - r - x) / v, 0.0), kWallEvent + 2 * a + 1);
    } else if (v < 0) {
      best.Consider(now + std::max((r - x) / v, 0.0), kWallEvent + 2 * a);
    }
  }
  if (s.sigma > 0) {
    static constexpr int lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
    ScanCells<kMixed>(s, i, xi, now, lo, hi, best);
  }
  SetInteraction(s, i, best);
  PredictCrossing(s, i, xi, now);
  Reschedule(s, i);
}

void MoveTo(EventSystem& s, std::uint32_t i, double t) {
  s.p[i].x = At(s.p[i], t);
  s.p[i].t = t;
}

template <bool kMixed>
void Cross(EventSystem& s, std::uint32_t i, double now) {
  MoveTo(s, i, now);
  const std::uint32_t axis = s.e[i].crossAxis;
  const int a = static_cast<int>(axis / 2);
  const bool up = axis & 1;
  std::uint32_t c[3];
  const CellLayout& g = s.grid;
  CellCoords(g, s.p[i].cell, c);
  LeaveCell(s, i);
  if (up) {
    if (++c[a] == g.n[a]) {
      c[a] = 0;
      Component(s.p[i].x, a) -= s.L[a];
      ++s.image[s.id[i]][a];
    }
  } else {
    if (c[a]-- == 0) {
      c[a] = g.n[a] - 1;
      Component(s.p[i].x, a) += s.L[a];
      --s.image[s.id[i]][a];
    }
  }
  EnterCell(s, i, CellIndex(g, c[0], c[1], c[2]));
  ++s.counts.cellCrossings;
  // Only the layer of cells ahead is new; the pending interaction stays the best of the rest.
  if (s.sigma > 0) {
    int lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
    lo[a] = hi[a] = up ? 1 : -1;
    Best best{s.id, s.e[i].time, s.e[i].partner};
    const double before = best.time;
    ScanCells<kMixed>(s, i, s.p[i].x, now, lo, hi, best);
    // The same partner may come back, fresh, with a stale prediction of its own stored.
    if (best.time != before) SetInteraction(s, i, best);
  }
  PredictCrossing(s, i, s.p[i].x, now);
  Reschedule(s, i);
}

template <bool kMixed>
void HitPair(EventSystem& s, std::uint32_t i, std::uint32_t j, double now) {
  MoveTo(s, i, now);
  MoveTo(s, j, now);
  EventParticle& a = s.p[i];
  EventParticle& b = s.p[j];
  coord3D dr = VectorDif(b.x, a.x);
  // Along a periodic axis the image in contact is the nearest one.
  if (s.periodic[0]) dr.x = NearestImage(dr.x, s.L[0]);
  if (s.periodic[1]) dr.y = NearestImage(dr.y, s.L[1]);
  if (s.periodic[2]) dr.z = NearestImage(dr.z, s.L[2]);
  const double bdot = VectScalIncrease(dr, VectorDif(b.v, a.v));
  const double dr2 = VectScalIncrease(dr, dr);
  if (bdot < 0 && dr2 > 0) {
    if constexpr (kMixed) {
      // Momentum 2 mi mj / (mi + mj) (v_ij . r^) r^ passes between them.
      const double mi = s.mass[i], mj = s.mass[j], twoMu = 2 * mi * mj / (mi + mj);
      const double k = twoMu * bdot / dr2;
      if (s.report) {
        (*s.report)({s.elapsed + now, now, s.id[i], s.id[j], VectorNumbIncrease(-1, dr),
                     VectorNumbIncrease(k, dr), a.v, b.v});
      }
      a.v = VectorSum(a.v, VectorNumbIncrease(k / mi, dr));
      b.v = VectorDif(b.v, VectorNumbIncrease(k / mj, dr));
      s.counts.virial += -twoMu * bdot;
    } else {
      // Equal masses exchange their velocity components along the line of centres.
      const coord3D dv = VectorNumbIncrease(bdot / dr2, dr);
      if (s.report) {
        (*s.report)({s.elapsed + now, now, s.id[i], s.id[j], VectorNumbIncrease(-1, dr),
                     VectorNumbIncrease(s.m, dv), a.v, b.v});
      }
      a.v = VectorSum(a.v, dv);
      b.v = VectorDif(b.v, dv);
      s.counts.virial += -s.m * bdot;
    }
    ++s.counts.pairCollisions;
    if (s.log) s.log->push_back({s.elapsed + now, s.id[i], s.id[j]});
  }
  ++a.count;
  ++b.count;
  Predict<kMixed>(s, i, now);
  Predict<kMixed>(s, j, now);
}

template <bool kMixed>
void HitWall(EventSystem& s, std::uint32_t i, std::uint32_t wall, double now) {
  MoveTo(s, i, now);
  const int a = static_cast<int>(wall / 2);
  double& v = Component(s.p[i].v, a);
  const double m = kMixed ? s.mass[i] : s.m;
  if (s.report) {
    coord3D impulse{};
    Component(impulse, a) = -2 * m * v;
    (*s.report)({s.elapsed + now, now, s.id[i], kWallPartner, {}, impulse, s.p[i].v, {}});
  }
  s.counts.wallMomentum[wall] += 2 * m * std::fabs(v);
  v = -v;
  ++s.p[i].count;
  ++s.counts.wallCollisions;
  if (s.log) s.log->push_back({s.elapsed + now, s.id[i], kWallEvent + wall});
  Predict<kMixed>(s, i, now);
}

// Renumbers the particles in the order of their cells (at a sampling instant, every clock at 0).
void SortByCell(EventSystem& s) {
  const std::uint32_t N = s.N;
  HugeVector<std::uint32_t>& newOf = s.scratch;
  // Cells in tiles of 8 x 8 x 8, so that the 27 cells around a particle mostly lie within a few
  // kilobytes of it, not a whole plane of the box apart.
  constexpr std::uint32_t kTile = 8;
  const CellLayout& g = s.grid;
  std::uint32_t at = 0;
  for (std::uint32_t tz = 0; tz < g.n[2]; tz += kTile) {
    for (std::uint32_t ty = 0; ty < g.n[1]; ty += kTile) {
      for (std::uint32_t tx = 0; tx < g.n[0]; tx += kTile) {
        for (std::uint32_t z = tz; z < std::min(tz + kTile, g.n[2]); ++z) {
          for (std::uint32_t y = ty; y < std::min(ty + kTile, g.n[1]); ++y) {
            for (std::uint32_t x = tx; x < std::min(tx + kTile, g.n[0]); ++x) {
              const std::uint32_t cell = CellIndex(g, x, y, z);
              for (std::uint32_t j = s.head[cell]; j != kNone; j = s.next[j]) newOf[j] = at++;
            }
          }
        }
      }
    }
  }
  for (std::uint32_t i = 0; i < N; ++i) {
    if (s.e[i].partner < N) s.e[i].partner = newOf[s.e[i].partner];
  }
  // Each cycle of the permutation in place; the top bit marks an entry done.
  constexpr std::uint32_t kDone = 1u << 31;
  for (std::uint32_t i = 0; i < N; ++i) {
    if (newOf[i] & kDone) continue;
    EventParticle p = s.p[i];
    EventPending e = s.e[i];
    std::uint32_t id = s.id[i];
    double key = s.calendar.key[i];
    double radius = s.mixed ? s.radius[i] : 0, mass = s.mixed ? s.mass[i] : 0;
    std::uint32_t from = i;
    do {
      const std::uint32_t to = newOf[from];
      std::swap(p, s.p[to]);
      std::swap(e, s.e[to]);
      std::swap(id, s.id[to]);
      std::swap(key, s.calendar.key[to]);
      if (s.mixed) {
        std::swap(radius, s.radius[to]);
        std::swap(mass, s.mass[to]);
      }
      newOf[from] = to | kDone;
      from = to;
    } while (from != i);
  }
  std::fill(s.head.begin(), s.head.end(), kNone);
  for (std::uint32_t i = N; i-- > 0;) EnterCell(s, i, s.p[i].cell);
}

}  // namespace

EventSystem MakeEventSystem(const GasParams& p, const std::vector<coord3D>& X,
                            const std::vector<coord3D>& V, const std::vector<Image>* image,
                            const ParticleSizes* sizes) {
  EventSystem s;
  s.N = p.N;
  s.L[0] = p.Xmax;
  s.L[1] = p.Ymax;
  s.L[2] = p.Zmax;
  s.r = p.r;
  s.sigma = 2 * p.r;
  s.sigma2 = s.sigma * s.sigma;
  if (!(s.sigma2 > 0)) s.sigma = s.sigma2 = 0;
  s.m = p.m;
  for (int a = 0; a < 3; ++a) s.periodic[a] = IsPeriodic(p.boundary, a);
  s.anyPeriodic = AnyPeriodic(p.boundary);
  // Points need no cells: one cell, whose crossings are the periodic wraps.
  s.grid = MakeCellLayout(s.L, p.boundary, s.sigma, s.sigma > 0 ? 2 * p.N : 1);
  const CellLayout& g = s.grid;
  s.p.resize(p.N);
  s.e.resize(p.N);
  s.head.assign(g.Count(), kNone);
  s.next.resize(p.N);
  s.prev.resize(p.N);
  s.calendar = MakeCalendar(p.N);
  s.id.resize(p.N);
  s.scratch.resize(p.N);
  s.image.resize(p.N);
  s.mixed = sizes && Sized(*sizes);
  if (s.mixed) {
    s.radius.resize(p.N);
    s.mass.resize(p.N);
    for (std::uint32_t i = 0; i < p.N; ++i) {
      s.radius[i] = sizes->r[i];
      s.mass[i] = MassOf(*sizes, i, p.m);
    }
  }
  for (std::uint32_t i = 0; i < p.N; ++i) {
    coord3D x = X[i];
    s.image[i] = image ? (*image)[i] : Image{};
    for (int a = 0; a < 3; ++a) {  // into [0, L) along each periodic axis
      if (s.periodic[a]) WrapCounted(Component(x, a), s.L[a], s.image[i][a]);
    }
    s.p[i] = {x, V[i], 0, 0, 0};
    s.id[i] = i;
    s.e[i] = {kInf, kInf, kNone, 0, kNone};
    EnterCell(s, i, CellOf(g, x));
  }
  for (std::uint32_t i = 0; i < p.N; ++i) {
    if (s.mixed) {
      Predict<true>(s, i, 0);
    } else {
      Predict<false>(s, i, 0);
    }
  }
  LayOutCalendar(s.calendar);
  return s;
}

namespace {

// Events between two looks at whether to stop: a few milliseconds of work.
constexpr std::uint32_t kEventsBetweenPolls = 4096;

// Runs the events up to dt; stops after the first collision when asked to, or before dt when
// stop says so (the time of the last event done is then s.now). Returns whether it stopped
// early.
template <bool kMixed>
bool RunUntil(EventSystem& s, double dt, bool oneCollision, const StopPoll* stop) {
  std::uint32_t untilPoll = kEventsBetweenPolls;
  for (;;) {
    if (--untilPoll == 0) {
      untilPoll = kEventsBetweenPolls;
      if (stop && (*stop)()) return true;
    }
    const std::uint32_t i = Earliest(s.calendar, s.id.data());
    if (i == kNotWaiting) break;
    const double now = s.calendar.key[i];
    if (!(now <= dt)) break;
    s.now = now;
    EventPending& e = s.e[i];
    if (e.crossTime < e.time) {
      Cross<kMixed>(s, i, now);
    } else if (e.partner < s.N) {
      if (s.p[e.partner].count != e.partnerCount) {
        ++s.counts.staleEvents;
        Predict<kMixed>(s, i, now);
      } else {
        HitPair<kMixed>(s, i, e.partner, now);
        if (oneCollision) return true;
      }
    } else {
      HitWall<kMixed>(s, i, e.partner - kWallEvent, now);
      if (oneCollision) return true;
    }
  }
  return false;
}

// The loop of the one path the system takes.
bool Run(EventSystem& s, double dt, bool oneCollision, const StopPoll* stop) {
  return s.mixed ? RunUntil<true>(s, dt, oneCollision, stop)
                 : RunUntil<false>(s, dt, oneCollision, stop);
}

}  // namespace

bool AdvanceToNextCollision(EventSystem& s, double dt) { return Run(s, dt, true, nullptr); }

double Advance(EventSystem& s, double dt, const StopPoll* stop) {
  // Stopped early, the instant of the last event is as valid a state as any other.
  if (Run(s, dt, false, stop)) dt = s.now;
  // The sampling instant becomes the new origin of every clock.
  for (std::uint32_t i = 0; i < s.N; ++i) {
    s.p[i].x = At(s.p[i], dt);
    s.p[i].t = 0;
    s.e[i].time -= dt;
    s.e[i].crossTime -= dt;
    s.calendar.key[i] -= dt;
  }
  s.elapsed += dt;
  s.now = 0;
  const std::uint64_t events = s.counts.pairCollisions + s.counts.cellCrossings;
  if (s.sigma > 0 && events - s.eventsAtSort >= s.N) {
    SortByCell(s);
    s.eventsAtSort = events;
  }
  LayOutCalendar(s.calendar);
  return dt;
}

void ReadState(const EventSystem& s, std::vector<coord3D>& X, std::vector<coord3D>& V) {
  X.resize(s.N);
  V.resize(s.N);
  for (std::uint32_t i = 0; i < s.N; ++i) {
    X[s.id[i]] = At(s.p[i], 0);
    V[s.id[i]] = s.p[i].v;
  }
}

void Unwrap(const EventSystem& s, const std::vector<coord3D>& X, std::vector<coord3D>& unwrapped) {
  unwrapped.resize(X.size());
  const Box box{{s.L[0], s.L[1], s.L[2]}, {}};
  for (std::size_t i = 0; i < X.size(); ++i) unwrapped[i] = Unwrapped(box, X[i], s.image[i]);
}

double KineticEnergy(const EventSystem& s) {
  double Ek = 0;
  if (s.mixed) {
    for (std::uint32_t i = 0; i < s.N; ++i) {
      Ek = Ek + s.mass[i] * VectScalIncrease(s.p[i].v, s.p[i].v) / 2;
    }
    return Ek;
  }
  for (const EventParticle& q : s.p) Ek = Ek + s.m * VectScalIncrease(q.v, q.v) / 2;
  return Ek;
}

std::uint64_t EventSystemBytes(const EventSystem& s) {
  return s.p.capacity() * sizeof(EventParticle) + s.e.capacity() * sizeof(EventPending) +
         s.image.capacity() * sizeof(Image) +
         (s.radius.capacity() + s.mass.capacity()) * sizeof(double) +
         (s.head.capacity() + s.next.capacity() + s.prev.capacity() + s.id.capacity() +
          s.scratch.capacity()) *
             sizeof(std::uint32_t) +
         CalendarBytes(s.calendar);
}

}  // namespace gasbox
