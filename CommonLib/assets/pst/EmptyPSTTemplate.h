#pragma once
// The built-in empty personal-folder file that PSTAssetStore writes when it is
// opened writable on a path that does not exist.
//
// How it is made: GenerateEmptyPSTFile writes a bare Unicode file by hand (header
// wVer 23, wVerClient 19, bPlatformCreate 1, bPlatformAccess 1, bCryptMethod 1
// (permute); an empty NBT and BBT leaf page; the allocation maps marked invalid so
// that the first commit builds the AMap, PMap and DList), opens it through the
// node database and fills it with the engine's own writers: the message store
// (0x21), the named-property map (0x61), the folder templates (0xA1, 0xC1), the
// root folder (0x122) with "Top of Personal Folders" (0x8022, its first hierarchy
// row, holding "Deleted Items" 0x8062) and "Search Root" (0x8042), each folder's
// three tables, and the template tables 0x60D, 0x60E, 0x60F, 0x610, 0x671, 0x692
// with every column the writers fill without adding it. Nothing in it depends on
// the clock or on random numbers, so two runs give the same bytes.
//
// The program make_pst_template runs the generator and stores the file as one
// zstd frame (level 6) in CommonLib/assets/pst/EmptyPST.pst.zst; the build embeds
// that frame in the library, and a test regenerates the file and compares.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace OrvaneMIMEEngineCommon {

// Writes the empty file to `path`, made new there (nothing may have that name). Throws the node
// database's and std::runtime_error for a file that cannot be written.
void GenerateEmptyPSTFile(const std::string& path);

// The embedded zstd frame of the empty file (shared: callers read it and never change it).
std::shared_ptr<std::vector<unsigned char>> EmptyPSTTemplateFrame();

// The record key the template's store carries (a store opened writable on a new
// file replaces it with a random one).
const std::vector<std::uint8_t>& EmptyPSTTemplateRecordKey();

}  // namespace OrvaneMIMEEngineCommon
