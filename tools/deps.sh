#!/bin/sh
# Installs the Debian packages the build needs when run as root; otherwise names the command.
set -eu
packages="cmake g++ make libgtest-dev libgmock-dev libbenchmark-dev libcli11-dev nlohmann-json3-dev librandom123-dev gnuplot-nox python3 python3-ase libhdf5-dev libxxhash-dev pkgconf python3-h5py python3-numpy python3-pandas python3-mdanalysis python3-pytest pybind11-dev python3-dev python3-pybind11 python3-setuptools python3-venv mypy git libopenmpi-dev openmpi-bin python3-mpi4py"
missing=""
for p in $packages; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" = 0 ]; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $missing
else
  echo "gasbox needs:$missing" >&2
  echo "run: sudo apt-get install -y$missing" >&2
  exit 1
fi
