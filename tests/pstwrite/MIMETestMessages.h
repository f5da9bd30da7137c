#pragma once
// Parsing MIME text the tests write inline.
#include <gmime/gmime.h>

#include <memory>
#include <string>

#include "core/CHandle.h"
#include "core/OVGMimeStream.h"

namespace pstwritetest {

using MessagePtr = std::unique_ptr<GMimeMessage, OrvaneMIMEEngineCommon::c_free<g_object_unref>>;

// The message GMime parses from `text` (LF line ends are fine); null when nothing parses.
inline MessagePtr ParseMessage(const std::string& text) {
  OrvaneMIMEEngineCommon::EnsureGMimeInitialized();
  std::unique_ptr<GMimeStream, OrvaneMIMEEngineCommon::c_free<g_object_unref>> stream(
      g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  std::unique_ptr<GMimeParser, OrvaneMIMEEngineCommon::c_free<g_object_unref>> parser(
      g_mime_parser_new_with_stream(stream.get()));
  return MessagePtr(g_mime_parser_construct_message(parser.get(), g_mime_parser_options_get_default()));
}

}  // namespace pstwritetest
