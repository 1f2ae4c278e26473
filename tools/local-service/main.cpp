// marrowick-local: a local Marrowick service for trying mw offline, for its end-to-end tests
// and for its benchmarks. See README.md beside this file.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "certs.h"
#include "secrets.h"
#include "server.h"
#include "service.h"

namespace {

using namespace mwl;

constexpr const char* kUsage =
    "usage: marrowick-local --state DIR --token TOKEN [--token TOKEN]...\n"
    "                       [--devices FILE.json] [--device JSON]...\n"
    "                       [--ca-cert FILE --ca-key FILE] [--relay-scheme wss|ws]\n"
    "                       [--ticket-ttl SECONDS] [--email ADDRESS] [--org NAME]\n"
    "                       [--control-key KEY] [--badname NAME]\n"
    "                       [--api-port P] [--api-alt-port P] [--api-http-port P]\n"
    "                       [--api-badname-port P] [--control-port P] [--echo-port P]\n"
    "                       [--exit-on-eof]\n";

struct Options {
  std::string state, caCert, caKey, devicesFile, badname = "wrong-host.invalid";
  std::vector<std::string> deviceArgs;
  Settings settings;
  ServeOptions serve;
};

int fail(const std::string& why) {
  std::fprintf(stderr, "marrowick-local: %s\n", why.c_str());
  return 1;
}

std::optional<int> toInt(std::string_view s, int lo, int hi) {
  // At most nine digits, so the largest input is 999999999, which fits a 32-bit int and keeps
  // std::stoi from throwing. Signs and spaces are refused, and leading zeros count: "0000000080"
  // is too long.
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  int v = std::stoi(std::string(s));
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

// Reads the command line into `o`; returns why it is wrong, or nothing.
std::optional<std::string> parseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a == "--exit-on-eof") {
      o.serve.exitOnEof = true;
      continue;
    }
    // The empty reason stands for a request for help: main() prints the usage to stdout and
    // returns 0, where a real reason goes to stderr with status 1. An error returned from here
    // must therefore never be empty.
    if (a == "-h" || a == "--help") return "";
    static constexpr std::string_view kValued[] = {
        "--state",        "--token",        "--devices",       "--device",
        "--ca-cert",      "--ca-key",       "--email",         "--org",
        "--control-key",  "--badname",      "--relay-scheme",  "--ticket-ttl",
        "--api-port",     "--api-alt-port", "--api-http-port", "--api-badname-port",
        "--control-port", "--echo-port"};
    // Checked before the value is taken, so a misspelt option at the end of the line is reported
    // as unknown, not as lacking a value. An option handled in the chain below but absent from
    // kValued would be refused here.
    if (std::find(std::begin(kValued), std::end(kValued), a) == std::end(kValued))
      return "unknown option " + std::string(a);
    if (i + 1 >= args.size()) return std::string(a) + " needs a value";
    // The value is whatever comes next, even if it starts with dashes. For `--api-port 8443` at i
    // = 0 this moves i to 1, and the loop's own step goes on to 2.
    std::string v(args[++i]);
    // Stores a port in `out`, or leaves it untouched and returns the message for `bad`.
    auto port = [&](int& out) -> std::optional<std::string> {
      auto p = toInt(v, 0, 65535);
      if (!p) return std::string(a) + ": not a port: " + v;
      out = *p;
      return std::nullopt;
    };
    std::optional<std::string> bad;
    Ports& p = o.serve.ports;
    if (a == "--state")
      o.state = v;
    else if (a == "--token")
      o.settings.tokens.push_back(v);
    else if (a == "--devices")
      o.devicesFile = v;
    else if (a == "--device")
      o.deviceArgs.push_back(v);
    else if (a == "--ca-cert")
      o.caCert = v;
    else if (a == "--ca-key")
      o.caKey = v;
    else if (a == "--email")
      o.settings.email = v;
    else if (a == "--org")
      o.settings.org = v;
    else if (a == "--control-key")
      o.settings.controlKey = v;
    else if (a == "--badname")
      o.badname = v;
    else if (a == "--relay-scheme") {
      if (v != "wss" && v != "ws") return "--relay-scheme must be wss or ws";
      o.settings.relayScheme = v;
    } else if (a == "--ticket-ttl") {
      auto t = toInt(v, 1, 86400);
      if (!t) return "--ticket-ttl: expected seconds, 1 to 86400";
      o.settings.ticketTtl = std::chrono::seconds(*t);
    } else if (a == "--api-port")
      bad = port(p.api);
    else if (a == "--api-alt-port")
      bad = port(p.apiAlt);
    else if (a == "--api-http-port")
      bad = port(p.apiHttp);
    else if (a == "--api-badname-port")
      bad = port(p.apiBadname);
    else if (a == "--control-port")
      bad = port(p.control);
    else if (a == "--echo-port")
      bad = port(p.echo);
    else
      return "unknown option " + std::string(a);
    if (bad) return bad;
  }
  // These checks wait for the whole command line, so options may come in any order.
  if (o.state.empty()) return "--state is required";
  if (o.settings.tokens.empty()) return "at least one --token is required";
  for (auto& t : o.settings.tokens)
    if (t.empty()) return "--token must not be empty";
  // True when exactly one of the two is given; both or neither pass.
  if (o.caCert.empty() != o.caKey.empty()) return "--ca-cert and --ca-key go together";
  // An explicitly empty key is replaced too. The ready line printed by main() is how a caller
  // learns a random one.
  if (o.settings.controlKey.empty()) o.settings.controlKey = randomHex(16);
  return std::nullopt;
}

// The devices from --devices and then --device, in order.
std::optional<std::string> loadDevices(const Options& o, Service& service) {
  json::array all;
  if (!o.devicesFile.empty()) {
    std::ifstream in(o.devicesFile, std::ios::binary);
    if (!in) return "cannot read " + o.devicesFile;
    std::ostringstream text;
    text << in.rdbuf();
    boost::system::error_code ec;
    json::value doc = json::parse(text.str(), ec);
    if (ec) return o.devicesFile + ": " + ec.message();
    // Setting the file's devices on their own first ties a complaint to the file's name. The at()
    // and as_array() below throw on other shapes and rely on set() having refused those.
    if (auto why = service.devices.set(doc)) return o.devicesFile + ": " + *why;
    const json::value& list = doc.is_object() ? doc.as_object().at("devices") : doc;
    all = list.as_array();
  }
  for (auto& arg : o.deviceArgs) {
    boost::system::error_code ec;
    json::value d = json::parse(arg, ec);
    if (ec) return "--device " + arg + ": " + ec.message();
    all.push_back(d);
  }
  // The merged list replaces the file's own, so entries from both sources are checked together;
  // with no devices given it is an empty array.
  if (auto why = service.devices.set(all)) return *why;
  return std::nullopt;
}

}  // namespace

// Order matters: the command line and the devices are checked before the CA is loaded or made, and
// both certificates must be in `o.serve` before serve() gets it. Returns 1 when a step fails, 0
// for help, else what serve() returns.
int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Each tunnel holds two descriptors here: let benchmarks open thousands.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  Options o;
  if (auto why = parseArgs(argc, argv, o)) {
    if (why->empty()) {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::fputs(kUsage, stderr);
    return fail(*why);
  }
  std::error_code fsError;
  // A directory made here is private; one that exists keeps its mode (it may be shared, like
  // /tmp), and the CA key in it is written 0600 either way.
  if (std::filesystem::create_directories(o.state, fsError)) ::chmod(o.state.c_str(), 0700);
  // create_directories() also returns false for a directory that already exists, so only the error
  // code tells a failure.
  if (fsError) return fail("cannot create " + o.state + ": " + fsError.message());

  Service service(o.settings);
  if (auto why = loadDevices(o, service)) return fail(*why);

  auto ca = loadOrCreateCa(o.state, o.caCert, o.caKey);
  if (!ca) return fail(ca.error());
  auto mainCert = issueServerCert(ca->pair, {"127.0.0.1"}, {"localhost"});
  if (!mainCert) return fail(mainCert.error());
  // Same CA, but only the bad name: with the default name, a client that trusts the CA and
  // connects to localhost meets a host name mismatch.
  auto badCert = issueServerCert(ca->pair, {}, {o.badname});
  if (!badCert) return fail(badCert.error());
  o.serve.mainCert = *mainCert;
  o.serve.badnameCert = *badCert;

  // The callback borrows `service` and `ca`, which live in main() until serve() returns.
  return serve(service, o.serve, [&](json::object ready) {
    ready["control_key"] = service.settings.controlKey;
    ready["ca"] = ca->certPath;
    // One object on one line, flushed at once: stdout to a pipe is fully buffered, so a program
    // waiting for the line would otherwise see nothing.
    std::string line = json::serialize(ready) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  });
}
