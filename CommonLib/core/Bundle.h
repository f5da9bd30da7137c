#pragma once
// What a macOS program reads from its bundle and the system's user folders, for Linux: product
// facts from the build, resource files found relative to the executable, XDG user folders.
#include <cstdint>
#include <string>
#include <string_view>

namespace OrvaneMIMEEngineCommon {

// Product name, marketing version and build number of this build (CMake: ORV_PRODUCT_NAME,
// ORV_PRODUCT_VERSION, ORV_BUILD_NUMBER).
std::string GetBundleDisplayName();
std::string GetBundleShortVersion();
std::int64_t GetBundleBuildNumber();

// The last "."-separated component of a version text read as a decimal integer ("1.4.217" -> 217);
// 0 when it does not begin with a digit.
std::int64_t ParseBundleBuildNumber(const std::string& version);

// Folder holding the executable (from /proc/self/exe); empty when unknown.
std::string GetExecutableDirectory();

// The program's resources folder, the first that exists of: $ORV_RESOURCES_DIR;
// <exe dir>/resources; <exe dir>/../share/<product>/resources; and, for programs run from a
// build tree, <ancestor>/resources of the nearest of the executable's four closest ancestor
// folders that holds our resources (recognised by Entourage_PkgInfo). Empty when none.
std::string GetResourcesDirectory();

// Path of resource name.type (type may be empty: just name) in the resources folder, else in
// the resources folder beside the executable's folder (<build>/resources, where the build puts
// what it makes); empty when neither has it, or when name.type is not a plain file name.
std::string FindResource(const std::string& name, const std::string& type);

// The bytes of resource name.type built into the program (the files it writes into its
// outputs, such as the Entourage archive's skeleton); empty when it has none of that name.
std::string_view BuiltInResource(const std::string& name, const std::string& type);

// kind 0: the user's library folder and kind 1: the application-support folder, both
// $XDG_DATA_HOME or ~/.local/share; any other kind: the Documents folder (XDG_DOCUMENTS_DIR of
// user-dirs.dirs, else ~/Documents). Empty when HOME is unknown.
std::string GetUserDirectory(int kind);
std::string GetUserLibraryDirectory();
// The Desktop folder (XDG_DESKTOP_DIR, else ~/Desktop).
std::string GetUserDesktopDirectory();

}  // namespace OrvaneMIMEEngineCommon
