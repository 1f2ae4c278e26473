/*
 * Creates the shared event loop on first use.
 */
#include "platform/loop.h"

namespace mw {

boost::asio::io_context& ioContext() {
  // The 1 tells Asio to expect one running thread.
  static boost::asio::io_context io(1);
  return io;
}

}  // namespace mw
