#pragma once

#include <mpi.h>

#include <cstddef>
#include <string>
#include <vector>

namespace gasbox {

// The ranks of a run that mpirun started; a run started otherwise is one rank, and MPI is then
// never started: a plain run neither needs nor waits for a launcher.
struct Cluster {
  int rank = 0;
  int size = 1;
  bool mpi = false;
  MPI_Comm comm = MPI_COMM_NULL;
  bool Root() const { return rank == 0; }
  bool Shared() const { return size > 1; }
};

// Whether an MPI launcher started this process (it leaves its rank count in the environment).
bool LaunchedByMpi();

// Starts MPI where a launcher started the process; throws std::runtime_error when it fails.
Cluster StartCluster(int* argc, char*** argv);
void EndCluster(Cluster& c);

// Whether an MPI call has failed: the ranks can no longer be told to end, only stopped.
bool MpiBroken();

// A failure of MPI itself, which a run cannot go on from.
[[noreturn]] void MpiFailed(const char* call, int code);

inline void MpiCheck(const char* call, int code) {
  if (code != MPI_SUCCESS) MpiFailed(call, code);
}

// Sends each rank its share of items (grouped by destination in `send`, counts[k] for rank k)
// and returns what every rank sent this one, grouped by sender. Items are plain records.
template <class T>
void ExchangeAll(MPI_Comm comm, const std::vector<T>& send, const std::vector<int>& counts,
                 std::vector<T>& received, std::vector<int>& receivedCounts) {
  const int size = static_cast<int>(counts.size());
  receivedCounts.assign(size, 0);
  MpiCheck("MPI_Alltoall",
           MPI_Alltoall(counts.data(), 1, MPI_INT, receivedCounts.data(), 1, MPI_INT, comm));
  std::vector<int> sendBytes(size), sendAt(size), recvBytes(size), recvAt(size);
  std::size_t total = 0, offset = 0;
  for (int k = 0; k < size; ++k) {
    sendBytes[k] = static_cast<int>(counts[k] * sizeof(T));
    sendAt[k] = static_cast<int>(offset * sizeof(T));
    offset += counts[k];
    recvBytes[k] = static_cast<int>(receivedCounts[k] * sizeof(T));
    recvAt[k] = static_cast<int>(total * sizeof(T));
    total += receivedCounts[k];
  }
  received.resize(total);
  MpiCheck("MPI_Alltoallv",
           MPI_Alltoallv(send.data(), sendBytes.data(), sendAt.data(), MPI_BYTE, received.data(),
                         recvBytes.data(), recvAt.data(), MPI_BYTE, comm));
}

// Every rank's items, in rank order, on root (elsewhere `all` is left empty).
template <class T>
void GatherAll(MPI_Comm comm, int root, const std::vector<T>& mine, std::vector<T>& all,
               std::vector<int>* countsOut = nullptr) {
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  const int bytes = static_cast<int>(mine.size() * sizeof(T));
  std::vector<int> counts(rank == root ? size : 0), at(rank == root ? size : 0);
  MpiCheck("MPI_Gather", MPI_Gather(&bytes, 1, MPI_INT, counts.data(), 1, MPI_INT, root, comm));
  std::size_t total = 0;
  for (int k = 0; k < static_cast<int>(counts.size()); ++k) {
    at[k] = static_cast<int>(total);
    total += counts[k];
  }
  all.resize(rank == root ? total / sizeof(T) : 0);
  MpiCheck("MPI_Gatherv", MPI_Gatherv(mine.data(), bytes, MPI_BYTE, all.data(), counts.data(),
                                      at.data(), MPI_BYTE, root, comm));
  if (countsOut) {
    countsOut->assign(counts.size(), 0);
    for (std::size_t k = 0; k < counts.size(); ++k)
      (*countsOut)[k] = static_cast<int>(counts[k] / sizeof(T));
  }
}

}  // namespace gasbox
