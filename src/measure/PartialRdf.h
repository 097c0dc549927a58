#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "measure/BlockAverage.h"
#include "measure/Observable.h"
#include "measure/Rdf.h"
#include "model/GasParams.h"
#include "model/Mixture.h"
#include "model/Vectors.h"

namespace gasbox {

// g(r) of spheres of several sizes: beside g of every pair, the partial g_ij of each pair of
// species i <= j, each normalised by its own pair density. With one radius a species, on the
// distance r, contact at sigma_ij = r_i + r_j. Where the radii spread, on the reduced distance
// r / (r_a + r_b), contact at 1 for every pair: the ideal gas's count of each partner is then
// weighted by its contact distance cubed, so that g_ij is the mean of the pairs' own g at the
// same reduced distance, weighted by (r_a + r_b)^3 as the virial weighs their contacts.
struct PartialRdf {
  Rdf all;           // bins, shells, cells and workspace; g and contact of every pair together
  double reach = 0;  // the pairs counted lie within it (reduced: the largest pair's reach)
  bool reduced = false;
  std::uint32_t species = 0;
  std::vector<double> sigma;   // each pair i <= j: its contact, in the bins' unit
  std::vector<double> weight;  // each pair: sum over ordered pairs of distinct spheres of
                               // (r_a + r_b)^3, by which the virial weighs its contact value
  std::vector<double> bmcsl;   // each pair: BMCSL's contact value (reduced: weighted as g_ij)
  std::vector<std::vector<BlockAverager>> g;  // each pair, each bin
  std::vector<BlockAverager> contact;         // each pair's g_ij(sigma_ij+)
  BlockAverager virialZ;                      // Z of each sample's contact values
  std::uint64_t samples = 0;
  // The spheres' sizes, fixed through a run.
  std::uint32_t N = 0;
  double volume = 0;
  std::vector<std::uint16_t> of;            // each sphere's species
  std::vector<double> radius;               // each sphere's radius (reduced only)
  std::vector<std::array<double, 4>> sums;  // each species: its count and sums of r, r^2, r^3
  // Workspace of one sample.
  std::vector<std::uint64_t> counts;   // each ordered pair of species, each bin
  std::vector<std::uint64_t> centres;  // each species
  std::vector<double> ideal;  // each ordered pair: the ideal gas's partners a unit of shell
  std::vector<double> sampleG, sampleContact;
};

// Pair i <= j among n species: the upper triangle row by row.
inline std::size_t PairIndex(std::size_t i, std::size_t j, std::size_t n) {
  return i * n - i * (i + 1) / 2 + j;
}
inline std::size_t PairCount(std::size_t n) { return n * (n + 1) / 2; }

// Reach rmax in the box of p, of spheres of sizes z: on r where each species' spheres are of
// one radius, else reduced, the bins to rmax over the largest contact distance, 2 p.r.
PartialRdf MakePartialRdf(const GasParams& p, const ParticleSizes& z, double rmax,
                          std::uint32_t bins);

// Counts the pairs of one sample's positions into the bins and adds its g's to the averages.
void SamplePartialRdf(PartialRdf& rdf, const GasParams& p, const std::vector<coord3D>& X);

// Z by the virial route, 1 + (2 pi / 3) rho sum_ij x_i x_j sigma_ij^3 g_ij(sigma_ij+), from
// each pair's contact value (the pair's weight counting the pairs exactly); NaN where a pair
// with weight has none.
double VirialRouteZ(const PartialRdf& rdf, const std::vector<double>& contact);

// Each pair's g_ij as the averages stand: mean and error (NaN where its blocks have not
// settled), bin by bin.
std::vector<RdfRow> PartialRdfTable(const PartialRdf& rdf, std::size_t pair);

// g(r) of a gas of several sizes, as RdfObservable of one size: its table r (or r/(r_i+r_j)),
// g, g_error, then g_i_j and g_i_j_error of each pair where there are several species; the
// summary and the JSON give each pair's contact value beside BMCSL's, and Z by the virial route.
class PartialRdfObservable : public ObservableOf<PartialRdfObservable> {
 public:
  PartialRdfObservable(const GasParams& p, const ParticleSizes& z, const RdfSettings& settings);

  unsigned Needs(std::int64_t t) const override;
  void Record(const Instant& now) override;
  void Summary(std::ostream& out, const RunReport& report) const override;
  void Json(nlohmann::json& results, const RunReport& report) const override;
  std::optional<Table> Tabulate() const override;
  void Save(RealRecords& reals, IntegerRecords& integers) const override;
  // Continues where the checkpoint counted as this run does; else begins afresh.
  void Restore(const Resume& from) override;

  const PartialRdf& rdf() const { return rdf_; }

 private:
  GasParams p_;
  RdfSettings settings_;
  PartialRdf rdf_;
};

}  // namespace gasbox
