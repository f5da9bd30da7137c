#pragma once
// Property-level comparison of a message with its copy in another personal-folder
// file: what the copy must keep of every message, attachment and recipient.
#include <string>
#include <vector>

#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"

namespace orvtest {

// Every property of `source` (its recipients' and attachments' too, embedded
// messages recursively) must be in `copy` with an equal value. Named properties are
// matched through each file's map (set and name or number); strings are compared
// as text, and the copy must hold them in its file's form (PT_UNICODE in a Unicode
// file); times are compared to the second. Not compared, because the copy writes
// them itself: the message's size and the four bookkeeping tags the copy skips,
// and of an embedded-message attachment its size, method, rendering position and
// data object (the embedded message is compared instead). Returns one line per
// difference, prefixed with `where`.
std::vector<std::string> CompareCopiedMessage(pstdb::message& source, pstdb::pst& sourceFile, pstdb::message& copy,
                                              pstdb::pst& copyFile, const std::string& where);

// The cells of the message's row in its folder's contents table that disagree
// with the message's own properties.
std::vector<std::string> CompareContentsRow(pstdb::table& contents, pstdb::message& message, const std::string& where);

}  // namespace orvtest
