// The setup progress page and the existing-library page. Whatever a reply
// carries (helper sentences, paths, names) reaches the page only as text:
// textContent, value or setAttribute.
#include "onboarding/FirstRunPage.hpp"
#include "onboarding/Onboarding.hpp"

namespace shell {

namespace {
using P = FirstRunPage;

// Both sentences come back as complete script literals, so the scripts below splice them in bare;
// quotes added around them would break the script.
std::string failure() { return P::literal(P::cannotRun); }
std::string reopen() { return P::literal(P::quitAndReopen); }
}  // namespace

// The page starts with an empty phase list and asks for progress once, when it loads. It has no
// timer, so later changes show only when window.__veskSetup is called again. Each call carries the
// object built by setupReply and redraws the page from it.
std::string Onboarding::setupPage() {
  // The data-state values are the words phaseState returns, copied onto each list item by the
  // script. A word without a rule here falls back to the dim colour of a pending phase.
  const std::string css =
      ".frame{max-width:620px}\n"
      ".lede{color:var(--text-1);max-width:58ch}\n"
      "#phases{list-style:none;display:grid;gap:6px;margin-bottom:12px}\n"
      "#phases li{color:var(--text-3);display:flex;gap:10px}\n"
      "#phases .mark{width:1em;text-align:center}\n"
      "#phases li[data-state=done]{color:var(--text-2)}#phases li[data-state=done] .mark{color:var(--good)}\n"
      "#phases li[data-state=running]{color:var(--text-0)}#phases li[data-state=running] .mark{color:var(--accent)}\n"
      "#phases li[data-state=failed],#phases li[data-state=failed] .mark{color:var(--bad)}\n"
      "#detail.bad{color:var(--bad)}\n#retry{margin-top:12px}\n#home{color:var(--text-3);font:12px var(--mono)}\n";
  // The ids are the ones the script looks up. The retry button starts hidden because only a reply
  // can say that a retry is possible, and the starting text stands until that reply comes.
  const std::string body =
      "<h1 id=\"headline\">Setting up your library</h1>\n<p class=\"lede\">" +
      P::text("Ombrel Viraro is building its library on this computer. Your history stays on this computer unless you "
              "add an OpenAI key or connect a coding agent. Ombrel Viraro adds a background item, a systemd user "
              "service: that is the part that keeps saving your sessions while this window is closed.") +
      "</p>\n<div class=\"panel\"><ol id=\"phases\"></ol><p id=\"detail\">Starting\u2026</p>"
      "<button id=\"retry\" hidden>Try again</button></div>\n<p id=\"home\"></p>";
  // The phase list is rebuilt on each call, but headline and detail go through setText, which
  // leaves equal text untouched: both are live regions, and a needless change could be read out
  // again. A phase state missing from MARKS is drawn as pending, and a library state missing from
  // HEADS keeps the setting-up headline. A click disables the retry button until the next reply,
  // or frees it at once if the post throws, with the error left in the detail. The first post
  // comes last, when the function that receives its reply is in place.
  const std::string script =
      "var next=1;\n"
      "var MARKS={done:['\\u2713','done'],running:['\\u2022','in progress'],failed:['\\u2715','failed'],"
      "pending:['\\u00b7','not started']};\n"
      "var HEADS={ready:'Your library is ready.',failed:'Setup stopped.',unknown:'Setup cannot be read.'};\n"
      "function setText(node,text){text=String(text);if(node.textContent!==text)node.textContent=text;}\n"
      "function post(action){try{postTo('veskOnboard',{id:next++,action:action});return true;}"
      "catch(e){setText($('detail')," + failure() + "+' '+" + reopen() +
      ");$('detail').className='bad';return false;}}\n"
      "window.__veskSetup=function(text){var r=parse(text);if(!r)return;\n"
      " var list=$('phases');clear(list);\n"
      " (Array.isArray(r.phases)?r.phases:[]).forEach(function(p){var m=MARKS[p.state]||MARKS.pending;"
      "var li=el('li');li.setAttribute('data-state',String(p.state));var mark=el('span','mark',m[0]);"
      "mark.setAttribute('aria-hidden','true');li.appendChild(mark);li.appendChild(el('span','sr',m[1]+': '));"
      "li.appendChild(el('span','label',p.label));list.appendChild(li);});\n"
      " setText($('detail'),r.detail||'');$('detail').className=(r.state==='failed'||r.state==='unknown')?'bad':'';\n"
      " setText($('headline'),HEADS[r.state]||'Setting up your library');\n"
      " var b=$('retry');b.hidden=r.canRetry!==true;b.disabled=false;\n"
      " setText($('home'),r.appHome?'Library: '+r.appHome:'');\n};\n"
      "$('retry').addEventListener('click',function(){var b=$('retry');b.disabled=true;"
      "setText($('detail'),'Trying again\\u2026');$('detail').className='';if(!post('retry'))b.disabled=false;});\n"
      "['headline','detail'].forEach(function(id){$(id).setAttribute('role','status');"
      "$(id).setAttribute('aria-live','polite');});\n"
      "post('progress');\n";
  // The palette stays at its defaults because the rules above use none of the three optional
  // colours.
  return P::document("Setting up your library", {}, css, body, script);
}

// One document holds the welcome, library and done sections, and the script's show function
// reveals one at a time, so moving between them loads nothing. showWelcome picks the section to
// start with. Showing the library section also asks for the status, whose reply fills the form.
// Pressing Enter there attaches, unless a button has the focus.
std::string Onboarding::page(bool showWelcome, bool onManagedLibrary) {
  // The rule for section[hidden] keeps a hidden section out of the layout even if a plain section
  // rule sets a display value.
  const std::string css =
      ".frame{max-width:660px}\n"
      "section[hidden]{display:none}\n"
      ".lede{max-width:58ch}.note{color:var(--text-2);font-size:12.5px;margin-top:10px}\n"
      ".boundary{border-left:2px solid var(--warn);padding-left:10px;margin:10px 0;color:var(--text-1)}\n"
      "ol.points{margin:14px 0 18px 20px;display:grid;gap:6px}\n"
      ".row{display:grid;grid-template-columns:118px 1fr;gap:10px;align-items:center;margin:8px 0}\n"
      ".row label{text-align:right;color:var(--text-2)}\n"
      ".pair{display:grid;grid-template-columns:1fr 120px;gap:8px}\n"
      "input{font:13px var(--mono);font-variant-numeric:tabular-nums slashed-zero;background:var(--bg-0);"
      "color:var(--text-0);border:1px solid var(--line);border-radius:5px;padding:6px 8px;width:100%}\n"
      "input:focus{outline:2px solid var(--accent-ghost);border-color:var(--accent)}\n"
      ".actions{display:flex;gap:8px;margin-top:12px}.actions .push{margin-left:auto}\n"
      ".result{margin-top:12px}.result.warn b{color:var(--warn)}\n";
  // The arguments go into the attributes unescaped, so they must be fixed text without double
  // quotes.
  auto input = [](const char* id, const char* placeholder, const char* type = "text") {
    return std::string("<input id=\"") + id + "\" type=\"" + type + "\" placeholder=\"" + placeholder +
           "\" spellcheck=\"false\" autocomplete=\"off\">";
  };
  // Apart from the password, the ids must equal the names in the script's FIELDS and the keys
  // proposalOf reads, since the script uses one name for the input and for the message. The
  // placeholders are hints, not defaults: a port left blank is sent as blank, so formOK stops it
  // although 5433 is displayed.
  const std::string form =
      "<div class=\"row\"><label for=\"corpusRoot\">Folder</label>" + input("corpusRoot", "/home/you/vesk-memory") +
      "</div>\n<div class=\"row\"><label for=\"host\">Host</label><div class=\"pair\">" + input("host", "127.0.0.1") +
      input("port", "5433") + "</div></div>\n<div class=\"row\"><label for=\"database\">Database</label>" +
      input("database", "vesk_viraro") + "</div>\n<div class=\"row\"><label for=\"user\">User</label>" +
      input("user", "vesk") + "</div>\n<div class=\"row\"><label for=\"readOnlyRole\">Read-only role (optional)</label>" +
      input("readOnlyRole", "vesk_reader") + "</div>\n<div class=\"row\"><label for=\"password\">Password</label>" +
      input("password", "for the read-only role, when named", "password") + "</div>\n";
  const std::string boundary =
      onManagedLibrary
          ? "<p class=\"boundary\">" +
                P::text("Ombrel Viraro is using its own library on this computer. Nothing below changes that library. "
                        "This page opens a different one you already have.") +
                "</p>\n"
          : std::string();
  // The hidden attributes set here agree with the show call that ends the script, so the right
  // section is visible before the script runs. Sentences with emphasis are written straight into
  // the markup, because P::text would escape their tags.
  const std::string body =
      std::string("<section id=\"welcome\"") + (showWelcome ? "" : " hidden") + ">\n<h1>" +
      P::text("Your coding history, on this computer.") + "</h1>\n<p class=\"lede\">" +
      P::text("Ombrel Viraro collects what you and your coding tools said to each other, and makes it searchable "
              "across sessions, projects and tools.") +
      "</p>\n" + boundary + "<ol class=\"points\"><li>" +
      P::text("This screen opens a library you already have: its folder, and the PostgreSQL that holds it.") +
      "</li><li>Ombrel Viraro <em>only reads it</em>. It never starts or stops it, and never changes it.</li><li>" +
      P::text("Your history stays on this computer. Only Ombrel Viraro's own library sends text to OpenAI, once you "
              "add a key; a library opened here searches by meaning only with what it already has.") +
      "</li></ol>\n<div class=\"actions\"><button class=\"primary\" id=\"choose\">Choose a library</button>"
      "<button id=\"cancelWelcome\">Cancel</button></div>\n</section>\n"
      "<section id=\"library\"" + (showWelcome ? " hidden" : "") +
      ">\n<h1>Choose a library</h1>\n<p class=\"lede\">This is what was found. The folder holds your saved sessions. "
      "The connection below is the usual default; check it before you use it.</p>\n<div class=\"panel\">\n"
      "<p class=\"note\">Ombrel Viraro will <em>read</em> the library you choose here and never change it. The "
      "password is kept in Ombrel Viraro's own folder, readable only by you.</p>\n" +
      form +
      "<div class=\"actions\"><button id=\"check\">Check</button><button class=\"primary\" id=\"use\">Use this "
      "library</button><button class=\"push\" id=\"again\">Refresh</button><button id=\"cancel\">Cancel</button>"
      "</div>\n"
      "<p class=\"result\" id=\"result\" role=\"status\" aria-live=\"polite\"><b id=\"resultHead\"></b>"
      "<span id=\"resultDetail\"></span></p>\n</div>\n"
      "<p class=\"note\">Check answers without saving anything. Nothing is recorded until a library opens.</p>\n"
      "</section>\n<section id=\"done\" hidden>\n<h1>Opened.</h1>\n<p class=\"lede\" id=\"doneDetail\"></p>\n"
      "<p class=\"note\">Taking you to Today\u2026</p>\n</section>";
  // A reply is matched by id: pending remembers which action each id was sent for and forgets it
  // when the reply arrives. While a check or an attach is out, busy blocks another, but a status
  // request still passes. Reply fields go only into empty inputs, so a refresh cannot overwrite
  // what was typed. A status reply is shown only when it is bad; a successful attach switches to
  // the done section. The password is sent as typed, while formOK trims its copies just for the
  // test: a port of " +5433 " passes, 0 and 70000 do not.
  const std::string script =
      "var next=1,busy=false,pending={};\n"
      "var FIELDS=['corpusRoot','host','port','database','user','readOnlyRole'];\n"
      // The decoder's trim: blanks, line breaks and the Unicode space separators.
      "var TRIM=/^[\\t \\u00a0\\u1680\\u2000-\\u200a\\u202f\\u205f\\u3000\\n\\u000b\\u000c\\r\\u0085\\u2028\\u2029]+|"
      "[\\t \\u00a0\\u1680\\u2000-\\u200a\\u202f\\u205f\\u3000\\n\\u000b\\u000c\\r\\u0085\\u2028\\u2029]+$/g;\n"
      "function trim(v){return String(v).replace(TRIM,'');}\n"
      // The form as the shell's decoder will take it; a form it would refuse is
      // never posted, so the page cannot wait for a reply that never comes.
      "function formOK(lib){var p=trim(lib.port);if(!/^[+-]?[0-9]+$/.test(p))return false;var n=Number(p);"
      "if(!(n>=1&&n<=65535))return false;return ['corpusRoot','host','database','user'].every(function(f){"
      "return trim(lib[f])!=='';});}\n"
      "function result(kind,head,detail){var r=$('result');r.className='result'+(kind==='ok'||kind==='warn'||"
      "kind==='bad'?' '+kind:'');$('resultHead').textContent=String(head||'');"
      "$('resultDetail').textContent=String(detail||'');}\n"
      "function setBusy(on){busy=on;['check','use','again'].forEach(function(id){$(id).disabled=on;});}\n"
      "function show(id){['welcome','library','done'].forEach(function(s){$(s).hidden=s!==id;});"
      "if(id==='library')send('status');}\n"
      "function send(action){if(busy&&action!=='status')return;var msg={action:action};\n"
      " if(action!=='status'){var lib={};FIELDS.forEach(function(f){lib[f]=$(f).value;});\n"
      "  if((action==='probe'||action==='attach')&&!formOK(lib)){result('bad','Some fields are missing.',"
      "'Fill in the folder, host, port (1 to 65535), database and user, then try again.');return;}\n"
      "  msg.library=lib;msg.password=$('password').value;}\n"
      " msg.id=next++;pending[msg.id]=action;\n"
      " if(action!=='status'){setBusy(true);result('',action==='attach'?'Opening\\u2026':'Checking\\u2026','');}\n"
      " try{postTo('veskOnboard',msg);}catch(e){delete pending[msg.id];setBusy(false);result('bad'," +
      failure() + "," + reopen() +
      ");}}\n"
      "window.__veskOnboard=function(text){var r=parse(text);if(!r)return;var action=pending[r.id];"
      "delete pending[r.id];\n"
      " if(action!=='status')setBusy(false);\n"
      " var fields=r.library&&r.library.fields;if(fields&&typeof fields==='object')FIELDS.forEach(function(f){"
      "var v=fields[f];if(v!==undefined&&v!==null&&$(f).value==='')$(f).value=String(v);});\n"
      " if(action==='attach'&&r.kind==='ok'){$('doneDetail').textContent=String(r.detail||'');show('done');return;}\n"
      " if(action==='status'&&r.kind!=='bad')return;\n"
      " result(r.kind,r.headline,r.detail);};\n"
      // Cancel goes back to the library the app is on; nothing was recorded.
      "function leave(){try{postTo('veskOnboard',{id:next++,action:'cancel'});}catch(e){result('bad'," +
      failure() + "," + reopen() + ");}}\n"
      "$('choose').addEventListener('click',function(){show('library');});\n"
      "$('cancelWelcome').addEventListener('click',leave);\n"
      "$('cancel').addEventListener('click',leave);\n"
      "$('check').addEventListener('click',function(){send('probe');});\n"
      "$('use').addEventListener('click',function(){send('attach');});\n"
      "$('again').addEventListener('click',function(){send('status');});\n"
      "document.addEventListener('keydown',function(e){if(e.key!=='Enter'||$('library').hidden)return;"
      "if(e.target&&e.target.tagName==='BUTTON')return;e.preventDefault();send('attach');});\n" +
      std::string(showWelcome ? "show('welcome');\n" : "show('library');\n");
  // All three optional colours are switched on because the rules above use each: the dark
  // background in the inputs, the warning colour in the boundary and results, and the ghost accent
  // in the focus outline.
  return P::document("Choose a library", {.deepBackground = true, .warn = true, .focusRing = true}, css, body, script);
}

}  // namespace shell
