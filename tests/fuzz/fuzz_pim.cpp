// vCard / iCalendar reading over arbitrary bytes: the content-line parser fed
// whole and fed in two pieces split at a position taken from the input must
// make the same handler calls (else abort), and the input goes through both
// view converters.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/OVDataStream.h"
#include "pim/ICSToCalendarEventViewConverter.h"
#include "pim/VCFToContactViewConverter.h"
#include "pim/VCardLineParser.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

struct Calls {
  std::vector<std::string> list;
};

void OnProperty(void* userData, const char* name, const VCardParameter* parameters) {
  std::string call = "P";
  call += name;
  for (const VCardParameter* p = parameters; p->name; ++p) {
    call += '\0';
    call += p->name;
    call += p->value ? std::string("=") + p->value : std::string("(bare)");
  }
  static_cast<Calls*>(userData)->list.push_back(std::move(call));
}

void OnValue(void* userData, const unsigned char* bytes, std::int32_t count) {
  auto* calls = static_cast<Calls*>(userData);
  if (!bytes) {
    calls->list.push_back("E");
    return;
  }
  calls->list.push_back("V" + std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count)));
}

// Feeds [0, split) and then the rest; split == size feeds it whole.
Calls Run(const std::uint8_t* data, std::size_t size, std::size_t split) {
  Calls calls;
  VCardLineParser* parser = VCardLineParser::Create();
  if (!parser) std::abort();
  VCardLineParser::SetUserData(parser, &calls);
  VCardLineParser::SetPropertyHandler(parser, &OnProperty);
  VCardLineParser::SetValueHandler(parser, &OnValue);
  int ok = VCardLineParser::Feed(parser, data, static_cast<std::int32_t>(split), split == size);
  if (ok && split < size) ok = VCardLineParser::Feed(parser, data + split, static_cast<std::int32_t>(size - split), 1);
  calls.list.push_back(ok ? "ok" : "failed");
  VCardLineParser::Free(parser);
  return calls;
}

}  // namespace

// Properties before a BEGIN line print a line on standard output; keep the fuzzer's log readable.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!std::freopen("/dev/null", "w", stdout)) return 0;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > (1u << 24)) return 0;
  const std::size_t split = size ? (data[0] * 257u + data[size - 1]) % (size + 1) : 0;
  if (Run(data, size, size).list != Run(data, size, split).list) std::abort();

  auto input = std::make_shared<OVVectorData>(std::make_shared<std::vector<unsigned char>>(data, data + size));
  ICSToCalendarEventViewConverter event;
  VCFToContactViewConverter contact;
  const std::int32_t eventResult = event.Parse(input);
  const std::int32_t contactResult = contact.Parse(input);
  if ((eventResult != 0 && eventResult != 2) || (contactResult != 0 && contactResult != 2)) std::abort();
  return 0;
}
