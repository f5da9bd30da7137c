#pragma once
// Helpers of the converter tests: GMime parsing with its warnings collected,
// the line checks every EML must pass, and the walk over the messages of a
// real store.
#include <gmime/gmime.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "EncoderTestSupport.h"
#include "pstdb/ltp/ltp_walk.h"
#include "pstdb/ltp/message.h"
#include "pstdb/ltp/pst.h"

namespace mimetest {

// GMime's parser warnings for `text`, one line each; "no message" when it
// cannot be parsed at all.
inline std::vector<std::string> GMimeWarnings(const std::string& text) {
  encodertest::InitGMime();
  std::vector<std::string> warnings;
  encodertest::GObjectPtr<GMimeStream> stream(
      g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  encodertest::GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GMimeParserOptions* options = g_mime_parser_options_new();
  g_mime_parser_options_set_warning_callback(
      options,
      [](gint64 offset, GMimeParserWarning code, const gchar* item, gpointer data) {
        static_cast<std::vector<std::string>*>(data)->push_back("GMime warning " + std::to_string(code) + " at " +
                                                               std::to_string(offset) + ": " + (item ? item : ""));
      },
      &warnings);
  encodertest::GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
  g_mime_parser_options_free(options);
  if (!message) warnings.push_back("no message");
  return warnings;
}

// The file names GMime reads from the leaf parts of `text`, in order.
inline std::vector<std::string> GMimeFileNames(const std::string& text) {
  encodertest::InitGMime();
  std::vector<std::string> names;
  encodertest::GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  encodertest::GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  encodertest::GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return names;
  g_mime_message_foreach(
      message.get(),
      [](GMimeObject*, GMimeObject* part, gpointer data) {
        if (!GMIME_IS_PART(part)) return;
        if (const char* name = g_mime_part_get_filename(GMIME_PART(part)))
          static_cast<std::vector<std::string>*>(data)->push_back(name);
      },
      &names);
  return names;
}

// The file name and decoded content of each leaf part of `text` that has a
// file name, in order.
inline std::vector<std::pair<std::string, std::string>> GMimeNamedParts(const std::string& text) {
  encodertest::InitGMime();
  std::vector<std::pair<std::string, std::string>> parts;
  encodertest::GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
  encodertest::GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  encodertest::GObjectPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));
  if (!message) return parts;
  g_mime_message_foreach(
      message.get(),
      [](GMimeObject*, GMimeObject* part, gpointer data) {
        if (!GMIME_IS_PART(part)) return;
        const char* name = g_mime_part_get_filename(GMIME_PART(part));
        GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
        if (!name || !content) return;
        encodertest::GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
        g_mime_data_wrapper_write_to_stream(content, out.get());
        GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out.get()));
        static_cast<std::vector<std::pair<std::string, std::string>>*>(data)->emplace_back(
            name, std::string(reinterpret_cast<const char*>(array->data), array->len));
      },
      &parts);
  return parts;
}

// The decoded content of the (last) leaf part of `text` named `fileName`;
// empty when there is none.
inline std::string GMimeAttachmentBytes(const std::string& text, const std::string& fileName) {
  std::string bytes;
  for (const auto& [name, content] : GMimeNamedParts(text))
    if (name == fileName) bytes = content;
  return bytes;
}

// Bare CR or LF, lines over 998 octets, 8-bit bytes in the top header block.
inline std::vector<std::string> LineProblems(const std::string& eml) {
  std::vector<std::string> problems;
  std::size_t lineStart = 0;
  bool inHeader = true;
  for (std::size_t i = 0; i < eml.size(); ++i) {
    const char c = eml[i];
    if (c == '\r') {
      if (i + 1 >= eml.size() || eml[i + 1] != '\n') {
        problems.push_back("bare CR at " + std::to_string(i));
        continue;
      }
      if (i - lineStart > 998) problems.push_back("line of " + std::to_string(i - lineStart) + " octets at " +
                                                  std::to_string(lineStart));
      if (i == lineStart) inHeader = false;
      ++i;
      lineStart = i + 1;
    } else if (c == '\n') {
      problems.push_back("bare LF at " + std::to_string(i));
      lineStart = i + 1;
    } else if (inHeader && static_cast<unsigned char>(c) >= 0x80) {
      problems.push_back("8-bit byte in the header at " + std::to_string(i));
      inHeader = false;  // once is enough
    }
  }
  return problems;
}

// Calls visit(folder path, message) for every message of every folder.
inline void ForEachMessage(pstdb::pst& store,
                           const std::function<void(const std::wstring&, const std::shared_ptr<pstdb::message>&)>& visit) {
  ltpwalk::options options;
  ltpwalk::walk_folders(
      store.make_root_folder(), L"",
      [&](pstdb::folder& folder, const std::wstring& path) {
        try {
          folder.contents_table();
        } catch (const pstdb::key_not_found<unsigned int>&) {
          return;
        }
        for (auto it = folder.message_begin_iterator(), end = folder.message_end_iterator(); it != end; ++it)
          visit(path, *it);
      },
      options);
}

}  // namespace mimetest
