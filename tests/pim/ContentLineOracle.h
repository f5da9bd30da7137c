#pragma once
// Checks the content-line parser against an independent reader: python3-icalendar's
// Contentline(...).parts() of the same unfolded lines (quoted-printable soft
// breaks joined first), with Python's quopri / base64 for encoded values.
#include <filesystem>
#include <string>
#include <vector>

namespace pimtest {

// True when /usr/bin/python3 can import icalendar.
bool OracleAvailable();

// Runs the check over the files; returns Python's report (empty when every
// line matched). A file that cannot be read or parsed is reported too.
std::string CompareWithOracle(const std::vector<std::filesystem::path>& files, const std::filesystem::path& workDir);

}  // namespace pimtest
