#pragma once
// Making a folder of the output tree so that nothing another process puts at its name, before or
// while it is made, is ever taken for it.
#include <sys/stat.h>

#include <functional>
#include <string>

#include "core/VolumeRules.h"

namespace OrvaneMIMEEngineCommon::OVFileSystem {

// Makes the folder `name` in the folder `parent` anew and opens it. Made under a hidden name,
// held and checked there, and given its name with no replace; where the volume has no such
// rename (`rules` learns it once), made at its name and checked by owner and bits where the
// volume reports them truly, and emptiness. 0 with `fd` and its status `st`; EEXIST when the name
// is taken; kErrorFolderReplaced when ours was at the name and went at once; else why not.
// `relieve`, when given, is asked to give back descriptors when an open finds none (EMFILE,
// ENFILE); the open is tried again while it gives some.
int MakeFolderIn(int parent, const std::string& name, unsigned mode, VolumeRules& rules,
                 const std::string& shownPath, int& fd, struct stat& st,
                 const std::function<bool()>& relieve = nullptr);

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
