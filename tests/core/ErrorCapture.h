/*
 * Points ErrorOutput at an anonymous temporary file while the object lives and restores the
 * previous stream on destruction. Text rereads the whole file from the start and then seeks back
 * to the end, so later writes still append.
 */
#pragma once
// Collects what the engine writes to ErrorOutput while the object lives.
#include <cstdio>
#include <string>

#include "core/ErrorOutput.h"

namespace orvtest {

class ErrorCapture {
 public:
  ErrorCapture() : old_(OrvaneMIMEEngineCommon::ErrorOutput), file_(std::tmpfile()) {
    OrvaneMIMEEngineCommon::ErrorOutput = file_;
  }
  ~ErrorCapture() {
    OrvaneMIMEEngineCommon::ErrorOutput = old_;
    std::fclose(file_);
  }
  ErrorCapture(const ErrorCapture&) = delete;
  ErrorCapture& operator=(const ErrorCapture&) = delete;

  std::string Text() const {
    std::string text;
    std::rewind(file_);
    char buffer[1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, n);
    std::fseek(file_, 0, SEEK_END);
    return text;
  }

 private:
  FILE* old_;
  FILE* file_;
};

}  // namespace orvtest
