#include "pstdb/ltp/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pstdb/ltp/ltp_errors.h"
#include "support/ltp_test_util.h"

using namespace ltptest;

namespace {

bytes read_all(pstdb::hnid_stream_device device) {
  bytes out;
  char chunk[1000];
  for (std::streamsize n; (n = device.read(chunk, sizeof chunk)) > 0;) out.insert(out.end(), chunk, chunk + n);
  return out;
}

// An OLE object's data is the storage in the subnode its data object
// ({node id, size}) names, or the binary value a writer kept instead; a data
// object too short for both fields, or naming a subnode the attachment lacks,
// throws.
TEST(Attachment, ObjectDataIsTheStorageItsDataObjectNames) {
  bytes storage(20000);  // more than one data block
  for (std::size_t i = 0; i < storage.size(); ++i) storage[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  pc_prop object(0x3701, pstdb::prop_type_object, 0, storage, true, 0x80E9);
  object.object = true;
  struct Case {
    const char* name;
    pc_prop data;
    bytes expected;
    const char* error;  // empty: no error
  };
  const Case cases[] = {
      {"a storage in a subnode", object, storage, ""},
      {"kept as binary", {0x3701, pstdb::prop_type_binary, 0, bytes{1, 2, 3}, true}, bytes{1, 2, 3}, ""},
      {"a data object of 6 bytes", {0x3701, pstdb::prop_type_object, 0, bytes{0xE9, 0x80, 0, 0, 0, 0}, true}, {},
       "attachment 0x8025 data object: read of 4 bytes at offset 4 runs past its end (6 bytes)"},
      {"a subnode the attachment lacks",
       {0x3701, pstdb::prop_type_object, 0, bytes{0xE9, 0x80, 0, 0, 3, 0, 0, 0}, true}, {}, "key not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pstdb::attachment attachment(pstdb::property_bag(make_pc(0x8025, {c.data, {0x3705, 0x0003, 6}})));
    if (*c.error) {
      try {
        read_all(attachment.open_object_data());
        ADD_FAILURE() << "no error";
      } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), c.error);
      }
    } else {
      EXPECT_EQ(read_all(attachment.open_object_data()), c.expected);
    }
  }
}

}  // namespace
