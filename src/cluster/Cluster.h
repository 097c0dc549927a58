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

// An MPI type for one plain record, so that counts are of records, not bytes: a rank's share of
// a large gas is more bytes than an int counts.
class RecordType {
 public:
  explicit RecordType(std::size_t bytes) {
    MpiCheck("MPI_Type_contiguous", MPI_Type_contiguous(static_cast<int>(bytes), MPI_BYTE, &type_));
    MpiCheck("MPI_Type_commit", MPI_Type_commit(&type_));
  }
  RecordType(const RecordType&) = delete;
  RecordType& operator=(const RecordType&) = delete;
  ~RecordType() { MPI_Type_free(&type_); }
  MPI_Datatype get() const { return type_; }

 private:
  MPI_Datatype type_ = MPI_DATATYPE_NULL;
};

// A count of records as MPI takes it; more is refused rather than cut short.
int RecordCount(std::size_t n);

// Sends each rank its share of items (grouped by destination in `send`, counts[k] for rank k)
// and returns what every rank sent this one, grouped by sender. Items are plain records.
template <class T>
void ExchangeAll(MPI_Comm comm, const std::vector<T>& send, const std::vector<int>& counts,
                 std::vector<T>& received, std::vector<int>& receivedCounts) {
  const int size = static_cast<int>(counts.size());
  receivedCounts.assign(size, 0);
  MpiCheck("MPI_Alltoall",
           MPI_Alltoall(counts.data(), 1, MPI_INT, receivedCounts.data(), 1, MPI_INT, comm));
  std::vector<int> sendAt(size), recvAt(size);
  std::size_t total = 0, offset = 0;
  for (int k = 0; k < size; ++k) {
    sendAt[k] = RecordCount(offset);
    offset += counts[k];
    recvAt[k] = RecordCount(total);
    total += receivedCounts[k];
  }
  RecordCount(total);
  received.resize(total);
  const RecordType type(sizeof(T));
  MpiCheck("MPI_Alltoallv",
           MPI_Alltoallv(send.data(), counts.data(), sendAt.data(), type.get(), received.data(),
                         receivedCounts.data(), recvAt.data(), type.get(), comm));
}

// Every rank's items, in rank order, on root (elsewhere `all` is left empty).
template <class T>
void GatherAll(MPI_Comm comm, int root, const std::vector<T>& mine, std::vector<T>& all,
               std::vector<int>* countsOut = nullptr) {
  int rank = 0, size = 1;
  MPI_Comm_rank(comm, &rank);
  MPI_Comm_size(comm, &size);
  const int count = RecordCount(mine.size());
  std::vector<int> counts(rank == root ? size : 0), at(rank == root ? size : 0);
  MpiCheck("MPI_Gather", MPI_Gather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, root, comm));
  std::size_t total = 0;
  for (int k = 0; k < static_cast<int>(counts.size()); ++k) {
    at[k] = RecordCount(total);
    total += counts[k];
  }
  all.resize(rank == root ? total : 0);
  const RecordType type(sizeof(T));
  MpiCheck("MPI_Gatherv", MPI_Gatherv(mine.data(), count, type.get(), all.data(), counts.data(),
                                      at.data(), type.get(), root, comm));
  if (countsOut) *countsOut = counts;
}

}  // namespace gasbox
