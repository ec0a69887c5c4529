// What serve tells people about, and the interface of a notification sink.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "support/result.hpp"

namespace vesk::runtime::notify {

struct NotifyEvent {
  // In this order; the message each posts beside it.
  enum class Kind {
    EvaluationFailed,  // "[vesk] Asset `{asset}` evaluation failed: {text}"
    Suspended,         // "[vesk] Asset `{asset}` suspended: {text}"
    LockSkipped,       // "[vesk] Asset `{asset}` sync skipped: lock for ref `{text}` unavailable after retries"
  };
  Kind kind = Kind::EvaluationFailed;
  std::string asset;
  std::string text;  // the error, the reason, or the name whose lock was held

  static NotifyEvent evaluation_failed(std::string asset, std::string error) {
    return {Kind::EvaluationFailed, std::move(asset), std::move(error)};
  }
  static NotifyEvent suspended(std::string asset, std::string reason) {
    return {Kind::Suspended, std::move(asset), std::move(reason)};
  }
  static NotifyEvent lock_skipped(std::string asset, std::string sync_ref) {
    return {Kind::LockSkipped, std::move(asset), std::move(sync_ref)};
  }

  // The message posted.
  std::string display() const;
  friend bool operator==(const NotifyEvent&, const NotifyEvent&) = default;
};

struct NotifyError {
  // In this order; each kind's display text beside it.
  enum class Kind {
    Http,          // "http error: {}"
    MissingToken,  // "SLACK_BOT_TOKEN environment variable not set"
    SlackApi,      // "slack api error: {}"
    Dropped,       // "notification dropped": given up before it was sent (a full queue, or shutdown)
  };
  Kind kind = Kind::Http;
  std::string detail;

  static NotifyError http(std::string text) { return {Kind::Http, std::move(text)}; }
  static NotifyError missing_token() { return {Kind::MissingToken, {}}; }
  static NotifyError slack_api(std::string code) { return {Kind::SlackApi, std::move(code)}; }
  static NotifyError dropped() { return {Kind::Dropped, {}}; }

  std::string display() const;
  friend bool operator==(const NotifyError&, const NotifyError&) = default;
};

template <class T>
using NotifyResult = Result<T, NotifyError>;

// A notification sink, shared by every controller of a serve run; several
// notifications may be in flight at once.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // Sends one event. A notification dropped unsent (see NotificationPool)
  // ends with `Dropped`, which the pool has already reported.
  virtual boost::asio::awaitable<NotifyResult<void>> notify(NotifyEvent event) = 0;
  // Blocks until no request is running or queued, for at most `limit` or
  // until cut_short(); then aborts the requests still running, drops the
  // queued ones and returns how many were not sent. No new one is accepted
  // after it, and no request runs once it has returned.
  virtual std::size_t settle(std::chrono::milliseconds) { return 0; }
  // Ends a settle's wait now (from any thread).
  virtual void cut_short() {}
};

}  // namespace vesk::runtime::notify
