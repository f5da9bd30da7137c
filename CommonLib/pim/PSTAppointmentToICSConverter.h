#pragma once
// One Outlook appointment or task as iCalendar text: the VTIMEZONE its times
// refer to, the VEVENT (a recurring master with RRULE and EXDATE lines, then one
// VEVENT per modified occurrence), or a VTODO for a task. The caller writes
// the VCALENDAR wrapper.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "mime/ItemLosses.h"
#include "mime/PSTMessageToMIMEConverter.h"
#include "pim/ICalTime.h"
#include "pim/OutlookTimeZone.h"
#include "pim/PIMPropertySupport.h"
#include "pim/RecurrencePattern.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"

namespace OrvaneMIMEEngineCommon {

class PSTAppointmentToICSConverter {
 public:
  static constexpr std::size_t kNamedRows = 24;
  static constexpr std::size_t kTaskNamedRows = 10;

  PSTAppointmentToICSConverter(bool lfNewlines, bool unicodeStore, std::int32_t defaultCodePage);
  virtual ~PSTAppointmentToICSConverter() = default;

  // Resolves the named properties against the file's map; an unknown entry
  // (or a file without a map) leaves its lines out. Those a damaged map (or
  // one that cannot be opened) could not resolve are recorded in Losses() by
  // each Convert of an item that holds named properties.
  void ResolveNamedProperties(pstdb::pst& file);
  void ResolveNamedProperties(const pstdb::name_id_map& map);

  // Writes a VTODO instead of VEVENTs.
  void SetTask(bool task) { task_ = task; }

  // Writes the item to `out`: streamed when it is a RewindableStream
  // that can rewind (taken back when an exception passes), else rendered
  // into memory and written only when complete. A property, the body, an
  // attendee row, an attachment or the MIME copy that cannot be read is left
  // out and recorded in Losses(); an attachment that fails half-way makes the
  // item start over without it. Other errors of the property layer pass out
  // with nothing written. `out` failing (or failing to rewind) leaves it bad.
  // With `mimeOut`, an event with a body or a visible attachment is also
  // written there as a MIME message (the subject after `subjectPrefix`).
  // Returns 2 when that MIME copy was written, else 0.
  virtual int Convert(std::ostream& out, std::ostream* mimeOut, const std::shared_ptr<pstdb::message>& message,
                      const std::wstring* subjectPrefix, const std::wstring* noteText, const void* ignored);

  // The SMTP address of an address entry, escaped as iCalendar text.
  static std::string ResolveSmtpAddress(const pstdb::const_property_object& object, pstdb::prop_tag addressTag,
                                        pstdb::prop_tag addressTypeTag, pstdb::prop_tag smtpTag,
                                        pstdb::prop_tag alternativeTag);
  void WriteAttendees(std::ostream& out, pstdb::message& message, bool responseRequested);
  // The SMTP address on the organizer's own recipient row, escaped; empty when
  // it has none. A row or table that cannot be read is recorded in Losses().
  std::string OrganizerRowAddress(pstdb::message& message);
  // The ORGANIZER's address, escaped: the sender's SMTP address, else the one
  // the item was sent for, else the organizer's own recipient row's, else the
  // sender's entry resolved; empty when the item names none. One that cannot be
  // read is recorded in Losses() and the next is tried.
  std::string ChooseOrganizer(pstdb::message& message);
  // One ATTENDEE line (with its leading line end); empty for the organizer's own row.
  // `number`: the row's, from 1.
  std::string AttendeeLine(const pstdb::const_property_object& row, std::uint64_t number, bool responseRequested);
  // True when the event has content worth a MIME copy: a body or a visible attachment.
  bool WriteDescription(std::ostream& out, pstdb::message& message, const std::wstring* noteText);

  const std::array<std::uint32_t, kNamedRows>& ResolvedTags() const { return tags_; }
  // What the last Convert left out.
  const ItemLosses& Losses() const { return losses_; }

 private:
  // One VEVENT: the master without `occurrence`, else that modified
  // occurrence. Returns the master's modified occurrences.
  ModifiedInstanceSpans WriteEvent(std::ostream& out, std::ostream* mimeOut,
                                   const std::shared_ptr<pstdb::message>& message, const std::wstring* subjectPrefix,
                                   const std::wstring* noteText, const void* ignored,
                                   const ModifiedInstanceSpan* occurrence);
  // One ATTACH line, folded, per visible attachment with data: its bytes (an
  // OLE object's storage) inline in base64, an embedded message as
  // message/rfc822. One that cannot be read is left out and recorded in
  // Losses(); one that fails after its line began is remembered in failedRows_
  // and throws RestartRendering.
  void WriteAttachments(std::ostream& out, pstdb::message& message);
  // The ATTACH line (with its leading line end) of one attachment, streamed;
  // nothing for a hidden one or one without data. Sets `started` once part
  // of it is written. Throws the property layer's errors.
  void WriteAttachment(std::ostream& out, pstdb::attachment& attachment, const std::string& unit, bool& started);

  void PrepareZone(pstdb::message& message);
  // How this item's times are written: its zone, and dates for an all-day event or a task.
  ICalTimeStyle TimeStyle(const pstdb::const_property_object& bag) const;
  // The series of a master appointment, or of a task; none when the item has no
  // readable pattern (an unreadable one is recorded).
  std::optional<AppointmentRecurrenceStruct> ReadEventRecurrence(const pstdb::const_property_object& bag);
  std::optional<AppointmentRecurrenceStruct> ReadTaskRecurrence(const pstdb::const_property_object& bag);

  // The steps of WriteEvent, each appending its unfolded lines to `text`.
  void WriteSummary(std::string& text, const pstdb::const_property_object& bag, const ModifiedInstanceSpan* occurrence);
  // CREATED, DTSTAMP and LAST-MODIFIED.
  void WriteStamps(std::string& text, const pstdb::const_property_object& bag);
  // DTSTART and DTEND of an appointment: the occurrence's, else the item's.
  void WriteEventTimes(std::string& text, const pstdb::const_property_object& bag,
                       const ModifiedInstanceSpan* occurrence,
                       const std::optional<AppointmentRecurrenceStruct>& recurrence, const ICalTimeStyle& style);
  // CLASS, TRANSP, PRIORITY and SEQUENCE.
  void WriteClassification(std::string& text, const pstdb::const_property_object& bag) const;
  void WriteCategories(std::string& text, const pstdb::const_property_object& bag);
  // The ORGANIZER line for `address` (none when it is empty), with the sender's name.
  void WriteOrganizer(std::string& text, const pstdb::const_property_object& bag, const std::string& address);
  void WriteLocation(std::string& text, const pstdb::const_property_object& bag,
                     const ModifiedInstanceSpan* occurrence);
  // The VALARM of a set reminder; a task's only when it has a date to remind of.
  void WriteAlarm(std::string& text, const pstdb::const_property_object& bag, bool taskHasDate) const;
  // Renders the MIME copy into mimeText_; kept until the whole calendar text is rendered.
  void KeepMimeCopy(const std::shared_ptr<pstdb::message>& message, const std::wstring* subjectPrefix);

  // DTSTART and DUE of a task. A repeating one (`seriesStart`: its pattern's
  // first day, in minutes since 1601) always gets DTSTART, which its series
  // starts from.
  void WriteTaskDates(std::string& text, pstdb::message& message, const std::uint32_t* seriesStart, bool& hasDate);
  // STATUS, PERCENT-COMPLETE and COMPLETED of a task.
  void WriteTaskState(std::string& text, pstdb::message& message);

  bool lfNewlines_;
  std::optional<PSTMessageToMIMEConverter> mimeConverter_;  // for the MIME copies
  std::string mimeText_;
  bool mimeWritten_ = false;
  std::array<std::uint32_t, kNamedRows> tags_{};
  // Task start and due dates (the task's own, else the common start and end),
  // status, percent complete, date completed, complete flag, recurrence and
  // recurring flag: the task rows of the .cpp, named in named_properties.h.
  std::array<std::uint32_t, kTaskNamedRows> taskTags_{};
  bool unicodeStore_;
  std::int32_t defaultCodePage_;
  bool task_ = false;
  UnresolvedNamedRows unresolved_;
  EventTimeZone zone_;
  bool zoneReady_ = false;
  ItemLosses losses_;
  // Attachment rows that failed half-way in this Convert, with why.
  std::map<std::uint64_t, std::string> failedRows_;
};

}  // namespace OrvaneMIMEEngineCommon
