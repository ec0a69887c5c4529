/*
 * Posts notifications to Slack. notify reads the token, builds the message with the asset's thread
 * if one is known, and hands a blocking post_message call to the shared NotificationPool; the
 * reply decides the result and may record the asset's thread. post_message reads a reply as
 * Slack's answer even under an error status. notify and thread_of share threads_ under
 * threads_mutex_.
 */
#include "runtime/notify/slack.hpp"

#include <cstdlib>
#include <exception>

#include <fmt/format.h>

#include "support/http.hpp"
#include "support/record.hpp"
#include "support/utf8.hpp"

namespace vesk::runtime::notify {
namespace {

namespace asio = boost::asio;

constexpr std::string_view kDefaultApiUrl = "https://slack.com";

// The reply as Slack's answer, when it is one.
std::optional<SlackResponse> read_reply(std::string_view body) {
  auto reply = read_json_record<SlackResponse>(body);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

}  // namespace

std::string slack_api_url() {
  const char* set = std::getenv("VESK_SLACK_API_URL");
  std::string url = set != nullptr && *set != '\0' ? std::string(set) : std::string(kDefaultApiUrl);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

SlackSettings default_slack_settings() { return SlackSettings{.api_url = slack_api_url()}; }

NotifyResult<SlackResponse> post_message(const SlackSettings& settings, const std::string& token,
                                         const SlackPostMessage& message) {
  // keep_error_body keeps a non-2xx reply's body so a Slack answer inside it can still be read
  // below.
  const http::Request request{.method = http::Method::Post,
                              .url = settings.api_url + "/api/chat.postMessage",
                              .headers = {{"Authorization", "Bearer " + token}},
                              .body = to_json_text(message, JsonLayout::Compact),
                              .content_type = "application/json; charset=utf-8",
                              .connect_timeout = settings.connect_timeout,
                              .total_timeout = settings.total_timeout,
                              .keep_error_body = true};
  auto sent = http::send(request);
  if (sent) {
    if (auto reply = read_reply(sent->body)) return std::move(*reply);
    return std::unexpected(NotifyError::http(
        fmt::format("{}: the reply (status {}) is not a Slack API answer",
                    http::describe(request.method, request.url), sent->status)));
  }
  // E.g. a 429 carrying {"ok":false,"error":"ratelimited"} returns that answer, so notify reports
  // slack_api("ratelimited") rather than an HTTP error.
  if (sent.error().kind == http::HttpError::Kind::Status)
    if (auto reply = read_reply(sent.error().body)) return std::move(*reply);
  return std::unexpected(NotifyError::http(sent.error().display()));
}

SlackNotifier::SlackNotifier(std::string channel, std::shared_ptr<NotificationPool> pool, SlackSettings settings)
    : channel_(std::move(channel)), pool_(std::move(pool)), settings_(std::move(settings)) {}

std::optional<std::string> SlackNotifier::thread_of(std::string_view asset) const {
  const std::lock_guard hold(threads_mutex_);
  const auto found = threads_.find(asset);
  if (found == threads_.end()) return std::nullopt;
  return found->second;
}

asio::awaitable<NotifyResult<void>> SlackNotifier::notify(NotifyEvent event) {
  const char* token = std::getenv("SLACK_BOT_TOKEN");
  // A token that is not valid UTF-8 counts as missing.
  if (token == nullptr || !is_valid_utf8(token)) co_return std::unexpected(NotifyError::missing_token());
  SlackPostMessage message{.channel = channel_, .text = event.display(), .thread_ts = thread_of(event.asset)};
  // The job copies settings, token and message so it owns all it uses; exceptions become Http
  // errors. Suspensions pass keep, so the pool never drops them for room.
  auto reply = co_await pool_->run(
      [settings = settings_, token = std::string(token), message = std::move(message)]() -> NotifyResult<SlackResponse> {
        try {
          return post_message(settings, token, message);
        } catch (const std::exception& e) {
          return std::unexpected(NotifyError::http(e.what()));
        } catch (...) {
          return std::unexpected(NotifyError::http("unknown failure of the request"));
        }
      },
      event.kind == NotifyEvent::Kind::Suspended);
  // nullopt means the pool dropped the job before it ran.
  if (!reply) co_return std::unexpected(NotifyError::dropped());
  if (!*reply) co_return std::unexpected(std::move(*reply).error());
  const SlackResponse& answer = **reply;
  if (!answer.ok) co_return std::unexpected(NotifyError::slack_api(answer.error.value_or("unknown")));
  if (answer.ts) {
    const std::lock_guard hold(threads_mutex_);
    // try_emplace keeps an existing ts, so when several first posts for one asset finish, the
    // first recorded stays the thread.
    threads_.try_emplace(event.asset, *answer.ts);
  }
  co_return NotifyResult<void>{};
}

}  // namespace vesk::runtime::notify
