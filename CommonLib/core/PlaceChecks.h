#pragma once
// Place checks: whether a held folder still stands where the run put it, by the one rule of its
// volume's kind. Internal to the tree's own files.
//
// The rule per volume kind (VolumeRules):
// - every folder open: its device and inode at its name in its parent (the top asked by its
//   path when it is one), looked at by name;
// - a local volume (kernelPaths): one look at the kernel's path of the open item tells it and
//   every folder above it; a folder let go is looked at by its handle where it lies;
// - a folder let go, opened again by its name: its handle stamp (inode and generation) where
//   the volume keeps inodes across a close; else (byContents) a folder the run made by what the
//   run left in it, every file with the size written and every folder it made, and nothing else
//   (its number tells nothing either way: a new one once let go, or a removed folder's given to
//   the next one made); a folder held as found by the number it had while held or, given
//   another, all the run wrote into it, a whole look first asking its name for that number
//   without opening it;
// - a look is not made again within one operation, nor for a folder about to get a sub-folder
//   right after the tree's previous operation found it at its name; a whole pass takes the look
//   the tree made just before it began.
// A loss found is kept in the folder (`lost`) and never undone.
//
// Locks and pins: every function here is given a pinned folder (HeldFolders.h), whose `fd`, and
// those of the folders above it, are read without the tree's lock; the looks take no lock.
// HoldsWhatWasWritten reads `written` and is called with the tree's lock held.
#include <string_view>

#include "core/HeldFolders.h"

namespace OrvaneMIMEEngineCommon::OVFileSystem {

// Each folder from `folder` (pinned) up to the top, `levels` of them when not negative, still at
// its name in its parent. 0, the loss of the highest folder found gone, or EACCES/EPERM from a
// folder that refuses the look. A folder found in place since a pass of whole looks began (the
// folder itself too: opened again at its name in the pass, say), or one above `folder` found in
// place a moment ago, is not looked at again.
int CheckPlace(HeldFolder& folder, int levels = -1);

// The loss already found of `folder` or of a folder above it; no look.
int FoundLost(const HeldFolder& folder);

// Whether the kernel's path of entries of `folder` is known.
inline bool KernelPathKnown(const HeldFolder& folder) { return !folder.kernel.empty(); }

// One look at the whole way to the open entry `fd` (`name` in `folder`, or the folder itself): the
// kernel's path of it. True only when it is the very path the run made and no folder on the way
// was found lost before; false asks for the looks by name.
bool SeenInPlace(const HeldFolder& folder, int fd = -1, std::string_view name = {});

// Whether a folder let go can be looked at where it lies without opening it again: its handle
// names it for good, on a local volume.
bool Unopenable(const HeldFolder& folder);

// Whether a folder let go may first be looked at by its name where it lies (OutputTree::
// LookUnopened): by its handle (Unopenable), or, for a folder held as found that is known again
// by its contents, by the number it had while held; another number opens it again. A folder the
// run made and knows by its contents is always opened again and listed.
bool LookedAtUnopened(const HeldFolder& folder);

// Whether `folder` was found in place since a pass of whole looks began, while one runs.
bool InPass(const HeldFolder& folder);

// Whether `fd`, just opened again at the name of `folder` (let go), is the very folder: 0, ENOENT
// when it is another, or the errno of a look. Sets `folder.ino` to its number while open again
// where the volume does not keep it. Called with the tree's lock held.
int SameFolderOpened(int fd, HeldFolder& folder);

}  // namespace OrvaneMIMEEngineCommon::OVFileSystem
