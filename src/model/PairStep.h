#pragma once

#include <cstdint>

#include "model/Vectors.h"

namespace gasbox {

struct Contact {
  std::uint32_t i;
  std::uint32_t j;
  friend bool operator==(const Contact&, const Contact&) = default;
  friend auto operator<=>(const Contact&, const Contact&) = default;
};

// Sphere overlap of a pair i < j. The one-sided quick test rejects most pairs before any
// multiplication; a contact always passes it, since each |dr| component is below 2r.
inline bool Overlap(const coord3D& Xi, const coord3D& Xj, double r) {
  const coord3D dr = VectorDif(Xj, Xi);
  const double twoR = 2 * r;
  if (!(dr.x < twoR) || !(dr.y < twoR) || !(dr.z < twoR)) return false;
  return dr.x * dr.x + dr.y * dr.y + dr.z * dr.z < 4 * r * r;
}

// Exchanges the velocity parts along the line of centres of an overlapping pair, but only while
// the two approach along it: a separating pair would otherwise be turned back and stick, and a
// coincident pair has no line to exchange along. True when the velocities were exchanged.
inline bool Collide(const coord3D& Xi, const coord3D& Xj, const coord3D& Vi, const coord3D& Vj,
                    coord3D& NewVi, coord3D& NewVj) {
  const coord3D line = VectorDif(Xi, Xj);
  if (!(VectScalIncrease(VectorDif(Vi, Vj), line) < 0)) return false;
  const double len = dlina(line);
  const double Vparalleli = VectScalIncrease(line, Vi) / len;
  const double Vparallelj = VectScalIncrease(line, Vj) / len;
  const coord3D unit{line.x / len, line.y / len, line.z / len};
  const coord3D Vparalli = VectorNumbIncrease(Vparalleli, unit);
  const coord3D Vparallj = VectorNumbIncrease(Vparallelj, unit);
  const coord3D vIOrt = VectorDif(Vi, Vparalli);
  const coord3D vJOrt = VectorDif(Vj, Vparallj);
  NewVi = VectorSum(vIOrt, Vparallj);
  NewVj = VectorSum(vJOrt, Vparalli);
  return true;
}

// The pair step of (i, j): true when the pair overlaps (and is to be reported).
inline bool PairStep(const coord3D* X, const coord3D* V, coord3D* NewV, std::uint32_t i,
                     std::uint32_t j, double r) {
  if (!Overlap(X[i], X[j], r)) return false;
  Collide(X[i], X[j], V[i], V[j], NewV[i], NewV[j]);
  return true;
}

}  // namespace gasbox
