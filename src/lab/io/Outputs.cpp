/*
 * Opens every output a run's options name, before the run starts, and refuses clashes between
 * them. OpenOutputs resolves each named option: the fixed four, plus one for each observable kind
 * that has a file. It refuses a non-regular dump for H5MD or GSD, and any target that is the
 * restart, the config or another output. It then opens the thermo file and the dump at once with
 * records held, and probes the other regular files, leaving them in atEnd. OpenEndOutputs creates
 * those later, and PublishLiveOutputs puts the live files under their own names.
 */
#include "lab/io/Outputs.h"

#include <string>
#include <utility>
#include <vector>

#include "lab/run/Observables.h"

namespace gasbox {

namespace {

// The checkpoint may be replaced by the next one, never by another output.
void RefuseReplacingRestart(const RunOptions& o, const std::vector<const OutputTarget*>& all) {
  if (!o.restart) return;
  const std::optional<FileId> restartId = ExistingFileId(*o.restart);
  for (const OutputTarget* t : all) {
    // A restart file that does not exist has no id, and a target without an id never matches, so
    // neither case is refused.
    if (t->id && restartId && *t->id == *restartId) {
      throw OutputError{2, t->option + " must not name the --restart file " + Quote(*o.restart)};
    }
  }
}

OutputTarget CheckpointTarget(const std::string& name) {
  OutputTarget target = ResolveTarget("--checkpoint", name);
  if (target.inPlace) {
    throw OutputError{2,
                      "--checkpoint must name a regular file (it is replaced whole through a "
                      "temporary); got " +
                          Quote(name)};
  }
  // Written only later, but found unwritable now, as every other output is.
  OutputFile(target).Discard();
  return target;
}

// Where the output of option goes.
std::unique_ptr<OutputFile>& Slot(RunOutputs& files, const std::string& option) {
  if (option == "--thermo") return files.thermo;
  if (option == "--dump") return files.dump;
  if (option == "--json") return files.json;
  if (option == "--plot") return files.plot;
  return files.tables[option];
}

}  // namespace

RunOutputs OpenOutputs(const RunOptions& o, const Continued& continued,
                       const ParticleSizes* sizes) {
  RunOutputs files;
  std::vector<OutputTarget> targets;
  std::vector<std::pair<std::string, const std::optional<std::string>*>> named = {
      {"--thermo", &o.thermo}, {"--dump", &o.dump}, {"--json", &o.json}, {"--plot", &o.plot}};
  for (const ObservableKind& kind : ObservableKinds()) {
    if (kind.file) named.emplace_back("--" + std::string(kind.name), &(o.*kind.file));
  }
  for (const auto& [option, name] : named) {
    if (*name) targets.push_back(ResolveTarget(option, **name));
  }
  const bool h5md = o.dump && IsH5mdName(*o.dump);
  const bool gsd = o.dump && IsGsdName(*o.dump);
  for (const OutputTarget& t : targets) {
    if ((h5md || gsd) && t.option == "--dump" && t.inPlace) {
      throw OutputError{2,
                        "--dump " + Quote(*o.dump) + " must be a regular file for " +
                            (h5md ? "H5MD (HDF5 needs to seek)" : "GSD (its index is rewritten)") +
                            ", not a device, FIFO or descriptor"};
    }
  }
  std::vector<const OutputTarget*> all;
  // These pointers into targets stay valid because targets gains no element after this point.
  for (const OutputTarget& t : targets) all.push_back(&t);
  // The checkpoint is added only after this check, so that it alone may name the restart file.
  RefuseReplacingRestart(o, all);
  if (o.checkpoint) {
    files.checkpoint = CheckpointTarget(*o.checkpoint);
    all.push_back(&*files.checkpoint);
  }
  RefuseSharedTargets(all, o.config);
  for (OutputTarget& t : targets) {
    const bool live = t.option == "--thermo" || t.option == "--dump";
    // An in-place target, such as a device or descriptor, is opened now even when it is written at
    // the end, since it leaves no temporary behind.
    if (!live && !t.inPlace) {
      OutputFile(t).Discard();  // found unwritable now, as every other output is
      files.atEnd.push_back(t);
      continue;
    }
    const std::optional<OutputPrefix>& prefix =
        t.option == "--thermo" ? continued.thermo : continued.dump;
    std::unique_ptr<OutputFile> file;
    if (live && prefix) {
      // The existing file is opened in place, and Publish cuts it to the checkpoint's byte count.
      file = std::make_unique<OutputFile>(t, prefix->bytes);
    } else if (t.option == "--dump" && h5md && continued.h5dump) {
      // With a keep of -1, Publish skips the truncation, since it cuts only when keep is zero or
      // more.
      file = std::make_unique<OutputFile>(t, -1);  // HDF5 continues it; nothing to cut
    } else {
      file = std::make_unique<OutputFile>(t);
    }
    if (live) file->HoldRecords();
    Slot(files, t.option) = std::move(file);
  }
  // For example, dt 0.005 with dumpEvery 200 gives 1.0 time units between frames.
  const double frameInterval = o.params.dt * static_cast<double>(o.dumpEvery);
  // A continued H5MD dump reopens the published file itself, while a new one is written into the
  // dump's temporary.
  if (files.dump && h5md && continued.h5dump) {
    files.h5dump = std::make_unique<H5mdTrajectory>(files.dump->target().path, *o.dump, o.params,
                                                    frameInterval, *continued.h5dump);
  } else if (files.dump && h5md) {
    files.h5dump = std::make_unique<H5mdTrajectory>(files.dump->tempPath(), *o.dump, o.params,
                                                    o.author, frameInterval, sizes);
  }
  if (files.dump && gsd)
    files.gsdDump = std::make_unique<GsdTrajectory>(files.dump->fd(), *o.dump, o.params, sizes);
  return files;
}

void OpenEndOutputs(RunOutputs& files) {
  for (OutputTarget& t : files.atEnd) {
    std::unique_ptr<OutputFile> file;
    try {
      file = std::make_unique<OutputFile>(t);
    } catch (OutputError& e) {
      // The probe in OpenOutputs succeeded, so a failure now happens during the run and gets
      // run-failure status 1.
      e.status = 1;  // it could be written when the run began
      throw;
    }
    Slot(files, t.option) = std::move(file);
  }
  files.atEnd.clear();
}

void PublishLiveOutputs(RunOutputs& files) {
  if (files.h5dump) files.h5dump->Cut();
  for (OutputFile* f : {files.thermo.get(), files.dump.get()}) {
    if (f) f->Publish();
  }
}

}  // namespace gasbox
