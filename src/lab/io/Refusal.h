#pragma once
#include <stdexcept>
#include <string>

namespace gasbox {

// A file we read and will not take; whoever asked words it with the file's name.
struct Refusal : std::runtime_error {
  enum class Kind {
    Unreadable,  // what() goes right after the file's name: ": No such file or directory"
    Foreign,     // not a file of ours
    Damaged,
    Truncated,
  };
  Refusal(Kind k, const std::string& why) : std::runtime_error(why), kind(k) {}
  Kind kind;
};

}  // namespace gasbox
