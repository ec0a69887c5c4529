#include "support/http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include <fmt/format.h>

#include "support/async.hpp"
#include "support/thread_slot.hpp"

namespace vesk::http {

namespace {

using namespace std::chrono_literals;

// libcurl is initialised once per process and never cleaned up: blocking-pool
// threads may still hold handles while the process exits.
//
// Connections are kept per thread: each thread reuses one easy handle, whose
// own connection cache keeps idle connections open for the thread's next
// request (curl_easy_reset clears the options, not the cache). A connection
// cache shared between threads through a share object (CURL_LOCK_DATA_CONNECT)
// is documented as unfit for concurrent threads, so only the DNS cache and the
// TLS sessions are shared, behind one mutex per kind of data. The blocking
// pool is small and its threads last as long as the process, so the number of
// idle connections stays bounded by the pool's size.
struct Global {
  CURLcode init = CURLE_FAILED_INIT;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<Global*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  static_cast<Global*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

Global& global() {
  static Global* const g = [] {
    auto* made = new Global();
    made->init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (made->init != CURLE_OK) return made;
    made->share = curl_share_init();
    if (made->share != nullptr) {
      curl_share_setopt(made->share, CURLSHOPT_USERDATA, static_cast<void*>(made));
      curl_share_setopt(made->share, CURLSHOPT_LOCKFUNC, lock_share);
      curl_share_setopt(made->share, CURLSHOPT_UNLOCKFUNC, unlock_share);
      curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(made->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return made;
  }();
  return *g;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;

struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, HeaderListDeleter>;

struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;

// The handles a thread keeps between its requests, freed as it ends.
struct ThreadHandles {
  EasyHandle easy;
  MultiHandle multi;
};

// This thread's handles, made on its first request; nullptr when there is no
// memory for them.
ThreadHandles* thread_handles() {
  static const rt::ThreadSlot<ThreadHandles> slot([](void* held) { delete static_cast<ThreadHandles*>(held); });
  if (ThreadHandles* held = slot.get()) return held;
  std::unique_ptr<ThreadHandles> made(new (std::nothrow) ThreadHandles());
  if (!made || !slot.set(made.get())) return nullptr;
  return made.release();
}

// This thread's easy handle, reset for a new request; nullptr when libcurl cannot make one.
CURL* thread_handle() {
  ThreadHandles* handles = thread_handles();
  if (handles == nullptr) return nullptr;
  if (!handles->easy) handles->easy.reset(curl_easy_init());
  else curl_easy_reset(handles->easy.get());
  return handles->easy.get();
}

// How often a transfer looks whether its work was given up while it waits on the network.
constexpr int kAbortPollMs = 100;

// Runs the transfer on this thread's multi handle (whose connection cache
// keeps the thread's idle connections, as the easy handle's own would),
// waking every kAbortPollMs to see whether the work was given up: curl's own
// progress callback comes only about once a second when nothing moves.
CURLcode perform(CURL* easy) {
  ThreadHandles* handles = thread_handles();  // made with the easy handle
  if (handles == nullptr) return curl_easy_perform(easy);
  MultiHandle& multi = handles->multi;
  if (!multi) multi.reset(curl_multi_init());
  if (!multi || curl_multi_add_handle(multi.get(), easy) != CURLM_OK) return curl_easy_perform(easy);
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
        result = message->data.result;
        done = true;
      }
    }
    if (done || running == 0) break;
    if (rt::work_aborted()) {
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (curl_multi_poll(multi.get(), nullptr, 0, kAbortPollMs, nullptr) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
  }
  curl_multi_remove_handle(multi.get(), easy);
  return result;
}

HttpError refused(std::string why) {
  return HttpError{.kind = HttpError::Kind::Refused, .text = "http request refused: " + std::move(why)};
}

Result<void, HttpError> check_request(const Request& request) {
  if (request.url.find('\0') != std::string::npos) return std::unexpected(refused("the URL contains a NUL byte"));
  if (request.url.find_first_of("\r\n") != std::string::npos)
    return std::unexpected(refused("the URL contains a line break"));
  const auto check_text = [](std::string_view text, std::string_view what) -> Result<void, HttpError> {
    if (text.find('\0') != std::string_view::npos)
      return std::unexpected(refused(fmt::format("a header {} contains a NUL byte", what)));
    if (text.find_first_of("\r\n") != std::string_view::npos)
      return std::unexpected(refused(fmt::format("a header {} contains a line break", what)));
    return {};
  };
  for (const std::string& name : request.omit_headers) {
    VESK_CHECK(check_text(name, "name"));
    if (name.empty() || name.find_first_of(": \t;") != std::string::npos)
      return std::unexpected(refused("a header name is empty or holds a separator"));
  }
  for (const Header& header : request.headers) {
    VESK_CHECK(check_text(header.name, "name"));
    VESK_CHECK(check_text(header.value, "value"));
    if (header.name.empty() || header.name.find_first_of(": \t;") != std::string::npos)
      return std::unexpected(refused("a header name is empty or holds a separator"));
  }
  VESK_CHECK(check_text(request.content_type, "value"));
  if ((request.method == Method::Get || request.method == Method::Head) && !request.body.empty())
    return std::unexpected(refused(fmt::format("a {} request carries no body", method_name(request.method))));
  return {};
}

// What the callbacks gather while the transfer runs.
struct Transfer {
  CURL* easy = nullptr;
  bool keep_error_body = false;
  long status = 0;
  std::vector<Header> headers{};
  std::string body{};
  bool headers_done = false;  // the final reply's headers have all arrived
  bool too_large = false;    // stopped: the body passed kMaxReplyBytes
  bool stopped_error = false;  // stopped: a 4xx/5xx body is not wanted, or enough of it is kept
};

bool is_error_status(long status) { return status >= 400 && status <= 599; }

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply's headers are not the final reply's.
    transfer.headers.clear();
    transfer.headers_done = false;
    return line.size();
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line that ends a reply's headers; an interim reply's does not count.
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.headers_done = status >= 200;
    return line.size();
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return line.size();
  transfer.headers.push_back(Header{lower(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return line.size();
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (transfer.status == 0) curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &transfer.status);
  if (is_error_status(transfer.status)) {
    if (!transfer.keep_error_body) {
      transfer.stopped_error = true;
      return CURL_WRITEFUNC_ERROR;
    }
    const size_t room = kMaxErrorBodyBytes - std::min(kMaxErrorBodyBytes, transfer.body.size());
    transfer.body.append(data, std::min(room, n));
    if (n >= room) {
      transfer.stopped_error = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (transfer.body.size() + n > kMaxReplyBytes) {
    transfer.too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  transfer.body.append(data, n);
  return n;
}

// Asked by libcurl while the transfer runs (at least about once a second
// when nothing moves): a non-zero answer ends it with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return rt::work_aborted() ? 1 : 0; }

const char* ca_bundle() {
  for (const char* name : {"SSL_CERT_FILE", "CURL_CA_BUNDLE"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return nullptr;
}

HttpError status_error(long status, std::string body, std::vector<Header> headers) {
  std::optional<std::string> retry_after;
  for (const Header& h : headers)
    if (h.name == "retry-after") retry_after = h.value;
  return HttpError{.kind = HttpError::Kind::Status, .status = status, .body = std::move(body),
                   .headers = std::move(headers), .retry_after = std::move(retry_after),
                   .text = fmt::format("http status: {}", status)};
}

HttpError transport_error(const Request& request, std::string_view detail, bool reading_body = false) {
  return HttpError{.kind = HttpError::Kind::Transport, .reading_body = reading_body,
                   .text = fmt::format("{}: {}", describe(request.method, request.url), detail)};
}

// The transport installed by a ScopedTransport; null: libcurl.
struct Installed {
  std::mutex mutex;
  std::shared_ptr<const Transport> transport;
};

Installed& installed() {
  static Installed* const it = new Installed();
  return *it;
}

std::shared_ptr<const Transport> installed_transport() {
  Installed& it = installed();
  std::lock_guard lock(it.mutex);
  return it.transport;
}

std::shared_ptr<const Transport> install(std::shared_ptr<const Transport> transport) {
  Installed& it = installed();
  std::lock_guard lock(it.mutex);
  return std::exchange(it.transport, std::move(transport));
}

}  // namespace

std::string_view method_name(Method method) {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Head: return "HEAD";
    case Method::Put: return "PUT";
    case Method::Post: return "POST";
    case Method::Delete: return "DELETE";
  }
  return "GET";
}

std::optional<std::string_view> Response::header(std::string_view lower_name) const {
  for (const Header& h : headers)
    if (h.name == lower_name) return std::string_view(h.value);
  return std::nullopt;
}

std::optional<std::string_view> HttpError::header(std::string_view lower_name) const {
  for (const Header& h : headers)
    if (h.name == lower_name) return std::string_view(h.value);
  return std::nullopt;
}

std::string describe(Method method, std::string_view url) {
  std::string_view shown = url.substr(0, url.find_first_of("?#"));
  std::string out = fmt::format("{} ", method_name(method));
  // User information ("user:password@") in the authority is a secret too.
  const auto scheme_end = shown.find("://");
  const auto authority_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const auto authority_end = std::min(shown.find('/', authority_start), shown.size());
  const auto at = shown.substr(0, authority_end).rfind('@');
  if (at != std::string_view::npos && at >= authority_start) {
    out.append(shown.substr(0, authority_start));
    out.append(shown.substr(at + 1));
  } else {
    out.append(shown);
  }
  return out;
}

ScopedTransport::ScopedTransport(Transport transport)
    : previous_(install(std::make_shared<const Transport>(std::move(transport)))) {}

ScopedTransport::~ScopedTransport() { install(std::move(previous_)); }

HttpResult<Response> send(const Request& request) {
  rt::assert_not_io_thread("an http request");
  VESK_CHECK(check_request(request));
  if (const auto transport = installed_transport()) return (*transport)(request);
  return send_with_curl(request);
}

HttpResult<Response> send_with_curl(const Request& request) {
  rt::assert_not_io_thread("an http request");
  VESK_CHECK(check_request(request));

  if (rt::work_aborted()) return std::unexpected(transport_error(request, "transfer aborted"));
  Global& g = global();
  if (g.init != CURLE_OK) return std::unexpected(transport_error(request, curl_easy_strerror(g.init)));
  CURL* easy = thread_handle();
  if (easy == nullptr) return std::unexpected(transport_error(request, "cannot create a curl handle"));

  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Transfer transfer{.easy = easy, .keep_error_body = request.keep_error_body};

  // Our own header lines: "Name: value", "Name;" for an empty value (a bare
  // "Name:" would remove the header), and an empty "Expect:" so a large body is
  // sent without waiting for "100 Continue".
  HeaderList header_list;
  const auto add_line = [&](const std::string& line) -> bool {
    // On success the list's head stays the same (or becomes the first node).
    curl_slist* head = curl_slist_append(header_list.get(), line.c_str());
    if (head == nullptr) return false;
    if (head != header_list.get()) header_list.reset(head);
    return true;
  };
  bool listed = true;
  for (const Header& header : request.headers)
    listed = listed && add_line(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
  for (const std::string& name : request.omit_headers) listed = listed && add_line(name + ":");
  const bool sends_body =
      request.method == Method::Put || request.method == Method::Post || !request.body.empty();
  if (sends_body) {
    listed = listed && add_line(request.content_type.empty() ? std::string("Content-Type:")
                                                             : "Content-Type: " + request.content_type);
    listed = listed && add_line("Expect:");
  }
  if (!listed) return std::unexpected(transport_error(request, "out of memory"));

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer.data());
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (g.share != nullptr) curl_easy_setopt(easy, CURLOPT_SHARE, g.share);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  if (request.path_as_is) curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max(request.connect_timeout, 1ms).count()));
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max(request.stall_time, 1s).count()));
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                   request.total_timeout ? static_cast<long>(std::max(*request.total_timeout, 1ms).count()) : 0L);
  if (const char* ca = ca_bundle()) curl_easy_setopt(easy, CURLOPT_CAINFO, ca);

  switch (request.method) {
    case Method::Get: curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L); break;
    case Method::Head: curl_easy_setopt(easy, CURLOPT_NOBODY, 1L); break;
    case Method::Put:
    case Method::Post:
    case Method::Delete: curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method_name(request.method).data()); break;
  }
  if (sends_body) {
    // The body is sent from the request itself, not copied: it outlives the transfer.
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
  }

  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);

  const CURLcode code = perform(easy);
  // Nothing of this request may linger on the handle kept for the thread's next one.
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

  if (transfer.too_large)
    return std::unexpected(HttpError{.kind = HttpError::Kind::TooLarge, .text = "http reply larger than 10 MiB"});
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  if (transfer.stopped_error || (code == CURLE_OK && is_error_status(status)))
    return std::unexpected(status_error(status, std::move(transfer.body), std::move(transfer.headers)));
  if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(transport_error(request, "transfer aborted"));
  if (code != CURLE_OK) {
    const std::string_view detail = error_buffer[0] != '\0' ? std::string_view(error_buffer.data())
                                                            : std::string_view(curl_easy_strerror(code));
    return std::unexpected(transport_error(request, detail, transfer.headers_done));
  }
  return Response{.status = status, .headers = std::move(transfer.headers), .body = std::move(transfer.body)};
}

}  // namespace vesk::http
