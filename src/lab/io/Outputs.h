#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lab/checkpoint/Restart.h"
#include "lab/h5md/Trajectory.h"
#include "lab/io/Gsd.h"
#include "lab/io/SafeFiles.h"
#include "lab/options/Options.h"

namespace gasbox {

// The files a restart continues from where the checkpoint left them.
struct Continued {
  std::optional<OutputPrefix> thermo, dump;
  std::optional<H5mdMark> h5dump;
};

// The files a run writes, each created (as its temporary) before the run starts. The thermo file
// and the dump are live: under their own names from the run's start on (Publish).
struct RunOutputs {
  std::unique_ptr<OutputFile> thermo, dump, json, plot;
  // The observables' tables, by the option that names each file ("--rdf").
  std::map<std::string, std::unique_ptr<OutputFile>> tables;
  std::unique_ptr<H5mdTrajectory> h5dump;  // written by HDF5 into dump's temporary
  std::unique_ptr<GsdTrajectory> gsdDump;  // written into dump's descriptor
  // Written at checkpoints and at the end, each time whole through its own temporary.
  std::optional<OutputTarget> checkpoint;
  // Regular files written at the end: found writable before the run, created only at its end,
  // so that a run killed outright leaves no temporary of theirs.
  std::vector<OutputTarget> atEnd;
};

// Resolves and creates every output the options name; throws OutputError (status 2) when one
// cannot be written, when two name the same file, or when one would replace the config or the
// checkpoint the run continues.
// sizes: each particle's, where the gas has several sizes, for the dump's particle constants.
RunOutputs OpenOutputs(const RunOptions& o, const Continued& continued = {},
                       const ParticleSizes* sizes = nullptr);

// Creates the outputs written at the end (status 2 where one can no longer be created).
void OpenEndOutputs(RunOutputs& files);

// Puts the live outputs under their own names; a continued one drops what followed the
// checkpoint.
void PublishLiveOutputs(RunOutputs& files);

}  // namespace gasbox
