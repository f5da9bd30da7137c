#include "app/FeedbackViewController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "AppTestSupport.h"
#include "support/TestSupport.h"

namespace OrvaneConverter {
namespace {

using apptest::RecordingUI;
using apptest::ServeUntil;
using ::testing::HasSubstr;

// A one-request HTTP server on the loopback interface.
class LoopbackServer {
 public:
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
  ~LoopbackServer() {
    stop_ = true;
    thread_.join();
    ::close(listener_);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/capture_app_feedback.php?"; }
  std::string request;
  std::atomic<int> connections{0};

 private:
  void Serve() {
    pollfd p{listener_, POLLIN, 0};
    while (!stop_) {
      if (::poll(&p, 1, 20) <= 0) continue;
      const int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) continue;
      ++connections;
      std::string text;
      char buffer[4096];
      for (;;) {
        const auto end = text.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto at = text.find("Content-Length: ");
          const std::size_t length = at == std::string::npos ? 0 : std::stoul(text.substr(at + 16));
          if (text.size() >= end + 4 + length) break;
        }
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
      }
      request = text;
      const std::string answer =
          "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      ::send(client, answer.data(), answer.size(), 0);
      ::close(client);
    }
  }
  int status_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

FeedbackSettings Settings() { return {"", "0123456789abcdef0123456789abcdef0123456789", "app user", ""}; }

TEST(Feedback, FormBody) {
  EXPECT_EQ(BuildFeedbackBody(3, "", Settings()),
            "Number_Of_Categories=3&Ease_Of_Use=3&Reliability_And_Performance=3&Suggestions=&Visitor_Email=app%20user"
            "&Form_ID=0123456789abcdef0123456789abcdef0123456789&Overall_Rating=3");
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
    EXPECT_THAT(server.request, ::testing::EndsWith("\r\n\r\n" + body));
  }
  {
    LoopbackServer server(500);
    EXPECT_FALSE(PostFeedback(server.URL(), "x", 10));
  }
  std::string refused;
  {
    LoopbackServer closed(200);
    refused = closed.URL();
  }
  EXPECT_FALSE(PostFeedback(refused, "x", 10));
}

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
    defaults.set(kLastFeedbackDateKey, "100");
    FeedbackViewController feedback(ui, defaults, ui);
    feedback.beginFeedbackWindow();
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
  defaults.registerDefaults({{kFeedbackHomePageKey, ""}});
  FeedbackViewController feedback(ui, defaults, ui);
  EXPECT_FALSE(feedback.isOffered());
  EXPECT_FALSE(feedback.isDue(0));
  feedback.sendFeedback(5, "hello");
  ServeUntil([&] { return feedback.feedbackSubmitted; });
  EXPECT_EQ(feedback.submissionResult, FeedbackViewController::kFailureText);
  feedback.clickLogo();
  EXPECT_TRUE(ui.opened.empty());
  EXPECT_EQ(server.connections, 0);
}

}  // namespace
}  // namespace OrvaneConverter
