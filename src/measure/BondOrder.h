#pragma once

#include <cstdint>
#include <vector>

#include "measure/BlockAverage.h"
#include "measure/Observable.h"
#include "model/GasParams.h"
#include "model/Vectors.h"

namespace gasbox {

// Crystal-like spheres by Steinhardt's bond order q6 (Steinhardt, Nelson and Ronchetti, Phys.
// Rev. B 28 (1983) 784), counted as ten Wolde, Ruiz-Montero and Frenkel (J. Chem. Phys. 104
// (1996) 9932) do: each sphere's q6m, the mean of Y6m over the bonds to its neighbours,
// normalised to a unit vector; two neighbours are connected when the real part of their
// vectors' product exceeds `connected`, and a sphere with at least `bonds` connections is
// crystal-like. In a crystal nearly every sphere is; in a fluid or a glass only a few.
struct CrystalCriterion {
  double reach = 1.4;  // neighbours within this many diameters: FCC's first shell alone
  double connected = 0.7;
  std::uint32_t bonds = 7;
};

struct CrystalCount {
  std::uint32_t crystalLike = 0;
  std::uint32_t spheres = 0;
  double Fraction() const { return spheres > 0 ? static_cast<double>(crystalLike) / spheres : 0; }
};

// The crystal-like spheres of X, of diameter 2 p.r, periodic images included along periodic axes.
// Spheres of several sizes (radii, each sphere's; none up to p.r) are neighbours within `reach`
// times their own contact distance r_i + r_j: the first shell lies at about that distance
// whatever the two sizes, where a reach of the largest diameter would take a small sphere's
// second shell for its first.
CrystalCount CountCrystalLike(const GasParams& p, const std::vector<coord3D>& X,
                              const CrystalCriterion& criterion = {},
                              const std::vector<double>* radii = nullptr);

// The share of crystal-like spheres in a run, counted every `every` samples after equilibration
// and averaged with its error by blocking: a fluid or a glass has a few percent, a crystal nearly
// all.
struct BondOrderSettings {
  std::uint64_t every = 1;
  std::int64_t equilibrate = 0;
};

class BondOrderObservable : public ObservableOf<BondOrderObservable> {
 public:
  // radii: each sphere's, where the gas has several sizes (else empty).
  BondOrderObservable(const GasParams& p, const BondOrderSettings& settings,
                      std::vector<double> radii = {});

  unsigned Needs(std::int64_t t) const override;
  void Record(const Instant& now) override;
  void Summary(std::ostream& out, const RunReport& report) const override;
  void Json(nlohmann::json& results, const RunReport& report) const override;
  void Save(RealRecords& reals, IntegerRecords& integers) const override;
  // Continues the share where the checkpoint counted it as this run does; else afresh.
  void Restore(const Resume& from) override;

 private:
  GasParams p_;
  BondOrderSettings settings_;
  std::vector<double> radii_;
  BlockAverager share_;
};

}  // namespace gasbox
