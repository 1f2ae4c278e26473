// URLs and proxy settings as they come from the environment, the service and redirects: the
// input's first line is a NO_PROXY list, the second a proxy variable's value, the rest a URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz.h"
#include "http/proxy_env.h"
#include "http/redirect.h"
#include "http/url.h"

namespace {

std::string_view takeLine(std::string_view& in) {
  auto nl = in.find('\n');
  auto line = in.substr(0, nl);
  in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
  return line;
}

// setenv keeps every value it was ever given (a pointer from getenv may still be held), so a
// run of millions of inputs would grow without bound; putenv takes storage the caller owns.
void setProxyVariables(std::string_view value) {
  static std::string https, http;
  for (auto [name, storage] :
       {std::pair{"HTTPS_PROXY=", &https}, std::pair{"HTTP_PROXY=", &http}}) {
    storage->reserve(64 * 1024);  // inputs are far shorter: the buffer never moves
    storage->assign(name).append(value);
    ::putenv(storage->data());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string noProxy(takeLine(in)), proxy(takeLine(in));
  const std::string text(in);
  auto url = mw::http::parseUrl(text);
  if (!url) {
    // Its message never shows the password that redactUrl hides: one distinctive enough (8 bytes
    // or more, a digit, no blank, once in the text) that no fixed wording holds it.
    const std::string shown = mw::http::redactUrl(text);
    std::size_t p = 0, q = 0;
    while (p < shown.size() && p < text.size() && shown[p] == text[p]) ++p;
    while (q < shown.size() - p && q < text.size() - p &&
           shown[shown.size() - 1 - q] == text[text.size() - 1 - q]) {
      ++q;
    }
    const std::string password = text.substr(p, text.size() - p - q);
    if (password.size() >= 8 && password.find_first_of("0123456789") != std::string::npos &&
        password.find_first_of(" \t\n") == std::string::npos && text.find(password) == p &&
        text.rfind(password) == p) {
      FUZZ_CHECK(url.error().message().find(password) == std::string::npos);
    }
    (void)mw::http::urlFault(mw::http::escapeNonAscii(text), text.find("://") != std::string::npos);
    return 0;
  }
  // A host that parses is one that nothing downstream can read differently: no byte that ends
  // or splits it, and the same host again when its own authority is parsed.
  for (char c : url->host) {
    FUZZ_CHECK(static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7f);
    FUZZ_CHECK(c != '/' && c != '\\' && c != '@' && c != '?' && c != '#');
  }
  FUZZ_CHECK(!url->host.empty() && url->port != 0);
  auto again = mw::http::parseUrl(url->scheme + "://" + url->authority() + url->target);
  FUZZ_CHECK(again && again->host == url->host && again->port == url->port);
  FUZZ_CHECK(mw::http::keepsAuthorization(*url, *url, *url) || !url->secure());
  (void)mw::http::bypassesProxy(noProxy, *url);
  if (proxy.find('\0') == std::string::npos) {
    setProxyVariables(proxy);
    auto chosen = mw::http::proxyFor(*url);
    if (chosen && *chosen) FUZZ_CHECK(!(*chosen)->url.host.empty());
  }
  return 0;
}
