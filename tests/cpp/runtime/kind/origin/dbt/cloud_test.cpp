/*
 * Tests the dbt Cloud client: reading and checking the credentials file, turning job steps into
 * model names, the jobs-list and running-runs requests, and how each failure is reported. Most
 * request tests install a StandIn as the http::ScopedTransport, which records each request and
 * returns one fixed answer. The silent-service tests instead rewrite the client's real request to
 * a local socket that never finishes answering and send it with send_with_curl. Every error path
 * also checks that the token never appears in the display text. Each parameterised table names its
 * tests from the case labels.
 */
#include "runtime/kind/origin/dbt/cloud.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/async.hpp"
#include "support/http.hpp"
#include "support/test_dir.hpp"

namespace vesk::runtime::kind::origin::dbt::cloud {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using vesk::testing::TestDir;
using vesk::testing::write_bytes;
using namespace std::chrono_literals;
using namespace std::string_literals;

// A token no text of the system may ever show.
constexpr std::string_view kToken = "dbtc_Zq9TOKEN_must_never_show";

// Builds a credentials file with the token last; id and host are inserted verbatim, so quotes or
// YAML keywords in them reach the parser unchanged.
std::string credentials_text(std::string_view id = "12345", std::string_view host = "cloud.example.com") {
  return fmt::format("account-id: {}\naccount-host: {}\ntoken-value: {}\n", id, host, kToken);
}

// Sets a variable, or unsets it when value is null, for one scope; the destructor restores the
// earlier value or removes the variable if it had none.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name string must outlive the object.
  const char* name_;
  std::optional<std::string> old_;
};

// ---- credentials ------------------------------------------------------------------

struct CredentialsCase {
  std::string_view label;
  std::string text;
  std::string error;  // empty: read, with `id` and `host`
  std::string id{};
  std::string host{};
};

// Prints only the label so that failure output never shows the case text, which holds the token.
void PrintTo(const CredentialsCase& c, std::ostream* os) { *os << c.label; }

class CloudCredentials : public ::testing::TestWithParam<CredentialsCase> {};

// On failure the message must match exactly and must not contain the token, even when the token
// itself is the rejected value.
TEST_P(CloudCredentials, AreCheckedInOrder) {
  const CredentialsCase& c = GetParam();
  const auto read = parse_credentials(c.text);
  if (c.error.empty()) {
    ASSERT_TRUE(read.has_value()) << read.error().display();
    EXPECT_EQ(read->account_id, c.id);
    EXPECT_EQ(read->account_host, c.host);
    EXPECT_EQ(read->token, kToken);
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(), c.error);
    EXPECT_THAT(read.error().display(), Not(HasSubstr(kToken)));
  }
}

// A std::string copy of the token, so the table can join it with + to string literals, which a
// string_view cannot.
const std::string kToken_ = std::string(kToken);
const std::string kMissingId = "missing required field 'account-id' in credentials file";
const std::string kMissingHost = "missing required field 'account-host' in credentials file";
const std::string kMissingToken = "missing required field 'token-value' in credentials file";
const std::string kControl = "failed to parse credentials file: token-value must not contain control characters";

// Each failing case reports only the first failed check: a missing or non-numeric id wins over a
// missing host or empty token. Every null spelling (null, Null, NULL, ~, empty) and an empty
// quoted string count as missing, while a quoted ~ is text. Plain scalars such as 0x1F, 1.5 or
// true are checked as their source text. Only ASCII digits are numeric, and leading zeros are
// kept. The host may hold only letters, digits, dots and hyphens. Any control character in the
// token, written as a YAML escape, fails as a parse error.
INSTANTIATE_TEST_SUITE_P(Table, CloudCredentials, ::testing::Values(
    CredentialsCase{"plain", credentials_text(), "", "12345", "cloud.example.com"},
    CredentialsCase{"leading zeros kept", credentials_text("007"), "", "007", "cloud.example.com"},
    CredentialsCase{"quoted id", credentials_text("\"42\""), "", "42", "cloud.example.com"},
    CredentialsCase{"host with hyphen", credentials_text("1", "ab-1.emea.example.com"), "", "1", "ab-1.emea.example.com"},
    CredentialsCase{"unknown keys ignored", credentials_text() + "region: eu\nextra: [1, 2]\n", "", "12345", "cloud.example.com"},
    CredentialsCase{"flow mapping", fmt::format("{{account-id: 9, account-host: h, token-value: {}}}", kToken), "", "9", "h"},
    CredentialsCase{"letter in id", credentials_text("12a"), "account-id must be numeric, got: 12a"},
    CredentialsCase{"plain hex is its text", credentials_text("0x1F"), "account-id must be numeric, got: 0x1F"},
    CredentialsCase{"plain float is its text", credentials_text("1.5"), "account-id must be numeric, got: 1.5"},
    CredentialsCase{"negative", credentials_text("-1"), "account-id must be numeric, got: -1"},
    CredentialsCase{"plain true is its text", credentials_text("true"), "account-id must be numeric, got: true"},
    CredentialsCase{"quoted tilde is text", credentials_text("\"~\""), "account-id must be numeric, got: ~"},
    CredentialsCase{"arabic-indic digits", credentials_text("\u0661\u0662"), "account-id must be numeric, got: \u0661\u0662"},
    CredentialsCase{"null id", credentials_text("null"), kMissingId},
    CredentialsCase{"Null id", credentials_text("Null"), kMissingId},
    CredentialsCase{"NULL id", credentials_text("NULL"), kMissingId},
    CredentialsCase{"tilde id", credentials_text("~"), kMissingId},
    CredentialsCase{"empty id", credentials_text(""), kMissingId},
    CredentialsCase{"quoted empty id", credentials_text("''"), kMissingId},
    CredentialsCase{"no id", fmt::format("account-host: h\ntoken-value: {}\n", kToken), kMissingId},
    CredentialsCase{"no id and empty token", "account-host: h\ntoken-value: ''\n", kMissingId},
    CredentialsCase{"empty file", "", kMissingId},
    CredentialsCase{"only a comment", "# nothing\n", kMissingId},
    CredentialsCase{"null document", "~\n", kMissingId},
    CredentialsCase{"scheme in host", credentials_text("1", "https://cloud.example.com"),
                    "account-host must be a plain hostname (letters, digits, dots, hyphens), got: https://cloud.example.com"},
    CredentialsCase{"port in host", credentials_text("1", "cloud.example.com:8443"),
                    "account-host must be a plain hostname (letters, digits, dots, hyphens), got: cloud.example.com:8443"},
    CredentialsCase{"path in host", credentials_text("1", "example.com/x"),
                    "account-host must be a plain hostname (letters, digits, dots, hyphens), got: example.com/x"},
    CredentialsCase{"user in host", credentials_text("1", "u@example.com"),
                    "account-host must be a plain hostname (letters, digits, dots, hyphens), got: u@example.com"},
    CredentialsCase{"null host", credentials_text("1", "~"), kMissingHost},
    CredentialsCase{"no host", fmt::format("account-id: 1\ntoken-value: {}\n", kToken), kMissingHost},
    CredentialsCase{"bad id before missing host", "account-id: x\n", "account-id must be numeric, got: x"},
    CredentialsCase{"empty token", "account-id: 1\naccount-host: h\ntoken-value: ''\n", kMissingToken},
    CredentialsCase{"null token", "account-id: 1\naccount-host: h\ntoken-value:\n", kMissingToken},
    CredentialsCase{"newline in token", "account-id: 1\naccount-host: h\ntoken-value: \"" + kToken_ + "\\nX-Evil: 1\"\n", kControl},
    CredentialsCase{"carriage return in token", "account-id: 1\naccount-host: h\ntoken-value: \"" + kToken_ + "\\r\"\n", kControl},
    CredentialsCase{"tab in token", "account-id: 1\naccount-host: h\ntoken-value: \"" + kToken_ + "\\t\"\n", kControl},
    CredentialsCase{"nul in token", "account-id: 1\naccount-host: h\ntoken-value: \"" + kToken_ + "\\0\"\n", kControl},
    CredentialsCase{"delete in token", "account-id: 1\naccount-host: h\ntoken-value: \"" + kToken_ + "\\x7f\"\n", kControl},
    CredentialsCase{"next line in token", "account-id: 1\naccount-host: h\ntoken-value: \"" + kToken_ + "\\x85\"\n", kControl},
    CredentialsCase{"duplicate key", credentials_text() + "account-id: 2\n",
                    "failed to parse credentials file: duplicate field `account-id` at line 4 column 1"},
    CredentialsCase{"a list", "- account-id\n",
                    "failed to parse credentials file: invalid type: sequence, expected struct RawCredentials at line 1 column 1"},
    CredentialsCase{"a list as id", credentials_text("[1]"),
                    "failed to parse credentials file: invalid type: sequence, expected a string at line 1 column 13"}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so every other byte of the
      // label, including each byte of a multi-byte character, becomes an underscore; the cast
      // keeps isalnum defined for bytes above 0x7F.
      std::string name(info.param.label);
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// A YAML syntax error has the ParseCredentials kind; only the prefix is checked, since the
// parser's own wording follows it.
TEST(CloudCredentials, ASyntaxErrorIsAParseError) {
  const auto read = parse_credentials("account-id: [1\n");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, DbtCloudError::Kind::ParseCredentials);
  EXPECT_THAT(read.error().display(), StartsWith("failed to parse credentials file: "));
}

// ---- read_token: the file ---------------------------------------------------------

struct PathCase {
  std::string_view label;
  std::string path;        // "{home}" stands for the test's home directory
  std::string error;       // empty: read; else the whole display text
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.label; }

class CloudCredentialsFile : public ::testing::TestWithParam<PathCase> {};

// Writes two credential files under a fresh home, points HOME at it for this test, and substitutes
// {home} in both the path and the expected error. Only "~" or "~/" at the start is expanded.
// "~user", "$HOME" and a tilde later in the path are used literally. Errors show the path as
// given, not as expanded.
TEST_P(CloudCredentialsFile, OnlyALeadingTildeIsExpanded) {
  const PathCase& c = GetParam();
  TestDir home;
  write_bytes(home / "creds.yml", credentials_text());
  write_bytes(home / ".dbt" / "dbt_cloud.yml", credentials_text("77"));
  ScopedEnv env_home("HOME", home.path().c_str());
  std::string path = c.path;
  // "{home}" is six characters long, hence the replace length.
  if (const auto at = path.find("{home}"); at != std::string::npos) path.replace(at, 6, home.path().string());
  const auto read = read_token(path);
  if (c.error.empty()) {
    EXPECT_TRUE(read.has_value()) << read.error().display();
  } else {
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, DbtCloudError::Kind::ReadCredentials);
    std::string error = c.error;
    if (const auto at = error.find("{home}"); at != std::string::npos) error.replace(at, 6, home.path().string());
    EXPECT_EQ(read.error().display(), error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CloudCredentialsFile, ::testing::Values(
    PathCase{"absolute", "{home}/creds.yml", ""},
    PathCase{"tilde slash", "~/creds.yml", ""},
    PathCase{"the default file", "~/.dbt/dbt_cloud.yml", ""},
    PathCase{"missing", "/nonexistent-vesk/creds.yml",
             "failed to read credentials file: /nonexistent-vesk/creds.yml: No such file or directory (os error 2)"},
    PathCase{"missing under tilde keeps the text", "~/absent.yml",
             "failed to read credentials file: ~/absent.yml: No such file or directory (os error 2)"},
    PathCase{"tilde alone is the home directory", "~",
             "failed to read credentials file: ~: Is a directory (os error 21)"},
    PathCase{"another user's home is not expanded", "~root/creds.yml",
             "failed to read credentials file: ~root/creds.yml: No such file or directory (os error 2)"},
    PathCase{"no variables", "$HOME/creds.yml",
             "failed to read credentials file: $HOME/creds.yml: No such file or directory (os error 2)"},
    PathCase{"tilde inside", "{home}/~/creds.yml",
             "failed to read credentials file: {home}/~/creds.yml: No such file or directory (os error 2)"}),
    [](const auto& info) {
      // Same label-to-name rule as the credentials table.
      std::string name(info.param.label);
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// The file is read as UTF-8 text: other bytes fail the read, not the parse.
TEST(CloudCredentialsFile, BytesThatAreNotUtf8AreAReadError) {
  TestDir dir;
  // Three inputs that are not valid UTF-8: an invalid byte after the token, an incomplete
  // multi-byte sequence at the start, and an invalid byte inside a comment. Each fails as a read
  // error, even where the bad byte sits in a comment.
  for (const std::string bytes : {"account-id: 1\naccount-host: h\ntoken-value: " + std::string(kToken) + "\xFF\n",
                                  "\xEF\xBB" + credentials_text(), "# caf\xE9\n" + credentials_text()}) {
    // Each pass overwrites the same file, and the returned path is the one the expected message
    // repeats.
    const auto path = write_bytes(dir / "creds.yml", bytes).string();
    const auto read = read_token(path);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, DbtCloudError::Kind::ReadCredentials);
    EXPECT_EQ(read.error().display(), "failed to read credentials file: " + path + ": stream did not contain valid UTF-8");
  }
}

TEST(CloudCredentialsFile, ANulBytePathIsRefused) {
  // The s suffix keeps the embedded NUL in the string; the read must fail as a read error whose
  // message shows at least the part before the NUL.
  const auto read = read_token("/tmp/creds\0.yml"s);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, DbtCloudError::Kind::ReadCredentials);
  EXPECT_THAT(read.error().display(), StartsWith("failed to read credentials file: /tmp/creds"));
}

// ---- steps to models ----------------------------------------------------------------

struct StepCase {
  std::string_view label;
  std::string step;
  std::vector<std::string> models;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.label; }

class CloudSteps : public ::testing::TestWithParam<StepCase> {};

// The whole list is compared, so order and repeats matter.
TEST_P(CloudSteps, NameTheSelectedModels) {
  EXPECT_EQ(extract_model_names_from_command(GetParam().step), GetParam().models);
}

// A model is the token right after -s or --select, stripped of graph operators and depth digits,
// so 2+orders+3 gives orders. Method selectors such as tag: or path: yield nothing, the --select=
// form is not recognised, only one token per flag counts, and quotes stay in the name. Tabs,
// newlines and UTF-8 encoded Unicode spaces separate tokens. A lone or overlong byte form of a
// blank does not, so flag and model merge into one token that is no flag. An invalid byte stays
// inside its token.
INSTANTIATE_TEST_SUITE_P(Table, CloudSteps, ::testing::Values(
    StepCase{"graph operators", "dbt run --select +orders+", {"orders"}},
    StepCase{"short flag", "dbt test -s orders", {"orders"}},
    StepCase{"depths", "dbt run -s 2+orders+3", {"orders"}},
    StepCase{"method selector", "dbt build --select tag:nightly", {}},
    StepCase{"path selector", "dbt build --select path:models/staging", {}},
    StepCase{"flag without selector", "dbt run -s", {}},
    StepCase{"only the first after the flag", "dbt run --select a b", {"a"}},
    StepCase{"equals form not read", "dbt run --select=orders", {}},
    StepCase{"several flags", "dbt run -s a --exclude b -s c", {"a", "c"}},
    StepCase{"runs of blanks", "  dbt\trun \n --select   orders  ", {"orders"}},
    StepCase{"unicode spaces", "dbt run\u00a0-s\u2003orders\u3000--full-refresh", {"orders"}},
    StepCase{"no quoting", "dbt run -s \"orders\"", {"\"orders\""}},
    StepCase{"next line is white space", "dbt run -s\u0085orders", {"orders"}},
    StepCase{"a lone next-line byte is none", "dbt run -s\x85orders", {}},
    StepCase{"an overlong blank is none", "dbt run -s\xC0\xA0orders", {}},
    StepCase{"a three-byte overlong blank is none", "dbt run -s\xE0\x80\xA0orders", {}},
    StepCase{"a broken byte stays in its token", "dbt run -s or\xFF" "ders", {"or\xFF" "ders"}},
    StepCase{"no flags", "dbt seed", {}},
    StepCase{"empty", "", {}}),
    [](const auto& info) {
      // Same label-to-name rule as the credentials table.
      std::string name(info.param.label);
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

// Job 1 names orders in both steps but is listed once; job 2 adds orders and customers; jobs 3 and
// 4 name no model and so appear nowhere. Each model's ids follow the job order.
TEST(CloudSteps, JobsMapEachModelToTheJobsThatBuildIt) {
  const std::vector<JobData> jobs = {
      {1, {"dbt run --select +orders+", "dbt test -s orders"}},
      {2, {"dbt build -s orders", "dbt run -s customers"}},
      {3, {"dbt build --select tag:nightly", "dbt run -s"}},
      {4, {}},
  };
  const ModelJobMap map = build_model_job_mapping(jobs);
  EXPECT_EQ(map, (ModelJobMap{{"orders", {1, 2}}, {"customers", {2}}}));
}

// ---- requests through a stand-in transport ------------------------------------------

// A transport that answers every request with `answer` and keeps what it was asked.
class StandIn {
 public:
  // The lambda records each request under the mutex, since the asynchronous forms call it from
  // other threads. It marks on_io_thread_ for good once any call arrives on the io thread.
  explicit StandIn(http::HttpResult<http::Response> answer)
      : answer_(std::move(answer)), seam_([this](const http::Request& request) {
          std::lock_guard lock(mutex_);
          requests_.push_back(request);
          on_io_thread_ = on_io_thread_ || rt::on_io_thread();
          return answer_;
        }) {}

  // Returns a copy so that callers can inspect the list without holding the lock.
  std::vector<http::Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  bool asked_on_io_thread() const {
    std::lock_guard lock(mutex_);
    return on_io_thread_;
  }

 private:
  http::HttpResult<http::Response> answer_;
  mutable std::mutex mutex_;
  std::vector<http::Request> requests_;
  bool on_io_thread_ = false;
  // Declared last, so it is built after, and destroyed before, the answer, mutex and list its
  // lambda uses.
  http::ScopedTransport seam_;
};

// Builders for the three answer shapes: a 200 response, a transport or size failure (reading_body
// marks a failure after the headers arrived), and a status error carrying the client's "http
// status" text.
http::HttpResult<http::Response> ok_body(std::string body) { return http::Response{.status = 200, .body = std::move(body)}; }
http::HttpResult<http::Response> failed(http::HttpError::Kind kind, std::string text, bool reading_body = false) {
  return std::unexpected(http::HttpError{.kind = kind, .reading_body = reading_body, .text = std::move(text)});
}
http::HttpResult<http::Response> status(long code) {
  return std::unexpected(
      http::HttpError{.kind = http::HttpError::Kind::Status, .status = code, .text = fmt::format("http status: {}", code)});
}

class CloudRequests : public ::testing::Test {
 protected:
  // Writes creds.yml in the fixture's directory and returns its path; the host is fixed, so tests
  // can spell out expected URLs in full.
  std::string credentials(std::string_view id = "12345") {
    return write_bytes(dir_ / "creds.yml", credentials_text(id, "cloud.example.com")).string();
  }
  TestDir dir_;
};

// Every API call must be a GET with no body, carrying exactly the token and JSON content-type
// headers. It needs a 30 s connect limit, a 120 s total limit, a stall time no shorter than the
// total, and no kept error body.
void expect_api_request(const http::Request& request, std::string_view url) {
  EXPECT_EQ(request.method, http::Method::Get);
  EXPECT_EQ(request.url, url);
  EXPECT_EQ(request.headers, (std::vector<http::Header>{{"Authorization", "Token " + std::string(kToken)},
                                                        {"Content-Type", "application/json"}}));
  EXPECT_EQ(request.omit_headers, std::vector<std::string>{"Accept"});  // nothing beside the two (and Host)
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.connect_timeout, 30s);
  EXPECT_EQ(request.total_timeout, std::optional<std::chrono::milliseconds>(120s));
  EXPECT_GE(request.stall_time, 120s);
  EXPECT_FALSE(request.keep_error_body);
}

// Only the first page is read, despite the pagination block. Job 13 has no steps, job 11's name is
// ignored, and customers is not mapped because only the first token after --select counts. The id
// 007 keeps its leading zeros in the URL.
TEST_F(CloudRequests, TheJobsRequestMapsTheFirstPage) {
  StandIn service(ok_body(R"({"data": [
      {"id": 11, "execute_steps": ["dbt run -s orders", "dbt test -s orders"], "name": "nightly"},
      {"id": 12, "execute_steps": ["dbt run --select +orders customers"]},
      {"id": 13}],
    "extra": {"pagination": {"count": 3, "total_count": 3}}})"));
  const auto map = fetch_job_model_mapping_blocking(credentials("007"));
  ASSERT_TRUE(map.has_value()) << map.error().display();
  EXPECT_EQ(*map, (ModelJobMap{{"orders", {11, 12}}}));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  expect_api_request(requests[0], "https://cloud.example.com/api/v2/accounts/007/jobs/");
}

// Runs whose job is not among the asset's jobs are dropped, as with job 99 and run 903 with no
// job_id. The rest keep the service's order, and a missing status becomes empty text.
TEST_F(CloudRequests, TheRunsRequestKeepsTheAssetsJobsInOrder) {
  StandIn service(ok_body(R"({"data": [
      {"id": 901, "job_id": 12, "status_humanized": "Running"},
      {"id": 902, "job_id": 99, "status_humanized": "Running"},
      {"id": 903, "status_humanized": "Starting"},
      {"id": 904, "job_id": 11, "status_humanized": "Queued"},
      {"id": 905, "job_id": 12}]})"));
  const auto running = preflight_check_blocking(credentials(), JobIds{11, 12});
  ASSERT_TRUE(running.has_value()) << running.error().display();
  EXPECT_THAT(*running, ElementsAre(RunningJob{"Running", 901, 12}, RunningJob{"Queued", 904, 11},
                                    RunningJob{"", 905, 12}));
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  expect_api_request(requests[0], "https://cloud.example.com/api/v2/accounts/12345/runs/?status=3");
}

// A run with no job_id counts as job 0, so it matches only when job 0 is asked for.
TEST_F(CloudRequests, ARunWithoutJobIsJobZero) {
  StandIn service(ok_body(R"({"data": [{"id": 1, "job_id": 5}, {"id": 2, "status_humanized": "Running"}]})"));
  const auto none = preflight_check_blocking(credentials(), JobIds{7});
  ASSERT_TRUE(none.has_value()) << none.error().display();
  EXPECT_THAT(*none, IsEmpty());
  const auto zero = preflight_check_blocking(credentials(), JobIds{0});
  ASSERT_TRUE(zero.has_value()) << zero.error().display();
  EXPECT_THAT(*zero, ElementsAre(RunningJob{"Running", 2, 0}));
}

// The host check fails before any request, for both entry points, with the InvalidAccountHost
// kind.
TEST_F(CloudRequests, BadCredentialsMakeNoRequest) {
  StandIn service(ok_body(R"({"data": []})"));
  const auto path = write_bytes(dir_ / "bad.yml", credentials_text("1", "host:443")).string();
  const auto jobs = fetch_job_model_mapping_blocking(path);
  ASSERT_FALSE(jobs.has_value());
  EXPECT_EQ(jobs.error().kind, DbtCloudError::Kind::InvalidAccountHost);
  const auto runs = preflight_check_blocking(path, JobIds{1});
  ASSERT_FALSE(runs.has_value());
  EXPECT_EQ(runs.error().kind, DbtCloudError::Kind::InvalidAccountHost);
  EXPECT_THAT(service.requests(), IsEmpty());
}

// Every way the service's answer can fail, for both requests.
struct AnswerCase {
  std::string_view label;
  http::HttpResult<http::Response> answer;
  DbtCloudError::Kind kind;
  std::string error;  // the display text, or its start when it ends in "..."
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.label; }

// Each answer runs against both requests: the bool picks the runs check (true) or the jobs list
// (false).
class CloudAnswers : public ::testing::TestWithParam<std::tuple<AnswerCase, bool>> {};

TEST_P(CloudAnswers, FailAsTheirKind) {
  const auto& [c, runs] = GetParam();
  TestDir dir;
  const auto path = write_bytes(dir / "creds.yml", credentials_text()).string();
  StandIn service(c.answer);
  // Turns either result type into an optional error, so both branches share one assertion.
  const auto error_of = [](const auto& result) { return result ? std::nullopt : std::optional(result.error()); };
  const std::optional<DbtCloudError> error =
      runs ? error_of(preflight_check_blocking(path, JobIds{1})) : error_of(fetch_job_model_mapping_blocking(path));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, c.kind);
  // A trailing "..." marks an expected prefix, used where the decoder's own message follows.
  if (c.error.ends_with("...")) EXPECT_THAT(error->display(), StartsWith(c.error.substr(0, c.error.size() - 3)));
  else EXPECT_EQ(error->display(), c.error);
  EXPECT_THAT(error->display(), Not(HasSubstr(kToken)));
  EXPECT_EQ(service.requests().size(), 1u);
}

using K = DbtCloudError::Kind;
using HK = http::HttpError::Kind;

// The kind follows where the failure happened. Status codes and transport failures before the body
// are Request errors. A failure while reading the body, an oversized body and any decode failure
// are UnexpectedResponse. The size case shows the client's own text with the 10485760-byte limit.
// Columns in decode errors are 1-based positions of the offending token.
INSTANTIATE_TEST_SUITE_P(Table, CloudAnswers, ::testing::Combine(::testing::Values(
    AnswerCase{"unauthorized", status(401), K::Request, "API request failed: http status: 401"},
    AnswerCase{"server error", status(500), K::Request, "API request failed: http status: 500"},
    AnswerCase{"no connection", failed(HK::Transport, "GET https://cloud.example.com/api/v2/accounts/12345/jobs/: refused"),
               K::Request, "API request failed: GET https://cloud.example.com/api/v2/accounts/12345/jobs/: refused"},
    AnswerCase{"time-out before the headers", failed(HK::Transport, "GET x: Operation timed out"), K::Request,
               "API request failed: GET x: Operation timed out"},
    AnswerCase{"time-out in the body", failed(HK::Transport, "GET x: Operation timed out", true), K::UnexpectedResponse,
               "unexpected API response: GET x: Operation timed out"},
    AnswerCase{"too large", failed(HK::TooLarge, "http reply larger than 10 MiB"), K::UnexpectedResponse,
               "unexpected API response: response body exceeds 10485760 bytes"},
    AnswerCase{"html with 200", ok_body("<html><body>Maintenance</body></html>"), K::UnexpectedResponse,
               "unexpected API response: error decoding response body: ..."},
    AnswerCase{"empty body", ok_body(""), K::UnexpectedResponse, "unexpected API response: error decoding response body: ..."},
    AnswerCase{"duplicate key", ok_body(R"({"data": [{"id": 1, "id": 2}]})"), K::UnexpectedResponse,
               "unexpected API response: error decoding response body: duplicate field `id` at line 1 column 21"},
    AnswerCase{"duplicate data", ok_body(R"({"data": [], "data": []})"), K::UnexpectedResponse,
               "unexpected API response: error decoding response body: duplicate field `data` at line 1 column 14"},
    AnswerCase{"no data", ok_body(R"({"status": {"code": 200}})"), K::UnexpectedResponse,
               "unexpected API response: error decoding response body: missing field `data` at line 1 column 1"},
    AnswerCase{"data not a list", ok_body(R"({"data": {}})"), K::UnexpectedResponse,
               "unexpected API response: error decoding response body: invalid type: map, expected a sequence at line 1 column 10"},
    AnswerCase{"an id as text", ok_body(R"({"data": [{"id": "1"}]})"), K::UnexpectedResponse,
               "unexpected API response: error decoding response body: invalid type: string \"1\", expected i64 at line 1 column 18"},
    AnswerCase{"an item without id", ok_body(R"({"data": [{}]})"), K::UnexpectedResponse,
               "unexpected API response: error decoding response body: missing field `id` at line 1 column 11"}),
    ::testing::Bool()),
    [](const auto& info) {
      // Same label-to-name rule, with a suffix naming the request the case ran against.
      std::string name(std::get<0>(info.param).label);
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name + (std::get<1>(info.param) ? "_runs" : "_jobs");
    });

// Each kind puts its own prefix before the stored text, except Other, which displays the text
// alone.
TEST(CloudErrors, DisplayTheirTexts) {
  const std::vector<std::pair<DbtCloudError, std::string>> cases = {
      {{K::ReadCredentials, "f: e"}, "failed to read credentials file: f: e"},
      {{K::ParseCredentials, "p"}, "failed to parse credentials file: p"},
      {{K::MissingField, "account-id"}, "missing required field 'account-id' in credentials file"},
      {{K::InvalidAccountId, "x"}, "account-id must be numeric, got: x"},
      {{K::InvalidAccountHost, "h:1"}, "account-host must be a plain hostname (letters, digits, dots, hyphens), got: h:1"},
      {{K::Request, "r"}, "API request failed: r"},
      {{K::UnexpectedResponse, "u"}, "unexpected API response: u"},
      {{K::Other, "just this"}, "just this"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.display(), text);
}

// ---- the asynchronous forms ---------------------------------------------------------

std::unique_ptr<rt::Runtime> make_runtime() {
  auto made = rt::Runtime::create({2, 2});
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// The first call is given the blocking pool; the other two take none, and all three must reach the
// transport off the io thread. check_running_jobs_for_asset takes parsed credentials instead of a
// path, and job 5 matches no run, so its result is empty.
TEST_F(CloudRequests, TheAsynchronousFormsRunOnTheBlockingPool) {
  StandIn service(ok_body(R"({"data": [{"id": 4, "job_id": 4, "status_humanized": "Running",
                                         "execute_steps": ["dbt run -s orders"]}]})"));
  auto runtime = make_runtime();
  const auto map = runtime->block_on(fetch_job_model_mapping(runtime->blocking_pool(), credentials()));
  ASSERT_TRUE(map.has_value()) << map.error().display();
  EXPECT_EQ(*map, (ModelJobMap{{"orders", {4}}}));
  const auto running = runtime->block_on(preflight_check(credentials(), JobIds{4}));
  ASSERT_TRUE(running.has_value()) << running.error().display();
  EXPECT_THAT(*running, ElementsAre(RunningJob{"Running", 4, 4}));
  auto read = parse_credentials(credentials_text());
  ASSERT_TRUE(read.has_value());
  const auto checked = runtime->block_on(check_running_jobs_for_asset(*read, JobIds{5}));
  ASSERT_TRUE(checked.has_value()) << checked.error().display();
  EXPECT_THAT(*checked, IsEmpty());
  EXPECT_EQ(service.requests().size(), 3u);
  EXPECT_FALSE(service.asked_on_io_thread());
}

// ---- a silent service, with the real client and 1 s time-outs --------------------------

// Accepts connections on a free loopback port; sends `first` on each, then
// holds it without another byte until the server ends.
class SilentServer {
 public:
  // Binding loopback with a zeroed port lets the kernel pick a free port, which getsockname then
  // reports.
  explicit SilentServer(std::string first) : first_(std::move(first)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The accept loop polls with a 20 ms limit so it can see stop_ between connections. Each
    // accepted socket stays open in held, so the client gets neither the rest of an answer nor an
    // end of stream before its own time-out.
    thread_ = std::thread([this] {
      std::vector<int> held;
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        // Read the request before answering, as a server does.
        char buffer[4096];
        pollfd r{c, POLLIN, 0};
        // Waits at most 2 s for the request, then sends first once, unless it is empty.
        if (::poll(&r, 1, 2000) > 0) (void)::recv(c, buffer, sizeof buffer, 0);
        if (!first_.empty()) (void)::send(c, first_.data(), first_.size(), MSG_NOSIGNAL);
        held.push_back(c);
      }
      for (int c : held) ::close(c);
    });
  }
  // Setting stop_ ends the loop within one 20 ms poll, and then the thread closes the held
  // sockets. The listening socket is closed only after the join, so the thread never polls a
  // closed descriptor.
  ~SilentServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  std::string first_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// first is what the server sends before going silent; kind and prefix are the expected error kind
// and the start of its display text.
struct SilenceCase {
  std::string_view label;
  std::string first;
  DbtCloudError::Kind kind;
  std::string prefix;
};

void PrintTo(const SilenceCase& c, std::ostream* os) { *os << c.label; }

class CloudSilence : public ::testing::TestWithParam<SilenceCase> {};

TEST_P(CloudSilence, EndsInATimeOutOfItsKind) {
  const SilenceCase& c = GetParam();
  SilentServer server(c.first);
  TestDir dir;
  const auto path = write_bytes(dir / "creds.yml", credentials_text()).string();
  // The client's own request, sent for real to the silent server in plain
  // HTTP, with its time-outs cut to 1 s.
  const std::string origin = "https://cloud.example.com";
  const std::string local = fmt::format("http://127.0.0.1:{}", server.port());
  // Keeps the client's request as built, rewriting only the https origin to the local plain-HTTP
  // address and cutting both time-outs to 1 s, then sends it with the real curl client.
  http::ScopedTransport seam([&](const http::Request& request) {
    http::Request sent = request;
    EXPECT_THAT(sent.url, StartsWith(origin));
    sent.url = local + sent.url.substr(origin.size());
    sent.connect_timeout = 1s;
    sent.total_timeout = 1s;
    return http::send_with_curl(sent);
  });
  const auto started = std::chrono::steady_clock::now();
  const auto result = fetch_job_model_mapping_blocking(path);
  // The 10 s bound shows the 1 s time-outs took effect, not the request's own 30 s and 120 s
  // limits.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, c.kind);
  // The message names the rewritten local URL, since the error text comes from the request that
  // was actually sent.
  EXPECT_THAT(result.error().display(), StartsWith(c.prefix + fmt::format("GET {}/api/v2/accounts/12345/jobs/: ", local)));
  EXPECT_THAT(result.error().display(), HasSubstr("timed out"));
  EXPECT_THAT(result.error().display(), Not(HasSubstr(kToken)));
}

// With no bytes sent, the time-out comes before the headers and is a Request error. After headers
// promising 100 bytes and a partial body, it comes while reading the body and is
// UnexpectedResponse.
INSTANTIATE_TEST_SUITE_P(Table, CloudSilence, ::testing::Values(
    SilenceCase{"no answer", "", K::Request, "API request failed: "},
    SilenceCase{"headers then silence", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\": [",
                K::UnexpectedResponse, "unexpected API response: "}),
    [](const auto& info) {
      // Same label-to-name rule as the other tables.
      std::string name(info.param.label);
      for (char& ch : name) if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return name;
    });

}  // namespace
}  // namespace vesk::runtime::kind::origin::dbt::cloud
