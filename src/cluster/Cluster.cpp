#include "cluster/Cluster.h"

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

namespace gasbox {

namespace {
bool gBroken = false;
}

bool MpiBroken() { return gBroken; }

bool LaunchedByMpi() {
  // Open MPI's mpirun, then the PMI launchers of MPICH and Slurm.
  for (const char* name : {"OMPI_COMM_WORLD_SIZE", "PMI_SIZE", "PMIX_RANK"}) {
    if (std::getenv(name)) return true;
  }
  return false;
}

Cluster StartCluster(int* argc, char*** argv) {
  Cluster c;
  if (!LaunchedByMpi()) return c;
  int provided = 0;
  // Only the thread that runs the program calls MPI; the step's threads never do.
  if (MPI_Init_thread(argc, argv, MPI_THREAD_FUNNELED, &provided) != MPI_SUCCESS) {
    throw std::runtime_error("MPI could not be started");
  }
  c.mpi = true;
  c.comm = MPI_COMM_WORLD;
  // Errors come back as codes, so that a failure is told as ours, in one line.
  MPI_Comm_set_errhandler(c.comm, MPI_ERRORS_RETURN);
  MPI_Comm_rank(c.comm, &c.rank);
  MPI_Comm_size(c.comm, &c.size);
  return c;
}

void EndCluster(Cluster& c) {
  if (c.mpi) MPI_Finalize();
  c.mpi = false;
}

int RecordCount(std::size_t n) {
  if (n > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::length_error("more records than one MPI call takes (" + std::to_string(n) +
                            "): use more ranks");
  }
  return static_cast<int>(n);
}

void MpiFailed(const char* call, int code) {
  gBroken = true;
  char text[MPI_MAX_ERROR_STRING];
  int length = 0;
  MPI_Error_string(code, text, &length);
  throw std::runtime_error(std::string(call) + " failed: " + std::string(text, length));
}

}  // namespace gasbox
