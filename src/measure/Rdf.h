#pragma once

#include <cstdint>
#include <vector>

#include "measure/BlockAverage.h"
#include "measure/Observable.h"
#include "model/Cells.h"
#include "model/GasParams.h"
#include "model/Vectors.h"

namespace gasbox {

// The radial distribution function g(r) in bins of equal width from 0 to rmax, averaged over
// samples, each bin with its error by blocking. Partners are taken at their nearest image along
// periodic axes; only centres at least rmax from every wall count, so that every shell lies
// wholly inside the box (in a periodic box every particle is a centre).
struct Rdf {
  double rmax = 0;
  std::vector<double> shell;     // volume of each bin's shell
  std::vector<BlockAverager> g;  // per bin, the g of each sample
  BlockAverager contact;         // g(sigma+) of each sample, where the spheres have a size
  std::uint64_t samples = 0;
  // Workspace of one sample, kept between samples: the particles sorted by cell.
  CellLayout cells;
  std::vector<std::uint32_t> start, cursor, order;
  std::vector<std::uint64_t> counts;
  std::vector<double> sampleG;
};

Rdf MakeRdf(const GasParams& p, double rmax, std::uint32_t bins);

// Counts the pairs of one sample's positions into the bins and adds its g to the averages.
void SampleRdf(Rdf& rdf, const GasParams& p, const std::vector<coord3D>& X);

// The particles of X in cell order: order[start[c] .. start[c + 1]) are those of cell c.
void SortByCell(Rdf& rdf, const std::vector<coord3D>& X);

// A centre at least reach from every wall, so that its shells lie inside the box (along a
// periodic axis every position is).
bool IsRdfCentre(const Box& box, double reach, const coord3D& x);

// The contact value g(sigma+) from a sample's g: the parabola through log g of the bins just
// beyond contact (sigma = 2r), least squares, at sigma; NaN where the bins do not reach it or
// one of them is empty.
double ContactValue(const Rdf& rdf, const std::vector<double>& g, double sigma);
// The same from a polynomial of degree (1 or 2) through log g of bins bins.
double ContactFit(const Rdf& rdf, const std::vector<double>& g, double sigma, int bins, int degree);

// Other extrapolations of the same g(r): the chosen parabola over fewer and more bins, and a
// line over the few nearest contact. How far they fall from it is the extrapolation's model
// dependence, which the contact value's error includes beside the statistical one.
struct ContactModel {
  int bins, degree;
};
inline constexpr ContactModel kContactModels[] = {{6, 2}, {12, 2}, {4, 1}};
// The largest distance of their contact values from the chosen one's, of the mean g(r); NaN
// where the chosen one has none.
double ContactModelSpread(const Rdf& rdf, double sigma);
// The same of other bins averaged over the same reach.
double ContactModelSpread(const Rdf& rdf, const std::vector<BlockAverager>& g, double sigma);

// g(r) as the averages stand: each bin's centre, mean and error (NaN where its blocks have not
// settled).
struct RdfRow {
  double r, g, error;
};
std::vector<RdfRow> RdfTable(const Rdf& rdf);

// Bins fitted for the contact value: within this many bin widths beyond contact.
inline constexpr int kContactBins = 8;

// g(r) of a run: counted every `every` samples after equilibration, its table the CSV's
// columns; the summary and the JSON give its contact value.
struct RdfSettings {
  double rmax = 0;
  std::uint32_t bins = 0;
  std::uint64_t every = 1;
  std::int64_t equilibrate = 0;
};

class RdfObservable : public ObservableOf<RdfObservable> {
 public:
  RdfObservable(const GasParams& p, const RdfSettings& settings);

  unsigned Needs(std::int64_t t) const override;
  void Record(const Instant& now) override;
  void Summary(std::ostream& out, const RunReport& report) const override;
  void Json(nlohmann::json& results, const RunReport& report) const override;
  std::optional<Table> Tabulate() const override;
  void Save(RealRecords& reals, IntegerRecords& integers) const override;
  // Continues g(r) where the checkpoint counted it as this run does (the same reach, bins,
  // spacing and equilibration); else begins afresh.
  void Restore(const Resume& from) override;

  // The JSON keys of a run without g(r).
  static void JsonAbsent(nlohmann::json& results);

  const Rdf& rdf() const { return rdf_; }

 private:
  GasParams p_;
  RdfSettings settings_;
  Rdf rdf_;
};

}  // namespace gasbox
