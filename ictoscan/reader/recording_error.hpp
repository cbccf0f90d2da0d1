// The one failure of reading a recording that callers handle: which file,
// which object in it, and what is wrong. Its message is "<path>: <what is
// wrong>", the object named in it where it says more than the problem alone.
// Free of HDF5, so that code planning or scanning a recording can catch it.
#pragma once

#include <stdexcept>
#include <string>

namespace ictoscan {

class UnreadableRecording : public std::runtime_error {
public:
    // An empty path: thrown below the place that knows the file, which adds
    // it (see atPath). An empty object: the file as a whole.
    UnreadableRecording(std::string path, std::string object, std::string problem);

    const std::string& path() const { return path_; }
    const std::string& object() const { return object_; }
    const std::string& problem() const { return problem_; }

    // The same failure, in the file at path.
    UnreadableRecording atPath(const std::string& path) const { return {path, object_, problem_}; }

private:
    std::string path_;
    std::string object_;
    std::string problem_;
};

// Throws UnreadableRecording without a path: for the layout readers, whose
// caller names the file.
[[noreturn]] void refuse(const std::string& object, const std::string& problem);

}  // namespace ictoscan
