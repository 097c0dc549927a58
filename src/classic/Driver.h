#pragma once

#include <ostream>
#include <span>
#include <vector>

#include "model/GasParams.h"
#include "model/GasState.h"
#include "model/InitialState.h"
#include "model/Measures.h"
#include "model/PairStep.h"
#include "stepped/Step.h"

namespace gasbox {

struct ClassicReport {
  double momentum;  // summed over the run, before any division
  double pressure;  // the momentum per unit time and wall area
  double S;
  double TempExp;
};

void WriteStrikes(std::ostream& err, std::span<const Contact> contacts);
inline void WriteStrikes(std::ostream& err, const std::vector<Contact>& contacts) {
  WriteStrikes(err, std::span<const Contact>(contacts));
}
void WriteTrace(std::ostream& out, const coord3D& x);
ClassicReport MakeReport(const GasParams& p, double Pwall, double Ek);
void WriteReport(std::ostream& out, const ClassicReport& report);

// The whole classic run: trace lines and the report on out, one "Strike" line per contact on err.
template <RawRandomSource G>
ClassicReport RunClassic(const GasParams& p, G& rand, std::ostream& out, std::ostream& err,
                         PairSearch search = PairSearch::Grid) {
  GasState s = AllocateGas(p.N);
  DrawInitialState(s, p, rand);
  StepWorkspace ws = MakeStepWorkspace(p);
  double Pwall = 0;
  WallImpulse impulse{};
  for (std::int64_t t = 0; t < p.steps; ++t) {
    Step(s, p, search, ws, Pwall, impulse);
    WriteStrikes(err, ws.contacts);
    if (p.tracer && *p.tracer < p.N) WriteTrace(out, s.X[*p.tracer]);
  }
  const ClassicReport report = MakeReport(p, Pwall, s.Ek);
  WriteReport(out, report);
  return report;
}

// The classic program: runs, then reports an allocation or output failure with exit status 1.
int ClassicMain(const GasParams& p, std::ostream& out, std::ostream& err);

}  // namespace gasbox
