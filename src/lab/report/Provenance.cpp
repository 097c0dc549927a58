/*
 * Builds the record of where a run came from and gives it as JSON. ProvenanceHere stamps the
 * command line, the UTC start and the host name. ProvenanceJson adds the version, threads and
 * ranks and, for a restart, the checkpoint's name and step with the provenance it kept.
 */
#include "lab/report/Provenance.h"

#include <unistd.h>

#include <climits>

namespace gasbox {

std::string UtcIso8601(std::time_t t) {
  std::tm utc{};
  gmtime_r(&t, &utc);
  char text[32];
  // The format always makes 20 characters, within the 32 of the buffer; strftime returns how many
  // it wrote, and the string takes exactly that many.
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return std::string(text, n);
}

namespace {

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // One byte is held back from gethostname, so the zeroed array keeps its terminator even if the
  // name is cut short; a failed call gives an empty host.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

}  // namespace

Provenance ProvenanceHere(std::vector<std::string> commandLine, std::time_t now) {
  Provenance p;
  p.commandLine = std::move(commandLine);
  p.started = UtcIso8601(now);
  p.host = HostName();
  return p;
}

nlohmann::json ProvenanceJson(const RunOptions& o) {
  using nlohmann::json;
  const Provenance& p = o.provenance;
  json restart = nullptr;
  if (p.checkpoint) {
    // A checkpoint's text is the JSON we wrote; anything else is reported as absent.
    json before = json::parse(p.before, nullptr, false);
    if (before.is_discarded() || !before.is_object()) before = nullptr;
    restart = {{"checkpoint", *p.checkpoint}, {"step", p.checkpointStep}, {"provenance", before}};
  }
  return {{"gasbox", GASBOX_VERSION}, {"command_line", p.commandLine}, {"started", p.started},
          {"host", p.host},           {"threads", o.threads},          {"ranks", o.ranks},
          {"restart", restart}};
}

}  // namespace gasbox
