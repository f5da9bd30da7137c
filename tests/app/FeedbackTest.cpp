#include "app/FeedbackViewController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "AppTestSupport.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

using apptest::RecordingUI;
using apptest::ServeUntil;
using OrvaneMIMEEngineCommon::RunMainQueueUntilEmpty;
using ::testing::HasSubstr;

// A one-request HTTP server on the loopback interface.
class LoopbackServer {
 public:
  // The port is left zero by the value-initialised address, so the kernel picks a free one and
  // getsockname reads it back; the thread starts last, once listener_ and port_ are set.
  explicit LoopbackServer(int status) : status_(status) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::listen(listener_, 4), 0);
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ ends Serve within one 20 ms poll. Silent clients are closed only after the join,
  // so a status-0 server holds its connections open for its whole life. Once destroyed, its port
  // has no listener.
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    for (const int client : silent_) ::close(client);
    ::close(listener_);
  }
  // The trailing "?" is kept, so the request line's path is "/capture_app_feedback.php?".
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/capture_app_feedback.php?"; }
  // Written by the server thread, and replaced by each new connection's text.
  std::string request;
  // Incremented as soon as a connection is accepted, before any bytes are read, so a waiter sees
  // the client as connected even if the server never answers.
  std::atomic<int> connections{0};

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    while (!stop_) {
      // The short poll time-out lets the loop see stop_ even when no client ever connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      ++connections;
      std::string text;
      char buffer[4096];
      for (;;) {
        // Reads until the headers end and the whole body has arrived. For example, if the blank
        // line starts at index 100 and Content-Length is 5, the loop stops at 100 + 4 + 5 = 109
        // bytes.
        const auto end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto at = text.find("Content-Length: ");
          // With no Content-Length header the body is taken as empty; 16 is the length of
          // "Content-Length: ", and stoul stops at the following "\r".
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
          if (text.size() >= end + 4 + length) break;
        }
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        // If the peer closes or an error occurs, whatever has arrived so far is kept as the
        // request.
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      request = text;
      // The socket stays open in silent_, so the sender keeps waiting for a reply that never
      // comes.
      if (status_ == 0) {  // never answers
        silent_.push_back(client);
        continue;
      }
      const std::string answer =
          "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      ::send(client, answer.data(), answer.size(), 0);
      ::close(client);
    }
  }
  int status_;  // 0: holds the connection and never answers
  std::vector<int> silent_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// In the expected body the second field shows up as Form_ID and the third, percent-encoded, as
// Visitor_Email.
FeedbackSettings Settings() { return {"", "0123456789abcdef0123456789abcdef0123456789", "app user", ""}; }

TEST(Feedback, FormBody) {
  EXPECT_EQ(BuildFeedbackBody(3, "", Settings()),
            "Number_Of_Categories=3&Ease_Of_Use=3&Reliability_And_Performance=3&Suggestions=&Visitor_Email=app%20user"
            "&Form_ID=0123456789abcdef0123456789abcdef0123456789&Overall_Rating=3");
  // Reserved characters (&, =, +, space, %) and each UTF-8 byte of the accented letter are
  // percent-encoded with upper-case hex.
  EXPECT_THAT(BuildFeedbackBody(5, "a&b=c+d 100% \xc3\xa9", Settings()),
              HasSubstr("&Suggestions=a%26b%3Dc%2Bd%20100%25%20%C3%A9&"));
}

TEST(Feedback, AddressesAllowed) {
  for (const auto& [url, allowed] : std::vector<std::pair<std::string, bool>>{
           {"https://feedback.example/capture_app_feedback.php?", true},
           {"http://127.0.0.1:8080/x", true},
           {"http://localhost/x", true},
           {"http://feedback.example/x", false},
           {"ftp://127.0.0.1/x", false},
           {"", false},
           {"not a url", false}})
    EXPECT_EQ(IsAllowedFeedbackURL(url), allowed) << url;
}

TEST(Feedback, PostsTheFormAndOnlyA2xxSucceeds) {
  {
    LoopbackServer server(200);
    const std::string body = BuildFeedbackBody(4, "fine", Settings());
    EXPECT_TRUE(PostFeedback(server.URL(), body, 10));
    EXPECT_THAT(server.request, ::testing::StartsWith("POST /capture_app_feedback.php? HTTP/1.1\r\n"));
    EXPECT_THAT(server.request, HasSubstr("\r\nContent-Type: application/x-www-form-urlencoded\r\n"));
    EXPECT_THAT(server.request, HasSubstr("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
    // The body follows the blank line exactly, with nothing appended.
    EXPECT_THAT(server.request, ::testing::EndsWith("\r\n\r\n" + body));
  }
  {
    LoopbackServer server(500);
    EXPECT_FALSE(PostFeedback(server.URL(), "x", 10));
  }
  // This URL points at a port whose server has already been destroyed, so the connection is
  // refused and the post fails rather than hanging.
  std::string refused;
  {
    LoopbackServer closed(200);
    refused = closed.URL();
  }
  EXPECT_FALSE(PostFeedback(refused, "x", 10));
}

// A send is cancelled while the server holds it without an answer: with a
// time-out of an hour, only the cancel can end it.
TEST(Feedback, ACancelledSendEnds) {
  LoopbackServer server(0);
  std::atomic<bool> cancel{false};
  // Cancels only after the server has accepted, so the cancel interrupts a transfer that is
  // connected and waiting for an answer.
  std::thread canceller([&] {
    while (server.connections == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel = true;
  });
  EXPECT_FALSE(PostFeedback(server.URL(), "x", 3600, &cancel));
  canceller.join();
}

// A 500 shows the failure text and stores nothing; a 204 shows the success text and stores the
// sent flag. Each row gets its own defaults file, so the first row cannot affect the second.
TEST(Feedback, SheetOutcomes) {
  orvtest::TempDir tmp;
  RecordingUI ui;
  struct Row {
    int status;
    bool stored;
    const char* text;
  };
  for (const Row& row : {Row{500, false, FeedbackViewController::kFailureText},
                         Row{204, true, FeedbackViewController::kSuccessText}}) {
    LoopbackServer server(row.status);
    UserDefaults defaults((tmp.path() / ("d" + std::to_string(row.status))).string());
    defaults.set(kFeedbackEndpointKey, server.URL());
    // Set beforehand so the test can show that a send leaves the last feedback date unchanged.
    defaults.set(kLastFeedbackDateKey, "100");
    FeedbackViewController feedback(ui, defaults, ui);
    feedback.beginFeedbackWindow();
    // Opening the window starts the rating at 5.
    EXPECT_EQ(feedback.ratingValue, 5);
    feedback.ratingValue = 2;
    feedback.feedbackText = "more formats";
    feedback.clickSend();
    EXPECT_FALSE(feedback.sendButtonEnabled);
    ServeUntil([&] { return feedback.feedbackSubmitted; });
    EXPECT_EQ(feedback.submissionResult, row.text);
    EXPECT_THAT(server.request, HasSubstr("Ease_Of_Use=2&"));
    EXPECT_EQ(defaults.getString(kFeedbackSentKey) == "1", row.stored);
    EXPECT_EQ(defaults.getString(kLastFeedbackDateKey), "100");
    // Once feedback has been recorded as sent, it is no longer offered.
    EXPECT_EQ(feedback.isOffered(), !row.stored);
    // The stored answer survives a restart.
    EXPECT_EQ(UserDefaults((tmp.path() / ("d" + std::to_string(row.status))).string()).getString(kFeedbackSentKey) ==
                  "1",
              row.stored);
  }
}

TEST(Feedback, NoEndpointNoTraffic) {
  orvtest::TempDir tmp;
  RecordingUI ui;
  LoopbackServer server(200);
  UserDefaults defaults((tmp.path() / "d").string());
  // With an empty home page and no endpoint set, the feedback is neither offered nor due, a send
  // fails without opening a connection, and the logo opens nothing.
  defaults.registerDefaults({{kFeedbackHomePageKey, ""}});
  FeedbackViewController feedback(ui, defaults, ui);
  EXPECT_FALSE(feedback.isOffered());
  EXPECT_FALSE(feedback.isDue(0));
  feedback.beginFeedbackWindow();
  feedback.feedbackText = "hello";
  feedback.clickSend();
  ServeUntil([&] { return feedback.feedbackSubmitted; });
  EXPECT_EQ(feedback.submissionResult, FeedbackViewController::kFailureText);
  feedback.clickLogo();
  EXPECT_TRUE(ui.opened.empty());
  EXPECT_EQ(server.connections, 0);
}

// An upload held until the test lets it go; it tells what it was sent and
// whether it saw the cancel. Shared with the send's thread, which may outlive
// the controller.
struct HeldUpload {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> bodies;  // one per upload begun
  bool released = false;
  bool cancelSeen = false;
  // Counts uploads that have finished, whether they were released or cancelled.
  int returned = 0;

  // The transfer: held until released, or until cancelled when `stops`.
  static FeedbackUpload Upload(std::shared_ptr<HeldUpload> held, bool stops, bool answer) {
    return [held, stops, answer](const std::string&, const std::string& body, const std::atomic<bool>& cancel) {
      std::unique_lock<std::mutex> lock(held->mutex);
      held->bodies.push_back(body);
      held->changed.notify_all();
      while (!held->released && !(stops && cancel)) held->changed.wait_for(lock, std::chrono::milliseconds(5));
      held->cancelSeen = cancel;
      ++held->returned;
      held->changed.notify_all();
      // Reports success only when the answer is true and no cancel was seen at return.
      return answer && !cancel;
    };
  }
  void WaitFor(const std::function<bool()>& done) {
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked under the mutex, so it can read the fields directly.
    changed.wait(lock, done);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
};

// Quitting while a send is under way never waits for the transfer: one that
// stops when cancelled is cancelled, and one that cannot be stopped (a name
// lookup that hangs) is left behind once the short grace is over, its outcome
// dropped. Were the quit to wait for it, this test would never end.
TEST(Feedback, QuittingDuringASendDoesNotWaitForIt) {
  for (const bool stops : {true, false}) {
    SCOPED_TRACE(stops ? "a transfer that stops when cancelled" : "one that cannot be stopped");
    orvtest::TempDir tmp;
    RecordingUI ui;
    UserDefaults defaults((tmp.path() / "d").string());
    defaults.set(kFeedbackEndpointKey, "https://feedback.invalid/capture");
    auto held = std::make_shared<HeldUpload>();
    {
      FeedbackViewController feedback(ui, defaults, ui);
      feedback.upload = HeldUpload::Upload(held, stops, true);
      feedback.beginFeedbackWindow();
      feedback.clickSend();
      // Waits until the upload has begun, so the quit happens mid-transfer.
      held->WaitFor([&] { return !held->bodies.empty(); });
      feedback.quit();
      // When the transfer stops on cancel, it has already returned by the time quit does; when it
      // cannot be stopped, it is still blocked.
      std::lock_guard<std::mutex> lock(held->mutex);
      EXPECT_EQ(held->returned, stops ? 1 : 0);
      EXPECT_EQ(held->cancelSeen, stops);
    }
    // Released only after the controller is gone; the abandoned transfer then returns, and its
    // queued outcome is run so the test can check that it leaves the sent flag unset.
    held->Release();
    held->WaitFor([&] { return held->returned == 1; });
    RunMainQueueUntilEmpty();
    EXPECT_NE(defaults.getString(kFeedbackSentKey), "1");  // cancelled: not sent
  }
}

// The sheet closed while its send goes on and opened again: a second send
// does not wait for the first, the first's outcome coming while the second
// goes on is not shown, and the sheet shows the second's own. The first still
// counts as sent.
TEST(Feedback, ASecondSendShowsItsOwnOutcome) {
  orvtest::TempDir tmp;
  RecordingUI ui;
  UserDefaults defaults((tmp.path() / "d").string());
  defaults.set(kFeedbackEndpointKey, "https://feedback.invalid/capture");
  auto first = std::make_shared<HeldUpload>();
  auto second = std::make_shared<HeldUpload>();
  FeedbackViewController feedback(ui, defaults, ui);
  // The first call goes to an upload that succeeds once released, and every later call goes to one
  // that fails. The counter is shared so that copies of this function agree on the count.
  feedback.upload = [one = HeldUpload::Upload(first, false, true), two = HeldUpload::Upload(second, false, false),
                     sends = std::make_shared<std::atomic<int>>(0)](
                        const std::string& url, const std::string& body, const std::atomic<bool>& cancel) {
    return ++*sends == 1 ? one(url, body, cancel) : two(url, body, cancel);
  };
  feedback.beginFeedbackWindow();
  feedback.ratingValue = 2;
  feedback.clickSend();
  first->WaitFor([&] { return !first->bodies.empty(); });
  // Closes the sheet while the first transfer is still held.
  feedback.clickOk();

  feedback.beginFeedbackWindow();
  // Reopening enables sending even though the first send is still under way.
  EXPECT_TRUE(feedback.sendButtonEnabled);
  feedback.ratingValue = 4;
  feedback.clickSend();  // the first still held: were it waited for, this would never return
  second->WaitFor([&] { return !second->bodies.empty(); });

  first->Release();
  // The first send's success is stored as sent but not shown: the sheet still reports the second
  // send as under way.
  ServeUntil([&] { return defaults.getString(kFeedbackSentKey) == "1"; });
  EXPECT_FALSE(feedback.feedbackSubmitted);
  EXPECT_TRUE(feedback.submitting);

  second->Release();
  ServeUntil([&] { return feedback.feedbackSubmitted; });
  // The second upload answers false, so the sheet shows failure for its own send.
  EXPECT_EQ(feedback.submissionResult, FeedbackViewController::kFailureText);
  EXPECT_FALSE(feedback.submitting);
  EXPECT_THAT(first->bodies, ::testing::ElementsAre(HasSubstr("Ease_Of_Use=2&")));
  EXPECT_THAT(second->bodies, ::testing::ElementsAre(HasSubstr("Ease_Of_Use=4&")));
}

}  // namespace
}  // namespace OrvaneConverter
