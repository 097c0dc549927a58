#pragma once

#include <cstdint>

#include "model/Box.h"
#include "model/Vectors.h"

namespace gasbox {

struct Contact {
  std::uint32_t i;
  std::uint32_t j;
  friend bool operator==(const Contact&, const Contact&) = default;
  friend auto operator<=>(const Contact&, const Contact&) = default;
};

// Sphere overlap of a pair i < j at separation dr = Xj - Xi. The one-sided quick test rejects
// most pairs before any multiplication; a contact always passes it, since each |dr| component is
// below 2r.
inline bool OverlapAt(const coord3D& dr, double r) {
  const double twoR = 2 * r;
  if (!(dr.x < twoR) || !(dr.y < twoR) || !(dr.z < twoR)) return false;
  return dr.x * dr.x + dr.y * dr.y + dr.z * dr.z < 4 * r * r;
}

inline bool Overlap(const coord3D& Xi, const coord3D& Xj, double r) {
  return OverlapAt(VectorDif(Xj, Xi), r);
}

// Exchanges the velocity parts along the line of centres of an overlapping pair (line = Xi - Xj),
// but only while the two approach along it: a separating pair would otherwise be turned back and
// stick, and a coincident pair has no line to exchange along. True when the velocities were
// exchanged.
inline bool CollideAlong(const coord3D& line, const coord3D& Vi, const coord3D& Vj, coord3D& NewVi,
                         coord3D& NewVj) {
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

// The same for masses mi and mj: momentum 2 mi mj / (mi + mj) ((Vi - Vj) . u) u passes between
// them along the unit line u.
inline bool CollideAlong(const coord3D& line, const coord3D& Vi, const coord3D& Vj, double mi,
                         double mj, coord3D& NewVi, coord3D& NewVj) {
  const coord3D dv = VectorDif(Vi, Vj);
  if (!(VectScalIncrease(dv, line) < 0)) return false;
  const double k = VectScalIncrease(dv, line) / VectScalIncrease(line, line);
  NewVi = VectorDif(Vi, VectorNumbIncrease(2 * mj / (mi + mj) * k, line));
  NewVj = VectorSum(Vj, VectorNumbIncrease(2 * mi / (mi + mj) * k, line));
  return true;
}

inline bool Collide(const coord3D& Xi, const coord3D& Xj, const coord3D& Vi, const coord3D& Vj,
                    coord3D& NewVi, coord3D& NewVj) {
  return CollideAlong(VectorDif(Xi, Xj), Vi, Vj, NewVi, NewVj);
}

// The same with Xj at its image nearest Xi across the periodic axes of box.
inline bool CollideNearest(const Box& box, const coord3D& Xi, const coord3D& Xj, const coord3D& Vi,
                           const coord3D& Vj, coord3D& NewVi, coord3D& NewVj) {
  return CollideAlong(MinimumImage(box, VectorDif(Xi, Xj)), Vi, Vj, NewVi, NewVj);
}

// The pair step of (i, j): true when the pair overlaps (and is to be reported).
inline bool PairStep(const coord3D* X, const coord3D* V, coord3D* NewV, std::uint32_t i,
                     std::uint32_t j, double r) {
  if (!Overlap(X[i], X[j], r)) return false;
  Collide(X[i], X[j], V[i], V[j], NewV[i], NewV[j]);
  return true;
}

// The same in a box with periodic axes: each pair at its nearest image.
inline bool PairStep(const Box& box, const coord3D* X, const coord3D* V, coord3D* NewV,
                     std::uint32_t i, std::uint32_t j, double r) {
  if (!OverlapAt(MinimumImage(box, VectorDif(X[j], X[i])), r)) return false;
  CollideNearest(box, X[i], X[j], V[i], V[j], NewV[i], NewV[j]);
  return true;
}

}  // namespace gasbox
