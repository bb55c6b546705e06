"""The stand-in web process's library page ("/library"), its script
("/library.js") and the style every stand-in page links ("/app.css").

The page offers every action the app's window answers for it: each button
carries the action's name in "data-vesk-library-action", and the window's
own click script turns a person's click on it into the action. The page
keeps no state: it shows what the window hands its two functions,
veskLibraryFacts (the library's facts and backup status) and
veskLibraryResult (the outcome of one action), and while a backup, finish or
restore runs it loads itself again every few seconds, so that the window
sends the facts afresh and the page shows the outcome when the job ends.
It lists no long-running statements, so it offers no "end-query".

Its script comes from "/library.js" and its style from "/app.css", so the
page runs under POLICY: no inline script or style, nothing from another
origin, no fetch, frame or form.
"""

POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; "
          "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

STYLE = b"""body{background:#07090d;color:#e6e9ef;font:16px sans-serif;margin:40px}h1{color:#7fd1b9}
nav a{color:#7fd1b9;margin-right:16px}
h2{color:#c9d3e0;font-size:18px;margin-top:28px}
dl{display:grid;grid-template-columns:max-content auto;gap:4px 16px;margin:8px 0}
dt{color:#8b96a8}dd{margin:0}
.actions{display:flex;flex-wrap:wrap;gap:8px;margin:12px 0}
button{background:#161b24;color:#e6e9ef;border:1px solid #2c3544;border-radius:6px;padding:8px 12px;font:14px sans-serif}
button.primary{background:#1f5b4d;border-color:#7fd1b9}
ul.results{list-style:none;padding:0}
ul.results li{margin:4px 0}
.failed{color:#f3a0a0}.ok{color:#a9e5cf}.note{color:#8b96a8}
"""

_BUTTONS_LIBRARY = (
    ("measure", "Measure again"),
    ("export", "Export a copy\u2026"),
    ("migrate", "Review the waiting update\u2026"),
)

_BUTTONS_BACKUP = (
    ("backup-folder", "Choose folder\u2026"),
    ("backup-now", "Back up now"),
    ("recovery-key", "Print the recovery key\u2026"),
    ("restore", "Restore\u2026"),
    ("switch", "Switch to the restored library\u2026"),
    ("backup-finish", "Finish the failed backup"),
    ("backup-clear-lock", "Clear the lock\u2026"),
)


def _buttons(rows):
    return "".join('<button type="button" data-vesk-library-action="%s">%s</button>' % row for row in rows)


def html():
    """The page: empty lists that the script fills from the window's facts."""
    return ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Library</title>"
            "<link rel=\"stylesheet\" href=\"/app.css\"><script src=\"/library.js\"></script></head><body>"
            "<nav><a href=\"/\">Today</a><a href=\"/library\">Library</a></nav>"
            "<h1>Library</h1><p class=\"note\">The library's stand-in page.</p>"
            "<p id=\"outside\" class=\"note\" hidden>These actions work only in the app's window.</p>"
            "<h2>This library</h2><dl id=\"facts\"></dl><p id=\"facts-error\" class=\"failed\"></p>"
            "<div class=\"actions\">" + _buttons(_BUTTONS_LIBRARY) + "</div>"
            "<h2>Backups</h2><dl id=\"backup\"></dl><p id=\"backup-error\" class=\"failed\"></p>"
            "<h2>Backups made</h2><ul id=\"backups\"><li class=\"note\">None yet.</li></ul>"
            "<div class=\"actions\">" + _buttons(_BUTTONS_BACKUP) + "</div>"
            "<h2>What the app said</h2><ul id=\"results\" class=\"results\"></ul>"
            "</body></html>")


SCRIPT = b"""(function () {
  'use strict';
  var RELOAD_WHILE_RUNNING_MS = 3000;
  var reloading = null;

  function byId(id) { return document.getElementById(id); }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function size(bytes) {
    if (typeof bytes !== 'number') return '';
    if (bytes < 1e6) return (bytes / 1e3).toFixed(1) + ' kB';
    if (bytes < 1e9) return (bytes / 1e6).toFixed(1) + ' MB';
    return (bytes / 1e9).toFixed(1) + ' GB';
  }
  function fill(list, rows) {
    clear(list);
    rows.forEach(function (row) {
      if (row[1] === undefined || row[1] === null || row[1] === '') return;
      var term = document.createElement('dt');
      term.textContent = row[0];
      var value = document.createElement('dd');
      value.textContent = String(row[1]);
      if (row[2]) value.id = row[2];
      list.appendChild(term);
      list.appendChild(value);
    });
  }
  function run(record) {
    if (!record || typeof record !== 'object') return '';
    return [record.state, record.at, record.detail].filter(function (x) { return x; }).join(' \\u2014 ');
  }

  function showFacts(facts) {
    var sizes = Array.isArray(facts.sizes) ? facts.sizes : [];
    var rows = [['Kind', facts.mode], ['App home', facts.appHome], ['Disk', facts.diskPath],
                ['Free on the disk', size(facts.diskFree) || facts.diskReason]];
    sizes.forEach(function (s) { if (s && typeof s === 'object') rows.push([s.name, size(s.bytes) || s.reason]); });
    rows.push(['Database start', facts.postgresStartNote]);
    rows.push(['Measured', facts.measuredAt, 'measured-at']);
    fill(byId('facts'), rows);
  }

  function showBackup(backup) {
    var lock = backup.lock;
    var pending = backup.pendingSwitch;
    var failed = backup.failedAttempt;
    fill(byId('backup'), [
      ['Folder', backup.dest || 'No backup folder is chosen.', 'backup-dest'],
      ['Backup key', backup.keyState, 'backup-key'],
      ['Recovery key printed', backup.recoveryKeyOffered ? 'yes' : 'not yet'],
      ['Running now', backup.running, 'backup-running'],
      ['Last success', backup.lastSuccessAt],
      ['Next backup', backup.nextDue],
      ['Skipped', backup.skip],
      ['Last restore', run(backup.lastRestore), 'last-restore'],
      ['Waiting to switch to', pending ? 'backup ' + pending.backupID + ', restored ' + pending.restoredAt : '',
       'pending-switch'],
      ['Last switch', run(backup.lastSwitch), 'last-switch'],
      ['Unfinished backup', failed ? failed.backupID + (failed.reason ? ' \\u2014 ' + failed.reason : '') : ''],
      ['Folder lock', lock ? (lock.host || '?') + ' since ' + (lock.startedUTC || '?') + (lock.stale ? ' (stale)' : '')
                           : '']
    ]);
    var list = byId('backups');
    clear(list);
    var last = backup.lastBackup;
    var item = document.createElement('li');
    if (last && typeof last === 'object') {
      item.className = last.state === 'ok' ? 'ok' : 'failed';
      item.setAttribute('data-backup-id', last.backupID || '');
      item.textContent = [last.backupID, last.backupCreatedUTC || last.at, size(last.bytes), last.path, last.detail]
        .filter(function (x) { return x; }).join(' \\u2014 ');
    } else {
      item.className = 'note';
      item.textContent = 'None yet.';
    }
    list.appendChild(item);
    if (backup.running && reloading === null)
      reloading = setTimeout(function () { location.reload(); }, RELOAD_WHILE_RUNNING_MS);
  }

  function parsed(text) {
    try {
      var value = JSON.parse(text);
      return value && typeof value === 'object' ? value : null;
    } catch (e) {
      return null;
    }
  }

  window.veskLibraryFacts = function (text) {
    var payload = parsed(text);
    if (!payload) return;
    if (payload.facts && typeof payload.facts === 'object') showFacts(payload.facts);
    byId('facts-error').textContent = payload.error || '';
    if (payload.backup && typeof payload.backup === 'object') showBackup(payload.backup);
    byId('backup-error').textContent = payload.backupError || '';
    var buttons = document.querySelectorAll('[data-vesk-library-action]');
    for (var i = 0; i < buttons.length; ++i)
      buttons[i].classList.toggle('primary',
                                  buttons[i].getAttribute('data-vesk-library-action') === payload.backupPrimary);
  };

  window.veskLibraryResult = function (text) {
    var payload = parsed(text);
    if (!payload || typeof payload.action !== 'string' || typeof payload.text !== 'string') return;
    var list = byId('results');
    var line = list.querySelector('[data-result-for="' + CSS.escape(payload.action) + '"]');
    if (!line) {
      line = document.createElement('li');
      line.setAttribute('data-result-for', payload.action);
      list.insertBefore(line, list.firstChild);
    }
    line.className = payload.ok === true ? 'ok' : 'failed';
    line.textContent = payload.text;
  };

  document.addEventListener('DOMContentLoaded', function () {
    var inside = window.webkit && window.webkit.messageHandlers;
    byId('outside').hidden = !!inside;
  });
})();
"""
