#include "app/FeedbackViewController.h"

#include <ctime>
#include <memory>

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

FeedbackSettings FeedbackSettings::From(const UserDefaults& defaults) {
  return {defaults.getString(kFeedbackEndpointKey), defaults.getString(kFeedbackFormTokenKey),
          defaults.getString(kFeedbackVisitorEmailKey), defaults.getString(kFeedbackHomePageKey)};
}

std::string BuildFeedbackBody(std::int64_t rating, const std::string& suggestion, const FeedbackSettings& settings) {
  const std::string r = std::to_string(rating);
  return "Number_Of_Categories=3&Ease_Of_Use=" + r + "&Reliability_And_Performance=" + r +
         "&Suggestions=" + OrvaneStringUtilities::URLEscape(suggestion) +
         "&Visitor_Email=" + OrvaneStringUtilities::URLEscape(settings.visitorEmail) +
         "&Form_ID=" + OrvaneStringUtilities::URLEscape(settings.formToken) + "&Overall_Rating=" + r;
}

bool IsAllowedFeedbackURL(const std::string& url) {
  using Allowed = int (*)(const char*);
  const auto allowed = reinterpret_cast<Allowed>(FindModuleSymbol(kFeedbackModule, "orv_feedback_url_allowed"));
  return allowed && allowed(url.c_str()) != 0;
}

bool PostFeedback(const std::string& url, const std::string& body, long timeoutSeconds) {
  using Post = int (*)(const char*, const char*, std::size_t, long);
  const auto post = reinterpret_cast<Post>(FindModuleSymbol(kFeedbackModule, "orv_feedback_post"));
  return post && post(url.c_str(), body.c_str(), body.size(), timeoutSeconds) != 0;
}

FeedbackViewController::FeedbackViewController(ISheetHost& sheets, UserDefaults& defaults, IWorkspace& workspace)
    : sheets_(sheets), defaults_(defaults), workspace_(workspace) {}

FeedbackViewController::~FeedbackViewController() {
  join();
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
  return !last || static_cast<double>(now) - *last > 86400;
}

void FeedbackViewController::beginFeedbackWindow() {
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
  if (!sendButtonEnabled) return;
  sendButtonEnabled = false;
  submitting = true;
  changed();
  join();
  worker_ = std::thread([this, rating = ratingValue, text = feedbackText] { sendFeedback(rating, text); });
}

void FeedbackViewController::sendFeedback(std::int64_t rating, const std::string& suggestion) {
  const FeedbackSettings settings = FeedbackSettings::From(defaults_);
  const bool sent =
      !settings.endpoint.empty() && PostFeedback(settings.endpoint, BuildFeedbackBody(rating, suggestion, settings));
  // Sent once is enough: the offer does not come back.
  if (sent) defaults_.set(kFeedbackSentKey, "1");
  RunBlockOnMainQueue([this, sent, alive = std::weak_ptr<bool>(alive_)] {
    if (alive.expired()) return;
    submissionResult = sent ? kSuccessText : kFailureText;
    submitting = false;
    feedbackSubmitted = true;
    changed();
  });
}

void FeedbackViewController::clickRemind() {
  defaults_.set(kLastFeedbackDateKey, std::to_string(static_cast<long long>(std::time(nullptr))));
  clickOk();
}

void FeedbackViewController::clickOk() { sheets_.EndSheet(SheetKind::Feedback); }

void FeedbackViewController::clickLogo() {
  const std::string home = FeedbackSettings::From(defaults_).homePage;
  if (!home.empty()) workspace_.OpenURL(home);
}

void FeedbackViewController::join() { JoinWhileDraining(worker_); }

}  // namespace OrvaneConverter
