// The Slack notifier against the local stand-in of chat.postMessage
// (tests/fakes/slack.py), which checks the method, path, bearer token, content
// type and the body's keys, and answers as scripted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "runtime/notify/slack.hpp"
#include "support/async.hpp"
#include "support/http.hpp"
#include "support/process.hpp"
#include "support/python_fakes.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::notify {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

constexpr std::string_view kToken = "xoxb-test-7f3a9c";

class StandIn {
 public:
  StandIn() {
    auto port = fakes_.start({VESK_SLACK_STAND_IN, "--token", std::string(kToken)}, "slack");
    if (!port) throw std::runtime_error(port.error().text);
    port_ = std::to_string(*port);
  }

  std::string url() const { return "http://127.0.0.1:" + port_; }

  void control(std::string_view what, const Json& body) const {
    auto sent = http::send(http::Request{.method = http::Method::Post,
                                         .url = url() + "/_control/" + std::string(what),
                                         .body = body.dump(),
                                         .content_type = "application/json"});
    ASSERT_TRUE(sent.has_value()) << (sent ? "" : sent.error().display());
  }
  void script(Json replies) const { control("script", {{"replies", std::move(replies)}}); }
  Json requests() const {
    auto got = http::send(http::Request{.url = url() + "/_control/requests"});
    EXPECT_TRUE(got.has_value());
    return got ? Json::parse(got->body) : Json::array();
  }

 private:
  vesk::testing::PythonFakes fakes_{"slack"};
  std::string port_;
};

class SlackNotifierTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new StandIn();
    auto made = rt::Runtime::create({2, 1});
    if (!made) throw std::runtime_error("no runtime");
    runtime_ = made->release();
  }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    server_->control("reset", Json::object());
    ::setenv("SLACK_BOT_TOKEN", std::string(kToken).c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("SLACK_BOT_TOKEN");
    // Every post the stand-in saw kept its rules.
    for (const Json& r : server_->requests()) EXPECT_TRUE(r["problems"].empty()) << r.dump();
  }

  SlackSettings settings(std::chrono::milliseconds total = 30s) const {
    return SlackSettings{.api_url = server_->url(), .connect_timeout = 1s, .total_timeout = total};
  }
  std::shared_ptr<SlackNotifier> notifier(std::chrono::milliseconds total = 30s) const {
    return std::make_shared<SlackNotifier>("#data-alerts", pool_, settings(total));
  }
  static NotifyResult<void> send(SlackNotifier& n, NotifyEvent event) {
    return runtime_->block_on(n.notify(std::move(event)));
  }
  static Json bodies() {
    Json out = Json::array();
    for (const Json& r : server_->requests()) out.push_back(r["body"]);
    return out;
  }

  static inline StandIn* server_ = nullptr;
  static inline rt::Runtime* runtime_ = nullptr;
  std::shared_ptr<NotificationPool> pool_ = std::make_shared<NotificationPool>(2);
};

TEST_F(SlackNotifierTest, MissingTokenSendsNothing) {
  ::unsetenv("SLACK_BOT_TOKEN");
  auto n = notifier();
  auto r = send(*n, NotifyEvent::suspended("a", "3 failures"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "SLACK_BOT_TOKEN environment variable not set");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(SlackNotifierTest, FirstSuccessOpensTheAssetsThread) {
  auto n = notifier();
  server_->script({{{"json", {{"ok", true}, {"ts", "1.5"}}}}, {{"json", {{"ok", true}, {"ts", "2.5"}}}},
                   {{"json", {{"ok", true}, {"ts", "3.5"}}}}});
  ASSERT_TRUE(send(*n, NotifyEvent::suspended("a", "3 consecutive failures")));
  EXPECT_EQ(n->thread_of("a"), "1.5");
  ASSERT_TRUE(send(*n, NotifyEvent::evaluation_failed("a", "query error: table → gone")));
  ASSERT_TRUE(send(*n, NotifyEvent::lock_skipped("b", "s")));
  EXPECT_EQ(n->thread_of("a"), "1.5");  // a reply in the thread does not move it
  EXPECT_EQ(n->thread_of("b"), "3.5");

  const Json expected = Json::parse(R"([
    {"channel": "#data-alerts", "text": "[vesk] Asset `a` suspended: 3 consecutive failures"},
    {"channel": "#data-alerts", "text": "[vesk] Asset `a` evaluation failed: query error: table → gone", "thread_ts": "1.5"},
    {"channel": "#data-alerts", "text": "[vesk] Asset `b` sync skipped: lock for ref `s` unavailable after retries"}
  ])");
  EXPECT_EQ(bodies(), expected);
  // The arrow travels as UTF-8, not as a \u escape.
  EXPECT_THAT(server_->requests()[1]["raw"].get<std::string>(), HasSubstr("table → gone"));
}

struct ReplyCase {
  std::string_view name;
  std::string_view reply;  // the stand-in's script entry
  std::string_view error;  // expected display text, empty: success
  bool prefix = false;     // `error` is only the start of the text
};

class SlackReply : public SlackNotifierTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(SlackReply, IsReadAsSlacksAnswer) {
  const ReplyCase& c = GetParam();
  auto n = notifier();
  server_->script(Json::array({Json::parse(c.reply)}));
  auto r = send(*n, NotifyEvent::suspended("a", "why"));
  if (c.error.empty()) {
    EXPECT_TRUE(r) << r.error().display();
  } else {
    ASSERT_FALSE(r);
    if (c.prefix)
      EXPECT_TRUE(r.error().display().starts_with(c.error)) << r.error().display();
    else
      EXPECT_EQ(r.error().display(), c.error);
    EXPECT_THAT(r.error().display(), Not(HasSubstr(kToken)));
  }
  // Only a successful post with a time stamp opens a thread; without one the
  // next message about the asset again goes to the channel itself.
  const bool opened = c.error.empty() && c.reply.find("\"ts\"") != std::string_view::npos;
  EXPECT_EQ(n->thread_of("a").has_value(), opened);
  ASSERT_TRUE(send(*n, NotifyEvent::suspended("a", "again")));
  EXPECT_EQ(bodies()[1].contains("thread_ts"), opened);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SlackReply,
    ::testing::Values(
        ReplyCase{"ok", R"({"json": {"ok": true, "ts": "9.1", "channel": "C1"}})", ""},
        ReplyCase{"ok_without_ts", R"({"json": {"ok": true}})", ""},
        ReplyCase{"refused", R"({"json": {"ok": false, "error": "channel_not_found"}})",
                  "slack api error: channel_not_found"},
        ReplyCase{"refused_without_code", R"({"json": {"ok": false}})", "slack api error: unknown"},
        ReplyCase{"rate_limited", R"({"status": 429, "json": {"ok": false, "error": "ratelimited"}})",
                  "slack api error: ratelimited"},
        ReplyCase{"bad_gateway", R"({"status": 502, "body": "<html>bad gateway</html>"})",
                  "http error: http status: 502"},
        ReplyCase{"json_without_ok", R"({"json": {"ts": "1.0"}})", "http error: ", true},
        ReplyCase{"ok_not_boolean", R"({"json": {"ok": "true", "ts": "1.0"}})", "http error: ", true},
        ReplyCase{"error_status_without_ok", R"({"status": 500, "json": {"message": "oops"}})",
                  "http error: http status: 500"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SlackNotifierTest, AWrongTokenIsSlacksRefusal) {
  ::setenv("SLACK_BOT_TOKEN", "xoxb-not-the-one", 1);
  auto n = notifier();
  auto r = send(*n, NotifyEvent::suspended("a", "why"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "slack api error: invalid_auth");
}

TEST_F(SlackNotifierTest, ALaterTopLevelSuccessLeavesTheFirstThread) {
  // Two posts about a leave before either has a thread; the first to arrive is
  // answered late, so the other's time stamp is stored first and stays.
  auto n = notifier();
  server_->script({{{"delay", 0.5}, {"json", {{"ok", true}, {"ts", "1.0"}}}}, {{"json", {{"ok", true}, {"ts", "2.0"}}}}});
  auto both = runtime_->block_on([](std::shared_ptr<SlackNotifier> n) -> boost::asio::awaitable<bool> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [x, y] = co_await (n->notify(NotifyEvent::suspended("a", "x")) && n->notify(NotifyEvent::suspended("a", "y")));
    co_return x.has_value() && y.has_value();
  }(n));
  EXPECT_TRUE(both);
  EXPECT_EQ(n->thread_of("a"), "2.0");
  for (const Json& body : bodies()) EXPECT_FALSE(body.contains("thread_ts"));
}

TEST_F(SlackNotifierTest, AServiceThatNeverAnswersIsAnHttpErrorAfterTheTotalTimeOut) {
  auto n = notifier(1s);
  server_->script({{{"hang", 5}}});
  const auto started = std::chrono::steady_clock::now();
  auto r = send(*n, NotifyEvent::suspended("a", "why"));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().display().starts_with("http error: ")) << r.error().display();
  EXPECT_THAT(r.error().display(), Not(HasSubstr(kToken)));
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);  // well before the stand-in gives up
}

TEST_F(SlackNotifierTest, PostsDoNotWaitForTheBlockingPool) {
  // The runtime's only blocking thread is taken; the post still goes out on
  // the notification pool.
  auto n = notifier();
  std::promise<void> release;
  auto held = release.get_future().share();
  runtime_->blocking_pool().post([held] { held.wait(); });
  auto r = send(*n, NotifyEvent::suspended("a", "why"));
  release.set_value();
  EXPECT_TRUE(r) << r.error().display();
}

// A Slack that never answers holds the end no longer than the settle's
// limit: the post in flight is aborted (well before its own time-out), the
// one still queued is dropped, and both callers hear so.
TEST_F(SlackNotifierTest, SettleAbortsAPostToASilentSlackAndDropsTheQueue) {
  auto pool = std::make_shared<NotificationPool>(1);
  auto n = std::make_shared<SlackNotifier>("#data-alerts", pool, settings(30s));
  server_->script({{{"hang", 20}}, {{"hang", 20}}});
  using Outcome = std::future<NotifyResult<void>>;
  const auto post = [&](NotifyEvent event) -> Outcome {
    return boost::asio::co_spawn(rt::spawn_executor(runtime_->executor()), n->notify(std::move(event)),
                                 boost::asio::use_future);
  };
  Outcome in_flight = post(NotifyEvent::evaluation_failed("a", "x"));
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (server_->requests().empty() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(server_->requests().size(), 1u);
  Outcome queued = post(NotifyEvent::evaluation_failed("b", "y"));
  while (pool->waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool->waiting(), 1u);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(n->settle(300ms), 2u);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_GE(took, 290ms);
  EXPECT_LT(took, 2500ms) << "the hanging post is aborted, not waited for";

  ASSERT_EQ(in_flight.wait_for(1s), std::future_status::ready);
  const auto aborted = in_flight.get();
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().kind, NotifyError::Kind::Http);
  EXPECT_THAT(aborted.error().display(), HasSubstr("transfer aborted"));
  EXPECT_THAT(aborted.error().display(), Not(HasSubstr(kToken)));
  ASSERT_EQ(queued.wait_for(1s), std::future_status::ready);
  const auto dropped = queued.get();
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error(), NotifyError::dropped());
  EXPECT_EQ(dropped.error().display(), "notification dropped");
  EXPECT_EQ(server_->requests().size(), 1u) << "the dropped one was never sent";
  // A notification after the end is dropped at once, unsent.
  EXPECT_EQ(send(*n, NotifyEvent::suspended("c", "z")).error().kind, NotifyError::Kind::Dropped);
}

TEST(SlackApiUrl, ComesFromTheEnvironmentOrDefaultsToSlack) {
  ::unsetenv("VESK_SLACK_API_URL");
  EXPECT_EQ(slack_api_url(), "https://slack.com");
  ::setenv("VESK_SLACK_API_URL", "", 1);
  EXPECT_EQ(slack_api_url(), "https://slack.com");
  ::setenv("VESK_SLACK_API_URL", "http://127.0.0.1:8123/", 1);
  EXPECT_EQ(slack_api_url(), "http://127.0.0.1:8123");
  EXPECT_EQ(default_slack_settings().api_url, "http://127.0.0.1:8123");
  EXPECT_EQ(default_slack_settings().connect_timeout, 10s);
  EXPECT_EQ(default_slack_settings().total_timeout, 30s);
  ::unsetenv("VESK_SLACK_API_URL");
}

}  // namespace
}  // namespace vesk::runtime::notify
