/*
 * Supplies the page script that deletes the WebRTC constructors from a window and the frames it
 * can reach, and repeats this as frames appear. The script walks down the frame tree, deletes the
 * names in each window it may touch, then hooks the DOM calls that can insert or expose a frame so
 * that they start another walk. A mutation observer and two listeners start the walk for changes
 * that no hooked call made. A set of windows already handled keeps the hooks from being wrapped
 * twice.
 */
#include "web/NoPeerConnectionsScript.hpp"

namespace shell {

// The script has to run in the page's own script world and before the page's scripts: deleting a
// name does not take back a constructor that code has already stored in a variable. Each walk
// starts at the highest ancestor whose document can be read, not at the current window, so a frame
// that changes its parent or a sibling is covered too. A parent of another origin throws on that
// read, which ends the climb.
const std::string& NoPeerConnectionsScript::source() {
  // When a page appends an iframe, the wrapped appendChild runs the real one, and its finally
  // block walks the tree and clears the new frame's window before the caller gets control back,
  // even if the call threw. Getters such as contentWindow walk before and after the read. Within a
  // window the names go first, each in its own try, so a later failure while hooking leaves them
  // deleted.
  static const std::string text = R"JS((function () {
  var names = ['RTCPeerConnection', 'webkitRTCPeerConnection', 'RTCDataChannel', 'RTCIceCandidate',
    'RTCIceTransport', 'RTCDtlsTransport', 'RTCSctpTransport', 'RTCRtpSender', 'RTCRtpReceiver',
    'RTCRtpTransceiver', 'RTCSessionDescription', 'RTCCertificate'];
  var guarded = new WeakSet();
  function topmost() {
    var w = window;
    try { while (w.parent !== w && w.parent.document) w = w.parent; } catch (e) {}
    return w;
  }
  function sweep() { guardTree(topmost()); }
  function guardTree(win) {
    guard(win);
    var count = 0;
    try { count = win.length; } catch (e) { return; }
    for (var i = 0; i < count; i++) {
      var child = null;
      try { child = win[i]; } catch (e) {}
      if (child) guardTree(child);
    }
  }
  function redefine(proto, name, change) {
    try {
      var d = Object.getOwnPropertyDescriptor(proto, name);
      if (d && change(d)) Object.defineProperty(proto, name, d);
    } catch (e) {}
  }
  function wrapMethod(proto, name) {
    redefine(proto, name, function (d) {
      if (typeof d.value !== 'function') return false;
      var f = d.value;
      d.value = function () { try { return f.apply(this, arguments); } finally { sweep(); } };
      return true;
    });
  }
  function wrapSetter(proto, name) {
    redefine(proto, name, function (d) {
      if (!d.set) return false;
      var set = d.set;
      d.set = function (v) { try { set.call(this, v); } finally { sweep(); } };
      return true;
    });
  }
  function wrapGetter(proto, name) {
    redefine(proto, name, function (d) {
      if (!d.get) return false;
      var get = d.get;
      d.get = function () { sweep(); var v = get.call(this); sweep(); return v; };
      return true;
    });
  }
  function guard(win) {
    try {
      if (guarded.has(win)) return;
      guarded.add(win);
    } catch (e) { return; }
    try {
      names.forEach(function (name) { try { delete win[name]; } catch (e) {} });
      var inserting = {
        Node: ['appendChild', 'insertBefore', 'replaceChild'],
        Element: ['append', 'prepend', 'before', 'after', 'replaceWith', 'replaceChildren', 'insertAdjacentElement',
          'insertAdjacentHTML'],
        CharacterData: ['before', 'after', 'replaceWith'],
        DocumentType: ['before', 'after', 'replaceWith'],
        Document: ['append', 'prepend', 'replaceChildren', 'write', 'writeln', 'open', 'close', 'execCommand',
          'importNode', 'adoptNode'],
        DocumentFragment: ['append', 'prepend', 'replaceChildren'],
        Range: ['insertNode', 'surroundContents'],
        HTMLFormElement: ['submit', 'requestSubmit']
      };
      Object.keys(inserting).forEach(function (type) {
        if (win[type]) inserting[type].forEach(function (name) { wrapMethod(win[type].prototype, name); });
      });
      [['Element', 'innerHTML'], ['Element', 'outerHTML'], ['ShadowRoot', 'innerHTML'], ['HTMLIFrameElement', 'src'],
       ['HTMLIFrameElement', 'srcdoc'], ['HTMLFrameElement', 'src'], ['HTMLObjectElement', 'data'],
       ['HTMLEmbedElement', 'src']].forEach(function (p) {
        if (win[p[0]]) wrapSetter(win[p[0]].prototype, p[1]);
      });
      if (win.Element) ['setAttribute', 'setAttributeNS', 'setAttributeNode'].forEach(function (name) {
        wrapMethod(win.Element.prototype, name);
      });
      [['HTMLIFrameElement', 'contentWindow'], ['HTMLIFrameElement', 'contentDocument'],
       ['HTMLFrameElement', 'contentWindow'], ['HTMLFrameElement', 'contentDocument'],
       ['HTMLObjectElement', 'contentWindow'], ['HTMLObjectElement', 'contentDocument']].forEach(function (p) {
        if (win[p[0]]) wrapGetter(win[p[0]].prototype, p[1]);
      });
      if (win.HTMLObjectElement) wrapMethod(win.HTMLObjectElement.prototype, 'getSVGDocument');
      if (win.HTMLEmbedElement) wrapMethod(win.HTMLEmbedElement.prototype, 'getSVGDocument');
      if (win.HTMLIFrameElement) wrapMethod(win.HTMLIFrameElement.prototype, 'getSVGDocument');
      // The parser's insertions: observers run before its next script.
      new win.MutationObserver(sweep).observe(win.document, { childList: true, subtree: true });
      // A frame's new document, before the page hears of its load.
      win.document.addEventListener('load', sweep, true);
      win.addEventListener('DOMContentLoaded', sweep, true);
    } catch (e) {}
  }
  sweep();
})();
)JS";
  // The string is built on the first call and lives until the program exits, so a caller may keep
  // the reference.
  return text;
}

}  // namespace shell
