/*
 * Counts crystal-like spheres by q6 bond order and averages their share over a run.
 * CountCrystalLike puts the spheres in a cell list and turns each sphere into a unit q6 vector
 * built from its bonds. It then counts how many neighbours' vectors pass the threshold against it.
 * BondOrderObservable calls it at the samples Needs picks and feeds the fraction to one block
 * averager. Save and Restore keep that averager together with the `every` it was counted at.
 */
#include "measure/BondOrder.h"

#include <array>
#include <cmath>
#include <complex>
#include <utility>

#include "measure/Shown.h"
#include "model/Cells.h"

namespace gasbox {

namespace {

constexpr int kL = 6;
using Q6 = std::array<std::complex<double>, kL + 1>;  // m = 0..6; m < 0 are their conjugates

// Y6m of the direction d, m = 0..6 (std::sph_legendre carries the normalisation).
Q6 Harmonics(const coord3D& d) {
  const double rho = std::sqrt(d.x * d.x + d.y * d.y);
  const double theta = std::atan2(rho, d.z), phi = std::atan2(d.y, d.x);
  Q6 y;
  for (int m = 0; m <= kL; ++m) {
    y[m] = std::polar(std::sph_legendre(kL, m, theta), m * phi);
  }
  return y;
}

// The sum over m = -6..6 of a_m conj(b_m), real for these vectors.
double Product(const Q6& a, const Q6& b) {
  // Terms m and -m are conjugates of each other for these vectors, so their sum is twice the real
  // part of the m term; only m = 0 stands alone.
  double sum = (a[0] * std::conj(b[0])).real();
  for (int m = 1; m <= kL; ++m) sum += 2 * (a[m] * std::conj(b[m])).real();
  return sum;
}

// A cell list: head[k] is the last sphere put in cell k, next[i] is the one put there before i,
// and UINT32_MAX ends each chain.
struct Neighbours {
  CellLayout grid;
  std::vector<std::uint32_t> head, next;
};

}  // namespace

CrystalCount CountCrystalLike(const GasParams& p, const std::vector<coord3D>& X,
                              const CrystalCriterion& criterion, const std::vector<double>* radii) {
  CrystalCount count;
  count.spheres = static_cast<std::uint32_t>(X.size());
  const double reach = criterion.reach * 2 * p.r;
  // A reach that is zero, negative or NaN fails this test, as does an empty X; the count then has
  // no crystal-like spheres.
  if (!(reach > 0) || X.empty()) return count;
  const Box box = BoxOf(p);
  Neighbours cells{MakeCellLayout(box.L.data(), box.boundary, reach, X.size()), {}, {}};
  cells.head.assign(cells.grid.Count(), UINT32_MAX);
  cells.next.assign(X.size(), UINT32_MAX);
  for (std::uint32_t i = 0; i < X.size(); ++i) {
    const std::uint32_t k = CellOf(cells.grid, X[i]);
    cells.next[i] = cells.head[k];
    cells.head[k] = i;
  }
  // Calls f(j) for each neighbour j of i, each image within reach once.
  const double* radius = radii && radii->size() == X.size() ? radii->data() : nullptr;
  // Radii are used only when there is one for each sphere; otherwise every pair shares the reach
  // of 2 p.r. The scan covers the cells one step around i's on each axis, and d runs from i to
  // X[j] plus the shift ForCellsAround gives for that cell.
  auto forNeighbours = [&](std::uint32_t i, auto&& f) {
    std::uint32_t c[3];
    CellCoords(cells.grid, CellOf(cells.grid, X[i]), c);
    static constexpr int lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
    ForCellsAround(cells.grid, c, lo, hi, [&](std::uint32_t k, const coord3D& shift) {
      for (std::uint32_t j = cells.head[k]; j != UINT32_MAX; j = cells.next[j]) {
        const coord3D d = VectorDif(VectorSum(X[j], shift), X[i]);
        const double d2 = VectScalIncrease(d, d);
        const double within = radius ? criterion.reach * (radius[i] + radius[j]) : reach;
        // j != i drops the sphere itself; d2 > 0 drops a sphere at exactly its place, which gives
        // no direction.
        if (j != i && d2 < within * within && d2 > 0) f(j, d);
      }
    });
  };
  std::vector<Q6> q(X.size());
  for (std::uint32_t i = 0; i < X.size(); ++i) {
    Q6 sum{};
    forNeighbours(i, [&](std::uint32_t, const coord3D& d) {
      const Q6 y = Harmonics(d);
      for (int m = 0; m <= kL; ++m) sum[m] += y[m];
    });
    const double norm = std::sqrt(Product(sum, sum));
    // Dividing by the norm makes Product(q[i], q[i]) one whatever the number of neighbours. A
    // sphere with none gets a zero vector, whose product with any is 0, so at the default
    // threshold of 0.7 it is never connected.
    for (int m = 0; m <= kL; ++m) q[i][m] = norm > 0 ? sum[m] / norm : 0.0;
  }
  for (std::uint32_t i = 0; i < X.size(); ++i) {
    std::uint32_t connections = 0;
    forNeighbours(i, [&](std::uint32_t j, const coord3D&) {
      if (Product(q[i], q[j]) > criterion.connected) ++connections;
    });
    // Each neighbour image within reach counts as its own connection, so in a small periodic box
    // two images of one sphere can both count.
    if (connections >= criterion.bonds) ++count.crystalLike;
  }
  return count;
}

BondOrderObservable::BondOrderObservable(const GasParams& p, const BondOrderSettings& settings,
                                         std::vector<double> radii)
    : p_(p), settings_(settings), radii_(std::move(radii)) {}

unsigned BondOrderObservable::Needs(std::int64_t t) const {
  // Counted strictly after equilibration, on every `every`th sample: with equilibrate 100 and
  // every 10, that is samples 110, 120, ... but not 100.
  const bool counted = t > settings_.equilibrate &&
                       static_cast<std::uint64_t>(t - settings_.equilibrate) % settings_.every == 0;
  return counted ? kPositions : kNoParticles;
}

void BondOrderObservable::Record(const Instant& now) {
  // Record reuses Needs, so it samples exactly the instants it asked positions for; it always uses
  // the default criterion.
  if (!Needs(now.t)) return;
  AddSample(
      share_,
      CountCrystalLike(p_, *now.particles.X, {}, radii_.empty() ? nullptr : &radii_).Fraction());
}

void BondOrderObservable::Summary(std::ostream& out, const RunReport&) const {
  const BlockEstimate e = Estimate(share_);
  out << "crystal-like        " << Figure(e.mean) << Error(e)
      << " of the spheres  (q6 bond order, over " << e.samples << " samples)\n";
}

void BondOrderObservable::Json(nlohmann::json& results, const RunReport&) const {
  const BlockEstimate e = Estimate(share_);
  results["crystal_fraction"] = JsonFigure(e.mean);
  PutError(results, "crystal_fraction", e);
}

void BondOrderObservable::Save(RealRecords& reals, IntegerRecords& integers) const {
  integers["bond_order"] = {static_cast<std::int64_t>(settings_.every)};
  PutBlocks(reals, integers, "bond_order_blocks", &share_, 1);
}

void BondOrderObservable::Restore(const Resume& from) {
  const nlohmann::json& saved = from.options;
  const auto every = from.integers.find("bond_order");
  // The saved share is kept only if it was counted at the same `every` after the same
  // equilibration (a missing equilibrate reads as 0); otherwise the share starts afresh.
  if (!saved.is_object() || every == from.integers.end() ||
      every->second != std::vector<std::int64_t>{static_cast<std::int64_t>(settings_.every)} ||
      saved.value("equilibrate", std::int64_t{0}) != settings_.equilibrate) {
    return;
  }
  // Reading into a temporary means that blocks which fail to load leave share_ as it was.
  BlockAverager share;
  if (GetBlocks(from.reals, from.integers, "bond_order_blocks", &share, 1)) share_ = share;
}

}  // namespace gasbox
