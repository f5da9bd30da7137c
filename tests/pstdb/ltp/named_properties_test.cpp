#include "pstdb/ltp/named_properties.h"

#include <gtest/gtest.h>

#include "support/PropertyJson.h"

namespace {

// Each property set as its text and as the bytes a file's GUID stream holds
// (Data1-3 little-endian): a constant built from the wrong fields, or in the
// wrong order, matches neither.
TEST(NamedProperties, PropertySetsMatchTheirTextAndDiskBytes) {
  struct Row {
    const char* name;
    const pstdb::guid* set;
    const char* text;
    const char* disk;
  };
  // No set has Data2 or Data3 other than 0: this one shows their byte order.
  constexpr pstdb::guid mixed =
      pstdb::guid::of(0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF});
  const Row rows[] = {
      {"PS_MAPI", &pstdb::ps_mapi, "{00020328-0000-0000-C000-000000000046}", "2803020000000000c000000000000046"},
      {"PS_PUBLIC_STRINGS", &pstdb::ps_public_strings, "{00020329-0000-0000-C000-000000000046}",
       "2903020000000000c000000000000046"},
      {"PS_INTERNET_HEADERS", &pstdb::ps_internet_headers, "{00020386-0000-0000-C000-000000000046}",
       "8603020000000000c000000000000046"},
      {"PSETID_Appointment", &pstdb::psetid_appointment, "{00062002-0000-0000-C000-000000000046}",
       "0220060000000000c000000000000046"},
      {"PSETID_Task", &pstdb::psetid_task, "{00062003-0000-0000-C000-000000000046}",
       "0320060000000000c000000000000046"},
      {"PSETID_Address", &pstdb::psetid_address, "{00062004-0000-0000-C000-000000000046}",
       "0420060000000000c000000000000046"},
      {"PSETID_Common", &pstdb::psetid_common, "{00062008-0000-0000-C000-000000000046}",
       "0820060000000000c000000000000046"},
      {"PSETID_Log", &pstdb::psetid_log, "{0006200A-0000-0000-C000-000000000046}", "0a20060000000000c000000000000046"},
      {"null GUID", &pstdb::ps_none, "{00000000-0000-0000-0000-000000000000}", "00000000000000000000000000000000"},
      {"every field", &mixed, "{12345678-9ABC-DEF0-0123-456789ABCDEF}", "78563412bc9af0de0123456789abcdef"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(orvtest::HexText(row.set->bytes), row.disk);
    EXPECT_EQ(row.set->to_string(), row.text);
    EXPECT_EQ(pstdb::guid::from_string(row.text), *row.set);
  }
}

}  // namespace
