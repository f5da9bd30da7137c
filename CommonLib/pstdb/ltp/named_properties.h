#pragma once
// The named properties the readers, converters and writers use: their property
// sets and their numeric ids (LIDs) or string names, each named once here. What
// property id one has in a file, its named-property map says (name_id_map.h).
#include <array>
#include <cstdint>
#include <string>

namespace pstdb {

// A GUID in its on-disk byte order (Data1-3 little-endian, then 8 bytes).
struct guid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const guid&) const = default;
  auto operator<=>(const guid&) const = default;
  // From "{00020328-0000-0000-C000-000000000046}" style text (braces optional);
  // std::invalid_argument unless it holds 32 hex digits.
  static guid from_string(const std::string& text);
  std::string to_string() const;
  // From the fields in the order the text writes them, for constants.
  static constexpr guid of(std::uint32_t data1, std::uint16_t data2, std::uint16_t data3,
                           std::array<std::uint8_t, 8> data4) {
    guid g;
    for (int i = 0; i < 4; ++i) g.bytes[i] = static_cast<std::uint8_t>(data1 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[4 + i] = static_cast<std::uint8_t>(data2 >> (8 * i));
    for (int i = 0; i < 2; ++i) g.bytes[6 + i] = static_cast<std::uint8_t>(data3 >> (8 * i));
    for (int i = 0; i < 8; ++i) g.bytes[8 + i] = data4[i];
    return g;
  }
};

// An inline namespace, so that a file that spells many of them can take just
// these names with `using namespace pstdb::named_props;`.
inline namespace named_props {

// The property sets. Every one but the null GUID ends in C000-000000000046.
inline constexpr std::array<std::uint8_t, 8> mapi_guid_tail = {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// The null GUID.
inline constexpr guid ps_none{};
// PS_MAPI {00020328-0000-0000-C000-000000000046}
inline constexpr guid ps_mapi = guid::of(0x00020328, 0, 0, mapi_guid_tail);
// PS_PUBLIC_STRINGS {00020329-0000-0000-C000-000000000046}
inline constexpr guid ps_public_strings = guid::of(0x00020329, 0, 0, mapi_guid_tail);
// PS_INTERNET_HEADERS {00020386-0000-0000-C000-000000000046}
inline constexpr guid ps_internet_headers = guid::of(0x00020386, 0, 0, mapi_guid_tail);
// PSETID_Appointment {00062002-0000-0000-C000-000000000046}
inline constexpr guid psetid_appointment = guid::of(0x00062002, 0, 0, mapi_guid_tail);
// PSETID_Task {00062003-0000-0000-C000-000000000046}
inline constexpr guid psetid_task = guid::of(0x00062003, 0, 0, mapi_guid_tail);
// PSETID_Address {00062004-0000-0000-C000-000000000046}
inline constexpr guid psetid_address = guid::of(0x00062004, 0, 0, mapi_guid_tail);
// PSETID_Common {00062008-0000-0000-C000-000000000046}
inline constexpr guid psetid_common = guid::of(0x00062008, 0, 0, mapi_guid_tail);
// PSETID_Log {0006200A-0000-0000-C000-000000000046}
inline constexpr guid psetid_log = guid::of(0x0006200A, 0, 0, mapi_guid_tail);

// PSETID_Address: contacts and distribution lists.
inline constexpr std::uint32_t lid_address_800e = 0x800E;  // resolved with the rest, never written
inline constexpr std::uint32_t lid_home_address = 0x801A;
inline constexpr std::uint32_t lid_work_address = 0x801B;
inline constexpr std::uint32_t lid_other_address = 0x801C;
inline constexpr std::uint32_t lid_mailing_address_selector = 0x8022;  // which address is the mailing one
inline constexpr std::uint32_t lid_work_address_street = 0x8045;
inline constexpr std::uint32_t lid_work_address_city = 0x8046;
inline constexpr std::uint32_t lid_work_address_state = 0x8047;
inline constexpr std::uint32_t lid_work_address_postal_code = 0x8048;
inline constexpr std::uint32_t lid_work_address_country = 0x8049;
inline constexpr std::uint32_t lid_work_address_post_office_box = 0x804A;
inline constexpr std::uint32_t lid_distribution_list_one_off_members = 0x8054;
inline constexpr std::uint32_t lid_distribution_list_members = 0x8055;
inline constexpr std::uint32_t lid_instant_messaging_address = 0x8062;
inline constexpr std::uint32_t lid_email1_display_name = 0x8080;
inline constexpr std::uint32_t lid_email1_address_type = 0x8082;
inline constexpr std::uint32_t lid_email1_address = 0x8083;
inline constexpr std::uint32_t lid_email1_original_display_name = 0x8084;
inline constexpr std::uint32_t lid_email2_display_name = 0x8090;
inline constexpr std::uint32_t lid_email2_address_type = 0x8092;
inline constexpr std::uint32_t lid_email2_address = 0x8093;
inline constexpr std::uint32_t lid_email2_original_display_name = 0x8094;
inline constexpr std::uint32_t lid_email3_display_name = 0x80A0;
inline constexpr std::uint32_t lid_email3_address_type = 0x80A2;
inline constexpr std::uint32_t lid_email3_address = 0x80A3;
inline constexpr std::uint32_t lid_email3_original_display_name = 0x80A4;

// PSETID_Task.
inline constexpr std::uint32_t lid_task_status = 0x8101;
inline constexpr std::uint32_t lid_percent_complete = 0x8102;
inline constexpr std::uint32_t lid_task_start_date = 0x8104;
inline constexpr std::uint32_t lid_task_due_date = 0x8105;
inline constexpr std::uint32_t lid_task_date_completed = 0x810F;
inline constexpr std::uint32_t lid_task_recurrence = 0x8116;
inline constexpr std::uint32_t lid_task_complete = 0x811C;
inline constexpr std::uint32_t lid_task_recurring = 0x8126;

// PSETID_Appointment.
inline constexpr std::uint32_t lid_appointment_sequence = 0x8201;
inline constexpr std::uint32_t lid_busy_status = 0x8205;
inline constexpr std::uint32_t lid_location = 0x8208;
inline constexpr std::uint32_t lid_appointment_start_whole = 0x820D;
inline constexpr std::uint32_t lid_appointment_end_whole = 0x820E;
inline constexpr std::uint32_t lid_appointment_duration = 0x8213;
inline constexpr std::uint32_t lid_appointment_all_day = 0x8215;
inline constexpr std::uint32_t lid_appointment_recurrence = 0x8216;
inline constexpr std::uint32_t lid_recurring = 0x8223;
inline constexpr std::uint32_t lid_time_zone_structure = 0x8233;
inline constexpr std::uint32_t lid_time_zone_description = 0x8234;

// PSETID_Common.
inline constexpr std::uint32_t lid_reminder_minutes_before_start = 0x8501;
inline constexpr std::uint32_t lid_reminder_set = 0x8503;
inline constexpr std::uint32_t lid_private = 0x8506;
inline constexpr std::uint32_t lid_side_effects = 0x8510;
inline constexpr std::uint32_t lid_common_start = 0x8516;
inline constexpr std::uint32_t lid_common_end = 0x8517;
inline constexpr std::uint32_t lid_billing_information = 0x8535;
inline constexpr std::uint32_t lid_current_version = 0x8552;

// PSETID_Log.
inline constexpr std::uint32_t lid_log_type_description = 0x8712;

// Properties named by a string: "Keywords" in PS_PUBLIC_STRINGS, "content-type"
// in PS_INTERNET_HEADERS.
inline constexpr const wchar_t* name_keywords = L"Keywords";
inline constexpr const wchar_t* name_content_type = L"content-type";

}  // namespace named_props

}  // namespace pstdb
