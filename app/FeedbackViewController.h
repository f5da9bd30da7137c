#pragma once
// The feedback sheet: a rating and a suggestion sent as a form to a feedback
// service. Nothing is offered or sent unless the service's address is set.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/UserDefaults.h"
#include "app/WindowLayer.h"
#include "app/Workflow.h"

namespace OrvaneConverter {

// Settings of the service, all empty by default.
struct FeedbackSettings {
  std::string endpoint;      // the capture page (HTTPS; HTTP only to this machine)
  std::string formToken;     // the token the service issued for the form
  std::string visitorEmail;  // identifies the sender as a user of the product
  std::string homePage;      // opened by a click on the service's logo

  static FeedbackSettings From(const UserDefaults& defaults);
};

// The user-default keys.
inline constexpr const char* kFeedbackEndpointKey = "FeedbackEndpoint";
inline constexpr const char* kFeedbackFormTokenKey = "FeedbackFormToken";
inline constexpr const char* kFeedbackVisitorEmailKey = "FeedbackVisitorEmail";
inline constexpr const char* kFeedbackHomePageKey = "FeedbackHomePage";
inline constexpr const char* kLastFeedbackDateKey = "lastFeedbackDate";  // seconds since 1970
inline constexpr const char* kFeedbackSentKey = "feedbackSent";

// The form: the rating three times, the suggestion, the sender and the token,
// each value percent-encoded as UTF-8.
std::string BuildFeedbackBody(std::int64_t rating, const std::string& suggestion, const FeedbackSettings& settings);

// True for an HTTPS address, or an HTTP one to the loopback interface. These
// two load the upload module (kFeedbackModule) and answer false without it.
bool IsAllowedFeedbackURL(const std::string& url);

// Posts the form; true only for a 2xx answer. Certificates are checked. Once `cancel` (when
// given) is set, the transfer stops within about a second and answers false.
bool PostFeedback(const std::string& url, const std::string& body, long timeoutSeconds = 10,
                  const std::atomic<bool>* cancel = nullptr);

// How a send reaches the service: PostFeedback's arguments, without the time-out.
using FeedbackUpload =
    std::function<bool(const std::string& url, const std::string& body, const std::atomic<bool>& cancel)>;

class FeedbackViewController : public WorkflowParticipant {
 public:
  static const char kSuccessText[];
  static const char kFailureText[];

  FeedbackViewController(ISheetHost& sheets, UserDefaults& defaults, IWorkspace& workspace);
  ~FeedbackViewController() override;

  // An endpoint is set and no feedback was sent yet.
  bool isOffered() const;
  // Offered, and not postponed within the last day.
  bool isDue(std::int64_t now) const;

  void beginFeedbackWindow();
  void clickSend();
  void clickRemind();
  void clickOk();
  // The logo: opens the service's home page.
  void clickLogo();
  // As the application quits: every send still under way is cancelled and
  // waited for no longer than kQuitGrace (a cancelled transfer stops within
  // about a second); one that has not ended by then is left to end on its
  // own, its outcome dropped.
  void quit();
  static constexpr std::chrono::milliseconds kQuitGrace{1000};

  // Replaces the transfer (tests); PostFeedback by default.
  FeedbackUpload upload;

  // Main thread.
  std::string feedbackText;
  std::int64_t ratingValue = 5;
  bool sendButtonEnabled = true;
  bool feedbackSubmitted = false;
  bool submitting = false;
  std::string submissionResult;
  std::function<void()> onChanged;

 private:
  struct Send;
  void changed();
  // Main thread: one send's outcome; shown only when no later send or opening of the sheet came since.
  void sendEnded(const std::shared_ptr<Send>& send, std::uint64_t generation);

  ISheetHost& sheets_;
  UserDefaults& defaults_;
  IWorkspace& workspace_;
  // Bumped by each opening of the sheet and each send: an outcome of an older one is stale.
  std::uint64_t generation_ = 0;
  // Sends whose outcome has not reached the main thread; each thread is detached and owns its share.
  std::vector<std::shared_ptr<Send>> sends_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace OrvaneConverter
