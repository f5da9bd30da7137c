#pragma once
// Copying messages into a writable personal-folder file, and the small write
// operations that MIME-to-PST conversion shares: embedded-message attachments,
// the attachment table on first use, named 32-bit properties, and saving a
// message that has been filled.
//
// Everything throws the property layer's and the node database's errors; nothing
// is committed here (the database's pending state reaches the file at its next
// commit). Used by one thread at a time, like the pstdb::pst objects it works on.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "mime/ItemLosses.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/name_id_map.h"
#include "pstdb/ltp/pst.h"

namespace OrvaneMIMEEngineCommon {

// Copies the properties (but for the message size and the file's own bookkeeping
// tags), recipients and attachments of `source`
// into `dest`, embedded messages recursively; named property ids are remapped to
// the destination's map. Strings land as PT_UNICODE in a Unicode file and as
// PT_STRING8 in the destination's code page in an ANSI one. Does not save `dest`.
// A property, recipient row, attachment or embedded message of the source that
// cannot be read is left out and recorded in `losses`; errors of the
// destination's tables pass out.
void CopyPSTMessage(const std::shared_ptr<pstdb::message>& source, pstdb::pst& sourceFile,
                    const std::shared_ptr<pstdb::message>& dest, pstdb::pst& destFile, ItemLosses& losses);

// Copies one value of `source` (tag t) into `dest` under tag u, and into the cell
// of dest's row in `rowTable` (when given and it has the column).
void CopyPropertyValue(pstdb::prop_tag t, pstdb::prop_tag u, const pstdb::const_property_object& source,
                       pstdb::property_bag& dest, pstdb::table* rowTable);

// The tag with the destination file's id of a named property (added to the
// destination's map when missing); tags below 0x8000 unchanged.
// pstdb::key_not_found<unsigned short> for a source id with no entry.
pstdb::prop_tag RemapNamedPropTag(pstdb::prop_tag tag, pstdb::pst& sourceFile, pstdb::pst& destFile);
std::uint16_t MapNamedPropByName(pstdb::name_id_map& map, const pstdb::guid& set, const std::wstring& name,
                                 bool create);
std::uint16_t MapNamedPropById(pstdb::name_id_map& map, const pstdb::guid& set, std::uint32_t lid, bool create);
std::uint16_t GetNamedPropId(pstdb::pst& file, const pstdb::guid& set, std::uint32_t lid, bool create);
// Writes a PT_LONG named property (created in the map when missing) through SetProperty.
void SetNamedLongProperty(pstdb::message& message, pstdb::pst& file, std::uint32_t lid, const pstdb::guid& set,
                          std::uint32_t value);

// Appends a copy of every source row; saves the destination table. A row that
// cannot be read is left out and recorded in `losses` as "recipient row N".
void CopyRecipients(pstdb::table& source, pstdb::pst& sourceFile, pstdb::table& dest, pstdb::pst& destFile,
                    ItemLosses& losses);

// A new attachment of `parent` holding a new, empty embedded message of that class;
// the embedded message is returned (saved once, to be filled and saved again).
std::shared_ptr<pstdb::message> AddEmbeddedMessageAttachment(const std::shared_ptr<pstdb::message>& parent,
                                                             const std::wstring& messageClass);
// Gives the message its attachment table (from the file's template 0x671) when it has none.
void EnsureAttachmentTable(pstdb::message& message);
// Finishes a message being built: attachment sizes and data objects of its
// embedded messages, its tables, PR_MESSAGE_SIZE, its node, its folder's contents
// table (unless the message defers row saves to its store's commit), and its
// folder's unread count when its read flag changed since the last save.
void MessageSave(const std::shared_ptr<pstdb::message>& message);
// Bytes of the values of a bag (longs 4, booleans 1, strings their stored size, times 8).
std::uint64_t SumPropertySizes(const pstdb::property_bag& bag);
// A PT_MV_SYSTIME property as seconds since 1970 (truncated toward zero).
std::vector<std::int64_t> ReadMultiTimeProp(const pstdb::const_property_object& object, pstdb::prop_tag tag);

// A new attachment node under the message (a subnode of its node) with a row in
// its attachment table; its id goes to `attachmentId`. The caller fills and saves it.
pstdb::property_bag CreateAttachment(pstdb::message& message, std::uint32_t& attachmentId);

// 16 random bytes, for PR_SEARCH_KEY of new messages.
std::vector<std::uint8_t> NewSearchKey();

// Writes text under the tag's id as the destination file keeps strings:
// PT_STRING8 (its code page) in an ANSI file, PT_UNICODE otherwise. Nothing for
// an empty text. Returns the tag written.
pstdb::prop_tag WriteTextProperty(pstdb::property_bag& bag, pstdb::prop_tag tag, const std::wstring& text);
// The tag of a string property as the file of `bag` keeps strings.
pstdb::prop_tag StringTagFor(const pstdb::property_bag& bag, pstdb::prop_tag tag);

}  // namespace OrvaneMIMEEngineCommon
