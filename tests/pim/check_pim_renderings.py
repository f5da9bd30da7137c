#!/usr/bin/python3
"""Reads back the vCards, calendars and notes written by PSTPimRenderingTest
with independent readers and compares them with the values the test read
through the property layer (items.json). Recurring events are expanded by
python3-recurring-ical-events and compared with the occurrences this script
derives itself from the Outlook recurrence blob (MS-OXOCAL) with dateutil, in
the item's own zone. Prints one line per problem; exit status 1 when any."""
import ctypes
import ctypes.util
import datetime as dt
import json
import os
import struct
import sys
import urllib.parse

import icalendar
import recurring_ical_events
import vobject
from dateutil import rrule, tz
from dateutil.relativedelta import relativedelta, SU, MO, TU, WE, TH, FR, SA

UTC = dt.timezone.utc
problems = []
series_compared = []


def problem(item, text):
    problems.append('%s (%s): %s' % (item.get('file'), item.get('fixture'), text))


# libical through its C interface: parse, restriction check, X-LIC-ERROR lines.
_lib = ctypes.CDLL(ctypes.util.find_library('ical') or 'libical.so.3')
_lib.icalparser_parse_string.restype = ctypes.c_void_p
_lib.icalparser_parse_string.argtypes = [ctypes.c_char_p]
_lib.icalrestriction_check.argtypes = [ctypes.c_void_p]
_lib.icalcomponent_as_ical_string.restype = ctypes.c_char_p
_lib.icalcomponent_as_ical_string.argtypes = [ctypes.c_void_p]
_lib.icalcomponent_free.argtypes = [ctypes.c_void_p]


def libical_errors(text):
    comp = _lib.icalparser_parse_string(text.encode('utf-8'))
    if not comp:
        return ['libical could not parse it']
    ok = _lib.icalrestriction_check(comp)
    out = _lib.icalcomponent_as_ical_string(comp).decode('utf-8', 'replace')
    _lib.icalcomponent_free(comp)
    errs = [l for l in out.splitlines() if l.startswith('X-LIC-ERROR')]
    if ok != 1:
        errs.append('icalrestriction_check failed')
    return errs


def nearest_utc_date(t):
    return dt.datetime.fromtimestamp((t + 43200) // 86400 * 86400, UTC).date()


# ---- the Outlook structures -------------------------------------------------

class Reader:
    def __init__(self, data):
        self.data, self.pos = data, 0

    def take(self, fmt):
        n = struct.calcsize(fmt)
        v = struct.unpack_from(fmt, self.data, self.pos)[0]
        self.pos += n
        return v

    def u16(self):
        return self.take('<H')

    def u32(self):
        return self.take('<I')


def parse_blob(data):
    r = Reader(data)
    p = {}
    for k in ('reader', 'writer', 'freq', 'type', 'calendar'):
        p[k] = r.u16()
    p['first'], p['period'], p['sliding'] = r.u32(), r.u32(), r.u32()
    p['s1'] = p['s2'] = 0
    if p['type'] in (1, 2, 4, 0xA, 0xC):
        p['s1'] = r.u32()
    elif p['type'] in (3, 0xB):
        p['s1'], p['s2'] = r.u32(), r.u32()
    p['end_type'], p['count'], p['first_day'] = r.u32(), r.u32(), r.u32()
    p['deleted'] = [r.u32() for _ in range(r.u32())]
    p['modified'] = [r.u32() for _ in range(r.u32())]
    p['start_date'], p['end_date'] = r.u32(), r.u32()
    r.u32(); r.u32()
    p['start_offset'], p['end_offset'] = r.u32(), r.u32()
    p['exceptions'] = []
    for _ in range(r.u16()):
        e = {'start': r.u32(), 'end': r.u32(), 'original': r.u32(), 'flags': r.u16()}
        f = e['flags']
        if f & 1:
            r.u16(); n = r.u16(); r.pos += n
        for bit in (2, 4, 8):
            if f & bit:
                r.u32()
        if f & 0x10:
            r.u16(); n = r.u16(); r.pos += n
        for bit in (0x20, 0x40, 0x80, 0x100):
            if f & bit:
                r.u32()
        p['exceptions'].append(e)
    return p


def wall(minutes):
    return dt.datetime(1601, 1, 1) + dt.timedelta(minutes=minutes)


WEEKDAYS = [SU, MO, TU, WE, TH, FR, SA]
RR_DAYS = [rrule.SU, rrule.MO, rrule.TU, rrule.WE, rrule.TH, rrule.FR, rrule.SA]


def zone_from_struct(hexdata):
    """A dateutil zone from a TZSTRUCT, or None."""
    if not hexdata:
        return None
    b = bytes.fromhex(hexdata)
    if len(b) < 48:
        return None
    bias, std_bias, dst_bias = struct.unpack_from('<iii', b, 0)
    std = struct.unpack_from('<8H', b, 14)
    dst = struct.unpack_from('<8H', b, 32)
    std_off = -(bias + std_bias) * 60
    dst_off = -(bias + dst_bias) * 60
    if std[1] == 0 or dst[1] == 0 or dst_off == std_off:
        return tz.tzoffset(None, std_off)

    def rule(st, shift_minutes):
        week = st[3]
        return relativedelta(month=st[1], day=31 if week == 5 else 1,
                             weekday=WEEKDAYS[st[2]](-1 if week == 5 else week),
                             hours=st[4], minutes=st[5] - shift_minutes)
    # dateutil wants the end of daylight time in standard time.
    savings = (dst_off - std_off) // 60
    return tz.tzrange('STD', std_off, 'DST', dst_off, start=rule(dst, 0), end=rule(std, savings))


def month_len(y, m):
    return (dt.date(y + m // 12, m % 12 + 1, 1) - dt.date(y, m, 1)).days


def outlook_occurrences(p, zone, horizon):
    """Local start datetimes of the series, as Outlook defines it."""
    start = wall(p['start_date'] + p['start_offset'])
    freq, typ, period = p['freq'], p['type'], p['period']
    days = [RR_DAYS[i] for i in range(7) if p['s1'] & (1 << i)]
    n = p['s2']
    setpos = -1 if n == 5 else n
    limit = horizon
    if p['end_type'] == 0x2021:
        limit = wall(p['end_date'] + p['start_offset'])
    cands = []
    if freq == 0x200A and typ == 0:
        cands = rrule.rrule(rrule.DAILY, interval=period // 1440, dtstart=start, until=limit)
    elif freq == 0x200A and typ == 1:
        cands = rrule.rrule(rrule.DAILY, byweekday=days, dtstart=start, until=limit)
    elif freq == 0x200B:
        cands = rrule.rrule(rrule.WEEKLY, interval=period, byweekday=days, wkst=RR_DAYS[p['first_day'] % 7],
                            dtstart=start, until=limit)
    elif freq in (0x200C, 0x200D):
        step = period if freq == 0x200C else period  # months either way
        if typ == 3:
            kw = dict(byweekday=days, bysetpos=setpos, dtstart=start, until=limit)
            if freq == 0x200C:
                cands = rrule.rrule(rrule.MONTHLY, interval=period, **kw)
            else:
                cands = rrule.rrule(rrule.YEARLY, interval=period // 12, bymonth=start.month, **kw)
        else:
            out, k = [], 0
            while True:
                m0 = start.month - 1 + k * step
                y, m = start.year + m0 // 12, m0 % 12 + 1
                last = month_len(y, m)
                d = last if typ == 4 else min(p['s1'], last)
                occ = dt.datetime(y, m, d, start.hour, start.minute)
                if occ > limit:
                    break
                if occ >= start:
                    out.append(occ)
                k += 1
            cands = out
    cands = list(cands)
    if p['end_type'] == 0x2022:
        cands = cands[:p['count']]
    deleted = {wall(d).date() for d in p['deleted']}
    kept = [c for c in cands if c.date() not in deleted]
    modified = [wall(e['start']) for e in p['exceptions'] if e['start']]
    return sorted(kept + modified)


def aware(local, zone):
    return local.replace(tzinfo=zone)


# ---- the checks ---------------------------------------------------------------

def vcard_checks(item, text):
    try:
        card = vobject.readOne(text, validate=True)
    except Exception as e:  # noqa: BLE001 - the reader's error is the finding
        problem(item, 'vobject: %s' % e)
        return
    get = lambda k: item.get(k, '') or ''
    composed = ' '.join(x for x in (get('prefix'), get('given'), get('middle'), get('surname'), get('suffix')) if x)
    emails = []
    for k in ('1', '2', '3'):
        typ = item.get('email%s_type' % k)
        if typ is None or typ == 'SMTP':
            if get('email' + k):
                emails.append(get('email' + k))
        else:
            d = get('email%s_display' % k)
            at = d.find('@')
            if at >= 0 and '.' in d[at + 1:]:
                emails.append(d)
    fn = get('subject') or get('display') or composed or (emails[0] if emails else '')
    if card.fn.value != fn:
        problem(item, 'FN %r, store %r' % (card.fn.value, fn))
    if get('class').startswith('IPM.DistList'):
        # A group card: named by the list, one labelled EMAIL per member address.
        if card.n.value.family != fn:
            problem(item, 'list N family %r, FN %r' % (card.n.value.family, fn))
        if 'x-addressbookserver-kind' not in card.contents or card.x_addressbookserver_kind.value != 'group':
            problem(item, 'list without X-ADDRESSBOOKSERVER-KIND:group')
        members = [m.value for m in card.contents.get('x-addressbookserver-member', [])]
        got = ['mailto:' + e.value for e in card.contents.get('email', [])]
        if not members or [urllib.parse.unquote(m) for m in members] != got:
            problem(item, 'list members %r, EMAIL %r' % (members, got))
        if len(card.contents.get('x-ablabel', [])) != len(got):
            problem(item, 'list EMAIL lines without a label')
        return
    n = card.n.value
    for attr, key in (('family', 'surname'), ('given', 'given'), ('additional', 'middle'), ('prefix', 'prefix'),
                      ('suffix', 'suffix')):
        got = getattr(n, attr)
        got = ' '.join(got) if isinstance(got, list) else got
        if got != get(key):
            problem(item, 'N %s %r, store %r' % (attr, got, get(key)))
    got_emails = [e.value for e in card.contents.get('email', [])]
    if got_emails != emails:
        problem(item, 'EMAIL %r, store %r' % (got_emails, emails))
    got_tels = sorted(t.value for t in card.contents.get('tel', []))
    want_tels = sorted(v for v in item.get('tels', {}).values() if v)
    if got_tels != want_tels:
        problem(item, 'TEL %r, store %r' % (got_tels, want_tels))
    if get('company') or get('department'):
        org = list(card.org.value) if 'org' in card.contents else []
        want = [get('company'), get('department')]
        while want and not want[-1]:
            want.pop()  # vobject drops an empty last unit
        if org != want:
            problem(item, 'ORG %r, store %r' % (org, want))
    adrs = card.contents.get('adr', [])
    for kind in ('home', 'work', 'postal'):
        parts = [get('%s_%s' % (kind, f)) for f in ('box', 'street', 'city', 'state', 'postal', 'country')]
        matching = [a for a in adrs if kind.upper() in [t.upper() for t in a.params.get('TYPE', [])]]
        if any(parts):
            if len(matching) != 1:
                problem(item, '%d ADR of type %s' % (len(matching), kind))
                continue
            v = matching[0].value
            got = [v.box, v.street, v.city, v.region, v.code, v.country]
            if got != parts:
                problem(item, 'ADR %s %r, store %r' % (kind, got, parts))
        elif matching:
            problem(item, 'ADR %s without store values' % kind)
    if 'birthday' in item:
        want = nearest_utc_date(item['birthday']).isoformat()
        got = card.bday.value if 'bday' in card.contents else None
        if got != want:
            problem(item, 'BDAY %r, store %r' % (got, want))
        if 'birthday_local' in item:
            local = dt.datetime.fromtimestamp(item['birthday_local'], UTC).date().isoformat()
            if local != want:
                problem(item, 'BDAY %r, local birthday %r' % (want, local))
    elif 'bday' in card.contents:
        problem(item, 'BDAY without a birthday')
    body = item.get('body')
    # A body of blanks and line breaks alone is no note.
    if body and body.strip():
        note = card.note.value if 'note' in card.contents else ''
        norm = lambda s: s.replace('\r\n', '\n').replace('\r', '\n')
        if not norm(note).endswith(norm(body)):
            problem(item, 'NOTE %r does not end with the body %r' % (note[-80:], body[-80:]))


def instant(value):
    if isinstance(value, dt.datetime):
        if value.tzinfo is None:
            return None
        return int(value.timestamp())
    return None


def event_checks(item, text):
    try:
        cal = icalendar.Calendar.from_ical(text)
    except Exception as e:  # noqa: BLE001
        problem(item, 'icalendar: %s' % e)
        return
    for comp in cal.walk():
        if getattr(comp, 'errors', None):
            problem(item, 'icalendar errors in %s: %r' % (comp.name, comp.errors))
    for e in libical_errors(text):
        problem(item, 'libical: %s' % e)
    kind = item['kind']
    comps = [c for c in cal.walk() if c.name == ('VTODO' if kind == 5 else 'VEVENT')]
    if not comps:
        problem(item, 'no component')
        return
    master = comps[0]
    if kind == 5:
        due = item.get('task_due', item.get('common_end'))
        if due is not None and due < 32503680000:
            got = master.get('DUE').dt if master.get('DUE') else None
            if got != nearest_utc_date(due):
                problem(item, 'DUE %r, store %r' % (got, nearest_utc_date(due)))
        return
    zone = zone_from_struct(item.get('tz'))
    all_day = bool(item.get('all_day'))
    blob = item.get('blob')
    p = parse_blob(bytes.fromhex(blob)) if blob else None
    start = master.get('DTSTART').dt if master.get('DTSTART') else None
    if all_day and 'start' in item:
        want = (dt.datetime.fromtimestamp(item['start'], zone).date() if zone
                else nearest_utc_date(item['start']))
        if start != want:
            problem(item, 'all-day DTSTART %r, store %r' % (start, want))
    elif 'start' in item and not (p and zone):
        if instant(start) != item['start']:
            problem(item, 'DTSTART %r, store %r' % (start, item['start']))
        end = master.get('DTEND').dt if master.get('DTEND') else None
        if 'end' in item and instant(end) != item['end']:
            problem(item, 'DTEND %r, store %r' % (end, item['end']))
    if not p or p['type'] >= 0xA:
        return
    zone = zone or tz.gettz()
    first = wall(p['start_date'] + p['start_offset'])
    horizon = first + dt.timedelta(days=3 * 366)
    want = outlook_occurrences(p, zone, horizon)
    if all_day:
        want = sorted({w.date() for w in want})
        got = []
        for ev in recurring_ical_events.of(cal).between(first.date() - dt.timedelta(days=1), horizon.date()):
            got.append(ev['DTSTART'].dt)
        got = sorted(set(got))
    else:
        want = sorted({int(aware(w, zone).timestamp()) for w in want if w < horizon})
        a = aware(first - dt.timedelta(days=1), zone)
        b = aware(horizon, zone)
        got = sorted({int(ev['DTSTART'].dt.timestamp())
                      for ev in recurring_ical_events.of(cal).between(a, b)
                      if ev['DTSTART'].dt < b})
    series_compared.append(len(want))
    if got != want:
        fmt = lambda xs: [str(x) for x in xs[:6]]
        problem(item, 'occurrences differ: %d read, %d from the blob; first read %s, from the blob %s'
                % (len(got), len(want), fmt(got), fmt(want)))


def note_checks(item, data):
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError as e:
        problem(item, 'not UTF-8: %s' % e)
        return
    body = item.get('body')
    if body is not None and text != body:
        problem(item, 'note %r, body %r' % (text[:80], body[:80]))


def rule_checks(path):
    if not os.path.exists(path):
        return
    for rule_text in open(path, encoding='utf-8').read().splitlines():
        item = {'file': 'cut_rules.txt', 'fixture': rule_text}
        try:
            rrule.rrulestr('RRULE:' + rule_text, dtstart=dt.datetime(2020, 1, 1, 9, tzinfo=UTC))
        except Exception as e:  # noqa: BLE001
            problem(item, 'dateutil: %s' % e)
        text = ('BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:x\r\nBEGIN:VEVENT\r\nUID:1\r\nDTSTAMP:20200101T000000Z\r\n'
                'DTSTART:20200101T090000Z\r\nRRULE:%s\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n' % rule_text)
        for e in libical_errors(text):
            problem(item, 'libical: %s' % e)


def main(folder):
    items = json.load(open(os.path.join(folder, 'items.json'), encoding='utf-8'))
    for item in items:
        data = open(os.path.join(folder, item['file']), 'rb').read()
        try:
            if item['kind'] == 3:
                vcard_checks(item, data.decode('utf-8'))
            elif item['kind'] in (4, 5):
                event_checks(item, data.decode('utf-8'))
            else:
                note_checks(item, data)
        except Exception as e:  # noqa: BLE001 - a checker failure is a finding too
            problem(item, 'checker failed: %r' % e)
    rule_checks(os.path.join(folder, 'cut_rules.txt'))
    for line in problems:
        print(line)
    print('%d items, %d series expanded (%d occurrences), %d problems, TZ=%s'
          % (len(items), len(series_compared), sum(series_compared), len(problems), os.environ.get('TZ')))
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1]))
