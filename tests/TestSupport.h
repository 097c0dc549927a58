#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "lab/options/Options.h"
#include "model/Vectors.h"

namespace gasbox::test {

inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// A fresh directory, removed with everything in it at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "gasbox-test-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
  std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// Runs a shell command line with its output captured; stdout goes to stdoutTarget when given.
inline Outcome RunCommand(const std::string& commandLine, const std::string& stdoutTarget = "") {
  TempDir dir;
  const std::string out = stdoutTarget.empty() ? (dir / "out").string() : stdoutTarget;
  const std::string command = commandLine + " > '" + out + "' 2> '" + (dir / "err").string() + "'";
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, stdoutTarget.empty() ? ReadFile(out) : "",
          ReadFile(dir / "err")};
}

// Runs a bash script in dir; the script and its output are kept outside dir.
inline Outcome Sh(const TempDir& dir, const std::string& script) {
  TempDir logs;
  std::ofstream(logs / "script") << "cd '" << dir.path.string() << "' || exit 99\n"
                                 << script << "\n";
  const std::string command = "bash '" + (logs / "script").string() + "' > '" +
                              (logs / "out").string() + "' 2> '" + (logs / "err").string() + "'";
  const int raw = std::system(command.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(logs / "out"), ReadFile(logs / "err")};
}

// Hidden temporaries left in dir or below it (names starting with a dot).
inline int Temporaries(const std::filesystem::path& dir) {
  int n = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".")) ++n;
  }
  return n;
}

inline const std::string& GoldenClassicOutput() {
  static const std::string text =
      ReadFile(std::filesystem::path(GASBOX_TEST_DATA) / "classic_stdout.txt");
  return text;
}

// Memory the option checks are told of: it holds 8947848 particles.
inline constexpr std::uint64_t kOneGiB = std::uint64_t{1} << 30;

inline std::variant<RunOptions, EarlyExit> Parse(const std::vector<std::string>& args) {
  return ParseOptions(args, kOneGiB);
}

// A command line of the explorer program.
inline std::string Lab(const std::string& args) { return std::string(GASBOX_LAB_EXE) + " " + args; }

// A JSON file; discarded (is_discarded()) where it does not parse.
inline nlohmann::json ReadJson(const std::filesystem::path& path) {
  return nlohmann::json::parse(ReadFile(path), nullptr, false);
}

inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }
inline bool SameBits(const coord3D& a, const coord3D& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}
template <class T>
bool SameBits(const std::vector<T>& a, const std::vector<T>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

}  // namespace gasbox::test
