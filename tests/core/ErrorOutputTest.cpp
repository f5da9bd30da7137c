/*
 * Checks that ErrorOutput starts as stderr. It also checks that four threads each printing 50 long
 * lines through ErrorPrintf leave exactly 200 intact copies of the 3008-byte line ("ERROR: " +
 * 3000 + newline), with no interleaving.
 */
#include "core/ErrorOutput.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "ErrorCapture.h"

using OrvaneMIMEEngineCommon::ErrorPrintf;

TEST(ErrorOutput, DefaultsToStandardError) { EXPECT_EQ(OrvaneMIMEEngineCommon::ErrorOutput, stderr); }

TEST(ErrorOutput, LinesFromManyThreadsStayWhole) {
  orvtest::ErrorCapture capture;
  const std::string longText(3000, 'x');  // longer than the formatter's first buffer
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) ErrorPrintf("ERROR: %s\n", longText.c_str());
    });
  for (auto& t : threads) t.join();
  const std::string text = capture.Text();
  const std::string line = "ERROR: " + longText + "\n";
  ASSERT_EQ(text.size(), line.size() * 200);
  for (size_t at = 0; at < text.size(); at += line.size()) ASSERT_EQ(text.compare(at, line.size(), line), 0) << at;
}
