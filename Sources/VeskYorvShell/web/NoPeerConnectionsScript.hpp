// The user script that takes WebRTC away from the window's pages before any
// script of theirs runs. The library's pages need no peer connections, and
// their traffic (STUN over UDP, TURN over TCP with a user name the page
// chooses) goes around the request guard to any port of this machine.
//
// It runs in the page's own world, in every frame, at document creation. A
// frame a page makes starts with an empty document where no user script
// runs, so the script also guards each frame it can reach: whenever the
// page may have added one (every way to put nodes into a document, the
// parser's insertions, a frame's load, asking an element for its frame's
// window or document), every frame below the top is swept before the page
// gets control back, and each swept frame's own document methods guard the
// same way. A page can still get past it (its sweep uses what the page may
// change); the engine's switches (qt/web/EngineSwitches) are what keep a
// peer connection from reaching anything.
#pragma once
#include <string>

namespace shell {

struct NoPeerConnectionsScript {
  static const std::string& source();
};

}  // namespace shell
