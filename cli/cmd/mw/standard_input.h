// Standard input copied into a tunnel: mw proxy's input task.
#pragma once

#include <memory>

#include "os/os.h"
#include "ws/tunnel.h"

namespace mw {

struct InputRing;      // standard_input.cpp
struct InputLoopSide;  // standard_input.cpp

// Each piece read from standard input goes into the tunnel as a message of its own, up to
// kPiecesPerWrite of them in one write. Standard input stays blocking (it may be a terminal, or
// shared with the parent): where the loop can watch it, the copy reads it on the loop; otherwise
// a thread of its own reads ahead while the loop sends. The copy stops at the end of standard
// input or at the first failed read or write; it closes nothing and tells the tunnel nothing.
class StandardInput {
 public:
  // Starts the copy into `tunnel` on the calling thread's loop; it goes on as the loop runs.
  explicit StandardInput(ws::Tunnel& tunnel);
  ~StandardInput();
  StandardInput(const StandardInput&) = delete;
  StandardInput& operator=(const StandardInput&) = delete;

  // Stops the copy, and runs the loop until the copy has let go of the tunnel; after the
  // tunnel's close(), which ends a write still running, and before the tunnel goes.
  void finish();

 private:
  std::shared_ptr<InputRing> ring_;
  std::unique_ptr<InputLoopSide> loop_;
  std::unique_ptr<os::InputWatch> watch_;
};

}  // namespace mw
