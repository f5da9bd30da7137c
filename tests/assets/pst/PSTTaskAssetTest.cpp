// Tasks rendered through their asset, from files our PST writer makes.
#include "assets/pst/PSTTaskAsset.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "assets/AssetTypes.h"
#include "pim/PIMPropertySupport.h"
#include "pim/PimTestSupport.h"
#include "pstdb/ltp/ndb_node_view.h"
#include "pstwrite/PSTMessageCopy.h"
#include "support/PSTTestStore.h"
#include "support/ScopedZone.h"
#include "support/TestSupport.h"

namespace {

using namespace OrvaneMIMEEngineCommon;

// Converts Unix seconds to a FILETIME: 100-nanosecond ticks since 1601, so 1586908800 becomes
// 1586908800 × 10^7 plus the fixed 1601-to-1970 offset.
std::uint64_t Filetime(std::int64_t unix) { return static_cast<std::uint64_t>(unix * 10000000 + 116444736000000000LL); }

// A task marked complete says so: STATUS, PERCENT-COMPLETE and COMPLETED, as
// python-icalendar reads them.
TEST(PSTTaskAsset, ACompletedTaskSaysSo) {
  // The expected lines below are in UTC, so the host zone is pinned to UTC for the test.
  orvtest::ScopedZone host("UTC");
  orvtest::TempDir tmp;
  const auto path = tmp.path() / "tasks.pst";
  const std::int64_t april15 = 1586908800;  // 2020-04-15 00:00 UTC
  std::uint32_t id = 0;
  {
    // Writing happens in this inner scope so the writable store is closed before the file is
    // reopened read-only below.
    auto store = orvtest::OpenPSTStore(path, true);
    auto& map = store->GetPSTFile()->store_name_id_map();
    // A named-property tag puts the id mapped from the task set in the high 16 bits and the MAPI
    // property type in the low 16 bits.
    auto tag = [&](std::uint32_t lid, std::uint16_t type) {
      return (static_cast<std::uint32_t>(MapNamedPropById(map, pstdb::psetid_task, lid, true)) << 16) | type;
    };
    auto tasks = std::dynamic_pointer_cast<PSTAssetFolder>(store->GetDefaultFolderMutable(AssetKindTask, true));
    ASSERT_TRUE(tasks);
    auto task = tasks->CreatePSTMessage(tasks->GetPSTFolder(), L"IPM.Task");
    auto& bag = task->get_property_bag();
    bag.write_wstring_prop(pstdb::tag_subject, L"File the tax return");
    bag.write_u64_prop(tag(0x8105, 0x0040), Filetime(april15));
    bag.write_inline_prop(tag(0x8101, 0x0003), 2);
    // The fraction 1.0 is stored as the raw bits of a double and is expected to come out as
    // PERCENT-COMPLETE:100.
    bag.write_u64_prop(tag(0x8102, 0x0005), std::bit_cast<std::uint64_t>(1.0));
    bag.write_inline_prop(tag(0x811C, 0x000B), 1);
    bag.write_u64_prop(tag(0x810F, 0x0040), Filetime(april15));
    MessageSave(task);
    // The node id is kept so the reopened store can find this message directly.
    id = task->get_id();
    tasks->EndWrite(nullptr, nullptr, nullptr);
    store->CommitWrites(nullptr);
    store->Close(nullptr, nullptr);
  }
  auto store = orvtest::OpenPSTStore(path, false);
  // The message is looked up by that node id in the read-only store.
  auto message = pstdb::make_message_ptr(pstdb::lookup_node_view(store->GetPSTFile()->get_db(), id), nullptr);
  const auto asset = std::make_shared<PSTTaskAsset>(store, message);
  std::ostringstream out;
  ASSERT_TRUE(asset->WriteICalendar(out, nullptr, nullptr));
  // UUIDs differ on each run, so they are masked before the text is searched.
  const std::string text = pimtest::MaskUUIDs(out.str());
  EXPECT_NE(text.find("\r\nDUE;VALUE=DATE:20200415\r\nSTATUS:COMPLETED\r\nPERCENT-COMPLETE:100"
                      "\r\nCOMPLETED:20200415T000000Z\r\n"),
            std::string::npos)
      << text;
  store->Close(nullptr, nullptr);

  const auto read = orvtest::ReadTodoWithPythonICalendar(
      text, "print(todo['STATUS'], int(todo['PERCENT-COMPLETE']), todo.decoded('COMPLETED').isoformat())\n");
  // Without python3-icalendar the second check cannot run.
  if (!read) GTEST_SKIP() << "python3-icalendar missing";
  EXPECT_EQ(*read, "COMPLETED 100 2020-04-15T00:00:00+00:00\n");
}

}  // namespace
