// The listeners: the API and relay (HTTPS, a second HTTPS port, plain HTTP, HTTPS with a
// certificate for the wrong name), the control API and a TCP echo server, all on 127.0.0.1; the
// TLS front of the HTTPS ones. What a connection carries is served by dispatch.h.
#pragma once

#include <functional>

#include "certs.h"
#include "service.h"

namespace mwl {

struct Ports {
  int api = 0, apiAlt = 0, apiHttp = 0, apiBadname = 0, control = 0, echo = 0;
};

struct ServeOptions {
  Ports ports;
  KeyPair mainCert, badnameCert;
  bool exitOnEof = false;
};

// Binds every listener, hands the ready line's members (URLs) to onReady, and serves until
// SIGINT or SIGTERM (or end of standard input with exitOnEof). Returns the exit status.
int serve(Service& service, const ServeOptions& options,
          const std::function<void(json::object)>& onReady);

}  // namespace mwl
