/*
 * Writes the classic run's text: a Strike line per contact, tracer positions and a four-line
 * report. ClassicMain turns an allocation failure, or an output stream that fails to flush, into
 * exit status 1.
 */
#include "classic/Driver.h"

#include "model/ClassicRand.h"

namespace gasbox {

void WriteStrikes(std::ostream& err, std::span<const Contact> contacts) {
  for (const Contact& c : contacts) err << "Strike" << c.i << " " << c.j << "\n";
}

void WriteTrace(std::ostream& out, const coord3D& x) {
  out << x.x << ' ' << x.y << ' ' << x.z << std::endl;
}

ClassicReport MakeReport(const GasParams& p, double Pwall, double Ek) {
  // The pressure divides the momentum summed over all p.steps steps.
  return {Pwall, Pressure(p, p.steps, Pwall), WallArea(p), Temperature(Ek)};
}

void WriteReport(std::ostream& out, const ClassicReport& report) {
  // Both lines carry the same label; only their order tells the summed momentum from the pressure.
  out << "davlenie=" << report.momentum << std::endl;
  out << "davlenie=" << report.pressure << std::endl;
  out << "S=" << report.S << std::endl;
  out << "temp=" << report.TempExp << std::endl;
}

int ClassicMain(const GasParams& p, std::ostream& out, std::ostream& err) {
  try {
    ClassicRand rand;
    RunClassic(p, rand, out, err);
  } catch (const AllocationError& e) {
    err << "gasbox: cannot allocate the particle arrays (" << e.bytes << " bytes)\n";
    return 1;
  }
  // The failure flag stays set once raised, so this one flush reports a failed write anywhere in
  // the run.
  if (!out.flush()) {
    err << "gasbox: writing the output failed\n";
    return 1;
  }
  return 0;
}

}  // namespace gasbox
