#include "app/FeedbackViewController.h"

#include <curl/curl.h>

#include <ctime>
#include <memory>

#include "app/MainThread.h"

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

namespace {

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

std::string Escape(CURL* curl, const std::string& value) {
  char* escaped = curl_easy_escape(curl, value.c_str(), static_cast<int>(value.size()));
  std::string text = escaped ? escaped : "";
  curl_free(escaped);
  return text;
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

std::string BuildFeedbackBody(std::int64_t rating, const std::string& suggestion, const FeedbackSettings& settings) {
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return std::string();
  const std::string r = std::to_string(rating);
  return "Number_Of_Categories=3&Ease_Of_Use=" + r + "&Reliability_And_Performance=" + r +
         "&Suggestions=" + Escape(curl.get(), suggestion) + "&Visitor_Email=" + Escape(curl.get(), settings.visitorEmail) +
         "&Form_ID=" + Escape(curl.get(), settings.formToken) + "&Overall_Rating=" + r;
}

bool IsAllowedFeedbackURL(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return false;
  bool allowed = false;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(parsed, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(parsed, CURLUPART_HOST, &host, 0);
    const std::string s = scheme ? scheme : "", h = host ? host : "";
    allowed = s == "https" || (s == "http" && (h == "127.0.0.1" || h == "[::1]" || h == "localhost"));
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(parsed);
  return allowed;
}

bool PostFeedback(const std::string& url, const std::string& body, long timeoutSeconds) {
  if (!IsAllowedFeedbackURL(url)) return false;
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return false;
  CURL* c = curl.get();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, Discard);
  const CURLcode code = curl_easy_perform(c);
  long status = 0;
  if (code == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  return code == CURLE_OK && status >= 200 && status < 300;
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
