// Timings of the text conversions that hostile input could make slow: HTML
// bodies of many unclosed tags, and long runs that almost hold an e-mail
// address. Each input is timed at two sizes; a ratio near the size ratio (4)
// shows linear work, near its square (16) quadratic work.
// Usage: bench_text_limits [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mime/HTMLToText.h"
#include "mime/MIMEUtils.h"

using namespace OrvaneMIMEEngineCommon;

namespace {

double BestSeconds(int rounds, const std::function<void()>& run) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

std::string Deep(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += "<div><span>";
  return s + "deep";
}

std::string Reopened(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += "<p><b class=c" + std::to_string(k) + ">x</p>";
  return s;
}

std::string DeepWithScript(int n) {
  std::string s;
  for (int k = 0; k < n; ++k) s += "<div>";
  return s + "<script>hidden()</script><style>.h{}</style>shown";
}

std::wstring Dotted(int n) {
  std::wstring s = L"x@";
  for (int i = 0; i < n; ++i) s += L"a.";
  return s;
}

struct Case {
  const char* name;
  int size;  // the smaller size; the larger is four times it
  std::function<void(int)> run;
};

}  // namespace

int main(int argc, char** argv) {
  int rounds = 3;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::max(1, std::atoi(argv[++i]));

  auto html = [](std::string (*make)(int)) {
    return [make](int n) {
      const std::string body = make(n);
      std::string text;
      ConvertHTMLToText(body, text);
    };
  };
  auto addresses = [](std::wstring (*make)(int)) {
    return [make](int n) {
      const std::wstring in = make(n);
      std::vector<std::wstring> out;
      ExtractEmailAddresses(in, out);
    };
  };
  const Case cases[] = {
      {"HTML: deep nesting (<div><span>)", 25000, html(Deep)},
      {"HTML: formatting re-opened per paragraph", 5000, html(Reopened)},
      {"HTML: script and style deep down", 750, html(DeepWithScript)},
      {"addresses: run without an at sign", 25000, addresses([](int n) { return std::wstring(n, L'a'); })},
      {"addresses: nothing after the at sign", 12500, addresses([](int n) { return std::wstring(n, L'a') + L"@"; })},
      {"addresses: many labels ending in a dot", 5000, addresses(Dotted)},
  };
  std::printf("%-44s %8s %10s %8s %10s %7s\n", "input", "n", "s", "4n", "s", "ratio");
  for (const Case& c : cases) {
    const double small = BestSeconds(rounds, [&] { c.run(c.size); });
    const double large = BestSeconds(rounds, [&] { c.run(4 * c.size); });
    std::printf("%-44s %8d %10.4f %8d %10.4f %7.1f\n", c.name, c.size, small, 4 * c.size, large,
                small > 0 ? large / small : 0.0);
  }
  return 0;
}
