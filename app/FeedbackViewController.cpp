/*
 * Runs the feedback sheet and its sends. beginFeedbackWindow resets the sheet's fields and opens
 * it; clickSend builds the form from the rating, the suggestion and the stored settings and posts
 * it on a detached thread; sendEnded, queued to the main thread, records a success and shows the
 * outcome. Each Send shares a cancel flag, a mutex and a condition variable between the controller
 * and its thread, so quit can cancel every pending send and wait a bounded time. A generation
 * counter, bumped by each opening, send and quit, keeps a late outcome off a newer sheet. The weak
 * copy of alive_ keeps a queued outcome away from a destroyed controller.
 */
#include "app/FeedbackViewController.h"

#include <condition_variable>
#include <ctime>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "app/MainThread.h"
#include "app/ModuleLoader.h"
#include "core/TextConversion.h"

namespace OrvaneConverter {

const char FeedbackViewController::kSuccessText[] =
    "Thank you very much for your feedback. We have received your feedback and will make our best effort to improve "
    "our product and service.";
const char FeedbackViewController::kFailureText[] =
    "We could not receive your feedback. Kindly make sure that you are connected to internet. We appreciate it very "
    "much.";

// The braces fill endpoint, formToken, visitorEmail and homePage in that order, so the struct's
// field order must not change.
FeedbackSettings FeedbackSettings::From(const UserDefaults& defaults) {
  return {defaults.getString(kFeedbackEndpointKey), defaults.getString(kFeedbackFormTokenKey),
          defaults.getString(kFeedbackVisitorEmailKey), defaults.getString(kFeedbackHomePageKey)};
}

// A rating of 4 gives Ease_Of_Use=4, Reliability_And_Performance=4 and Overall_Rating=4, and
// Number_Of_Categories stays 3. Only the free text, the e-mail and the token are escaped, because
// the rating is digits.
std::string BuildFeedbackBody(std::int64_t rating, const std::string& suggestion, const FeedbackSettings& settings) {
  const std::string r = std::to_string(rating);
  return "Number_Of_Categories=3&Ease_Of_Use=" + r + "&Reliability_And_Performance=" + r +
         "&Suggestions=" + OrvaneStringUtilities::URLEscape(suggestion) +
         "&Visitor_Email=" + OrvaneStringUtilities::URLEscape(settings.visitorEmail) +
         "&Form_ID=" + OrvaneStringUtilities::URLEscape(settings.formToken) + "&Overall_Rating=" + r;
}

bool IsAllowedFeedbackURL(const std::string& url) {
  using Allowed = int (*)(const char*);
  // The symbol is looked up on each call, and a missing module or symbol answers false.
  const auto allowed = reinterpret_cast<Allowed>(FindModuleSymbol(kFeedbackModule, "orv_feedback_url_allowed"));
  return allowed && allowed(url.c_str()) != 0;
}

bool PostFeedback(const std::string& url, const std::string& body, long timeoutSeconds,
                  const std::atomic<bool>* cancel) {
  using Post = int (*)(const char*, const char*, std::size_t, long, const std::atomic<bool>*);
  // When the symbol is absent nothing is posted and the answer is false; a nonzero return counts
  // as sent.
  const auto post = reinterpret_cast<Post>(FindModuleSymbol(kFeedbackModule, "orv_feedback_post"));
  return post && post(url.c_str(), body.c_str(), body.size(), timeoutSeconds, cancel) != 0;
}

// One send, shared by the controller and the thread that makes it.
struct FeedbackViewController::Send {
  std::atomic<bool> cancel{false};
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // the transfer is over
  bool sent = false;  // ... and the service took the form
};

FeedbackViewController::FeedbackViewController(ISheetHost& sheets, UserDefaults& defaults, IWorkspace& workspace)
    : sheets_(sheets), defaults_(defaults), workspace_(workspace) {}

// quit cancels pending sends and waits for them first. Resetting alive_ expires every thread's
// weak copy, so blocks they queue later skip sendEnded.
FeedbackViewController::~FeedbackViewController() {
  quit();
  alive_.reset();
}

void FeedbackViewController::changed() {
  if (onChanged) onChanged();
}

bool FeedbackViewController::isOffered() const {
  return !FeedbackSettings::From(defaults_).endpoint.empty() && defaults_.getString(kFeedbackSentKey) != "1";
}

bool FeedbackViewController::isDue(std::int64_t now) const {
  if (!isOffered()) return false;
  const auto last = defaults_.getNumber(kLastFeedbackDateKey);
  // With no stored date the sheet is due. With last = 1000 it is due at now = 87401 but not at
  // 87400, because more than 86400 seconds must pass.
  return !last || static_cast<double>(now) - *last > 86400;
}

void FeedbackViewController::beginFeedbackWindow() {
  ++generation_;  // a send from an earlier opening no longer speaks to this one
  feedbackText.clear();
  submitting = false;
  sendButtonEnabled = true;
  feedbackSubmitted = false;
  ratingValue = 5;
  submissionResult.clear();
  changed();
  sheets_.BeginSheet(SheetKind::Feedback);
}

void FeedbackViewController::clickSend() {
  // A second click while a send is under way does nothing; only beginFeedbackWindow enables the
  // button again.
  if (!sendButtonEnabled) return;
  sendButtonEnabled = false;
  submitting = true;
  changed();
  // The captured value goes stale once a later opening, send or quit bumps generation_.
  const std::uint64_t generation = ++generation_;
  const FeedbackSettings settings = FeedbackSettings::From(defaults_);
  std::string body = BuildFeedbackBody(ratingValue, feedbackText, settings);
  // An upload set by tests replaces PostFeedback, which runs with a 10-second time-out.
  FeedbackUpload post = upload ? upload : [](const std::string& url, const std::string& form,
                                             const std::atomic<bool>& cancel) {
    return PostFeedback(url, form, 10, &cancel);
  };
  auto send = std::make_shared<Send>();
  // The send is registered before its thread starts, so quit can cancel it and wait for it.
  sends_.push_back(send);
  // Detached: neither the window nor a later send ever waits for the transfer;
  // the thread holds all it uses, and its outcome reaches the controller only
  // while the controller lives.
  try {
    std::thread([this, send, post = std::move(post), url = settings.endpoint, body = std::move(body), generation,
                 alive = std::weak_ptr<bool>(alive_)] {
      // An empty endpoint counts as not sent, and post is not called.
      const bool sent = !url.empty() && post(url, body, send->cancel);
      {
        std::lock_guard<std::mutex> lock(send->mutex);
        // done and sent are set under the mutex before the notify, so quit's wait predicate cannot
        // miss them.
        send->done = true;
        send->sent = sent;
      }
      send->ended.notify_all();
      RunBlockOnMainQueue([this, send, generation, alive] {
        if (!alive.expired()) sendEnded(send, generation);
      });
    }).detach();
  } catch (const std::system_error&) {  // no thread to be had: not sent
    // sent is still false, so the sheet shows the failure text at once.
    sendEnded(send, generation);
  }
}

void FeedbackViewController::sendEnded(const std::shared_ptr<Send>& send, std::uint64_t generation) {
  // Once removed, the send is no longer waited for by quit.
  std::erase(sends_, send);
  bool sent;
  {
    std::lock_guard<std::mutex> lock(send->mutex);
    sent = send->sent;
  }
  // Sent once is enough: the offer does not come back, whichever sheet asked.
  if (sent) defaults_.set(kFeedbackSentKey, "1");
  if (generation != generation_) return;  // the sheet belongs to a later send or opening
  submissionResult = sent ? kSuccessText : kFailureText;
  submitting = false;
  feedbackSubmitted = true;
  changed();
}

void FeedbackViewController::clickRemind() {
  // The time is stored as the text of the seconds count, and isDue reads it back as a number.
  defaults_.set(kLastFeedbackDateKey, std::to_string(static_cast<long long>(std::time(nullptr))));
  clickOk();
}

void FeedbackViewController::clickOk() { sheets_.EndSheet(SheetKind::Feedback); }

void FeedbackViewController::clickLogo() {
  const std::string home = FeedbackSettings::From(defaults_).homePage;
  if (!home.empty()) workspace_.OpenURL(home);
}

void FeedbackViewController::quit() {
  ++generation_;
  for (const auto& send : sends_) send->cancel = true;
  // One deadline serves every send, so quit waits at most kQuitGrace in total, not kQuitGrace per
  // send.
  const auto deadline = std::chrono::steady_clock::now() + kQuitGrace;
  bool sent = false;  // by a send whose outcome has not reached the main thread yet
  for (const auto& send : sends_) {
    std::unique_lock<std::mutex> lock(send->mutex);
    send->ended.wait_until(lock, deadline, [&] { return send->done; });
    sent = sent || send->sent;
  }
  // A success whose main-queue block has not run yet still marks feedback as sent.
  if (sent) defaults_.set(kFeedbackSentKey, "1");
  // A thread still running keeps its Send alive through its own shared_ptr.
  sends_.clear();
}

}  // namespace OrvaneConverter
