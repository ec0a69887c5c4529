// Notifications posted to a Slack channel through the Web API method
// chat.postMessage. Every message about an asset after its first one goes
// into the thread of that first message, so each asset gets one thread per
// serve run.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/notify/notify.hpp"
#include "runtime/notify/pool.hpp"
#include "support/record_table.hpp"

namespace vesk::runtime::notify {

// The body of one post.
struct SlackPostMessage {
  std::string channel;
  std::string text;
  std::optional<std::string> thread_ts;  // left out when the asset has no thread yet
};

// What is read of Slack's reply; other keys are ignored.
struct SlackResponse {
  bool ok = false;
  std::optional<std::string> ts;
  std::optional<std::string> error;
};

struct SlackSettings {
  std::string api_url;  // scheme and host, no trailing "/"
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds total_timeout = std::chrono::seconds(30);
};

// `VESK_SLACK_API_URL` when set and not empty, else "https://slack.com";
// trailing "/" dropped.
std::string slack_api_url();
// The API URL above with the default time-outs.
SlackSettings default_slack_settings();

// One blocking chat.postMessage with `token` as the bearer token. A reply
// that is JSON with an `ok` field is the answer whatever its status (Slack
// answers a rate limit with 429 and {"ok":false,"error":"ratelimited"});
// anything else, and a failed request, is `Http`. No error text holds the token.
NotifyResult<SlackResponse> post_message(const SlackSettings& settings, const std::string& token,
                                         const SlackPostMessage& message);

class SlackNotifier final : public Notifier {
 public:
  // The requests run on `pool`, which must outlive every notification.
  SlackNotifier(std::string channel, std::shared_ptr<NotificationPool> pool,
                SlackSettings settings = default_slack_settings());

  // Reads `SLACK_BOT_TOKEN` afresh, posts the event's message and, on the
  // first success for its asset that names a time stamp, makes that the
  // asset's thread. Never retries. Waits its turn on the pool: beyond the
  // pool's bound it may be dropped unsent, unless it is a suspension.
  boost::asio::awaitable<NotifyResult<void>> notify(NotifyEvent event) override;

  // The asset's thread, if it has one.
  std::optional<std::string> thread_of(std::string_view asset) const;

  std::size_t settle(std::chrono::milliseconds limit) override { return pool_->settle(limit); }
  void cut_short() override { pool_->cut_short(); }

 private:
  std::string channel_;
  std::shared_ptr<NotificationPool> pool_;
  SlackSettings settings_;
  mutable std::mutex threads_mutex_;
  std::map<std::string, std::string, std::less<>> threads_;  // asset -> ts of its first message
};

}  // namespace vesk::runtime::notify

template <>
constexpr auto vesk::record_fields<vesk::runtime::notify::SlackPostMessage>() {
  using T = vesk::runtime::notify::SlackPostMessage;
  return fields("struct SlackPostMessage", required("channel", &T::channel), required("text", &T::text),
                optional("thread_ts", &T::thread_ts));
}

template <>
constexpr auto vesk::record_fields<vesk::runtime::notify::SlackResponse>() {
  using T = vesk::runtime::notify::SlackResponse;
  return fields("struct SlackResponse", required("ok", &T::ok), optional("ts", &T::ts), optional("error", &T::error));
}
