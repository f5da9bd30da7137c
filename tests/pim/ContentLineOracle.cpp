/*
 * Runs VCardLineParser over each file and records every delivered property as a JSON record, with
 * each text hex-encoded. It then passes each file with its dump, in pairs, to an embedded Python
 * script. The script rebuilds the expected properties with icalendar and prints every mismatch.
 * The parser reports a property in two steps: OnProperty opens the record and clears the value
 * buffer, then OnValue gathers chunks and closes the record when it gets a null pointer. The
 * script pairs logical lines and records by position, so records must come in line order.
 */
#include "ContentLineOracle.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "pim/VCardLineParser.h"

namespace pimtest {

namespace {

using OrvaneMIMEEngineCommon::VCardLineParser;
using OrvaneMIMEEngineCommon::VCardParameter;

// The checker. Our lines arrive as JSON with every text in hex, so any byte survives.
constexpr const char* kScript = R"PY(
import base64, binascii, json, quopri, sys
from icalendar.parser import Contentline, escape_string, unescape_string

WS = b' \t\r\n\x0b\x0c'
SOFT = '\ue000'  # stands for the CR LF of a quoted-printable soft break

def norm(b):
    # the backslash handling parts() applies to what it returns
    return unescape_string(escape_string(b.decode('utf-8', 'surrogateescape'))).encode('utf-8', 'surrogateescape')

def is_qp(line):
    return b'QUOTED-PRINTABLE' in line.split(b':', 1)[0].upper()

def logical_lines(data):
    lines, soft = [], False
    for raw in data.split(b'\n'):
        if raw.endswith(b'\r'):
            raw = raw[:-1]
        if lines and soft:
            lines[-1] += b'\r\n' + raw
        elif lines and raw[:1] in (b' ', b'\t'):
            lines[-1] += raw[1:]
        else:
            lines.append(raw)
        soft = is_qp(lines[-1]) and lines[-1].endswith(b'=')
    return [l for l in lines if l.strip(WS) and b':' in l]

def expected(line):
    text = line.replace(b'\r\n', SOFT.encode('utf-8')).decode('utf-8', 'surrogateescape')
    name, params, value = Contentline(text).parts()
    value = value.replace(SOFT, '\r\n').encode('utf-8', 'surrogateescape').lstrip(WS)
    plist = {}
    for k, v in params.items():
        if isinstance(v, list):
            v = ','.join(v)
        plist[k.upper()] = v.encode('utf-8', 'surrogateescape')
    enc = plist.get('ENCODING', b'').upper()
    if enc == b'QUOTED-PRINTABLE':
        value = norm(quopri.decodestring(value))
    elif enc == b'BASE64':
        squeezed = b''.join(value.split())
        value = norm(base64.b64decode(squeezed + b'=' * (-len(squeezed) % 4)))
    return name.upper(), plist, value

def ours(record):
    name = bytes.fromhex(record['name']).decode('utf-8', 'surrogateescape').upper()
    plist = {}
    for k, v in record['params']:
        v = bytes.fromhex(v) if v is not None else b''
        if len(v) >= 2 and v[:1] == b'"' and v[-1:] == b'"':
            v = v[1:-1]
        plist[bytes.fromhex(k).decode('utf-8', 'surrogateescape').upper()] = v  # the last one wins, as in Python
    return name, plist, norm(bytes.fromhex(record['value']))

report, checked = [], 0
for path, dump in zip(sys.argv[1::2], sys.argv[2::2]):
    lines = logical_lines(open(path, 'rb').read())
    records = json.load(open(dump))
    if len(lines) != len(records):
        report.append('%s: %d lines, we delivered %d' % (path, len(lines), len(records)))
    for line, record in zip(lines, records):
        checked += 1
        try:
            want = expected(line)
        except (ValueError, binascii.Error) as e:
            report.append('%s: Python cannot read %r: %s' % (path, line[:120], e))
            continue
        got = ours(record)
        if got != want:
            report.append('%s: %r\n  python: %r\n  ours:   %r' % (path, line[:200], want, got))
for r in report[:40]:
    print(r)
if not checked:
    print('no lines checked')
)PY";

// Two lowercase digits per byte, high nibble first: byte 0xA9 gives "a9". This keeps invalid
// UTF-8, quotes and backslashes out of the JSON string syntax.
std::string Hex(const char* bytes, std::size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// json holds the array opened with "["; the caller appends the closing "]". value gathers the
// chunks of the current property's value, and first suppresses the comma before the first record.
struct Dump {
  std::string json = "[";
  std::string value;
  bool first = true;
};

// The parameter list ends at an entry whose name is null. A null value becomes JSON null, which
// the script reads as empty bytes. The record is left open until OnValue gets its end signal.
void OnProperty(void* userData, const char* name, const VCardParameter* parameters) {
  auto* dump = static_cast<Dump*>(userData);
  dump->json += dump->first ? "" : ",";
  dump->first = false;
  dump->json += "{\"name\":\"" + Hex(name, std::char_traits<char>::length(name)) + "\",\"params\":[";
  for (const VCardParameter* p = parameters; p->name; ++p) {
    dump->json += p == parameters ? "[" : ",[";
    dump->json += "\"" + Hex(p->name, std::char_traits<char>::length(p->name)) + "\",";
    dump->json += p->value ? "\"" + Hex(p->value, std::char_traits<char>::length(p->value)) + "\"" : "null";
    dump->json += "]";
  }
  dump->json += "]";
  // Cleared here so one property's value never carries into the next.
  dump->value.clear();
}

// A null bytes pointer marks the end of the value, and count is not read then.
void OnValue(void* userData, const unsigned char* bytes, std::int32_t count) {
  auto* dump = static_cast<Dump*>(userData);
  if (bytes) {
    dump->value.append(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
    return;
  }
  // Closes the object that OnProperty opened, adding the gathered value.
  dump->json += ",\"value\":\"" + Hex(dump->value.data(), dump->value.size()) + "\"}";
}

// Binary mode keeps the CR bytes that the script's line splitting depends on.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// system returns 0 only when python3 exits cleanly, that is, when the import succeeded; all output
// is discarded.
bool OracleAvailable() {
  return std::system("/usr/bin/python3 -c 'import icalendar' >/dev/null 2>&1") == 0;
}

// Each file appends a quoted "file dump" pair to the command line, matching the script's zip of
// argv[1::2] with argv[2::2]. A rejected byte returns at once without running Python.
std::string CompareWithOracle(const std::vector<std::filesystem::path>& files, const std::filesystem::path& workDir) {
  const std::filesystem::path script = workDir / "contentline_oracle.py";
  std::ofstream(script) << kScript;
  std::string command = "/usr/bin/python3 " + script.string();
  int index = 0;
  for (const auto& file : files) {
    const std::string text = ReadFile(file);
    Dump dump;
    VCardLineParser* parser = VCardLineParser::Create();
    VCardLineParser::SetUserData(parser, &dump);
    VCardLineParser::SetPropertyHandler(parser, &OnProperty);
    VCardLineParser::SetValueHandler(parser, &OnValue);
    const int ok = VCardLineParser::FeedWhole(parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    VCardLineParser::Free(parser);
    // The parser is already freed, so this early return leaves nothing allocated.
    if (!ok) return file.string() + ": our parser rejected a byte\n";
    // index gives each file its own dump name.
    const std::filesystem::path dumpPath = workDir / ("ours" + std::to_string(index++) + ".json");
    // Appends the closing bracket here, since the callbacks only open the array.
    std::ofstream(dumpPath) << dump.json << "]";
    command += " '" + file.string() + "' '" + dumpPath.string() + "'";
  }
  const std::filesystem::path reportPath = workDir / "report.txt";
  // Sends stderr to the report too, so a Python traceback makes the report non-empty and fails the
  // comparison.
  command += " >'" + reportPath.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  std::string report = ReadFile(reportPath);
  // Covers a failed run that printed nothing.
  if (status != 0 && report.empty()) report = "python3 failed with status " + std::to_string(status);
  return report;
}

}  // namespace pimtest
