#pragma once

#include <cstdint>
#include <vector>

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
CrystalCount CountCrystalLike(const GasParams& p, const std::vector<coord3D>& X,
                              const CrystalCriterion& criterion = {});

}  // namespace gasbox
