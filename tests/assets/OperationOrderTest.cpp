// The virtual operations keep the order other stores, folders and assets are
// written against. Under the Itanium C++ ABI (GCC, Clang) a pointer to a
// virtual member holds 1 + its byte offset in the vtable, which lets a test
// read the slot order.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "assets/AssetBases.h"
#include "assets/AssetFolderBase.h"
#include "assets/AssetStoreBase.h"
#include "assets/IAssetIterator.h"
#include "assets/IOutputStoreProvider.h"

#if defined(__GNUC__) && !defined(_WIN32)

namespace OrvaneMIMEEngineCommon {
namespace {

// Returns the vtable byte offset of a virtual member, not a slot index, so on a 64-bit build the
// third virtual gives 16. Under the Itanium ABI the first word of a pointer to a virtual member is
// 1 plus that offset: for the third virtual it holds 17 and this returns 16. The second word, the
// this-adjustment, is ignored.
template <class MemberPointer>
std::ptrdiff_t Slot(MemberPointer member) {
  // Itanium member pointers are two words wide. A one-word representation stops the build here
  // instead of giving misread offsets.
  static_assert(sizeof(MemberPointer) == 2 * sizeof(std::ptrdiff_t));
  std::ptrdiff_t raw[2];
  // The member pointer is read as raw words through memcpy, because there is no conversion from it
  // to an integer.
  std::memcpy(raw, &member, sizeof raw);
  // An odd first word marks a virtual member. The check does not stop the test, so on failure the
  // value returned is an address minus one and the order checks that follow mean nothing.
  EXPECT_EQ(raw[0] & 1, 1) << "not a virtual member";
  return raw[0] - 1;
}

using Slots = std::vector<std::pair<const char*, std::ptrdiff_t>>;

// Only neighbouring pairs are compared, and strictly, so two names on one slot fail. An empty or
// one-entry list checks nothing. Gaps between offsets pass, so the tests fix the relative order of
// the listed operations but not that they are adjacent.
void ExpectAscending(const Slots& slots) {
  for (std::size_t i = 1; i < slots.size(); ++i)
    EXPECT_LT(slots[i - 1].second, slots[i].second) << slots[i - 1].first << " should come before " << slots[i].first;
}

// Pairs the stringized name, used in failure messages, with its offset. The member must be
// declared or inherited by Class and reachable from here. An overloaded name cannot be deduced by
// Slot and stops the build.
#define SLOT(Class, op) \
  { #op, Slot(&Class::op) }

// Every virtual of the store base, reserved slots included, is listed in declaration order. Adding
// a virtual anywhere but after ReservedE, or moving one, shifts every later slot and fails here.
TEST(OperationOrder, Store) {
  ExpectAscending({
      SLOT(AssetStoreBase, GetSenderTypeId),        SLOT(AssetStoreBase, GetName),
      SLOT(AssetStoreBase, GetPath),                SLOT(AssetStoreBase, GetStoreType),
      SLOT(AssetStoreBase, Open),                   SLOT(AssetStoreBase, IsOpen),
      SLOT(AssetStoreBase, Close),                  SLOT(AssetStoreBase, GetRootFolder),
      SLOT(AssetStoreBase, GetDefaultFolder),       SLOT(AssetStoreBase, AcceptsFolderType),
      SLOT(AssetStoreBase, GetFolderById),          SLOT(AssetStoreBase, GetFolderByPath),
      SLOT(AssetStoreBase, MapsFoldersById),        SLOT(AssetStoreBase, SetLocations),
      SLOT(AssetStoreBase, GetRootFolderMutable),   SLOT(AssetStoreBase, GetDefaultFolderMutable),
      SLOT(AssetStoreBase, MapAssetFolder),         SLOT(AssetStoreBase, MapAssetFolderRelative),
      SLOT(AssetStoreBase, GetFolderMutableById),   SLOT(AssetStoreBase, CreateFolderUnderId),
      SLOT(AssetStoreBase, GetFolderMutableByPath), SLOT(AssetStoreBase, PollCancelable),
      SLOT(AssetStoreBase, CountAssets),            SLOT(AssetStoreBase, OpenDatabase),
      SLOT(AssetStoreBase, GetDatabase),            SLOT(AssetStoreBase, DiffFolderState),
      SLOT(AssetStoreBase, LoadFolderTree),         SLOT(AssetStoreBase, SaveFolderState),
      SLOT(AssetStoreBase, ReservedA),              SLOT(AssetStoreBase, ReservedB),
      SLOT(AssetStoreBase, ReservedC),              SLOT(AssetStoreBase, IsSchemaOutdated),
      SLOT(AssetStoreBase, WriteSchemaVersion),     SLOT(AssetStoreBase, MigrateFolderState),
      SLOT(AssetStoreBase, ReservedD),              SLOT(AssetStoreBase, ReservedE),
  });
}

// The reserved slots are interleaved with real operations, so they must keep their place among the
// named ones, not only at the end.
TEST(OperationOrder, Folder) {
  ExpectAscending({
      SLOT(AssetFolderBase, GetSenderTypeId),           SLOT(AssetFolderBase, GetFolderType),
      SLOT(AssetFolderBase, GetAssetCount),             SLOT(AssetFolderBase, ReservedA),
      SLOT(AssetFolderBase, ReservedB),                 SLOT(AssetFolderBase, GetName),
      SLOT(AssetFolderBase, GetPath),                   SLOT(AssetFolderBase, GetLocation),
      SLOT(AssetFolderBase, GetParent),                 SLOT(AssetFolderBase, GetStore),
      SLOT(AssetFolderBase, RefreshAssetCount),         SLOT(AssetFolderBase, LoadSubFolders),
      SLOT(AssetFolderBase, GetSubFolders),             SLOT(AssetFolderBase, GetSubFolderCount),
      SLOT(AssetFolderBase, GetSubFolderByName),        SLOT(AssetFolderBase, GetSubFolderById),
      SLOT(AssetFolderBase, GetId),                     SLOT(AssetFolderBase, GetAttributes),
      SLOT(AssetFolderBase, CreateIterator),            SLOT(AssetFolderBase, GetAssetById),
      SLOT(AssetFolderBase, ReservedC),                 SLOT(AssetFolderBase, GetStoreMutable),
      SLOT(AssetFolderBase, CreateAssetFolder),         SLOT(AssetFolderBase, Delete),
      SLOT(AssetFolderBase, Rename),                    SLOT(AssetFolderBase, MoveTo),
      SLOT(AssetFolderBase, BeginWrite),                SLOT(AssetFolderBase, EndWrite),
      SLOT(AssetFolderBase, AddAsset),                  SLOT(AssetFolderBase, GetSubFoldersMutable),
      SLOT(AssetFolderBase, GetSubFolderMutableByName), SLOT(AssetFolderBase, GetSubFolderMutableById),
      SLOT(AssetFolderBase, MakeUniqueSubFolderName),   SLOT(AssetFolderBase, SetAttributes),
      SLOT(AssetFolderBase, ReservedD),                 SLOT(AssetFolderBase, RebuildPaths),
      SLOT(AssetFolderBase, ReservedE),
  });
}

// Four interfaces are checked separately. Offsets are only comparable within one class's vtable.
TEST(OperationOrder, AssetIteratorResultProvider) {
  ExpectAscending({SLOT(IAsset, GetDisplayText), SLOT(IAsset, GetItemName), SLOT(IAsset, GetAssetType),
                   SLOT(IAsset, GetAssetFlags), SLOT(IAsset, GetSize), SLOT(IAsset, ConvertToXML)});
  ExpectAscending({SLOT(IAssetIterator, Start), SLOT(IAssetIterator, NoOp), SLOT(IAssetIterator, Current),
                   SLOT(IAssetIterator, Increment), SLOT(IAssetIterator, IsPositioned),
                   SLOT(IAssetIterator, GetCount), SLOT(IAssetIterator, HasMore)});
  ExpectAscending({SLOT(IAssetQueryResult, GetAsset), SLOT(IAssetQueryResult, GetName),
                   SLOT(IAssetQueryResult, GetWeight), SLOT(IAssetQueryResult, GetKind),
                   SLOT(IAssetQueryResult, GetStatus)});
  // The provider's three operations are listed in the order Stores are taken from it and then
  // closed.
  ExpectAscending({SLOT(IOutputStoreProvider, GetTargetFolder), SLOT(IOutputStoreProvider, GetStores),
                   SLOT(IOutputStoreProvider, CloseStores)});
  // The iterator has no virtual destructor: Start is its first slot.
  EXPECT_EQ(Slot(&IAssetIterator::Start), 0);
}

// Only relative order is checked for each typed base, so members inherited from a primary base sit
// before the typed interface's own operations, as Itanium lays out a primary base first.
TEST(OperationOrder, TypedAssetsAndTheirBases) {
  // Each typed interface answers GetAssetType first, then its own operations;
  // its base adds the text operations after them.
  ExpectAscending({SLOT(EmailAssetBase, GetAssetType), SLOT(EmailAssetBase, GetMessageId),
                   SLOT(EmailAssetBase, WriteMIME), SLOT(EmailAssetBase, WriteMIMEToDataStream),
                   SLOT(EmailAssetBase, CopyToPSTMessage), SLOT(EmailAssetBase, GetDisplayText),
                   SLOT(EmailAssetBase, GetItemName), SLOT(EmailAssetBase, ConvertToXML)});
  // Contacts take GetItemId and WriteVCard where email has GetMessageId and the two MIME writers.
  ExpectAscending({SLOT(ContactAssetBase, GetAssetType), SLOT(ContactAssetBase, GetItemId),
                   SLOT(ContactAssetBase, WriteVCard), SLOT(ContactAssetBase, CopyToPSTMessage),
                   SLOT(ContactAssetBase, GetDisplayText), SLOT(ContactAssetBase, GetItemName),
                   SLOT(ContactAssetBase, ConvertToXML)});
  ExpectAscending({SLOT(CalendarAssetBase, GetAssetType), SLOT(CalendarAssetBase, GetItemId),
                   SLOT(CalendarAssetBase, WriteICalendar), SLOT(CalendarAssetBase, CopyToPSTMessage),
                   SLOT(CalendarAssetBase, GetDisplayText), SLOT(CalendarAssetBase, GetItemName),
                   SLOT(CalendarAssetBase, ConvertToXML)});
  // Tasks have no GetItemId, so WriteICalendar directly follows GetAssetType.
  ExpectAscending({SLOT(TaskAssetBase, GetAssetType), SLOT(TaskAssetBase, WriteICalendar),
                   SLOT(TaskAssetBase, CopyToPSTMessage), SLOT(TaskAssetBase, GetDisplayText),
                   SLOT(TaskAssetBase, GetItemName), SLOT(TaskAssetBase, ConvertToXML)});
  // The note base lists no ConvertToXML, so only its first five operations are ordered here.
  ExpectAscending({SLOT(NoteAssetBase, GetAssetType), SLOT(NoteAssetBase, WriteText),
                   SLOT(NoteAssetBase, CopyToPSTMessage), SLOT(NoteAssetBase, GetDisplayText),
                   SLOT(NoteAssetBase, GetItemName)});
  // Journals have no writer of their own: CopyToPSTMessage directly follows GetAssetType.
  ExpectAscending({SLOT(JournalAssetBase, GetAssetType), SLOT(JournalAssetBase, CopyToPSTMessage),
                   SLOT(JournalAssetBase, GetDisplayText), SLOT(JournalAssetBase, GetItemName),
                   SLOT(JournalAssetBase, ConvertToXML)});
}

#undef SLOT

}  // namespace
}  // namespace OrvaneMIMEEngineCommon

#endif
