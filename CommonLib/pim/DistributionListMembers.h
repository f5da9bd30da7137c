#pragma once
// The members of an Outlook distribution list (IPM.DistList): the entry IDs of
// its member list, each a one-off entry (a name and an address kept in the
// list) or a wrapped entry that points at a contact or a list of the same
// file, with the one-off snapshot Outlook keeps beside each.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/TextEncoding.h"
#include "mime/ItemLosses.h"
#include "pstdb/ltp/message.h"

namespace OrvaneMIMEEngineCommon {

struct DistributionListMember {
  std::wstring name;
  std::wstring addressType;  // "SMTP", "EX", ... as stored; empty when unknown
  std::wstring address;
};

// Reads the members of a list message: the member entries under `membersTag`
// and the one-off snapshots under `oneOffTag` (either may be 0 or absent), in
// list order. A member that points at a contact of this file (a message
// entry ID carrying `storeRecordKey`, or any when that is empty) is named and
// addressed by that contact: `contactEmail(contact, index)` gives its e-mail
// address (index 0 to 2, empty when it has none); the snapshot is used
// otherwise. A property that cannot be read or split is recorded in `losses`
// and the members come from the other; a contact that cannot be read leaves
// the snapshot.
std::vector<DistributionListMember> ReadDistributionListMembers(
    pstdb::message& list, std::uint32_t membersTag, std::uint32_t oneOffTag,
    const std::vector<std::uint8_t>& storeRecordKey, const OrvaneStringUtilities::TextEncodingInfoPtr& encoding,
    const std::function<std::wstring(pstdb::message&, int)>& contactEmail, ItemLosses& losses);

}  // namespace OrvaneMIMEEngineCommon
