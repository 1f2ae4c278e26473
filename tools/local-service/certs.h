// The throwaway CA and the server certificates it signs.
#pragma once

#include <string>
#include <vector>

#include "outcome.h"

namespace mwl {

struct KeyPair {
  std::string certPem, keyPem;
};

struct Ca {
  KeyPair pair;
  std::string certPath;  // where clients find it (SSL_CERT_FILE)
};

// The CA in certFile/keyFile when given; otherwise the one in stateDir, created there (ca.pem,
// and ca-key.pem with mode 0600) when missing.
Outcome<Ca> loadOrCreateCa(const std::string& stateDir, const std::string& certFile,
                           const std::string& keyFile);

// A fresh server certificate and key signed by `ca`, valid for these IP addresses and names.
Outcome<KeyPair> issueServerCert(const KeyPair& ca, const std::vector<std::string>& ips,
                                 const std::vector<std::string>& dnsNames);

}  // namespace mwl
