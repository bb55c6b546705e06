// The web engine's own switches for every page this process shows, given
// before the engine starts, so no script of a page can undo them.
//
// Peer connections (WebRTC) may use no UDP at all, and their TCP (TURN over
// TCP or TLS, ICE over TCP) goes only through a proxy that refuses every
// connection: a loopback port this process holds bound and never listens
// on, so no one else can take it. Only addresses of the "https" scheme, the
// one the engine asks about for a peer connection's TCP, use that proxy.
// The window's pages (plain HTTP on loopback) go through a SOCKS5 proxy of
// this process on loopback (web/WebPortForwarder), which lets a connection
// reach only the web port, and only once the socket that accepted it is
// this user's. The implicit "loopback goes direct" rule is removed, so
// neither TURN on 127.0.0.1 nor the pages' own loopback connections are an
// exception. Nothing a page's scripts do reaches another port this way.
//
// The engine reads its switches from the application's arguments unless
// QTWEBENGINE_CHROMIUM_FLAGS is set, and then from that alone; the switches
// go into the arguments, with the person's own switches moved there too (all
// but those that decide proxies or WebRTC's addresses, web/EngineFlags) and
// the variable removed, so programs this process starts (the person's
// browser among them) inherit none of them. A relaunch hands the variable on
// as the person set it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace shell::qt {

class EngineSwitches {
 public:
  // Call once, before the application object and before any other thread:
  // `argc` and `argv` then name the arguments with the switches added (they
  // stay valid for the life of the process).
  static void apply(int& argc, char**& argv);
  // The person's switches `apply` left out, by name; none before it ran.
  static const std::vector<std::string>& leftOut();
  // Why the engine would let a page's peer connections reach other
  // programs: `apply` never ran, no port for the refusing proxy could be
  // held, or the application's arguments no longer hand the engine the
  // switches as given. None when the block holds. Asked once the
  // application object exists.
  static std::optional<std::string> unguarded();
  // The listening socket of the pages' proxy (held for the life of the
  // process, never closed); -1 before `apply` or when none could be had.
  static int forwardingSocket();
};

}  // namespace shell::qt
