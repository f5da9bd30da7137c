#pragma once
// A toolkit that holds file names as text decodes the bytes of a name that are
// not valid in its encoding to a replacement character, so the path it hands
// back names no file. This finds the file again from the entries on disk.
#include <functional>
#include <string>
#include <vector>

namespace OrvaneConverter {

// A raw entry name as the toolkit shows it, in UTF-8.
using FileNameDecoder = std::function<std::string(const std::string& rawName)>;

struct DecodedPathResolution {
  // Ambiguous: two or more entries of one folder show as the same name.
  bool ambiguous = false;
  // The path on disk; components that match nothing are kept as given (a
  // folder still to be made, a file that is gone), so the path may not exist.
  std::string path;
  // When ambiguous: the folder as resolved so far, the name as given and the
  // raw names that all show as it.
  std::string folder;
  std::string name;
  std::vector<std::string> candidates;
};

// The bytes on disk of a path in the toolkit's text: the path itself when it
// exists; else, component by component, a component that does not exist is
// the parent's one entry whose decoded name equals it. "." and ".." stay as
// given: the path is expected to be normalised lexically already.
DecodedPathResolution ResolveDecodedPath(const std::string& path, const FileNameDecoder& decode);

}  // namespace OrvaneConverter
