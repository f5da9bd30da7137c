/*
 * Names property tags as 32-bit constants. The identifier sits in the high half and the type in
 * the low half, using the type codes of prop_type in property_bag.h. tag_id, tag_type and make_tag
 * split and rebuild that layout, and tag_name_id_bucket builds tags at run time. Whether a stored
 * value is found by one of these tags depends on the low half, through prop_type_fits, and
 * read_as_text uses the same half to choose a text read. Tags that share an identifier but not a
 * type can therefore reach the same stored property.
 */
#pragma once
// Names of the property tags (identifier in the high 16 bits, value type in the
// low 16) that the readers, converters and writers use: a tag is named once here.
#include <cstdint>

namespace pstdb {

using prop_tag = std::uint32_t;

// The identifier and the type of a tag, and a tag made of them.
constexpr std::uint16_t tag_id(prop_tag tag) { return static_cast<std::uint16_t>(tag >> 16); }
// Keeps only the low 16 bits, so tag_subject (0x0037001F) gives 0x001F, prop_type_unicode, and
// tag_id of it gives 0x0037.
constexpr std::uint16_t tag_type(prop_tag tag) { return static_cast<std::uint16_t>(tag & 0xFFFF); }
// The identifier is widened to 32 bits before the shift, so no bits are lost; make_tag(0x0037,
// 0x001F) rebuilds tag_subject exactly.
constexpr prop_tag make_tag(std::uint16_t id, std::uint16_t type) { return (prop_tag{id} << 16) | type; }

// An inline namespace, so that a file that spells many tags can take just them
// with `using namespace pstdb::tags;`.
inline namespace tags {

// The named-property map's own streams (node 0x61).
inline constexpr prop_tag tag_name_id_bucket_count = 0x00010003;
// The three streams have binary type (0x0102) and ids 2 to 4, following the bucket count, which is
// a 32-bit long at id 1.
inline constexpr prop_tag tag_name_id_guid_stream = 0x00020102;
inline constexpr prop_tag tag_name_id_entry_stream = 0x00030102;
inline constexpr prop_tag tag_name_id_string_stream = 0x00040102;
// The records of one hash bucket of the map.
constexpr prop_tag tag_name_id_bucket(std::uint32_t bucket) {
  // The bucket number is added to the identifier 0x1000 and the type is binary, so bucket 0 gives
  // 0x10000102 and bucket 5 gives 0x10050102.
  return make_tag(static_cast<std::uint16_t>(0x1000 + bucket), 0x0102);
}

// Message envelope.
inline constexpr prop_tag tag_importance = 0x00170003;
inline constexpr prop_tag tag_message_class = 0x001A001F;
inline constexpr prop_tag tag_priority = 0x00260003;
inline constexpr prop_tag tag_sensitivity = 0x00360003;
// Type 0x001F is in the same prop_type_fits family as 8-bit text (0x001E), so this tag also finds
// a subject stored as 8-bit text.
inline constexpr prop_tag tag_subject = 0x0037001F;
// FILETIME type 0x0040 shares a family with apptime (0x0007), so a value stored as apptime is
// found too, and read_prop_time_t throws not_implemented on it.
inline constexpr prop_tag tag_client_submit_time = 0x00390040;
inline constexpr prop_tag tag_received_by_entryid = 0x003F0102;
inline constexpr prop_tag tag_received_by_name = 0x0040001F;
inline constexpr prop_tag tag_sent_representing_entryid = 0x00410102;
inline constexpr prop_tag tag_sent_representing_name = 0x0042001F;
inline constexpr prop_tag tag_reply_recipient_entries = 0x004F0102;
inline constexpr prop_tag tag_reply_recipient_names = 0x0050001F;
inline constexpr prop_tag tag_message_to_me = 0x0057000B;
// Boolean 0x000B is in one family with the 16- and 32-bit integers, so an integer stored under
// this id fits the tag as well.
inline constexpr prop_tag tag_message_cc_me = 0x0058000B;
inline constexpr prop_tag tag_start_date = 0x00600040;
inline constexpr prop_tag tag_end_date = 0x00610040;
inline constexpr prop_tag tag_response_requested = 0x0063000B;
inline constexpr prop_tag tag_sent_representing_addrtype = 0x0064001F;
inline constexpr prop_tag tag_sent_representing_email = 0x0065001F;
inline constexpr prop_tag tag_conversation_topic = 0x0070001F;
inline constexpr prop_tag tag_conversation_index = 0x00710102;
inline constexpr prop_tag tag_received_by_addrtype = 0x0075001F;
inline constexpr prop_tag tag_received_by_email = 0x0076001F;
inline constexpr prop_tag tag_transport_headers = 0x007D001F;
// Same id as tag_transport_headers, with 8-bit type 0x001E instead of 0x001F; both are text types,
// so either tag fits a value stored with either type.
inline constexpr prop_tag tag_transport_headers_string8 = 0x007D001E;
inline constexpr prop_tag tag_recipient_type = 0x0C150003;
inline constexpr prop_tag tag_sender_entryid = 0x0C190102;
inline constexpr prop_tag tag_sender_name = 0x0C1A001F;
inline constexpr prop_tag tag_sender_addrtype = 0x0C1E001F;
inline constexpr prop_tag tag_sender_email = 0x0C1F001F;
inline constexpr prop_tag tag_display_bcc = 0x0E02001F;
inline constexpr prop_tag tag_display_cc = 0x0E03001F;
inline constexpr prop_tag tag_display_to = 0x0E04001F;
inline constexpr prop_tag tag_delivery_time = 0x0E060040;
inline constexpr prop_tag tag_message_flags = 0x0E070003;
inline constexpr prop_tag tag_message_size = 0x0E080003;
inline constexpr prop_tag tag_responsibility = 0x0E0F000B;
inline constexpr prop_tag tag_message_status = 0x0E170003;
inline constexpr prop_tag tag_has_attach = 0x0E1B000B;
inline constexpr prop_tag tag_rtf_in_sync = 0x0E1F000B;
inline constexpr prop_tag tag_record_key = 0x0FF90102;
inline constexpr prop_tag tag_object_type = 0x0FFE0003;
inline constexpr prop_tag tag_entryid = 0x0FFF0102;
inline constexpr prop_tag tag_item_temporary_flags = 0x10970003;
inline constexpr prop_tag tag_creation_time = 0x30070040;
inline constexpr prop_tag tag_last_modification_time = 0x30080040;
inline constexpr prop_tag tag_search_key = 0x300B0102;
inline constexpr prop_tag tag_internet_cpid = 0x3FDE0003;
inline constexpr prop_tag tag_reply_recipient_addresses = 0x3FFC001F;
inline constexpr prop_tag tag_sender_smtp_address = 0x5D01001F;
inline constexpr prop_tag tag_sent_representing_smtp_address = 0x5D02001F;
inline constexpr prop_tag tag_secure_submit_flags = 0x65C60003;

// Internet headers kept as properties.
inline constexpr prop_tag tag_internet_message_id = 0x1035001F;
inline constexpr prop_tag tag_internet_references = 0x1039001F;
inline constexpr prop_tag tag_in_reply_to = 0x1042001F;
inline constexpr prop_tag tag_return_path = 0x1046001F;

// Bodies.
inline constexpr prop_tag tag_body = 0x1000001F;
// A binary tag, so read_as_text is false for it, and a value stored with a text type is read byte
// for byte.
inline constexpr prop_tag tag_rtf_compressed = 0x10090102;
// Reads the HTML body as bytes; tag_html_unicode names the same id with type 0x001F, which
// read_as_text takes as text.
inline constexpr prop_tag tag_html = 0x10130102;
// The HTML body where a writer stored it as a Unicode string: read as text.
inline constexpr prop_tag tag_html_unicode = 0x1013001F;

// Replication columns of the folder tables.
inline constexpr prop_tag tag_repl_item_id = 0x0E300003;
// The contents-table template lists the item id with a binary type.
inline constexpr prop_tag tag_repl_item_id_binary = 0x0E300102;
// Type 0x0014 belongs to no family in prop_type_fits, so only a value stored with exactly this
// type, or a read with type 0, matches. Its 8 bytes are written through write_u64_prop.
inline constexpr prop_tag tag_repl_change_num = 0x0E330014;
inline constexpr prop_tag tag_repl_version_history = 0x0E340102;
inline constexpr prop_tag tag_repl_flags = 0x0E380003;
inline constexpr prop_tag tag_repl_copied_from_version_history = 0x0E3C0102;
inline constexpr prop_tag tag_repl_copied_from_item_id = 0x0E3D0102;

// Addresses (recipients, address-book entries).
inline constexpr prop_tag tag_display_name = 0x3001001F;
// Address strings use type 0x001F. write_wstring_prop stores that type as UTF-16LE, and the 8-bit
// form uses the database's encoding.
inline constexpr prop_tag tag_addrtype = 0x3002001F;
inline constexpr prop_tag tag_email_address = 0x3003001F;
inline constexpr prop_tag tag_display_type = 0x39000003;
inline constexpr prop_tag tag_smtp_address = 0x39FE001F;
inline constexpr prop_tag tag_display_name_printable = 0x39FF001F;
inline constexpr prop_tag tag_further_address = 0x403E001F;
inline constexpr prop_tag tag_recipient_display_name = 0x5FF6001F;
inline constexpr prop_tag tag_recipient_flags = 0x5FFD0003;
inline constexpr prop_tag tag_recipient_track_status = 0x5FFF0003;

// Bookkeeping that a copied message does not carry over.
inline constexpr prop_tag tag_pst_bookkeeping_6704 = 0x6704000B;
// These ids mix boolean (0x000B) and 64-bit (0x0014) types. A read of 0x6743 or 0x67F4 with any
// other nonzero type finds nothing, since 0x0014 is in no family.
inline constexpr prop_tag tag_pst_bookkeeping_6742 = 0x6742000B;
inline constexpr prop_tag tag_pst_bookkeeping_6743 = 0x67430014;
inline constexpr prop_tag tag_pst_bookkeeping_67f4 = 0x67F40014;

// Store and folders.
inline constexpr prop_tag tag_valid_folder_mask = 0x35DF0003;
// Entry ids are binary (0x0102), which prop_type_fits groups with text, object and GUID types, so
// a value stored with any of those is found.
inline constexpr prop_tag tag_ipm_subtree_entryid = 0x35E00102;
inline constexpr prop_tag tag_ipm_wastebasket_entryid = 0x35E30102;
inline constexpr prop_tag tag_finder_entryid = 0x35E70102;
inline constexpr prop_tag tag_content_count = 0x36020003;
inline constexpr prop_tag tag_content_unread = 0x36030003;
inline constexpr prop_tag tag_subfolders = 0x360A000B;
inline constexpr prop_tag tag_container_class = 0x3613001F;
inline constexpr prop_tag tag_pst_hidden_count = 0x66350003;
inline constexpr prop_tag tag_pst_hidden_unread = 0x66360003;
// 32-bit longs of 4 bytes or less, which write_inline_prop keeps in the entry itself rather than
// on the heap.
inline constexpr prop_tag tag_ltp_parent_nid = 0x67F10003;
inline constexpr prop_tag tag_ltp_row_id = 0x67F20003;
inline constexpr prop_tag tag_ltp_row_version = 0x67F30003;

// Attachments.
inline constexpr prop_tag tag_attach_size = 0x0E200003;
// This tag and tag_attach_data_obj share id 0x3701 and differ only in type (0x0102 vs 0x000D).
// Both are in one family, so either tag finds the attachment data whichever type it was stored
// with.
inline constexpr prop_tag tag_attach_data_bin = 0x37010102;
inline constexpr prop_tag tag_attach_data_obj = 0x3701000D;
inline constexpr prop_tag tag_attach_extension = 0x3703001F;
inline constexpr prop_tag tag_attach_filename = 0x3704001F;
inline constexpr prop_tag tag_attach_method = 0x37050003;
inline constexpr prop_tag tag_attach_long_filename = 0x3707001F;
inline constexpr prop_tag tag_rendering_position = 0x370B0003;
inline constexpr prop_tag tag_attach_mime_tag = 0x370E001F;
inline constexpr prop_tag tag_attach_content_id = 0x3712001F;
inline constexpr prop_tag tag_attach_content_location = 0x3713001F;
inline constexpr prop_tag tag_attachment_flags = 0x7FFD0003;
inline constexpr prop_tag tag_attachment_hidden = 0x7FFF000B;

// Contacts.
inline constexpr prop_tag tag_account = 0x3A00001F;
inline constexpr prop_tag tag_callback_telephone_number = 0x3A02001F;
inline constexpr prop_tag tag_generation = 0x3A05001F;
inline constexpr prop_tag tag_given_name = 0x3A06001F;
inline constexpr prop_tag tag_government_id_number = 0x3A07001F;
inline constexpr prop_tag tag_business_telephone_number = 0x3A08001F;
inline constexpr prop_tag tag_home_telephone_number = 0x3A09001F;
inline constexpr prop_tag tag_language = 0x3A0C001F;
inline constexpr prop_tag tag_location = 0x3A0D001F;
inline constexpr prop_tag tag_organizational_id_number = 0x3A10001F;
inline constexpr prop_tag tag_surname = 0x3A11001F;
inline constexpr prop_tag tag_company_name = 0x3A16001F;
inline constexpr prop_tag tag_title = 0x3A17001F;
inline constexpr prop_tag tag_department_name = 0x3A18001F;
inline constexpr prop_tag tag_office_location = 0x3A19001F;
inline constexpr prop_tag tag_primary_telephone_number = 0x3A1A001F;
inline constexpr prop_tag tag_business2_telephone_number = 0x3A1B001F;
inline constexpr prop_tag tag_mobile_telephone_number = 0x3A1C001F;
inline constexpr prop_tag tag_radio_telephone_number = 0x3A1D001F;
inline constexpr prop_tag tag_car_telephone_number = 0x3A1E001F;
inline constexpr prop_tag tag_other_telephone_number = 0x3A1F001F;
inline constexpr prop_tag tag_pager_telephone_number = 0x3A21001F;
inline constexpr prop_tag tag_primary_fax_number = 0x3A23001F;
inline constexpr prop_tag tag_business_fax_number = 0x3A24001F;
inline constexpr prop_tag tag_home_fax_number = 0x3A25001F;
inline constexpr prop_tag tag_telex_number = 0x3A2C001F;
inline constexpr prop_tag tag_isdn_number = 0x3A2D001F;
inline constexpr prop_tag tag_assistant_telephone_number = 0x3A2E001F;
inline constexpr prop_tag tag_home2_telephone_number = 0x3A2F001F;
inline constexpr prop_tag tag_assistant = 0x3A30001F;
// A boolean read by this tag also fits a 16- or 32-bit integer stored under 0x3A40.
inline constexpr prop_tag tag_send_rich_info = 0x3A40000B;
// Dates of type 0x0040; read_prop_time_t gives seconds since 1970, truncated toward zero.
inline constexpr prop_tag tag_wedding_anniversary = 0x3A410040;
inline constexpr prop_tag tag_birthday = 0x3A420040;
inline constexpr prop_tag tag_hobbies = 0x3A43001F;
inline constexpr prop_tag tag_middle_name = 0x3A44001F;
inline constexpr prop_tag tag_display_name_prefix = 0x3A45001F;
inline constexpr prop_tag tag_profession = 0x3A46001F;
inline constexpr prop_tag tag_referred_by_name = 0x3A47001F;
inline constexpr prop_tag tag_spouse_name = 0x3A48001F;
inline constexpr prop_tag tag_customer_id = 0x3A4A001F;
inline constexpr prop_tag tag_tty_tdd_phone_number = 0x3A4B001F;
inline constexpr prop_tag tag_ftp_site = 0x3A4C001F;
// Type 0x0002 is 16-bit, so the value fits in the entry (write_inline_prop), and a stored long or
// boolean also fits this tag.
inline constexpr prop_tag tag_gender = 0x3A4D0002;
inline constexpr prop_tag tag_manager_name = 0x3A4E001F;
inline constexpr prop_tag tag_nickname = 0x3A4F001F;
inline constexpr prop_tag tag_personal_home_page = 0x3A50001F;
inline constexpr prop_tag tag_business_home_page = 0x3A51001F;
inline constexpr prop_tag tag_company_main_telephone_number = 0x3A57001F;
// Multi-valued Unicode 0x101F is grouped with PT_MV_STRING8 and PT_MV_BINARY. Its items are read
// by ReadMultiStringProp and written by write_mv_string_prop.
inline constexpr prop_tag tag_children_names = 0x3A58101F;
inline constexpr prop_tag tag_home_address_city = 0x3A59001F;
inline constexpr prop_tag tag_home_address_country = 0x3A5A001F;
inline constexpr prop_tag tag_home_address_postal_code = 0x3A5B001F;
inline constexpr prop_tag tag_home_address_state_or_province = 0x3A5C001F;
inline constexpr prop_tag tag_home_address_street = 0x3A5D001F;
inline constexpr prop_tag tag_home_address_post_office_box = 0x3A5E001F;
// The other-address ids run parallel to the home-address ids, 6 higher: home city 0x3A59 becomes
// 0x3A5F, and so on through the post office box, 0x3A5E becoming 0x3A64.
inline constexpr prop_tag tag_other_address_city = 0x3A5F001F;
inline constexpr prop_tag tag_other_address_country = 0x3A60001F;
inline constexpr prop_tag tag_other_address_postal_code = 0x3A61001F;
inline constexpr prop_tag tag_other_address_state_or_province = 0x3A62001F;
inline constexpr prop_tag tag_other_address_street = 0x3A63001F;
inline constexpr prop_tag tag_other_address_post_office_box = 0x3A64001F;

}  // namespace tags

}  // namespace pstdb
