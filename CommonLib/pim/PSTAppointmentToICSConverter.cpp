/*
 * Converts one PST appointment or task message into iCalendar text: the item's VTIMEZONE, then a
 * VEVENT or VTODO for the master, then one more component for each modified occurrence that the
 * recurrence writer returns. ResolveNamedProperties fills tags_ and taskTags_ from the store's
 * name map, and every later read goes through those tags; a tag of 0 counts as absent. Convert
 * renders the item through RenderRestarting, which starts it over when an attachment fails after
 * its bytes began to go out; failedRows_ survives those restarts so that attachment is left out
 * the next time. Each component's lines are built unfolded in a string and folded as they are
 * written, while attachment data streams through FoldingWriter. Read failures go to losses_
 * instead of ending the item, and an optional MIME copy of the message is collected in mimeText_
 * and written after the calendar text.
 */
#include "pim/PSTAppointmentToICSConverter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cwctype>
#include <initializer_list>
#include <sstream>
#include <streambuf>

#include "core/RewindableOutput.h"
#include "core/TextConversion.h"
#include "core/UUIDString.h"
#include "mime/MIMEBodyText.h"
#include "mime/MIMEUtils.h"
#include "mime/PropertyStreamEncoders.h"
#include "pim/ContentLineFolder.h"
#include "pim/ICalTime.h"
#include "pim/PIMPropertySupport.h"
#include "pim/PIMText.h"
#include "pstdb/ltp/named_properties.h"
#include "pstdb/ltp/property_tags.h"

namespace OrvaneMIMEEngineCommon {

using namespace pstdb::tags;
using namespace pstdb::named_props;

namespace {

// Indexes into kRows and tags_, so each value must equal its row's position in kRows. Rows 1 to 4,
// 14 and 15 have no enumerator and are never read through tags_ in this file.
enum Row : std::size_t {
  kSenderName = 0,
  kResponseRequested = 5,
  kCreationTime = 6,
  kLastModificationTime = 7,
  kStart = 8,
  kEnd = 9,
  kLocation = 10,
  kPrivate = 11,
  kReminderSet = 12,
  kReminderMinutes = 13,
  kKeywords = 16,
  kBusyStatus = 17,
  kImportance = 18,
  kSequence = 19,
  kRecurrenceBlob = 20,
  kTimeZoneDescription = 21,
  kTimeZoneStruct = 22,
  kAllDay = 23,
};

// Kept in step with Row. MapiPropertyRow entries resolve to their own tags, the keywords row is
// found by name in the public-strings set, and every other row is found by number in its set.
const NamedPropertyRow kRows[PSTAppointmentToICSConverter::kNamedRows] = {
    MapiPropertyRow(tag_sender_name),
    MapiPropertyRow(tag_sender_addrtype),
    MapiPropertyRow(tag_sender_email),
    MapiPropertyRow(tag_subject),
    MapiPropertyRow(tag_has_attach),
    MapiPropertyRow(tag_response_requested),
    MapiPropertyRow(tag_creation_time),
    MapiPropertyRow(tag_last_modification_time),
    {&psetid_appointment, lid_appointment_start_whole, nullptr, pstdb::prop_type_systime},
    {&psetid_appointment, lid_appointment_end_whole, nullptr, pstdb::prop_type_systime},
    {&psetid_appointment, lid_location, nullptr, pstdb::prop_type_unicode},
    {&psetid_common, lid_private, nullptr, pstdb::prop_type_boolean},
    {&psetid_common, lid_reminder_set, nullptr, pstdb::prop_type_boolean},
    {&psetid_common, lid_reminder_minutes_before_start, nullptr, pstdb::prop_type_long},
    {&psetid_appointment, lid_appointment_duration, nullptr, pstdb::prop_type_long},
    {&psetid_appointment, lid_recurring, nullptr, pstdb::prop_type_boolean},
    {&ps_public_strings, 0, name_keywords, pstdb::prop_type_mv_unicode},
    {&psetid_appointment, lid_busy_status, nullptr, pstdb::prop_type_long},
    MapiPropertyRow(tag_importance),
    {&psetid_appointment, lid_appointment_sequence, nullptr, pstdb::prop_type_long},
    {&psetid_appointment, lid_appointment_recurrence, nullptr, pstdb::prop_type_binary},
    {&psetid_appointment, lid_time_zone_description, nullptr, pstdb::prop_type_unicode},
    {&psetid_appointment, lid_time_zone_structure, nullptr, pstdb::prop_type_binary},
    {&psetid_appointment, lid_appointment_all_day, nullptr, pstdb::prop_type_boolean},
};

// Indexes into kTaskRows and taskTags_, each value equal to its row's position in kTaskRows.
enum TaskRow : std::size_t {
  kTaskStart = 0,
  kTaskDue = 1,
  kCommonStart = 2,
  kCommonEnd = 3,
  kTaskStatus = 4,
  kPercentComplete = 5,
  kDateCompleted = 6,
  kTaskComplete = 7,
  kTaskRecurrence = 8,
  kTaskRecurring = 9,
};

// Kept in step with TaskRow. The common start and end rows are the fallbacks that WriteTaskDates
// uses for a task's own start and due dates.
const NamedPropertyRow kTaskRows[PSTAppointmentToICSConverter::kTaskNamedRows] = {
    {&psetid_task, lid_task_start_date, nullptr, pstdb::prop_type_systime},
    {&psetid_task, lid_task_due_date, nullptr, pstdb::prop_type_systime},
    {&psetid_common, lid_common_start, nullptr, pstdb::prop_type_systime},
    {&psetid_common, lid_common_end, nullptr, pstdb::prop_type_systime},
    {&psetid_task, lid_task_status, nullptr, pstdb::prop_type_long},
    {&psetid_task, lid_percent_complete, nullptr, pstdb::prop_type_double},
    {&psetid_task, lid_task_date_completed, nullptr, pstdb::prop_type_systime},
    {&psetid_task, lid_task_complete, nullptr, pstdb::prop_type_boolean},
    {&psetid_task, lid_task_recurrence, nullptr, pstdb::prop_type_binary},
    {&psetid_task, lid_task_recurring, nullptr, pstdb::prop_type_boolean},
};

// Recipient flags: the organizer's own row of the recipient table.
constexpr std::uint32_t kRecipientOrganizer = 0x2;
// Attachment data is read, encoded and folded this many bytes at a time.
constexpr std::size_t kAttachmentChunk = 57 * 1000;

// A tag of 0 marks a row the map could not resolve, so the property is treated as missing instead
// of being looked up under tag 0.
bool Has(const pstdb::const_property_object& o, std::uint32_t tag) { return tag != 0 && o.has_property(tag); }
// Only the low byte is tested, so a boolean stored with stray upper bits still reads by its low
// byte: 0x100 is false and 0x01 is true.
bool Flag(const pstdb::const_property_object& o, std::uint32_t tag) { return (o.value_u32(tag) & 0xFF) != 0; }

// A text property already found present, read as ReadTextOrRecord reads it
// (without looking it up again).
std::wstring ReadPresentText(ItemLosses& losses, const pstdb::const_property_object& o, std::uint32_t tag) {
  // On a read failure ReadOrRecord records it under the property and gives an empty string, so the
  // caller goes on as if the text were empty.
  return ReadOrRecord(losses, UnitOfProperty{tag}, std::wstring(), [&] { return pstdb::read_prop_wstring(o, tag); });
}

// The same for an instant, as ReadInstantOrRecord reads it.
std::optional<std::int64_t> ReadPresentInstant(ItemLosses& losses, const pstdb::const_property_object& o,
                                               std::uint32_t tag) {
  // Same as ReadPresentText, except that a failed read gives nullopt and the date is left out.
  return ReadOrRecord(losses, UnitOfProperty{tag}, std::optional<std::int64_t>(),
                      [&] { return ReadPresentPropInstant(o, tag); });
}

// Escaped TEXT, not folded: whole content lines are folded when written.
void AppendEscaped(std::string& out, const std::wstring& text) {
  const std::string utf8 = OrvaneStringUtilities::WStringToUTF8(text);
  PIMTextEscaper escaper;
  // Finish follows Put at once because the whole value is one piece: a trailing CR has already
  // been written as "\n", and no later piece needs its state.
  escaper.Put(reinterpret_cast<const unsigned char*>(utf8.data()), utf8.size(), out);
  escaper.Finish(out);
}

// Wraps AppendEscaped for callers that build the value apart from the line it joins.
std::string Escaped(const std::wstring& text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

// Writes base64 text to a stream, folded like any content line from the
// column the line has reached, a block at a time: what it holds is at most a
// block, whatever the text's length.
class FoldingWriter : public std::streambuf {
 public:
  // The reserve keeps held_ from growing again on most writes, since it is emptied each time it
  // reaches a block. `column` tells the folder how many octets the ATTACH head already put on the
  // current line.
  FoldingWriter(std::ostream& out, std::size_t column) : out_(out), folder_(column) { held_.reserve(kBlock + 256); }

  // Hands on what it holds, at the end of the text; false when the stream failed.
  bool Flush() {
    // Finish adds whatever the folder still holds past its last fold, so Flush must come once
    // after all data and before the FoldingWriter is destroyed.
    folder_.Finish(held_);
    return WriteHeld();
  }

 protected:
  // A single character goes through xsputn so it is folded like the rest. An EOF passed in is a
  // flush request and is answered as success.
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    folder_.Put(std::string_view(s, static_cast<std::size_t>(n)), held_);
    // Returning 0 when the stream fails makes std::ostream::write see a short put and set badbit
    // on the wrapping stream, which ends WriteStreamAsBase64Lines' output.
    if (held_.size() >= kBlock && !WriteHeld()) return 0;
    return n;
  }
  // Writes out what is held without finishing the folder, so the line position is kept for the
  // data still to come.
  int sync() override { return WriteHeld() ? 0 : -1; }

 private:
  // Gives `good()` of the target stream so a failed write reaches both Flush and xsputn.
  bool WriteHeld() {
    if (!held_.empty()) out_.write(held_.data(), static_cast<std::streamsize>(held_.size()));
    held_.clear();
    return out_.good();
  }

  // 64 KiB. The target stream receives data in pieces of roughly this size, and held_ never keeps
  // much more than one block plus one folded put.
  static constexpr std::size_t kBlock = std::size_t(64) << 10;
  std::ostream& out_;
  ContentLineFolder folder_;
  std::string held_;
};

// `text`'s content lines folded, in one write (most items' lines fit as they are).
void WriteFolded(std::ostream& out, const std::string& text) {
  // Skips the copy FoldContentLines would make when no line is too long.
  if (!NeedsFolding(text)) {
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    return;
  }
  const std::string folded = FoldContentLines(text);
  out.write(folded.data(), static_cast<std::streamsize>(folded.size()));
}

// A parameter value: quoted when it holds a character that would end it.
std::string ParameterValue(const std::wstring& text) {
  // CleanParameterText has already turned '"' into '\'' and dropped control characters, so quoting
  // cannot be broken open. Only text holding ',', ';' or ':' needs quotes, for example "a;b" goes
  // out as "\"a;b\"".
  const std::string clean = CleanParameterText(text);
  return clean.find_first_of(",;:") == std::string::npos ? clean : "\"" + clean + "\"";
}

std::wstring AttachmentFileName(const pstdb::const_property_object& bag) {
  // Tries the long file name, then the short one, then the display name, and returns the first
  // that is present and not empty.
  for (pstdb::prop_tag tag : {tag_attach_long_filename, tag_attach_filename, tag_display_name})
    if (bag.has_property(tag))
      if (std::wstring name = pstdb::read_prop_wstring(bag, tag); !name.empty()) return name;
  return {};
}

// "\r\nATTACH;...:" folded; `column` is where its last line ends.
std::string AttachHead(const std::string& type, const std::wstring& fileName, std::size_t& column) {
  // The head begins with CRLF, which ends the previous content line. X-FILENAME is added only when
  // a name is left after cleaning.
  std::string head = "\r\nATTACH;FMTTYPE=" + type + ";ENCODING=BASE64;VALUE=BINARY";
  if (!fileName.empty())
    if (const std::string name = ParameterValue(fileName); !name.empty()) head += ";X-FILENAME=" + name;
  head = FoldContentLines(head + ":");
  // The head starts with "\r\n", so rfind always finds one. Unfolded,
  // "ATTACH;FMTTYPE=image/png;ENCODING=BASE64;VALUE=BINARY:" gives column 54, and the base64 goes
  // on from there.
  column = head.size() - (head.rfind("\r\n") + 2);
  return head;
}

// Compares case-insensitively and only at length 2, so "ex" matches and "EXCH" does not.
bool IsEX(const std::wstring& type) {
  return type.size() == 2 && std::towupper(type[0]) == L'E' && std::towupper(type[1]) == L'X';
}

// The first of `tags` that holds text, escaped; empty when none does. One that
// cannot be read is recorded and the next is tried.
std::string FirstAddress(ItemLosses& losses, const pstdb::const_property_object& o,
                         std::initializer_list<pstdb::prop_tag> tags) {
  // A tag that is present but holds empty text moves on to the next tag, just as a missing one
  // does.
  for (pstdb::prop_tag tag : tags)
    if (o.has_property(tag))
      if (const std::wstring text = ReadPresentText(losses, o, tag); !text.empty()) return Escaped(text);
  return {};
}

// A task's date: a local midnight, or Outlook's "none" (year 4500 and later).
std::optional<std::int64_t> TaskDate(ItemLosses& losses, const pstdb::const_property_object& o, std::uint32_t tag) {
  // ReadInstantOrRecord records an unreadable date. Both that case and the "none" date give
  // nullopt, so the caller treats them as no date.
  auto t = ReadInstantOrRecord(losses, o, tag);
  if (!t || IsOutlookNoneDate(*t)) return std::nullopt;
  return t;
}

// A series whose rule iCalendar can express; without one the item is written
// as its first occurrence.
bool RuleWritable(const std::optional<AppointmentRecurrenceStruct>& recurrence, const ICalTimeStyle& style) {
  // A pattern that RecurrenceRuleText cannot express gives empty text, and the item then carries
  // no RRULE.
  return recurrence && recurrence->pattern && !RecurrenceRuleText(*recurrence, style).empty();
}

// Tells on the item what of a series' blob cannot be right, and a series
// written as one event for it. A calendar iCalendar has no form for is no damage.
void RecordSeriesFaults(ItemLosses& losses, const std::optional<AppointmentRecurrenceStruct>& recurrence,
                        std::uint32_t tag, const ICalTimeStyle& style) {
  // A missing or unparsed pattern has nothing to report here; a blob that could not be read was
  // already recorded by its reader.
  if (!recurrence || !recurrence->pattern) return;
  const _RecurrencePatternStruct& p = *recurrence->pattern;
  // Each fault the pattern parser noted is recorded against the item's recurrence property.
  for (const std::string& fault : p.faults) losses.Record(PropertyUnit(tag, "recurrence"), fault);
  std::string why;
  // The losses entry is written only when no rule text came out and the pattern type lies outside
  // 0x000A through 0x000C; `why` carries the writer's reason into the entry.
  if (!RecurrenceRuleText(*recurrence, style, &why).empty() || (p.patternType >= 0x000A && p.patternType <= 0x000C))
    return;
  losses.Record(PropertyUnit(tag, "recurrence"), "its series cannot be written (" + why + "): written as one event");
}

}  // namespace

// The flags and code page are stored for the MIME copy and for nested messages; the tag tables
// start out unresolved until ResolveNamedProperties runs.
PSTAppointmentToICSConverter::PSTAppointmentToICSConverter(bool lfNewlines, bool unicodeStore,
                                                           std::int32_t defaultCodePage)
    : lfNewlines_(lfNewlines),
      unicodeStore_(unicodeStore),
      defaultCodePage_(defaultCodePage) {}

// unresolved_ is reset so a map used earlier leaves no rows behind. Both tables add to the same
// unresolved_. The task table's count comes from taskTags_.size(), which must equal
// kTaskNamedRows.
void PSTAppointmentToICSConverter::ResolveNamedProperties(const pstdb::name_id_map& map) {
  unresolved_ = {};
  ResolveNamedTags(map, kRows, kNamedRows, tags_.data(), &unresolved_);
  ResolveNamedTags(map, kTaskRows, taskTags_.size(), taskTags_.data(), &unresolved_);
}

// The pages are set after the call because the map overload resets unresolved_.
void PSTAppointmentToICSConverter::ResolveNamedProperties(pstdb::pst& file) {
  try {
    ResolveNamedProperties(file.store_name_id_map());
    unresolved_.pages = file.name_id_map_pages();
  } catch (const std::exception& e) {
    // Without a map only the plain MAPI properties can be read.
    unresolved_ = {};
    // unresolved_ is cleared again so a map that failed part way leaves no half answers. Then
    // plain MAPI rows keep their own tags and every named row becomes 0 and is listed as
    // unresolved.
    ResolveWithoutMap(kRows, kNamedRows, tags_.data(), e, &unresolved_);
    ResolveWithoutMap(kTaskRows, kTaskNamedRows, taskTags_.data(), e, &unresolved_);
  }
}

// zone_ is reset first so the previous item's zone never carries over. The item's zone is used
// only when its structure property exists.
void PSTAppointmentToICSConverter::PrepareZone(pstdb::message& message) {
  const auto& bag = message.get_property_bag();
  zone_ = {};
  if (Has(bag, tags_[kTimeZoneStruct])) {
    // An unreadable zone gives way to the host's, as a missing one does.
    const std::wstring description = ReadTextOrRecord(losses_, bag, tags_[kTimeZoneDescription]);
    std::string fault;
    auto zone = ReadOrRecord(losses_, UnitOfProperty{tags_[kTimeZoneStruct], "time zone"}, std::optional<EventTimeZone>(),
                             [&] {
                               std::vector<std::uint8_t> storage;
                               return ZoneFromTZStruct(bag.value_view(tags_[kTimeZoneStruct], storage), description,
                                                       &fault);
                             });
    // A fault can come with or without a zone. When no zone came out, the entry also says that the
    // host's zone is used.
    if (!fault.empty())
      losses_.Record(PropertyUnit(tags_[kTimeZoneStruct], "time zone"),
                     zone ? fault : fault + ": times are written in the host's zone");
    if (zone) zone_ = std::move(*zone);
  }
  // Covers a missing structure, an unreadable one, and one that gave no zone.
  if (!zone_.zone) zone_ = HostEventTimeZone();
  // Set here so WriteEvent does not prepare the zone a second time in the same start.
  zoneReady_ = true;
}

// Returns 0 when the item was written without a MIME copy, 2 when mimeOut received one, and 0 with
// badbit set on `out` when rendering could not finish. mimeOut is dereferenced only when a copy
// was made, and a copy is made only when mimeOut is given.
int PSTAppointmentToICSConverter::Convert(std::ostream& out, std::ostream* mimeOut,
                                          const std::shared_ptr<pstdb::message>& message,
                                          const std::wstring* subjectPrefix, const std::wstring* noteText,
                                          const void* ignored) {
  // A stream that can rewind is written directly, and a restart rewinds it. Any other stream gets
  // the text in `held` and sees it only after rendering succeeds.
  RewindableOutput* const direct = RewindableOutput::Of(out);
  std::string held;
  StringOutput heldStream(held);
  std::ostream& sink = direct ? out : heldStream;
  RewindableOutput& rewind = direct ? *direct : heldStream.Rewinder();
  // Cleared once per Convert and not once per start, so an attachment that forced a restart stays
  // left out on every later start of this item.
  failedRows_.clear();
  const bool rewound = RenderRestarting(sink, rewind, [&] {
    // Each start begins with no losses and no MIME text, so nothing recorded by an abandoned start
    // remains.
    losses_.Clear();
    mimeText_.clear();
    mimeWritten_ = false;
    // Each start reads the zone again, and the next item its own.
    struct ZoneDone {
      bool& ready;
      // Runs on every exit from a start, including the exception that restarts it, so the next
      // start or item reads its zone again.
      ~ZoneDone() { ready = false; }
    } zoneDone{zoneReady_};
    // An event reads the rows of its own table; a task its own and those of
    // the others that are not an appointment's.
    RecordUnresolvedNamedRows(losses_, message->get_property_bag(), unresolved_, [this](const NamedPropertyRow& row) {
      const bool taskRow = IsRowOf(row, kTaskRows, kTaskNamedRows);
      return task_ ? taskRow || *row.set != pstdb::psetid_appointment : !taskRow;
    });
    PrepareZone(*message);
    // The VTIMEZONE comes before the components whose TZID refers to it.
    WriteFolded(sink, zone_.vtimezone);
    // The master is written with mimeOut and the prefix. Each modified occurrence then gets its
    // own component without them, so only the master can make the MIME copy.
    auto spans = WriteEvent(sink, mimeOut, message, subjectPrefix, noteText, ignored, nullptr);
    if (spans)
      for (const auto& span : *spans) WriteEvent(sink, nullptr, message, nullptr, noteText, ignored, &span);
  });
  // The stream is marked bad so the caller sees the item as not written.
  if (!rewound) {
    out.setstate(std::ios_base::badbit);
    return 0;
  }
  // Copied only after success, so a stream that cannot rewind never receives a partial item.
  if (!direct) out.write(held.data(), static_cast<std::streamsize>(held.size()));
  if (!mimeWritten_) return 0;
  *mimeOut << mimeText_;
  return 2;
}

// Writes the master when `occurrence` is null, otherwise one modified instance whose subject,
// location and times replace the master's. Returns the modified spans only for the master with a
// recurrence, and an empty set for an occurrence.
ModifiedInstanceSpans PSTAppointmentToICSConverter::WriteEvent(std::ostream& out, std::ostream* mimeOut,
                                                              const std::shared_ptr<pstdb::message>& message,
                                                              const std::wstring* subjectPrefix,
                                                              const std::wstring* noteText, const void* /*ignored*/,
                                                              const ModifiedInstanceSpan* occurrence) {
  // Also lets WriteEvent run outside Convert, where no zone has been prepared yet.
  if (!zoneReady_) PrepareZone(*message);
  auto& bag = message->get_property_bag();
  const char* component = task_ ? "VTODO" : "VEVENT";
  const ICalTimeStyle style = TimeStyle(bag);
  // The recurrence is read first: a master's DTSTART follows its series when the item's zone is known.
  std::optional<AppointmentRecurrenceStruct> recurrence;
  // An occurrence reads no recurrence, so it carries no RRULE and records no series faults.
  if (task_)
    recurrence = ReadTaskRecurrence(bag);
  else if (!occurrence)
    recurrence = ReadEventRecurrence(bag);
  // With no recurrence read, RecordSeriesFaults returns at once.
  RecordSeriesFaults(losses_, recurrence, task_ ? taskTags_[kTaskRecurrence] : tags_[kRecurrenceBlob], style);

  std::string text;
  text.reserve(1024);  // most items' lines, the description apart
  // A new UUID on each call, used for both UID and X-ENTOURAGE_UUID, so every component and every
  // restart gets a different one.
  const std::string uuid = GenerateUUIDString();
  text.append("BEGIN:").append(component);
  text.append("\r\nUID:").append(uuid).append("\r\nX-ENTOURAGE_UUID:").append(uuid);
  WriteSummary(text, bag, occurrence);
  WriteStamps(text, bag);
  bool hasTaskDate = false;
  if (task_) {
    // A task's DTSTART falls back to the pattern's first day only when its rule can be written.
    const std::uint32_t* seriesStart = RuleWritable(recurrence, style) ? &recurrence->pattern->startDate : nullptr;
    WriteTaskDates(text, *message, seriesStart, hasTaskDate);
    WriteTaskState(text, *message);
  } else {
    WriteEventTimes(text, bag, occurrence, recurrence, style);
  }
  WriteClassification(text, bag);
  WriteCategories(text, bag);
  // A missing response-requested property counts as true, so attendees get RSVP=TRUE.
  const bool responseRequested = Has(bag, tags_[kResponseRequested]) ? Flag(bag, tags_[kResponseRequested]) : true;
  WriteOrganizer(text, bag, ChooseOrganizer(*message));
  // The lines are made unfolded and folded as they are written.
  bool content;
  {
    // raw writes into `text` after the lines already in it. The block ends raw's use before `text`
    // is appended to directly again.
    StringOutput raw(text);
    WriteAttendees(raw, *message, responseRequested);
    content = WriteDescription(raw, *message, noteText);
  }
  WriteLocation(text, bag, occurrence);

  ModifiedInstanceSpans spans;
  if (recurrence) {
    StringOutput raw(text);
    // WriteRecurrenceRule adds the RRULE and related lines to `text` and returns the modified
    // instances that Convert writes as separate components.
    spans = WriteRecurrenceRule(*recurrence, style, raw, false);
  }
  // Everything up to the recurrence lines goes out before the attachments, which are streamed
  // straight to `out` and never held in `text`.
  WriteFolded(out, text);
  // Once, with the master: an occurrence's own attachments are the series'.
  if (!occurrence) WriteAttachments(out, *message);

  // `text` is reused for the lines after the attachments: the alarm and END.
  text.clear();
  WriteAlarm(text, bag, hasTaskDate);
  text.append("\r\nEND:").append(component).append("\r\n");
  WriteFolded(out, text);

  // The MIME copy is made only when the item had a body or a visible attachment to carry.
  if (mimeOut && content) KeepMimeCopy(message, subjectPrefix);
  return spans;
}

// Built per item because the zone, the all-day flag and the task flag change from one item to the
// next; `zone` points into zone_ and stays valid until zone_ changes.
ICalTimeStyle PSTAppointmentToICSConverter::TimeStyle(const pstdb::const_property_object& bag) const {
  ICalTimeStyle style;
  style.zone = zone_.zone.get();
  style.tzid = zone_.tzid;
  style.itemZone = zone_.itemZone;
  // A task's dates are days: so are the UNTIL and EXDATE values of its series.
  style.allDay = task_ || (Has(bag, tags_[kAllDay]) && Flag(bag, tags_[kAllDay]));
  // The default code page is the text encoding handed to the time and recurrence writers.
  style.textEncoding = OrvaneStringUtilities::FindEncodingByCodePage(defaultCodePage_);
  return style;
}

std::optional<AppointmentRecurrenceStruct> PSTAppointmentToICSConverter::ReadEventRecurrence(
    const pstdb::const_property_object& bag) {
  // A missing property gives no recurrence, and so does an empty blob. An exception from reading
  // or parsing is recorded, and the item is written as one event.
  if (!Has(bag, tags_[kRecurrenceBlob])) return std::nullopt;
  // An unreadable series is written as its first occurrence.
  return ReadOrRecord(losses_, UnitOfProperty{tags_[kRecurrenceBlob], "recurrence"},
                      std::optional<AppointmentRecurrenceStruct>(), [&] {
                        std::vector<std::uint8_t> storage;
                        const auto blob = bag.value_view(tags_[kRecurrenceBlob], storage);
                        return blob.empty() ? std::nullopt
                                            : ParseAppointmentRecurrencePattern(blob.size(), blob.data());
                      });
}

std::optional<AppointmentRecurrenceStruct> PSTAppointmentToICSConverter::ReadTaskRecurrence(
    const pstdb::const_property_object& bag) {
  // A task keeps the pattern alone, without an appointment's part after it;
  // one no longer recurring may keep it too.
  if (!Has(bag, taskTags_[kTaskRecurrence]) ||
      (Has(bag, taskTags_[kTaskRecurring]) && !Flag(bag, taskTags_[kTaskRecurring])))
    return std::nullopt;
  return ReadOrRecord(losses_, UnitOfProperty{taskTags_[kTaskRecurrence], "recurrence"},
                      std::optional<AppointmentRecurrenceStruct>(), [&] {
                        std::vector<std::uint8_t> storage;
                        const auto blob = bag.value_view(taskTags_[kTaskRecurrence], storage);
                        std::optional<AppointmentRecurrenceStruct> series;
                        // Only `pattern` is filled. The appointment's time offsets and exceptions
                        // keep their defaults, and an empty blob gives nullopt.
                        if (!blob.empty()) series.emplace().pattern = ParseRecurrencePattern(blob.size(), blob.data());
                        return series;
                      });
}

// An occurrence's own subject replaces the master's. A master without a subject property gets no
// SUMMARY line.
void PSTAppointmentToICSConverter::WriteSummary(std::string& text, const pstdb::const_property_object& bag,
                                                const ModifiedInstanceSpan* occurrence) {
  std::optional<std::wstring> subject;
  if (occurrence && occurrence->subject)
    subject = occurrence->subject;
  else if (bag.has_property(tag_subject))
    subject = ReadPresentText(losses_, bag, tag_subject);
  if (!subject) return;
  // When the first character is U+0001, the first two characters are dropped. A one-character
  // subject becomes empty and then gets no line.
  if (!subject->empty() && (*subject)[0] == L'\x01') subject->erase(0, std::min<std::size_t>(2, subject->size()));
  const std::size_t line = text.size();
  text += "\r\nSUMMARY:";
  const std::size_t value = text.size();
  AppendEscaped(text, *subject);
  if (text.size() == value) text.resize(line);  // no line for an empty summary
}

// The creation time comes first: with a creation time T and a change time M, DTSTAMP is T. With
// only M, it is M. With neither, it is the current time.
void PSTAppointmentToICSConverter::WriteStamps(std::string& text, const pstdb::const_property_object& bag) {
  // DTSTAMP is required: the creation time, else the last change, else now.
  std::optional<std::int64_t> created, modified;
  if (Has(bag, tags_[kCreationTime])) created = ReadPresentInstant(losses_, bag, tags_[kCreationTime]);
  if (Has(bag, tags_[kLastModificationTime])) modified = ReadPresentInstant(losses_, bag, tags_[kLastModificationTime]);
  if (created) AppendUTCDateTime(text.append("\r\nCREATED:"), *created);
  // Unreadable times count as missing here, because ReadPresentInstant records them and gives
  // nullopt.
  const std::int64_t stamp = created ? *created : modified ? *modified : static_cast<std::int64_t>(std::time(nullptr));
  AppendUTCDateTime(text.append("\r\nDTSTAMP:"), stamp);
  if (modified) AppendUTCDateTime(text.append("\r\nLAST-MODIFIED:"), *modified);
}

// An occurrence's span supplies both times. Otherwise the named start and end are tried first and
// the plain start and end dates second.
void PSTAppointmentToICSConverter::WriteEventTimes(std::string& text, const pstdb::const_property_object& bag,
                                                   const ModifiedInstanceSpan* occurrence,
                                                   const std::optional<AppointmentRecurrenceStruct>& recurrence,
                                                   const ICalTimeStyle& style) {
  std::optional<std::int64_t> start, end;
  if (occurrence) {
    start = occurrence->start;
    end = occurrence->end;
  } else {
    // The plain start and end serve an appointment without the named ones
    // (one our own PST writer made has only these).
    if (Has(bag, tags_[kStart]))
      start = ReadPresentInstant(losses_, bag, tags_[kStart]);
    else if (bag.has_property(tag_start_date))
      start = ReadPresentInstant(losses_, bag, tag_start_date);
    if (Has(bag, tags_[kEnd]))
      end = ReadPresentInstant(losses_, bag, tags_[kEnd]);
    else if (bag.has_property(tag_end_date))
      end = ReadPresentInstant(losses_, bag, tag_end_date);
    // In the item's own zone the series' first day and times are the master's.
    if (RuleWritable(recurrence, style) && zone_.itemZone && recurrence->pattern->startDate != 0) {
      const auto& p = *recurrence->pattern;
      start = LocalMinutesToInstant(p.startDate + recurrence->startTimeOffset, *zone_.zone);
      end = LocalMinutesToInstant(p.startDate + recurrence->endTimeOffset, *zone_.zone);
    }
  }
  // AppendICalProperty formats each time by the style: a date when the item is all day, otherwise
  // a time with the item's TZID.
  if (start) AppendICalProperty(text.append("\r\n"), "DTSTART", *start, style);
  if (end) AppendICalProperty(text.append("\r\n"), "DTEND", *end, style);
}

void PSTAppointmentToICSConverter::WriteClassification(std::string& text,
                                                       const pstdb::const_property_object& bag) const {
  // CLASS is written only when the private flag exists: true gives PRIVATE and false gives PUBLIC.
  if (Has(bag, tags_[kPrivate])) text.append("\r\nCLASS:").append(Flag(bag, tags_[kPrivate]) ? "PRIVATE" : "PUBLIC");
  if (!task_ && Has(bag, tags_[kBusyStatus]))
    text.append("\r\nTRANSP:").append(bag.value_u32(tags_[kBusyStatus]) == 0 ? "TRANSPARENT" : "OPAQUE");
  if (Has(bag, tags_[kImportance])) {
    // RFC 5545 reads 1-4 as high, 5 as medium, 6-9 as low. An importance
    // other than low (0) or high (2) counts as normal, as Outlook shows it.
    const std::uint32_t importance = bag.value_u32(tags_[kImportance]);
    // Importance 0 gives 7, importance 2 gives 1, and anything else, including 1, gives 5.
    text.append("\r\nPRIORITY:").append(importance == 0 ? "7" : importance == 2 ? "1" : "5");
  }
  if (Has(bag, tags_[kSequence]))
    text.append("\r\nSEQUENCE:").append(std::to_string(static_cast<std::int32_t>(bag.value_u32(tags_[kSequence]))));
}

void PSTAppointmentToICSConverter::WriteCategories(std::string& text, const pstdb::const_property_object& bag) {
  // Gives nullopt when the keywords are missing or unreadable; an unreadable value is recorded as
  // "categories".
  const auto categories = ReadStringsOrRecord(losses_, bag, tags_[kKeywords], "categories");
  if (!categories) return;
  text += "\r\nCATEGORIES:";
  bool first = true;
  for (const auto& value : *categories) {
    // Each later value starts a continuation line, so the comma and the next value unfold to "a,b"
    // and long lists need no splitting.
    if (!first) text += ",\r\n ";
    text += Escaped(value);
    first = false;
  }
}

// Returns an escaped address, or empty when no source gives one; WriteOrganizer then writes no
// ORGANIZER line.
std::string PSTAppointmentToICSConverter::ChooseOrganizer(pstdb::message& message) {
  const auto& bag = message.get_property_bag();
  // The SMTP addresses an item keeps beside entries that may be Exchange
  // directory paths: the sender's, the one it was sent for, the organizer's row.
  std::string organizer = FirstAddress(losses_, bag, {tag_sender_smtp_address, tag_sent_representing_smtp_address});
  if (organizer.empty()) organizer = OrganizerRowAddress(message);
  if (organizer.empty())
    organizer = ReadOrRecord(losses_, "organizer", std::string(), [&] {
      return ResolveSmtpAddress(bag, tag_sender_email, tag_sender_addrtype, tag_smtp_address, tag_further_address);
    });
  return organizer;
}

void PSTAppointmentToICSConverter::WriteOrganizer(std::string& text, const pstdb::const_property_object& bag,
                                                  const std::string& address) {
  if (address.empty()) return;
  text += "\r\nORGANIZER";
  if (Has(bag, tags_[kSenderName])) {
    // The sender's name becomes CN only when it is present and still holds text after cleaning.
    const std::string cn = CleanParameterText(ReadPresentText(losses_, bag, tags_[kSenderName]));
    if (!cn.empty()) text.append(";CN=\"").append(cn).append("\"");
  }
  // `address` was escaped when it was chosen, so it goes out as it is.
  text.append(":MAILTO:").append(address);
}

// An occurrence's own location replaces the master's; a master falls back to its location
// property.
void PSTAppointmentToICSConverter::WriteLocation(std::string& text, const pstdb::const_property_object& bag,
                                                 const ModifiedInstanceSpan* occurrence) {
  std::string location;
  if (occurrence && occurrence->location) {
    location = Escaped(*occurrence->location);
  } else if (tags_[kLocation] != 0) {
    // AppendPropertyTextUTF8 writes the value only up to its first NUL, escaped. A failed read is
    // recorded and leaves no LOCATION line.
    location = ReadOrRecord(losses_, UnitOfProperty{tags_[kLocation]}, std::string(), [&] {
      std::string value;
      AppendPropertyTextUTF8(value, bag, tags_[kLocation], defaultCodePage_, true);
      return value;
    });
  }
  if (!location.empty()) text.append("\r\nLOCATION:").append(location);
}

void PSTAppointmentToICSConverter::WriteAlarm(std::string& text, const pstdb::const_property_object& bag,
                                              bool taskHasDate) const {
  // Both the reminder flag and, for a task, a DTSTART or DUE are required: a task with neither
  // date gets no VALARM.
  const bool reminder = Has(bag, tags_[kReminderSet]) && Flag(bag, tags_[kReminderSet]);
  if (!reminder || (task_ && !taskHasDate)) return;
  text.append("\r\nBEGIN:VALARM\r\nX-WR-ALARMUID:").append(GenerateUUIDString());
  if (Has(bag, tags_[kReminderMinutes])) {
    // Read as signed so that a stored negative lead time is detected. 15 gives "TRIGGER:-PT15M",
    // and with no minutes property no TRIGGER line is written.
    const auto minutes = static_cast<std::int32_t>(bag.value_u32(tags_[kReminderMinutes]));
    // A negative lead time has no TRIGGER form.
    if (minutes >= 0) text.append("\r\nTRIGGER:-PT").append(std::to_string(minutes)).append("M");
  }
  text += "\r\nACTION:DISPLAY\r\nDESCRIPTION:Reminder\r\nEND:VALARM";
}

void PSTAppointmentToICSConverter::KeepMimeCopy(const std::shared_ptr<pstdb::message>& message,
                                                const std::wstring* subjectPrefix) {
  // Rendered into its own stream first, so a copy that fails leaves nothing in mimeText_.
  std::ostringstream mime;
  const auto prefix = subjectPrefix ? std::optional<std::wstring>(*subjectPrefix) : std::nullopt;
  try {
    // Made when first needed: most conversions ask for no MIME copy.
    if (!mimeConverter_) mimeConverter_.emplace(true, lfNewlines_, unicodeStore_, defaultCodePage_);
    // Only a return of 0 counts as a written copy. Warnings are appended whether or not it is
    // kept.
    if (mimeConverter_->Convert(mime, message, prefix) == 0) {
      mimeText_ += mime.str();
      mimeWritten_ = true;
    }
    losses_.Append(mimeConverter_->Warnings(), " of the message copy");
  } catch (const std::exception& e) {
    // An exception leaves mimeWritten_ as it was, so with no copy Convert returns 0.
    losses_.Record("message copy", e);
  }
}

// `seriesStart` is the pattern's first day in minutes, or null. `hasDate` reports whether DTSTART
// or DUE was written, for WriteAlarm.
void PSTAppointmentToICSConverter::WriteTaskDates(std::string& text, pstdb::message& message,
                                                  const std::uint32_t* seriesStart, bool& hasDate) {
  const auto& bag = message.get_property_bag();
  // The task's own start and due dates are tried first, then the common start and end.
  auto start = TaskDate(losses_, bag, taskTags_[kTaskStart]);
  if (!start) start = TaskDate(losses_, bag, taskTags_[kCommonStart]);
  auto due = TaskDate(losses_, bag, taskTags_[kTaskDue]);
  if (!due) due = TaskDate(losses_, bag, taskTags_[kCommonEnd]);
  // Both are local midnights: the nearest UTC midnight gives their date in any zone.
  const std::string startDate = start ? NearestUTCDate(*start) : std::string();
  const std::string dueDate = due ? NearestUTCDate(*due) : std::string();
  // A task due on the day it starts keeps that start. One starting after it is
  // due holds dates no reader takes together: the due date is kept.
  std::string dtstart = start && (!due || dueDate >= startDate) ? startDate : std::string();
  // Readers expand a series from DTSTART alone: a repeating task without a start
  // of its own starts when it is due, else on its pattern's first day.
  if (dtstart.empty() && seriesStart) dtstart = due ? dueDate : FormatMinutesAsDate(*seriesStart);
  if (!dtstart.empty()) text.append("\r\nDTSTART;VALUE=DATE:").append(dtstart);
  if (due) text.append("\r\nDUE;VALUE=DATE:").append(dueDate);
  // Tells WriteAlarm whether the task has a date at all.
  hasDate = !dtstart.empty() || due;
}

void PSTAppointmentToICSConverter::WriteTaskState(std::string& text, pstdb::message& message) {
  const auto& bag = message.get_property_bag();
  // Outlook's status: 0 not started, 1 in progress, 2 complete, 3 waiting on
  // someone else, 4 deferred.
  std::optional<std::uint32_t> status;
  if (Has(bag, taskTags_[kTaskStatus])) status = bag.value_u32(taskTags_[kTaskStatus]);
  // Completion comes from status 2 or the completion flag, and it outranks every other status.
  const bool complete = status == 2u || (Has(bag, taskTags_[kTaskComplete]) && Flag(bag, taskTags_[kTaskComplete]));
  if (complete)
    text += "\r\nSTATUS:COMPLETED";
  else if (status == 0u)
    text += "\r\nSTATUS:NEEDS-ACTION";
  else if (status == 1u || status == 3u)
    text += "\r\nSTATUS:IN-PROCESS";
  else if (status == 4u)
    text += "\r\nSTATUS:CANCELLED";
  // The tag may be 0 when unresolved, in which case Has makes this block skip.
  if (const pstdb::prop_tag percent = taskTags_[kPercentComplete]; Has(bag, percent)) {
    // The double's bits are read as 64 bits and cast back. An exception from the read is recorded
    // under "percent complete".
    const auto fraction = ReadOrRecord(losses_, UnitOfProperty{percent, "percent complete"}, std::optional<double>(),
                                       [&] { return std::optional(std::bit_cast<double>(bag.value_u64(percent))); });
    // Stored as a fraction of 1; NaN fails both tests and is left out.
    if (fraction && *fraction >= 0 && *fraction <= 1)
      text.append("\r\nPERCENT-COMPLETE:").append(std::to_string(static_cast<int>(std::lround(*fraction * 100))));
  }
  // COMPLETED is written only for a complete task, and only when its completion date is real and
  // readable.
  if (complete)
    if (const auto done = TaskDate(losses_, bag, taskTags_[kDateCompleted]))
      text.append("\r\nCOMPLETED:").append(FormatUTCDateTime(*done));
}

// Looks further only for an address of type EX: first the SMTP property, then the alternative
// address or display name when either looks like an e-mail address. Any other type, or no match,
// falls back to the stored address itself. The result is escaped. Reads here are not caught.
std::string PSTAppointmentToICSConverter::ResolveSmtpAddress(const pstdb::const_property_object& object,
                                                             pstdb::prop_tag addressTag, pstdb::prop_tag addressTypeTag,
                                                             pstdb::prop_tag smtpTag, pstdb::prop_tag alternativeTag) {
  std::wstring type;
  if (object.has_property(addressTypeTag)) type = pstdb::read_prop_wstring(object, addressTypeTag);
  std::wstring chosen;
  if (IsEX(type)) {
    if (object.has_property(smtpTag)) {
      chosen = pstdb::read_prop_wstring(object, smtpTag);
    } else if (object.has_property(alternativeTag) &&
               LooksLikeEmailAddressW(pstdb::read_prop_wstring(object, alternativeTag).c_str())) {
      chosen = pstdb::read_prop_wstring(object, alternativeTag);
    } else if (object.has_property(tag_recipient_display_name) &&
               LooksLikeEmailAddressW(pstdb::read_prop_wstring(object, tag_recipient_display_name).c_str())) {
      chosen = pstdb::read_prop_wstring(object, tag_recipient_display_name);
    }
  }
  if (chosen.empty() && object.has_property(addressTag)) chosen = pstdb::read_prop_wstring(object, addressTag);
  return Escaped(chosen);
}

// Stops at the first organizer row that gives an address. Each row is its own unit, so an
// unreadable row is recorded and the scan goes on.
std::string PSTAppointmentToICSConverter::OrganizerRowAddress(pstdb::message& message) {
  std::string address;
  std::uint64_t number = 0;
  try {
    if (!message.has_recipient_table()) return address;
    for (auto it = message.recipients_from_first_row(), end = message.recipients_past_last_row();
         it != end && address.empty(); ++it) {
      address = ReadOrRecord(losses_, "recipient row " + std::to_string(++number), std::string(), [&] {
        const auto row = pstdb::recipient_row_dereference(it);
        const bool organizer =
            row->has_property(tag_recipient_flags) && (row->value_u32(tag_recipient_flags) & kRecipientOrganizer);
        return organizer ? FirstAddress(losses_, *row, {tag_smtp_address}) : std::string();
      });
    }
  } catch (const std::exception& e) {
    losses_.Record("recipient table", e);
  }
  return address;
}

// The lines are collected in `all` and written once. A table error part way through keeps the rows
// read before it, and it is recorded.
void PSTAppointmentToICSConverter::WriteAttendees(std::ostream& out, pstdb::message& message, bool responseRequested) {
  std::string all;
  std::uint64_t number = 0;
  try {
    if (!message.has_recipient_table()) {
      RecordMissingRecipients(message.get_property_bag(), false, losses_);
      return;
    }
    // `number` counts rows from 1 and names each one in losses.
    for (auto it = message.recipients_from_first_row(), end = message.recipients_past_last_row(); it != end; ++it) {
      // Each row is a unit: one that cannot be read leaves out its attendee.
      all += ReadOrRecord(losses_, "recipient row " + std::to_string(++number), std::string(),
                          [&] { return AttendeeLine(*pstdb::recipient_row_dereference(it), number, responseRequested); });
    }
  } catch (const std::exception& e) {
    losses_.Record("recipient table", e);
  }
  out << all;
}

std::string PSTAppointmentToICSConverter::AttendeeLine(const pstdb::const_property_object& row, std::uint64_t number,
                                                       bool responseRequested) {
  std::string text;
  // The organizer's row is not repeated as an attendee.
  if (row.has_property(tag_recipient_flags) && (row.value_u32(tag_recipient_flags) & kRecipientOrganizer))
    return text;  // the organizer's own row
  text += "\r\nATTENDEE";
  bool resource = false, group = false;
  if (row.has_property(tag_recipient_type)) {
    const std::uint32_t type = row.value_u32(tag_recipient_type);
    // Type 1 is a required participant, 2 an optional one, and 3 a required one written with
    // CUTYPE=RESOURCE.
    switch (type) {
      case 1: text += ";ROLE=REQ-PARTICIPANT"; break;
      case 2: text += ";ROLE=OPT-PARTICIPANT"; break;
      case 3:
        text += ";ROLE=REQ-PARTICIPANT";
        resource = true;
        break;
      default:
        // A type flagged sent or to send again has no role; one outside the
        // set is told, and its attendee is one as a To is.
        if (const std::uint32_t base = type & 0x6FFFFFFFu; base < 1 || base > 3) {
          RecipientList(row, losses_, number);
          text += ";ROLE=REQ-PARTICIPANT";
        }
        break;
    }
  }
  // Object type 8 is written as CUTYPE=GROUP and clears any resource mark, so one attendee never
  // gets two CUTYPE values.
  if (row.has_property(tag_object_type) && row.value_u32(tag_object_type) == 8) {
    group = true;
    resource = false;
  }
  if (row.has_property(tag_display_name)) {
    const std::string cn = CleanParameterText(pstdb::read_prop_wstring(row, tag_display_name));
    if (!cn.empty()) text.append(";CN=\"").append(cn).append("\"");
  }
  // A stored SMTP address comes first; ResolveSmtpAddress is used only when there is none.
  std::string address = FirstAddress(losses_, row, {tag_smtp_address});
  if (address.empty())
    address = ResolveSmtpAddress(row, tag_email_address, tag_addrtype, tag_smtp_address, tag_further_address);
  text += responseRequested ? ";RSVP=TRUE" : ";RSVP=FALSE";
  if (row.has_property(tag_recipient_track_status)) {
    // Status 2 gives TENTATIVE, 3 ACCEPTED and 4 DECLINED. Any other value writes no PARTSTAT.
    switch (row.value_u32(tag_recipient_track_status)) {
      case 2: text += ";PARTSTAT=TENTATIVE"; break;
      case 3: text += ";PARTSTAT=ACCEPTED"; break;
      case 4: text += ";PARTSTAT=DECLINED"; break;
      default: break;
    }
  }
  if (resource) text += ";CUTYPE=RESOURCE";
  if (group) text += ";CUTYPE=GROUP";
  // Written even when no address was found, which gives "MAILTO:" with nothing after it.
  text.append(":MAILTO:").append(address);
  return text;
}

// Writes into `out` the DESCRIPTION from the plain body, else from the HTML or RTF one, followed
// by the note. Returns whether the item has content: a written body or a visible attachment.
bool PSTAppointmentToICSConverter::WriteDescription(std::ostream& out, pstdb::message& message,
                                                    const std::wstring* noteText) {
  auto& bag = message.get_property_bag();
  const auto encoding = BodySourceEncoding(bag, tag_body, defaultCodePage_);
  bool bodyWritten = false;
  std::optional<std::string> body;
  // An unusable encoding skips the plain body, and the formatted body is tried instead.
  if (encoding) {
    // Rendered aside first: a body that cannot be read is left out whole.
    body = ReadOrRecord(losses_, UnitOfProperty{tag_body, "text body"}, std::optional<std::string>(), [&] {
      std::ostringstream folded;
      auto stream = bag.open_value_stream(tag_body);
      // Not folded here: the caller folds whole content lines when the event is written.
      bodyWritten = WriteFoldedEscapedText(stream, encoding, folded, false);
      losses_.RecordGaps(PropertyUnit(tag_body, "text body"), stream.gaps(), stream.size());
      return std::optional(folded.str());
    });
    // A read that threw after WriteFoldedEscapedText returned true would otherwise count as a
    // written body, so it is cleared and the formatted body is tried.
    if (!body) bodyWritten = false;
  }
  if (!bodyWritten) {
    // Without a plain body the HTML or RTF body gives the text.
    if (auto text = FormattedBodyText(losses_, bag, "description")) {
      std::istringstream in(std::move(*text));
      std::ostringstream folded;
      // The formatted text is already UTF-8, so it is read with the UTF-8 encoding and escaped the
      // same way.
      bodyWritten = WriteFoldedEscapedText(in, OrvaneStringUtilities::GetUTF8Encoding(), folded, false);
      if (bodyWritten) body = folded.str();
    }
  }
  if (body || noteText) out << "\r\nDESCRIPTION:";
  // The body starts on a continuation line, so the text is not limited by the length of
  // "DESCRIPTION:".
  if (body) out << "\r\n " << *body;
  bool visibleAttachment = false;
  try {
    if (message.has_attachment_table()) {
      std::uint64_t number = 0;
      // Stops at the first visible attachment; an unreadable row is recorded and counts as not
      // visible.
      for (auto it = message.attachment_begin_iterator(), end = message.attachment_end_iterator();
           it != end && !visibleAttachment; ++it) {
        visibleAttachment = ReadOrRecord(losses_, "attachment " + std::to_string(++number), false, [&] {
          return IsVisibleAttachment(pstdb::attachment_row_dereference(it)->get_property_bag());
        });
      }
    }
  } catch (const std::exception& e) {
    losses_.Record("attachment table", e);
  }
  const bool content = bodyWritten || visibleAttachment;
  // The note is added only when the item has content. With a note and no content the DESCRIPTION
  // line holds nothing.
  if (noteText && content) out << "\r\n " << Escaped(*noteText);
  return content;
}

// Each visible attachment becomes an ATTACH line written straight to `out`. A failure before any
// bytes go out loses that attachment alone; a failure after bytes went out restarts the item.
void PSTAppointmentToICSConverter::WriteAttachments(std::ostream& out, pstdb::message& message) {
  try {
    if (!message.has_attachment_table()) return;
    std::uint64_t row = 0;
    for (auto it = message.attachment_begin_iterator(), end = message.attachment_end_iterator(); it != end;
         ++it, ++row) {
      // Each attachment is a unit: one that cannot be read is left out alone.
      std::shared_ptr<pstdb::attachment> attachment;
      bool started = false;
      try {
        attachment = pstdb::attachment_row_dereference(it);
        const std::string unit = AttachmentUnit(row, &attachment->get_property_bag());
        // Keyed by row number, so on a restart the same row is left out and its first error is
        // recorded again.
        if (const auto failed = failedRows_.find(row); failed != failedRows_.end()) {
          losses_.Record(unit, failed->second);
          continue;
        }
        WriteAttachment(out, *attachment, unit, started);
      } catch (const std::exception& e) {
        // `started` is set only just before the head is written, so failures while opening or
        // reading properties take the plain path below.
        if (started) {
          // Part of it is out already: the item starts over without it.
          failedRows_.emplace(row, DescribeReadError(e));
          throw RestartRendering();
        }
        // The bag is used for the unit's name only when the row was read.
        losses_.Record(AttachmentUnit(row, attachment ? &attachment->get_property_bag() : nullptr), e);
      }
    }
  } catch (const std::exception& e) {
    losses_.Record("attachment table", e);
  }
}

void PSTAppointmentToICSConverter::WriteAttachment(std::ostream& out, pstdb::attachment& attachment,
                                                   const std::string& unit, bool& started) {
  auto& bag = attachment.get_property_bag();
  // A hidden attachment writes nothing and leaves `started` false.
  if (!IsVisibleAttachment(bag)) return;
  // By value unless said otherwise; one by reference carries no data of its own.
  const AttachmentForm form = ReadAttachmentForm(attachment);
  if (!form.why.empty()) losses_.Record(unit, form.why);
  std::size_t column = 0;
  // Plain data and OLE objects are both sent as base64 of their bytes; a stored MIME type is used
  // only when IsMimeType accepts it.
  if (form.kind == AttachmentForm::Bytes || form.kind == AttachmentForm::Object) {
    const bool object = form.kind == AttachmentForm::Object;
    std::string type = "application/octet-stream";
    if (bag.has_property(tag_attach_mime_tag))
      if (const std::wstring tag = pstdb::read_prop_wstring(bag, tag_attach_mime_tag); IsMimeType(tag))
        type = OrvaneStringUtilities::WStringToUTF8(tag);
    std::wstring name = AttachmentFileName(bag);
    if (object && name.empty()) name = kUnnamedObjectName;
    const std::string head = AttachHead(type, name, column);
    // Opened before `started` is set, so a stream that cannot be opened loses only this
    // attachment.
    auto stream = object ? attachment.open_object_data() : bag.open_value_stream(tag_attach_data_bin);
    started = true;
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    FoldingWriter folder(out, column);
    std::ostream data(&folder);
    // The base64 text goes through FoldingWriter, which folds from `column`; Flush then writes its
    // remainder.
    WriteStreamAsBase64Lines(stream, data, std::string());
    folder.Flush();
    // Gaps in the stream's data are recorded against the attachment.
    losses_.RecordGaps(unit, stream.gaps(), stream.size());
  } else if (form.kind == AttachmentForm::Message) {
    // The message as the mail converter writes it, held once: its encoding
    // streams, the message itself is rendered whole first.
    PSTMessageToMIMEConverter nested(false, false, unicodeStore_, defaultCodePage_);
    std::string bytes;
    std::int32_t converted;
    {
      StringOutput mime(bytes);
      const auto inner = attachment.open_object_message();
      if (inner->get_property_bag().tag_list().empty()) losses_.Record(unit, kEmbeddedNothingToRead);
      converted = nested.Convert(mime, inner);
    }
    losses_.Append(nested.Warnings(), " of the message in " + unit);
    // A nonzero result writes no ATTACH line, and `started` stays false.
    if (converted != 0) return;  // an empty message
    std::wstring name = AttachmentFileName(bag);
    // ".eml" is added only to a name that exists; an unnamed message keeps no X-FILENAME.
    if (!name.empty()) name += L".eml";
    const std::string head = AttachHead("message/rfc822", name, column);
    started = true;
    out.write(head.data(), static_cast<std::streamsize>(head.size()));
    FoldingWriter folder(out, column);
    std::string encoded;
    // 57000 is a multiple of 3, so each chunk encodes to 76000 characters with no padding, and the
    // chunks joined equal the base64 of the whole message. The loop stops once `out` fails.
    for (std::size_t pos = 0; pos < bytes.size() && out.good(); pos += kAttachmentChunk) {
      encoded = Base64Encode(bytes.data() + pos, std::min(kAttachmentChunk, bytes.size() - pos));
      folder.sputn(encoded.data(), static_cast<std::streamsize>(encoded.size()));
    }
    folder.Flush();
  }
}

}  // namespace OrvaneMIMEEngineCommon
