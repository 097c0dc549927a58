/*
 * Splits the box into a grid of bricks, one per rank; ranks beyond the grid's count hold no brick.
 * Each rank steps the particles it owns plus halo copies of its neighbours' particles near the cut
 * faces, so a step runs in this order: halo exchange, contact search in whole-gas order,
 * StepShare, gathering of hits, strikes and the tracer to rank 0, an optional block-ordered energy
 * sum, and migration. Within a step the owned particles come first in id, X and V, and the halo
 * copies follow. A rank whose local work fails records the failure and still joins every
 * collective with empty data, so no other rank waits forever; rank 0 learns which rank failed.
 * Particles come in through ScatterFromRoot or DrawPhiloxBricks and go out through GatherWindows,
 * in windows of kWindow.
 */
#include "cluster/Bricks.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

#include "cluster/Cluster.h"
#include "model/GasState.h"
#include "model/Measures.h"
#include "model/StartingStates.h"

namespace gasbox {

namespace {

// Lets one loop over a read axis a of a coord3D.
constexpr double coord3D::*kAxes[3] = {&coord3D::x, &coord3D::y, &coord3D::z};

// Particles a window of the scatter and the gather: bounded, so that no rank holds a second
// copy of the gas on the way.
constexpr std::uint32_t kWindow = 1 << 18;

// The text Guarded puts in the failure when the memory to take particles runs out.
constexpr const char* kTaking = "taking its share of the particles";

// The x coordinate varies fastest. With k = {2, 3, 1}, brick (1, 2, 0) is rank 1 + 2 * (2 + 3 * 0)
// = 5. MakeBrickEngine inverts this.
int RankOfBrick(const BrickGrid& g, const int c[3]) {
  return c[0] + g.k[0] * (c[1] + g.k[1] * c[2]);
}

// Runs f unless the step has already failed here; a failure is kept to be told, not thrown:
// the other ranks are waiting for this one's part of the exchanges.
template <class F>
void Guarded(BrickEngine& e, bool& failed, F&& f, const char* doing = "during the step") {
  // Once failed, the rest of the rank's work is skipped, but the caller still goes through every
  // exchange.
  if (failed) return;
  try {
    f();
  } catch (const std::bad_alloc&) {
    failed = true;
    e.failure = std::string("out of memory ") + doing;
  } catch (const std::exception& ex) {
    failed = true;
    e.failure = ex.what();
  }
}

// Where each rank's group begins in an array grouped by rank, from the groups' sizes.
std::vector<std::size_t> GroupStarts(const std::vector<int>& counts) {
  // This is an exclusive prefix sum: counts {2, 0, 3} give starts {0, 2, 2}.
  std::vector<std::size_t> at(counts.size(), 0);
  for (std::size_t k = 1; k < counts.size(); ++k) at[k] = at[k - 1] + counts[k - 1];
  return at;
}

// New travellers go after the existing entries. In the halo exchange this puts them behind the
// owned particles.
void AppendTravellers(BrickEngine& e, const std::vector<Traveller>& in) {
  for (const Traveller& t : in) {
    e.id.push_back(t.id);
    e.X.push_back(t.X);
    e.V.push_back(t.V);
  }
}

// Sends the particles near each cut face to the brick beyond it, one axis after the other:
// what came from the x neighbours is passed on to the y and z ones, so the bricks across an
// edge or a corner see each other's particles too.
void ExchangeHalo(BrickEngine& e, bool& failed) {
  // A rank with no brick is nobody's neighbour, so it takes no part in these pairwise exchanges.
  if (!e.hasBrick) return;
  std::vector<Traveller>&toLo = e.buffers.toLo, &toHi = e.buffers.toHi;
  std::vector<Traveller>&fromLo = e.buffers.fromLo, &fromHi = e.buffers.fromHi;
  const RecordType type(sizeof(Traveller));
  for (int a = 0; a < 3; ++a) {
    // An axis with one brick has no cut, so nothing crosses it.
    if (e.grid.k[a] == 1) continue;
    const int c = e.brick[a];
    int at[3] = {e.brick[0], e.brick[1], e.brick[2]};
    at[a] = c - 1;
    // MPI_PROC_NULL at the box's outer face turns that side of each Sendrecv into a no-op.
    const int lo = c > 0 ? RankOfBrick(e.grid, at) : MPI_PROC_NULL;
    at[a] = c + 1;
    const int hi = c + 1 < e.grid.k[a] ? RankOfBrick(e.grid, at) : MPI_PROC_NULL;
    // With a brick width of 10 and c = 1, the cuts are at 10 and 20. Particles below 10 + halo go
    // down, and those at or above 20 − halo go up.
    const double cutLo = c * e.grid.w[a], cutHi = (c + 1) * e.grid.w[a];
    toLo.clear();
    toHi.clear();
    Guarded(e, failed, [&] {
      // This runs to the current size, which includes copies received on earlier axes. That is how
      // those copies are passed on.
      for (std::size_t i = 0; i < e.id.size(); ++i) {
        const double x = e.X[i].*kAxes[a];
        if (lo != MPI_PROC_NULL && x < cutLo + e.halo) toLo.push_back({e.id[i], e.X[i], e.V[i]});
        if (hi != MPI_PROC_NULL && x >= cutHi - e.halo) toHi.push_back({e.id[i], e.X[i], e.V[i]});
      }
    });
    // A failed rank sends empty lists but still does both Sendrecv calls that its neighbours
    // expect.
    if (failed) toLo.clear(), toHi.clear();
    auto swap = [&](const std::vector<Traveller>& out, int to, std::vector<Traveller>& in,
                    int from) {
      // The count goes first so the receiver can size its buffer before the particles arrive.
      int sent = static_cast<int>(out.size()), got = 0;
      MpiCheck("MPI_Sendrecv", MPI_Sendrecv(&sent, 1, MPI_INT, to, 0, &got, 1, MPI_INT, from, 0,
                                            e.comm, MPI_STATUS_IGNORE));
      // Nothing arrives from MPI_PROC_NULL, so the buffer is emptied.
      in.resize(from == MPI_PROC_NULL ? 0 : got);
      MpiCheck("MPI_Sendrecv", MPI_Sendrecv(out.data(), RecordCount(out.size()), type.get(), to, 1,
                                            in.data(), RecordCount(in.size()), type.get(), from, 1,
                                            e.comm, MPI_STATUS_IGNORE));
    };
    // Sending up while receiving from below, then the reverse, pairs every rank with both
    // neighbours without a deadlock.
    swap(toHi, hi, fromLo, lo);
    swap(toLo, lo, fromHi, hi);
    for (const auto& [to, out] : {std::pair{hi, &toHi}, std::pair{lo, &toLo}}) {
      if (to == MPI_PROC_NULL) continue;
      // Traffic is counted only toward real neighbours.
      e.sent.haloMessages += 2;  // the count, then the particles
      e.sent.haloBytes += sizeof(int) + out->size() * sizeof(Traveller);
    }
    Guarded(e, failed, [&] {
      AppendTravellers(e, fromLo);
      AppendTravellers(e, fromHi);
    });
  }
}

// The overlapping pairs this rank's particles are in, in the whole gas's order.
void FindShareContacts(BrickEngine& e) {
  e.ordered.clear();
  const auto all = static_cast<std::uint32_t>(e.id.size());
  // Written as a negated comparison so that a radius of zero or NaN both skip the search. A rank
  // with no owned particles also skips it.
  if (!(4 * e.p.r * e.p.r > 0) || e.owned == 0) return;
  double L[3];
  const std::array<double, 3> box = BoxOf(e.p).L;
  coord3D origin{0, 0, 0};
  // On a cut axis the search region is the brick widened by the halo on both sides; with width 10,
  // halo 2 and brick 1, it starts at 8 and spans 14. An uncut axis spans the whole box from 0.
  for (int a = 0; a < 3; ++a) {
    const double from = e.brick[a] * e.grid.w[a] - e.halo;
    origin.*kAxes[a] = e.grid.k[a] == 1 ? 0 : from;
    L[a] = e.grid.k[a] == 1 ? box[a] : e.grid.w[a] + 2 * e.halo;
  }
  // The search covers every local entry, the halo copies included.
  e.search.grid = MakeSearchLayout(L, e.p.r, all);
  e.search.origin = origin;
  SizeLargeArray(e.scratch, all);
  FindContactsGrid(e.X.data(), all, e.p.r, e.search, e.scratch.data(), e.local);
  using Keyed = KeyedContact;
  std::vector<Keyed>& keyed = e.buffers.keyed;
  keyed.clear();
  for (const Contact& c : e.local) {
    // A pair with an owned particle on each side is found only here. A pair of one owned particle
    // and one halo copy is also found by the rank that owns the other particle.
    if (c.i >= e.owned && c.j >= e.owned) continue;  // both in the halo: another rank's pair
    const std::uint32_t gi = e.id[c.i], gj = e.id[c.j];
    // The key puts the smaller global number first and swaps the local indices to match, so here.i
    // is the local index of the lower number.
    keyed.push_back(gi < gj ? Keyed{{gi, gj}, {c.i, c.j}} : Keyed{{gj, gi}, {c.j, c.i}});
  }
  // Sorting by global numbers gives the (i, j) order in which the all-pairs step visits pairs.
  std::sort(keyed.begin(), keyed.end(),
            [](const Keyed& a, const Keyed& b) { return a.whole < b.whole; });
  e.ordered.reserve(keyed.size());
  for (const Keyed& k : keyed) e.ordered.push_back(k.here);
}

// Particles that left the brick go to the rank whose brick they are in now.
void Migrate(BrickEngine& e, bool& failed) {
  std::vector<int> counts(e.size, 0);
  std::vector<Traveller>&out = e.buffers.out, &in = e.buffers.in;
  out.clear();
  Guarded(e, failed, [&] {
    std::vector<int>& dest = e.buffers.dest;
    // Only owned particles are routed; StepBricks has already dropped the halo copies.
    dest.resize(e.owned);
    std::uint32_t kept = 0;
    // The particles that stay are packed to the front in their existing order.
    for (std::uint32_t i = 0; i < e.owned; ++i) {
      dest[i] = BrickOf(e.grid, e.X[i]);
      if (dest[i] != e.rank) ++counts[dest[i]];
    }
    std::vector<std::size_t> at = GroupStarts(counts);
    // The rank's own count stays zero, so out holds only the particles that leave.
    out.resize(at[e.size - 1] + counts[e.size - 1]);
    for (std::uint32_t i = 0; i < e.owned; ++i) {
      if (dest[i] != e.rank) {
        out[at[dest[i]]++] = {e.id[i], e.X[i], e.V[i]};
      } else {
        e.id[kept] = e.id[i];
        e.X[kept] = e.X[i];
        e.V[kept] = e.V[i];
        ++kept;
      }
    }
    e.id.resize(kept);
    e.X.resize(kept);
    e.V.resize(kept);
  });
  // A failed rank still joins ExchangeAll, but sends nothing.
  if (failed) {
    std::fill(counts.begin(), counts.end(), 0);
    out.clear();
  }
  std::vector<int> got;
  ExchangeAll(e.comm, out, counts, in, got);
  e.sent.movedBytes += out.size() * sizeof(Traveller);
  Guarded(e, failed, [&] { AppendTravellers(e, in); });
  // owned now counts the particles that stayed plus those that arrived.
  e.owned = static_cast<std::uint32_t>(e.id.size());
}

// The kinetic energy summed as the whole gas's step sums it: blocks of particle numbers, each
// in order, then the blocks in order. Each rank sums a run of blocks, from the terms the ranks
// send it; rank 0 adds the runs' block sums.
double EnergyOfBricks(BrickEngine& e, bool& failed) {
  const std::uint64_t N = e.p.N;
  // The number of blocks is N divided by kEnergyBlock, rounded up.
  const std::uint64_t blocks = (N + kEnergyBlock - 1) / kEnergyBlock;
  // Rank k sums blocks firstBlock(k) up to firstBlock(k + 1). With 3 blocks on 2 ranks, rank 0
  // sums block 0 and rank 1 sums blocks 1 and 2.
  auto firstBlock = [&](int k) { return blocks * static_cast<std::uint64_t>(k) / e.size; };
  using Term = BrickTerm;
  std::vector<int> counts(e.size, 0);
  std::vector<Term>&out = e.buffers.termsOut, &in = e.buffers.termsIn;
  out.clear();
  Guarded(e, failed, [&] {
    std::vector<int>& home = e.buffers.dest;
    home.resize(e.owned);
    for (std::uint32_t i = 0; i < e.owned; ++i) {
      const std::uint64_t b = e.id[i] / kEnergyBlock;
      // The last rank k whose run starts at or before b.
      int k = static_cast<int>(b * e.size / std::max<std::uint64_t>(blocks, 1));
      while (k + 1 < e.size && firstBlock(k + 1) <= b) ++k;
      while (k > 0 && firstBlock(k) > b) --k;
      home[i] = k;
      ++counts[k];
    }
    std::vector<std::size_t> at = GroupStarts(counts);
    out.resize(e.owned);
    for (std::uint32_t i = 0; i < e.owned; ++i) {
      const coord3D v = e.V[i];
      // Each term is m v·v / 2, sent with the particle's number so that the receiver can place it.
      out[at[home[i]]++] = {e.id[i], e.p.m * VectScalIncrease(v, v) / 2};
    }
  });
  if (failed) {
    std::fill(counts.begin(), counts.end(), 0);
    out.clear();
  }
  std::vector<int> got;
  ExchangeAll(e.comm, out, counts, in, got);
  // Terms kept for the rank's own run are not counted as traffic.
  e.sent.sumBytes += (out.size() - (counts.empty() ? 0 : counts[e.rank])) * sizeof(Term);
  std::vector<double> sums;
  Guarded(e, failed, [&] {
    const std::uint64_t b0 = firstBlock(e.rank), b1 = firstBlock(e.rank + 1);
    const std::uint64_t first = b0 * kEnergyBlock, last = std::min(N, b1 * kEnergyBlock);
    // Every number of the run is some rank's: each slot is written.
    std::vector<double>& terms = e.buffers.terms;
    terms.resize(last - first);
    for (const Term& t : in) terms[t.id - first] = t.value;
    sums.resize(b1 - b0);
    for (std::uint64_t b = b0; b < b1; ++b) {
      double sum = 0;
      const std::uint64_t end = std::min(last, (b + 1) * kEnergyBlock);
      // The terms are added one by one in particle-number order, giving the same rounding as a
      // single process.
      for (std::uint64_t i = b * kEnergyBlock; i < end; ++i) sum = sum + terms[i - first];
      sums[b - b0] = sum;
    }
  });
  if (failed) sums.clear();
  std::vector<double> all;
  // Rank 0 receives the runs in rank order, which is block order, so the block sums are added in
  // the same order as in one process.
  GatherAll(e.comm, 0, sums, all);
  double total = 0;
  for (double s : all) total = total + s;
  return total;
}

}  // namespace

BrickGrid MakeBrickGrid(const GasParams& p, int ranks, double halo) {
  const std::array<double, 3> L = BoxOf(p).L;
  BrickGrid best;
  double bestFaces = std::numeric_limits<double>::infinity();
  int bestCount = 0;
  // Every grid kx·ky·kz of at most `ranks` bricks is tried. The most bricks wins, and among those
  // the smallest cut area; on cut axes each brick must be at least the halo wide. For 4 ranks in a
  // unit cube, 1×1×4 has cut area 3 and 1×2×2 has 2. Because ties do not replace the best, 1×2×2
  // stays ahead of 2×1×2 and 2×2×1. The 1×1×1 grid always fits, so a grid is always found.
  for (int kx = 1; kx <= ranks; ++kx) {
    for (int ky = 1; kx * ky <= ranks; ++ky) {
      for (int kz = 1; kx * ky * kz <= ranks; ++kz) {
        const int k[3] = {kx, ky, kz};
        bool fits = true;
        for (int a = 0; a < 3; ++a) fits &= k[a] == 1 || L[a] / k[a] >= halo;
        if (!fits) continue;
        const double faces =
            (kx - 1) * L[1] * L[2] + (ky - 1) * L[0] * L[2] + (kz - 1) * L[0] * L[1];
        const int count = kx * ky * kz;
        if (count > bestCount || (count == bestCount && faces < bestFaces)) {
          bestCount = count;
          bestFaces = faces;
          best.k[0] = kx, best.k[1] = ky, best.k[2] = kz;
        }
      }
    }
  }
  for (int a = 0; a < 3; ++a) best.w[a] = L[a] / best.k[a];
  return best;
}

int BrickCoord(const BrickGrid& g, int axis, double x) {
  const double c = x / g.w[axis];
  // Negative positions, NaN and everything below one width go to brick 0. Positions at or past the
  // last cut go to the last brick. With width 10 and 3 bricks, x = 25 and x = 31 both give 2.
  if (!(c >= 1)) return 0;
  if (!(c < g.k[axis])) return g.k[axis] - 1;
  return static_cast<int>(c);
}

int BrickOf(const BrickGrid& g, const coord3D& x) {
  const int c[3] = {BrickCoord(g, 0, x.x), BrickCoord(g, 1, x.y), BrickCoord(g, 2, x.z)};
  return RankOfBrick(g, c);
}

double HaloWidth(const GasParams& p) {
  // Points never touch each other, so they need no halo.
  if (!(p.r > 0)) return 0;
  const std::array<double, 3> L = BoxOf(p).L;
  const double largest = std::max({L[0], L[1], L[2]});
  // The width is slightly more than the contact distance 2r, with a relative margin and a margin
  // scaled by the box's largest side.
  return 2 * p.r * (1 + 1e-6) + 1e-9 * largest;
}

BrickEngine MakeBrickEngine(MPI_Comm comm, const GasParams& p, unsigned threads) {
  if (AnyPeriodic(p.boundary)) {
    throw std::invalid_argument(
        "the bricks of a gas shared among ranks have walls on every axis; a periodic axis is run "
        "by one process");
  }
  BrickEngine e;
  e.comm = comm;
  MPI_Comm_rank(comm, &e.rank);
  MPI_Comm_size(comm, &e.size);
  e.p = p;
  e.halo = HaloWidth(p);
  e.grid = MakeBrickGrid(p, e.size, e.halo);
  // Ranks beyond the grid's count get no brick, but they still take part in the collectives.
  e.hasBrick = e.rank < e.grid.Count();
  if (e.hasBrick) {
    int r = e.rank;
    // This inverts RankOfBrick, with x varying fastest.
    e.brick[0] = r % e.grid.k[0];
    r /= e.grid.k[0];
    e.brick[1] = r % e.grid.k[1];
    e.brick[2] = r / e.grid.k[1];
  }
  e.step = MakeStepWorkspace(p, threads);
  e.search.threads = std::max(1u, threads);
  return e;
}

void ScatterFromRoot(BrickEngine& e, const std::vector<coord3D>& X, const std::vector<coord3D>& V) {
  std::vector<Traveller> out, in;
  std::vector<int> counts(e.size, 0), bytes(e.size), at(e.size);
  // Each window sends at most kWindow particles, which bounds rank 0's send buffer.
  for (std::uint64_t first = 0; first < e.p.N; first += kWindow) {
    const auto last = static_cast<std::uint32_t>(std::min<std::uint64_t>(e.p.N, first + kWindow));
    if (e.rank == 0) {
      std::fill(counts.begin(), counts.end(), 0);
      std::vector<int> dest(last - first);
      // Only rank 0 reads X and V. The particles are grouped by destination, and each is tagged
      // with its index as its global number.
      for (std::uint32_t i = static_cast<std::uint32_t>(first); i < last; ++i) {
        dest[i - first] = BrickOf(e.grid, X[i]);
        ++counts[dest[i - first]];
      }
      std::vector<std::size_t> next = GroupStarts(counts);
      out.resize(last - first);
      for (std::uint32_t i = static_cast<std::uint32_t>(first); i < last; ++i) {
        out[next[dest[i - first]]++] = {i, X[i], V[i]};
      }
      std::size_t offset = 0;
      for (int k = 0; k < e.size; ++k) {
        bytes[k] = static_cast<int>(counts[k] * sizeof(Traveller));
        at[k] = static_cast<int>(offset);
        offset += bytes[k];
      }
    }
    int mine = 0;
    // Each rank first learns how many bytes of this window it will receive.
    MpiCheck("MPI_Scatter", MPI_Scatter(bytes.data(), 1, MPI_INT, &mine, 1, MPI_INT, 0, e.comm));
    Guarded(
        e, e.broken, [&] { in.resize(mine / sizeof(Traveller)); }, kTaking);
    // A rank that cannot take its share says so before the hand-out, which then does not happen.
    int broken = e.broken, anyBroken = 0;
    // Every rank gets the same anyBroken value, so all ranks leave the loop at the same window.
    MpiCheck("MPI_Allreduce", MPI_Allreduce(&broken, &anyBroken, 1, MPI_INT, MPI_MAX, e.comm));
    if (anyBroken) break;
    MpiCheck("MPI_Scatterv", MPI_Scatterv(out.data(), bytes.data(), at.data(), MPI_BYTE, in.data(),
                                          mine, MPI_BYTE, 0, e.comm));
    Guarded(
        e, e.broken, [&] { AppendTravellers(e, in); }, kTaking);
  }
  e.owned = static_cast<std::uint32_t>(e.id.size());
  // StepBricks sizes NewV again when contacts need it.
  e.NewV.clear();
}

DrawnStart DrawPhiloxBricks(BrickEngine& e, const StartSpec& spec, std::uint32_t seed,
                            unsigned threads) {
  const GasParams& p = e.p;
  const std::int64_t blocks = (std::int64_t{p.N} + kSumBlock - 1) / kSumBlock;
  // Ranks take runs of sum blocks; with 5 blocks on 2 ranks, rank 0 draws blocks 0 and 1 and rank
  // 1 draws blocks 2 to 4.
  const std::int64_t b0 = blocks * e.rank / e.size, b1 = blocks * (e.rank + 1) / e.size;
  const std::uint64_t first = static_cast<std::uint64_t>(b0) * kSumBlock;
  const std::uint64_t last =
      std::min<std::uint64_t>(p.N, static_cast<std::uint64_t>(b1) * kSumBlock);
  const int team = static_cast<int>(std::max(1u, threads));
  std::vector<coord3D> X, V, sums;
  Guarded(
      e, e.broken,
      [&] {
        X.resize(last - first);
        V.resize(last - first);
        sums = DrawPhiloxParticles(X.data(), V.data(), b0, b1, p, MakeStartFrame(spec, p),
                                   PhiloxKeyOf(seed), team);
      },
      kTaking);
  // A failed rank still sends one zero sum per block, which keeps the gathers the right shape.
  if (e.broken) sums.assign(b1 - b0, coord3D{0, 0, 0});
  // The sums of the blocks, in their order, as one process adds them; every rank then has it.
  auto total = [&](const std::vector<double>& mine) {
    std::vector<double> all;
    GatherAll(e.comm, 0, mine, all);
    double sum = 0;
    for (double s : all) sum = sum + s;
    MpiCheck("MPI_Bcast", MPI_Bcast(&sum, 1, MPI_DOUBLE, 0, e.comm));
    return sum;
  };
  DrawnStart drawn;
  std::vector<coord3D> allSums;
  GatherAll(e.comm, 0, sums, allSums);
  // The block sums reach rank 0 in block order. Only rank 0's mean counts, and the broadcast hands
  // it to every rank.
  for (const coord3D& d : allSums) drawn.P = VectorSum(drawn.P, d);
  drawn.P = VectorNumbIncrease(1.0 / p.N, drawn.P);
  MpiCheck("MPI_Bcast", MPI_Bcast(&drawn.P, sizeof(coord3D), MPI_BYTE, 0, e.comm));
  // update rewrites each velocity in place before its term is summed. The first pass removes the
  // drift, and the optional second pass scales the velocities to the temperature.
  auto energy = [&](auto&& update) {
    std::vector<double> mine(b1 - b0, 0.0);
    if (!e.broken) {
      for (std::int64_t b = b0; b < b1; ++b) {
        double sum = 0;
        const std::uint64_t end = std::min<std::uint64_t>(last, (b + 1) * std::uint64_t{kSumBlock});
        for (std::uint64_t i = b * std::uint64_t{kSumBlock}; i < end; ++i) {
          coord3D& v = V[i - first];
          v = update(v);
          sum = sum + p.m * VectScalIncrease(v, v) / 2;
        }
        mine[b - b0] = sum;
      }
    }
    return total(mine);
  };
  drawn.Ek = energy([&](const coord3D& v) { return VectorDif(v, drawn.P); });
  if (const auto scale = TemperatureScale(spec, p, drawn.Ek)) {
    drawn.Ek = energy([&](const coord3D& v) { return VectorNumbIncrease(*scale, v); });
  }
  // Each particle to its brick.
  std::vector<int> counts(e.size, 0), dest;
  std::vector<Traveller> out, in;
  Guarded(
      e, e.broken,
      [&] {
        dest.resize(X.size());
        // Each particle is tagged with its whole-gas number, first + i.
        for (std::size_t i = 0; i < X.size(); ++i) ++counts[dest[i] = BrickOf(e.grid, X[i])];
        std::vector<std::size_t> at = GroupStarts(counts);
        out.resize(X.size());
        for (std::size_t i = 0; i < X.size(); ++i) {
          out[at[dest[i]]++] = {static_cast<std::uint32_t>(first + i), X[i], V[i]};
        }
      },
      kTaking);
  if (e.broken) std::fill(counts.begin(), counts.end(), 0), out.clear();
  // The drawn arrays are freed before the exchange; out already holds their contents.
  std::vector<coord3D>().swap(X);
  std::vector<coord3D>().swap(V);
  std::vector<int> got;
  ExchangeAll(e.comm, out, counts, in, got);
  Guarded(
      e, e.broken, [&] { AppendTravellers(e, in); }, kTaking);
  e.owned = static_cast<std::uint32_t>(e.id.size());
  return drawn;
}

void GatherWindows(BrickEngine& e, const WindowSink& sink) {
  std::vector<Traveller> out, in;
  std::vector<coord3D> X, V;
  // The owned particles by number, so that each window is a run of them.
  std::vector<std::uint32_t> byId(e.owned);
  for (std::uint32_t i = 0; i < e.owned; ++i) byId[i] = i;
  std::sort(byId.begin(), byId.end(),
            [&](std::uint32_t a, std::uint32_t b) { return e.id[a] < e.id[b]; });
  std::size_t k = 0;
  for (std::uint64_t first = 0; first < e.p.N; first += kWindow) {
    out.clear();
    for (; k < byId.size() && e.id[byId[k]] < first + kWindow; ++k) {
      const std::uint32_t i = byId[k];
      out.push_back({e.id[i], e.X[i], e.V[i]});
    }
    // All ranks gather every window. Only rank 0 fills X and V by number and passes them to the
    // sink, which gets min(kWindow, N − first) rows.
    GatherAll(e.comm, 0, out, in);
    if (e.rank != 0) continue;
    const std::uint64_t rows = std::min<std::uint64_t>(kWindow, e.p.N - first);
    X.resize(rows);
    V.resize(rows);
    for (const Traveller& t : in) {
      X[t.id - first] = t.X;
      V[t.id - first] = t.V;
    }
    sink(first, rows, X.data(), V.data());
  }
}

void GatherToRoot(BrickEngine& e, std::vector<coord3D>& X, std::vector<coord3D>& V) {
  if (e.rank == 0) {
    // Only rank 0 holds the whole gas; the other ranks' X and V are not touched.
    SizeLargeArray(X, e.p.N);
    SizeLargeArray(V, e.p.N);
  }
  GatherWindows(e,
                [&](std::uint64_t first, std::uint64_t rows, const coord3D* x, const coord3D* v) {
                  std::copy(x, x + rows, X.begin() + first);
                  std::copy(v, v + rows, V.begin() + first);
                });
}

BrickTally StepBricks(BrickEngine& e, double& Pwall, const BrickStepAsk& ask) {
  BrickTally tally;
  // A rank broken while being set up skips the work but still takes part in every exchange. Its
  // failure text is kept rather than cleared.
  bool failed = e.broken;
  if (!failed) e.failure.clear();
  e.sent = {};
  if (e.halo > 0) ExchangeHalo(e, failed);
  Guarded(e, failed, [&] { FindShareContacts(e); });
  if (failed) e.ordered.clear();
  bool swapped = false;
  Guarded(e, failed, [&] {
    // NewV is needed only when there are contacts, and then it is sized to every local entry, the
    // halo copies included. StepShare returns whether it wrote velocities there.
    if (!e.ordered.empty()) SizeLargeArray(e.NewV, e.id.size());
    swapped = StepShare(e.X.data(), e.V.data(), e.NewV.data(), e.owned, e.ordered, e.p, e.step);
  });
  if (swapped) std::swap(e.V, e.NewV);
  // The halo copies sit behind the owned particles, so truncating drops them.
  e.id.resize(e.owned);
  e.X.resize(e.owned);
  e.V.resize(e.owned);

  // What rank 0 needs of this rank's step.
  struct Report {
    int failed;
    int hasTracer;
    std::uint64_t contacts;
    coord3D tracer;
    BrickTraffic sent;
  } mine{};
  using Hit = BrickHit;
  std::vector<Hit>& hits = e.buffers.hits;
  hits.clear();
  std::vector<Contact> strikes;
  Guarded(e, failed, [&] {
    for (const auto& block : e.step.hits) {
      // Hits are recorded per block in the workspace; each one is turned into the particle's
      // global number here.
      for (const WallHit& h : block) hits.push_back({e.id[h.i], h.wall, h.dp});
    }
    for (const Contact& c : e.ordered) {
      if (c.i >= e.owned) continue;  // counted by the rank of the pair's lower number
      ++mine.contacts;
      if (ask.strikes) strikes.push_back({e.id[c.i], e.id[c.j]});
    }
    if (ask.tracer) {
      // The cached slot is reused while it still holds the tracer. Migration can move it, and then
      // a search is made; when the tracer is absent, find yields the size, which fails the test
      // below.
      if (!(e.tracerAt < e.owned && e.id[e.tracerAt] == *ask.tracer)) {
        e.tracerAt = static_cast<std::uint32_t>(std::find(e.id.begin(), e.id.end(), *ask.tracer) -
                                                e.id.begin());
      }
      if (e.tracerAt < e.owned) {
        mine.hasTracer = 1;
        mine.tracer = e.X[e.tracerAt];
      }
    }
  });
  // Cleared even on failure so that the next step starts empty.
  for (auto& block : e.step.hits) block.clear();
  if (failed) hits.clear(), strikes.clear();
  std::vector<Hit>& allHits = e.buffers.allHits;
  GatherAll(e.comm, 0, hits, allHits);
  if (ask.strikes) GatherAll(e.comm, 0, strikes, tally.strikes);
  // The energy is taken from the new velocities, before particles leave for other ranks.
  if (ask.energy) tally.Ek = EnergyOfBricks(e, failed);
  // Migration goes last because the hits, strikes and tracer above read the local index order.
  Migrate(e, failed);
  // Last, so that it tells of a failure anywhere in the step.
  mine.failed = failed;
  e.sent.sumBytes += hits.size() * sizeof(Hit) + strikes.size() * sizeof(Contact);
  mine.sent = e.sent;
  std::vector<Report> reports(e.rank == 0 ? e.size : 0);
  MpiCheck("MPI_Gather", MPI_Gather(&mine, sizeof(Report), MPI_BYTE, reports.data(), sizeof(Report),
                                    MPI_BYTE, 0, e.comm));
  // Only rank 0 goes on to combine the reports.
  if (e.rank != 0) return tally;

  ++e.total.steps;
  for (int k = 0; k < e.size; ++k) {
    // The lowest failing rank is the one reported.
    if (reports[k].failed && tally.failedRank < 0) tally.failedRank = k;
    tally.contacts += reports[k].contacts;
    if (reports[k].hasTracer) tally.tracer = reports[k].tracer;
    const BrickTraffic& sent = reports[k].sent;
    e.total.haloBytes += sent.haloBytes;
    e.total.haloMessages += sent.haloMessages;
    e.total.movedBytes += sent.movedBytes;
    e.total.sumBytes += sent.sumBytes;
  }
  // A particle's hits stay in their order: all are on one rank, one after the other.
  std::stable_sort(allHits.begin(), allHits.end(),
                   [](const Hit& a, const Hit& b) { return a.id < b.id; });
  for (const Hit& h : allHits) {
    Pwall = Pwall + h.dp;
    tally.impulse[h.wall] += h.dp;
  }
  // Sorting gives the strikes in (i, j) order, as the all-pairs step lists its contacts.
  std::sort(tally.strikes.begin(), tally.strikes.end());
  return tally;
}

}  // namespace gasbox
