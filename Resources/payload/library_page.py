"""The stand-in web process's library page ("/library"), its script
("/library.js") and the style every stand-in page links ("/app.css").

The page offers the actions the app's window answers for it: each button
carries the action's name in "data-vesk-library-action", and the window's
own click script turns a person's click on it into the action. A button
shows only while its action applies to what the window last said (no
"Switch" without a restored library waiting, no "Back up now" without a
folder), and each action's answer shows on the line beside its button.

The page shows what the window hands its two functions, veskLibraryFacts
(the library's facts and backup status) and veskLibraryResult (the outcome
of one action), in a person's words: sizes and folders once each, times in
the person's own time zone, never the records' internal words. While a
backup or restore runs, the window hands it the backup status every second
and the page shows the job's phase and progress bar in place; until a job
it was told of shows up in the facts it loads itself again every few
seconds, so that the window sends the facts afresh. The answers shown and the
place the person had scrolled to are kept in the tab's session storage across
those loads, and a "working" answer gives way to the job's outcome when it
ends.
It lists no long-running statements, so it offers no "end-query".

Its script comes from "/library.js" and its style from "/app.css", so the
page runs under POLICY: no inline script or style, nothing from another
origin, no fetch, frame or form.
"""

POLICY = ("default-src 'none'; script-src 'self'; style-src 'self'; "
          "base-uri 'none'; form-action 'none'; frame-ancestors 'none'")

STYLE = b"""[hidden]{display:none!important}
body{background:#07090d;color:#e6e9ef;font:16px sans-serif;margin:40px;max-width:60em}h1{color:#7fd1b9}
a{color:#7fd1b9}a:visited{color:#a9c7e8}
nav a{margin-right:16px}
h2{color:#c9d3e0;font-size:18px;margin-top:28px}
dl{display:grid;grid-template-columns:max-content auto;gap:4px 16px;margin:8px 0}
dt{color:#8b96a8}dd{margin:0;overflow-wrap:anywhere}
.actions{display:flex;flex-direction:column;gap:8px;margin:12px 0}
.action{display:flex;flex-wrap:wrap;align-items:baseline;gap:4px 12px}
.action .answer,.action .why{flex:1 1 20em;overflow-wrap:anywhere}
.action .why:empty,.action .answer:empty{display:none}
button{background:#161b24;color:#e6e9ef;border:1px solid #2c3544;border-radius:6px;padding:8px 12px;font:14px sans-serif}
button.primary{background:#1f5b4d;border-color:#7fd1b9}
ul.results{list-style:none;padding:0}
ul.results li{margin:4px 0;overflow-wrap:anywhere}
#backup-progress{display:flex;flex-wrap:wrap;align-items:center;gap:4px 12px;margin:8px 0}
#backup-progress progress{width:20em;height:12px;-webkit-appearance:none;appearance:none;background:#161b24;
border:1px solid #2c3544;border-radius:6px;overflow:hidden}
#backup-progress progress::-webkit-progress-bar{background:#161b24}
#backup-progress progress::-webkit-progress-value{background:#7fd1b9}
.failed{color:#f3a0a0}.ok{color:#a9e5cf}.note{color:#8b96a8}.working{color:#e6d28a}
"""

# Each action's button, and the sentence beside it that says what it does
# when that is not plain from its name.
_ACTIONS_LIBRARY = (
    ("measure", "Measure again", ""),
    ("export", "Export a copy\u2026",
     "Saves one file: a copy of the library's database, which PostgreSQL's pg_restore reads back. "
     "Uninstall \u203a Export Library\u2026 copies the whole library folder instead."),
    ("migrate", "Review the waiting update\u2026", ""),
)

_ACTIONS_BACKUP = (
    ("backup-folder", "Choose folder\u2026", ""),
    ("backup-now", "Back up now", ""),
    ("recovery-key", "Print the recovery key\u2026",
     "The printed key opens these backups on another computer."),
    ("restore", "Restore\u2026",
     "Pick the backup folder and type the printed recovery key (empty uses this computer's key): its newest "
     "backup is restored into a new library, and the library you use now is not changed."),
    ("switch", "Switch to the restored library\u2026", ""),
    ("backup-finish", "Finish the failed backup", ""),
    ("backup-clear-lock", "Clear the lock\u2026", ""),
)


def _escape(text):
    return text.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace("\"", "&quot;")


def _actions(rows):
    return "".join(
        '<div class="action" data-action-row="%s" hidden><button type="button" data-vesk-library-action="%s" hidden>%s'
        '</button><span class="why note">%s</span><span class="answer" data-answer-for="%s" role="status"></span>'
        '</div>' % (action, action, _escape(label), _escape(why), action)
        for action, label, why in rows)


def html():
    """The page: empty lists and hidden buttons that the script fills and
    shows from the window's facts."""
    return ("<!doctype html><html><head><meta charset=\"utf-8\"><title>Library</title>"
            "<link rel=\"stylesheet\" href=\"/app.css\"><script src=\"/library.js\"></script></head><body>"
            "<nav><a href=\"/\">Today</a><a href=\"/library\">Library</a></nav>"
            "<h1>Library</h1>"
            "<p id=\"outside\" class=\"note\" hidden>These actions work only in the app's window.</p>"
            "<p id=\"waiting\" class=\"note\">Waiting for the app's window to say how the library is\u2026</p>"
            "<h2>This library</h2><dl id=\"facts\"></dl><p id=\"facts-error\" class=\"failed\"></p>"
            "<div class=\"actions\">" + _actions(_ACTIONS_LIBRARY) + "</div>"
            "<h2>Backups</h2><dl id=\"backup\"></dl>"
            "<div id=\"backup-progress\" hidden><progress id=\"backup-progress-bar\" max=\"1\" value=\"0\">"
            "</progress><span id=\"backup-progress-text\" role=\"status\"></span></div>"
            "<p id=\"backup-error\" class=\"failed\"></p>"
            "<p id=\"keyring\" class=\"note\" hidden>This computer's keyring keeps the key the backups are "
            "locked with. When a backup action needs it, the keyring may ask you for a password: the first time "
            "for a new keyring's password, and later to unlock it when it is locked. That password unlocks the "
            "keyring on this computer; the backups need the recovery key, not that password, anywhere else.</p>"
            "<h2>Latest backup</h2><ul id=\"backups\" class=\"results\"><li class=\"note\">None yet.</li></ul>"
            "<div class=\"actions\">" + _actions(_ACTIONS_BACKUP) + "</div>"
            "<ul id=\"results\" class=\"results\"></ul>"
            "</body></html>")


SCRIPT = b"""(function () {
  'use strict';
  var RELOAD_WHILE_RUNNING_MS = 3000;
  // How long a job's "working" answer waits for the job to show up in the
  // facts before the page stops loading itself again for it.
  var WAIT_FOR_JOB_MS = 120000;
  // An answer older than this is dropped when the page loads, unless its
  // job still runs.
  var ANSWER_KEPT_MS = 900000;
  var ANSWERS = 'veskLibraryAnswers';
  var SCROLL = 'veskLibraryScroll';
  // The actions whose answer is only the start of a job; the job's record
  // in the facts carries the outcome.
  var JOB_RECORD = { 'backup-now': 'lastBackup', 'backup-finish': 'lastBackup', 'restore': 'lastRestore',
                     'switch': 'lastSwitch' };
  var RUNNING = { backup: 'A backup is running.', finish: "The failed backup's files are being checked again.",
                  restore: 'A restore is running.', 'switch': 'The app is switching to the restored library.' };
  // What a running job is doing, in each phase its status names.
  var PHASES = { backup: { database: 'Backing up the database', context: "Backing up the library's settings",
                           files: "Backing up the library's settings" },
                 restore: { files: 'Opening the backup', database: 'Restoring the database',
                            checking: 'Checking the restored library against the backup' } };
  var reloading = null;
  var scrolled = false;
  var last = { facts: null, backup: null };

  function byId(id) { return document.getElementById(id); }
  function clear(node) { while (node.firstChild) node.removeChild(node.firstChild); }
  function stored(key) {
    try { return JSON.parse(window.sessionStorage.getItem(key) || 'null'); } catch (e) { return null; }
  }
  function store(key, value) {
    try { window.sessionStorage.setItem(key, JSON.stringify(value)); } catch (e) { /* a private window */ }
  }
  function size(bytes) {
    if (typeof bytes !== 'number' || !isFinite(bytes) || bytes < 0) return '';
    if (bytes < 1000) return bytes + (bytes === 1 ? ' byte' : ' bytes');
    if (bytes < 1e6) return (bytes / 1e3).toFixed(1) + ' kB';
    if (bytes < 1e9) return (bytes / 1e6).toFixed(1) + ' MB';
    return (bytes / 1e9).toFixed(1) + ' GB';
  }
  function instant(text) {
    if (typeof text !== 'string' || text === '') return null;
    var ms = Date.parse(text);
    return isNaN(ms) ? null : ms;
  }
  // A moment in the person's own time zone and words.
  function when(text) {
    var ms = instant(text);
    if (ms === null) return '';
    return new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }
  // Joins sentences, each ending in one full stop.
  function sentences(parts) {
    return parts.filter(function (x) { return typeof x === 'string' && x !== ''; }).map(function (x) {
      return /[.!?\\u2026]$/.test(x) ? x : x + '.';
    }).join(' ');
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
  // A finished job's record: whether it finished, when, and its sentence.
  function outcome(record) {
    if (!record || typeof record !== 'object') return '';
    var at = when(record.at);
    return sentences([(record.state === 'ok' ? 'Finished' : 'Did not finish') + (at ? ' ' + at : ''),
                      record.detail]);
  }

  var SIZE_NAMES = { 'App home': "All of the app's files", 'Database': 'Database', 'Logs': 'Logs',
                     'Library data': 'Library data' };

  function showFacts(facts) {
    var sizes = Array.isArray(facts.sizes) ? facts.sizes : [];
    var rows = [['Kept by', facts.mode === 'existing' ? 'An installation this app reads and never changes'
                                                      : facts.mode === 'managed' ? 'This app' : ''],
                ['Folder', facts.appHome, 'library-folder']];
    sizes.forEach(function (s) {
      if (!s || typeof s !== 'object') return;
      // The library's data inside the app's folder is the database already
      // listed: it is said once.
      if (s.name === 'Library data' && typeof s.path === 'string' && typeof facts.appHome === 'string' &&
          s.path.indexOf(facts.appHome + '/') === 0) return;
      var value = size(s.bytes) || s.reason;
      // A part kept outside the app's folder names where it is.
      if (value && s.name === 'Library data' && s.path) value += ', in ' + s.path;
      rows.push([SIZE_NAMES[s.name] || s.name, value]);
    });
    var free = size(facts.diskFree);
    rows.push(['Free on its disk', free || facts.diskReason]);
    var start = facts.postgresStart;
    if (start && typeof start === 'object')
      rows.push(['Last database start', sentences(['It did not start', start.log ? 'Its log is ' + start.log : ''])]);
    rows.push(['Measured', when(facts.measuredAt), 'measured-at']);
    fill(byId('facts'), rows);
  }

  function lockText(lock) {
    var who = lock.thisHost ? 'This computer' : (lock.readable && lock.host ? lock.host : 'Another computer');
    var since = when(lock.startedUTC);
    return who + (since ? ' since ' + since : '') + (lock.stale ? ', no longer backing up' : '');
  }

  function latestText(record) {
    var made = when(record.backupCreatedUTC || record.at);
    var bytes = size(record.bytes);
    if (record.state === 'ok')
      return sentences(['Made ' + made + (bytes ? ', ' + bytes : '') +
                        (record.backupID ? ', in its folder ' + record.backupID : '')]);
    return sentences(['Did not finish' + (made ? ' ' + made : ''), record.detail]);
  }

  // The running job's phase and how far it is, updated in place.
  function showProgress(backup) {
    var box = byId('backup-progress');
    var progress = backup.progress;
    var phases = PHASES[backup.running];
    if (!phases || !progress || typeof progress !== 'object') {
      box.hidden = true;
      return;
    }
    var done = typeof progress.done === 'number' && progress.done > 0 ? progress.done : 0;
    var total = typeof progress.total === 'number' && progress.total > 0 ? progress.total : 0;
    var bar = byId('backup-progress-bar');
    if (total > 0) {
      bar.max = total;
      bar.value = Math.min(done, total);
    } else {
      bar.removeAttribute('value');
    }
    var phase = phases[progress.phase] || (backup.running === 'restore' ? 'Restoring' : 'Backing up');
    var amount = done > 0 ? size(done) : '';
    byId('backup-progress-text').textContent =
        phase + (amount ? ': ' + amount + (total > 0 ? ' of about ' + size(total) : '') : '') + '\u2026';
    box.setAttribute('data-phase', String(progress.phase));
    box.hidden = false;
  }

  function showBackup(backup) {
    var lock = backup.lock;
    var pending = backup.pendingSwitch;
    var failed = backup.failedAttempt;
    var existing = backup.mode === 'existing';
    var due = instant(backup.nextDue);
    var keys = { present: "Kept in this computer's keyring",
                 absent: 'Not made yet: it is made when a backup folder is chosen',
                 unreadable: "This computer's keyring is locked or could not be read: Back up now, Print the "
                             + "recovery key and Restore ask it to unlock" };
    fill(byId('backup'), existing ? [['Backups', 'This app does not back up an installation it does not own.']] : [
      ['Folder', backup.dest || 'None chosen yet', 'backup-dest'],
      ['Backup key', keys[backup.keyState] || '', 'backup-key'],
      ['Recovery key', backup.recoveryKeyOffered ? 'Given out to print or save' : 'Not printed yet'],
      ['Running now', backup.running ? RUNNING[backup.running] || 'A backup job is running.' : '',
       'backup-running'],
      ['Last backup', when(backup.lastSuccessAt), 'last-success'],
      ['Next backup', due === null ? '' : due <= Date.now() ? 'Due now' : when(backup.nextDue), 'next-backup'],
      ['Not backing up', backup.dest ? backup.skip : ''],
      ['Last restore', outcome(backup.lastRestore), 'last-restore'],
      ['Waiting to switch to', pending ? 'The library restored from backup ' + pending.backupID +
                                         (when(pending.restoredAt) ? ' on ' + when(pending.restoredAt) : '') : '',
       'pending-switch'],
      ['Last switch', outcome(backup.lastSwitch), 'last-switch'],
      ['Unfinished backup', failed ? sentences([failed.backupID, failed.reason]) : ''],
      ['Folder lock', lock ? lockText(lock) : '']
    ]);
    byId('keyring').hidden = existing || backup.keyState === 'present';
    showProgress(backup);
    var list = byId('backups');
    clear(list);
    var made = backup.lastBackup;
    var item = document.createElement('li');
    if (made && typeof made === 'object') {
      item.className = made.state === 'ok' ? 'ok' : 'failed';
      item.setAttribute('data-backup-id', made.backupID || '');
      item.textContent = latestText(made);
    } else {
      item.className = 'note';
      item.textContent = 'None yet.';
    }
    list.appendChild(item);
  }

  // Which actions apply to what the window said last.
  function applies(action) {
    var facts = last.facts, backup = last.backup;
    var managed = !!facts && facts.mode !== 'existing';
    var idle = !!backup && !backup.running && backup.mode !== 'existing';
    switch (action) {
      case 'measure': return !!(facts || backup);
      case 'export': case 'migrate': return managed;
      case 'backup-folder': case 'restore': return idle;
      case 'backup-now': return idle && !!backup.dest;
      case 'recovery-key': return !!backup && backup.mode !== 'existing' && backup.keyState === 'present';
      case 'switch': return idle && !!backup.pendingSwitch;
      case 'backup-finish': return idle && !!backup.failedAttempt && backup.failedAttempt.finishable === true;
      case 'backup-clear-lock': return idle && !!backup.lock;
    }
    return false;
  }

  function showActions(primary) {
    var rows = document.querySelectorAll('[data-action-row]');
    for (var i = 0; i < rows.length; ++i) {
      var action = rows[i].getAttribute('data-action-row');
      var button = rows[i].querySelector('[data-vesk-library-action]');
      var answer = rows[i].querySelector('.answer');
      var on = applies(action);
      button.hidden = !on;
      button.classList.toggle('primary', on && action === primary);
      rows[i].querySelector('.why').hidden = !on;
      rows[i].hidden = !on && answer.textContent === '';
    }
  }

  function answers() {
    var kept = stored(ANSWERS);
    return kept && typeof kept === 'object' ? kept : {};
  }

  function showAnswer(action, answer) {
    var slot = document.querySelector('[data-answer-for="' + CSS.escape(action) + '"]');
    if (!slot) {
      // An answer for an action this page has no button for.
      var list = byId('results');
      slot = list.querySelector('[data-result-for="' + CSS.escape(action) + '"]');
      if (!slot) {
        slot = document.createElement('li');
        slot.setAttribute('data-result-for', action);
        list.insertBefore(slot, list.firstChild);
      }
    }
    // A panel or question the person closed changed nothing: said plainly,
    // not as a failure.
    var declined = !answer.ok && /Nothing changed\\.$/.test(answer.text);
    slot.className = (slot.classList.contains('answer') ? 'answer ' : '') +
                     (answer.working ? 'working' : answer.ok ? 'ok' : declined ? 'note' : 'failed');
    slot.textContent = answer.text;
    var row = slot.closest('[data-action-row]');
    if (row) row.hidden = false;
  }

  function keep(action, answer) {
    var kept = answers();
    kept[action] = answer;
    store(ANSWERS, kept);
    showAnswer(action, answer);
  }

  // A job's "working" answer gives way to the job's outcome once the facts
  // carry a record of it newer than the answer.
  function settleJobs(backup) {
    var kept = answers();
    var waiting = false;
    Object.keys(kept).forEach(function (action) {
      var answer = kept[action];
      if (!answer || !answer.working || !(action in JOB_RECORD)) return;
      var record = backup[JOB_RECORD[action]];
      var at = record ? instant(record.at) : null;
      if (!backup.running && at !== null && at >= answer.since - 60000) {
        var ok = record.state === 'ok';
        // A restore's own sentence may say "Restored" already; a backup
        // made is the latest backup, listed above, and not said twice.
        var restored = ok && /^Restored\b/.test(record.detail || '');
        var text = action === 'restore' ? sentences([restored ? '' : ok ? 'Restored' : 'The restore did not finish',
                                                     record.detail])
                   : action === 'switch' ? sentences([ok ? 'Switched' + (when(record.at) ? ' ' + when(record.at) : '')
                                                         : 'The switch did not finish', record.detail])
                   : ok ? 'Backed up: it is now the latest backup.'
                        : sentences(['The backup did not finish', record.detail]);
        keep(action, { ok: ok, text: text, working: false, since: answer.since });
      } else if (Date.now() - answer.since < WAIT_FOR_JOB_MS) {
        waiting = true;
      }
    });
    return waiting;
  }

  function prune(backup) {
    var kept = answers();
    var now = Date.now();
    Object.keys(kept).forEach(function (action) {
      var answer = kept[action];
      var running = answer && answer.working && backup && backup.running;
      if (answer && typeof answer.since === 'number' && (now - answer.since < ANSWER_KEPT_MS || running)) return;
      delete kept[action];
      var slot = document.querySelector('[data-answer-for="' + CSS.escape(action) + '"]');
      if (slot) {
        slot.className = 'answer';
        slot.textContent = '';
      }
      var line = byId('results').querySelector('[data-result-for="' + CSS.escape(action) + '"]');
      if (line) line.parentNode.removeChild(line);
    });
    store(ANSWERS, kept);
  }

  function parsed(text) {
    try {
      var value = JSON.parse(text);
      return value && typeof value === 'object' ? value : null;
    } catch (e) {
      return null;
    }
  }

  function reloadSoon() {
    if (reloading !== null) return;
    reloading = setTimeout(function () {
      store(SCROLL, window.scrollY);
      location.reload();
    }, RELOAD_WHILE_RUNNING_MS);
  }

  window.veskLibraryFacts = function (text) {
    var payload = parsed(text);
    if (!payload) return;
    byId('waiting').hidden = true;
    if (payload.facts && typeof payload.facts === 'object') {
      last.facts = payload.facts;
      showFacts(payload.facts);
    }
    if ('facts' in payload || 'error' in payload) byId('facts-error').textContent = payload.error || '';
    var waiting = false;
    if (payload.backup && typeof payload.backup === 'object') {
      last.backup = payload.backup;
      showBackup(payload.backup);
      waiting = settleJobs(payload.backup);
      prune(payload.backup);
      // A running job's status comes by itself; a job answered as started
      // but not yet in the facts is looked for again.
      if (waiting && !payload.backup.running) reloadSoon();
    }
    byId('backup-error').textContent = payload.backupError || '';
    showActions(payload.backupPrimary);
    // Back where the person was before the page loaded itself again.
    if (!scrolled) {
      scrolled = true;
      var y = stored(SCROLL);
      if (typeof y === 'number' && y > 0) window.scrollTo(0, y);
      store(SCROLL, null);
    }
  };

  window.veskLibraryResult = function (text) {
    var payload = parsed(text);
    if (!payload || typeof payload.action !== 'string' || typeof payload.text !== 'string') return;
    var ok = payload.ok === true;
    var working = ok && (payload.action in JOB_RECORD || /\\u2026$/.test(payload.text));
    keep(payload.action, { ok: ok, text: payload.text, working: working, since: Date.now() });
    // A job's outcome comes with the facts of a later load: the switch's
    // only once the app has restarted onto the restored library.
    if (working && payload.action in JOB_RECORD) reloadSoon();
  };

  document.addEventListener('DOMContentLoaded', function () {
    var inside = window.webkit && window.webkit.messageHandlers;
    byId('outside').hidden = !!inside;
    // Outside the app's window no facts come.
    if (!inside) byId('waiting').hidden = true;
    var kept = answers();
    Object.keys(kept).forEach(function (action) {
      if (kept[action] && typeof kept[action].text === 'string') showAnswer(action, kept[action]);
    });
  });
})();
"""
