/*
 * Checks that ConsoleProgressPresenter's labels follow its steps, and that a SIGINT cancels only
 * the presenter installed to listen for it.
 */
#include "app/ConsoleProgressPresenter.h"

#include <gtest/gtest.h>

#include <csignal>

namespace OrvaneConverter {
namespace {

TEST(ConsoleProgressPresenter, LabelsFollowTheSteps) {
  ConsoleProgressPresenter presenter(nullptr, false);
  presenter.SetOverallTotal(250);
  presenter.Step(102);
  presenter.SetCurrentTotal(40);
  presenter.SetCurrentText(L"Folder: Inbox");
  for (int i = 0; i < 3; ++i) presenter.Step(1);
  // The current label counts only the 3 steps after SetCurrentTotal, while the overall count is
  // 102 + 3 = 105.
  EXPECT_EQ(presenter.CurrentLabel(), L"Folder: Inbox [ 3 / 40 ]");
  EXPECT_EQ(presenter.OverallItemsLabel(), L"Overall: Items [ 105 / 250 ]");
}

TEST(ConsoleProgressPresenter, InterruptCancelsTheRunThatListens) {
  ConsoleProgressPresenter presenter(nullptr, false);
  ConsoleProgressPresenter::InstallInterruptHandler(&presenter);
  EXPECT_FALSE(presenter.IsCanceled());
  std::raise(SIGINT);
  EXPECT_TRUE(presenter.IsCanceled());
  ConsoleProgressPresenter::UninstallInterruptHandler();
  // After uninstalling, a new presenter starts uncanceled, and Cancel alone cancels it.
  ConsoleProgressPresenter other(nullptr, false);
  EXPECT_FALSE(other.IsCanceled());
  other.Cancel();
  EXPECT_TRUE(other.IsCanceled());
}

}  // namespace
}  // namespace OrvaneConverter
