// Fetches Google access tokens the ways the system does, so the Python tests
// can drive them against the local token endpoint. Logging is set to trace on
// standard error; the outcome is one line on standard output: "OK {result}"
// or "ERR {error text}".
//   vesk_google_token_probe bigquery [--keyfile PATH] [--identity NAME=VALUE]... [--empty-identity]
//   vesk_google_token_probe adc PATH
//   vesk_google_token_probe service-account CLIENT_EMAIL PRIVATE_KEY_FILE TOKEN_URI
//   vesk_google_token_probe gcs BUCKET OBJECT BODY     (puts, then gets the object back)
//   vesk_google_token_probe gcs-twice BUCKET OBJECT    (two gets with one client)
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/kind/connection/bigquery_auth.hpp"
#include "runtime/log/subscriber.hpp"
#include "runtime/storage/object_store/gcs.hpp"
#include "support/fs.hpp"

namespace conn = vesk::runtime::kind::connection;
namespace store = vesk::runtime::storage::object_store;

namespace {

template <class R>
int report(const R& result) {
  if (result) {
    std::printf("OK %s\n", result->c_str());
    return 0;
  }
  std::printf("ERR %s\n", result.error().display().c_str());
  return 1;
}

int bigquery(const std::vector<std::string>& args) {
  conn::BigQueryCredentialSource source;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--keyfile" && i + 1 < args.size()) {
      source.keyfile = args[++i];
    } else if (args[i] == "--identity" && i + 1 < args.size()) {
      const std::string& entry = args[++i];
      const auto eq = entry.find('=');
      if (!source.identity_env) source.identity_env.emplace();
      (*source.identity_env)[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    } else if (args[i] == "--empty-identity") {
      source.identity_env.emplace();
    } else {
      return 2;
    }
  }
  return report(conn::bigquery_access_token(source));
}

int gcs(const std::vector<std::string>& args, bool twice) {
  auto client = store::gcs_client_from_env(args.at(0));
  if (!client) {
    std::printf("ERR %s\n", client.error().display().c_str());
    return 1;
  }
  if (!twice) {
    auto put = (*client)->put(args.at(1), args.at(2));
    if (!put) {
      std::printf("ERR %s\n", put.error().display().c_str());
      return 1;
    }
  }
  std::string body;
  for (int round = 0; round < (twice ? 2 : 1); ++round) {
    auto got = (*client)->get(args.at(1));
    if (!got) {
      std::printf("ERR %s\n", got.error().display().c_str());
      return 1;
    }
    body = got->body;
  }
  std::printf("OK %s\n", body.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  vesk::runtime::log::set_log_level("trace");
  if (argc < 2) return 2;
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "bigquery") return bigquery(args);
  if (command == "adc" && args.size() == 1) return report(conn::token_from_adc_path(args[0]));
  if (command == "service-account" && args.size() == 3) {
    auto key = vesk::fs::read_file(args[1]);
    if (!key) return 2;
    return report(conn::service_account_token(args[0], *key, args[2]));
  }
  if (command == "gcs" && args.size() == 3) return gcs(args, false);
  if (command == "gcs-twice" && args.size() == 2) return gcs(args, true);
  return 2;
}
