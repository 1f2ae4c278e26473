// forward's copy between an accepted connection and its tunnel, both ways at once.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "cmd/mw/local_connection.h"
#include "ws/tunnel.h"

namespace mw {

// Copies `local` to `remote` and `remote` to `local` until the first direction ends; closes
// neither.
boost::asio::awaitable<void> pipeBoth(std::shared_ptr<LocalConnection> local,
                                      std::shared_ptr<ws::Tunnel> remote);

}  // namespace mw
