// "What may Ombrel Viraro read?". Folder paths and project names come from
// the user's disk and the first line of their session files: they reach the
// page only as text.
#include "onboarding/FirstRunPage.hpp"
#include "onboarding/SourcesStep.hpp"

namespace shell {

// Builds the page from three strings that depend on each other's names. On load the script posts a
// discover; the shell answers through window.__veskSources, which redraws the cards from the
// reply. Continue, or Enter outside a button and outside the list of roots, gathers the ticks and
// posts a save, and that reply takes the same path. The script calls $, el, clear, parse and
// postTo without defining them, so the surrounding document has to provide them.
std::string SourcesStep::page() {
  using P = FirstRunPage;
  // The attribute selectors are filled in by card(): data-state holds the root's state from the
  // reply, data-readable is "true" or "false", and data-unverified is present only when a name was
  // not verified. Changing a state string in the reply therefore also changes which cards are
  // dimmed (absent) or coloured as a warning (unknown). result() turns the kinds ok, warning and
  // failure into the classes ok, warn and bad.
  const std::string css =
      ".frame{max-width:720px}\n.lede{max-width:58ch}\n"
      ".boundary,.note,.result{max-width:64ch}.boundary{color:var(--text-2);margin:10px 0}\n"
      ".note{color:var(--text-3);font-size:12.5px;margin-top:12px}\n"
      "section.root{background:var(--bg-2);border:1px solid var(--line);border-radius:6px;padding:12px 14px;"
      "margin:10px 0}\n"
      "section.root[data-state=absent]{opacity:.62}\n"
      ".head{display:flex;gap:10px;align-items:flex-start}.head label{display:flex;gap:10px;flex:1}\n"
      ".head h2{display:inline}.path,.raw{font:12px var(--mono);color:var(--text-2)}\n"
      ".blurb{color:var(--text-2);font-size:12.5px}\n"
      ".badge{font-size:11px;border:1px solid var(--line);border-radius:10px;padding:1px 8px;color:var(--text-2)}\n"
      ".badge.ready{color:var(--good)}.badge.unknown{color:var(--warn)}\n"
      ".detail{margin:6px 0;font-size:12.5px}section.root[data-state=unknown] .detail{color:var(--warn)}\n"
      "input[type=checkbox]{accent-color:var(--accent)}input[type=checkbox]:disabled{opacity:.5}\n"
      "ul.projects{list-style:none;margin-top:8px;display:grid;gap:4px}\n"
      "ul.projects li{display:flex;gap:8px;align-items:flex-start}ul.projects .count{margin-left:auto;"
      "color:var(--text-2)}\n"
      "ul.projects li[data-readable=false]{color:var(--warn)}ul.projects li[data-unverified] .raw{color:var(--warn)}\n"
      "ul.projects li.more{color:var(--text-3);font-style:italic}\n"
      ".actions{display:flex;margin-top:16px}.actions .spacer{flex:1}\n"
      ".result{margin-top:12px}.result.warn b{color:var(--warn)}\n";
  // The ids are the script's handles, so renaming one here breaks the lookup there. The boundary,
  // roots, names and result elements start empty: the first two notes get their text from the
  // reply's "copy", and the cards are built as elements. The label "Look again" is quoted in the
  // messages for a save without a list.
  const std::string body =
      "<h1>What may Ombrel Viraro read?</h1>\n<p class=\"lede\">Choose what Ombrel Viraro may keep. Untick anything "
      "you would rather\nleave out. You can change this later in Settings \u203a Sources.</p>\n"
      "<p id=\"system\" class=\"boundary\"></p>\n<div id=\"roots\"></div>\n<p id=\"names\" class=\"note\"></p>\n"
      "<div class=\"actions\"><button id=\"rescan\">Look again</button><span class=\"spacer\"></span>"
      "<button class=\"primary\" id=\"continue\">Continue</button></div>\n"
      "<p id=\"result\" class=\"result\"><b id=\"resultHead\"></b> <span id=\"resultDetail\"></span></p>";
  // rootTicks and excluded hold the person's ticks apart from the drawn cards. card() seeds an
  // entry only when it has none, so ticks survive Look again, and only a conflicted reply clears
  // them. key() puts a NUL between path and dir, since plain joining would make "/a" with "bc" and
  // "/ab" with "c" the same key. A root that cannot be enabled is drawn unticked and sent as
  // false, yet its tick is kept for when it can. busy allows one request at a time and ends with a
  // reply or when posting throws.
  const std::string script =
      "var next=1,busy=false,drawn=null,copy=null,canSave=false,rootTicks={},excluded={};\n"
      "function key(path,dir){return path+'\\u0000'+dir;}\n"
      "function result(kind,head,detail){var r=$('result');r.className='result'+(kind==='ok'?' ok':"
      "kind==='warning'?' warn':kind==='failure'?' bad':'');$('resultHead').textContent=String(head||'');"
      "$('resultDetail').textContent=String(detail||'');}\n"
      "function setBusy(on){busy=on;$('continue').disabled=on||!canSave;$('rescan').disabled=on;}\n"
      "function post(msg){msg.id=next++;try{postTo('veskSources',msg);return true;}catch(e){setBusy(false);"
      "result('failure'," + P::literal(P::cannotRun) + "," + P::literal(P::quitAndReopen) + ");return false;}}\n"
      "function card(root){var path=String(root.path);var s=el('section','root');"
      "s.setAttribute('data-state',String(root.state));\n"
      " if(!(path in rootTicks))rootTicks[path]=root.enabled===true;\n"
      " var head=el('div','head');var label=el('label');var box=el('input');box.type='checkbox';"
      "box.checked=rootTicks[path]&&root.canEnable===true;box.disabled=root.canEnable!==true;"
      "box.addEventListener('change',function(){rootTicks[path]=box.checked;});label.appendChild(box);\n"
      " var words=el('span');words.appendChild(el('h2','',root.title));words.appendChild(el('div','path',path));"
      "words.appendChild(el('div','blurb',root.blurb));label.appendChild(words);head.appendChild(label);\n"
      " var state=String(root.state);head.appendChild(el('span','badge '+(state==='ready'||state==='absent'||"
      "state==='unknown'?state:''),state==='ready'?'ready':state==='absent'?'not here':'unknown'));"
      "s.appendChild(head);\n"
      " s.appendChild(el('p','detail',root.detail));\n"
      " var projects=Array.isArray(root.projects)?root.projects:[];if(projects.length){var ul=el('ul','projects');\n"
      "  projects.forEach(function(p){var dir=String(p.dir);var k=key(path,dir);if(!(k in excluded))"
      "excluded[k]=p.excluded===true;var li=el('li');li.setAttribute('data-readable',String(p.readable===true));"
      "if(p.verified!==true)li.setAttribute('data-unverified','');var t=el('input');t.type='checkbox';"
      "t.checked=!excluded[k];t.addEventListener('change',function(){excluded[k]=!t.checked;});li.appendChild(t);"
      "var w=el('span');w.appendChild(el('div','label',p.label));w.appendChild(el('div','raw',dir+'  \\u00b7  '+"
      "String(p.provenance)));li.appendChild(w);var n=Number(p.sessions);li.appendChild(el('span','count',"
      "p.error&&typeof p.error==='object'?p.error.code:n+(n===1?' session':' sessions')));ul.appendChild(li);});\n"
      "  if(Number(root.hidden)>0)ul.appendChild(el('li','more','and '+Number(root.hidden)+' more folders, kept as "
      "they are. '+'The count above covers all of them.'));s.appendChild(ul);}\n"
      " return s;}\n"
      "function draw(roots){clear($('roots'));roots.forEach(function(r){if(r&&typeof r==='object')"
      "$('roots').appendChild(card(r));});drawn=roots;}\n"
      "function collect(){var roots=[],out=[];(drawn||[]).forEach(function(r){var path=String(r.path);"
      "roots.push({path:path,enabled:rootTicks[path]===true&&r.canEnable===true});"
      "(Array.isArray(r.projects)?r.projects:[]).forEach(function(p){if(excluded[key(path,String(p.dir))])"
      "out.push(String(p.dir));});});return {roots:roots,excluded:out};}\n"
      "window.__veskSources=function(text){var r=parse(text);if(!r)return;setBusy(false);\n"
      " if(r.copy&&typeof r.copy==='object'){copy=r.copy;$('system').textContent=String(copy.system||'');"
      "$('names').textContent=String(copy.names||'');}\n"
      " canSave=r.canSave===true;\n"
      // A conflicting save shows what is stored now, not the ticks the guard caught.
      " if(r.conflicted===true){rootTicks={};excluded={};}\n"
      " if(Array.isArray(r.roots))draw(r.roots);else drawn=null;\n"
      // A save's own detail already is the summary; it is not said twice.
      " setBusy(false);var d=String(r.detail||'');if(r.ingest&&typeof r.ingest==='object'&&r.ingest.summary){"
      "var s=String(r.ingest.summary);if(d.indexOf(s)<0)d+=' '+s;}result(r.kind,r.headline,d);};\n"
      "function rescan(){if(busy)return;setBusy(true);result('','Looking\\u2026','');post({action:'discover'});}\n"
      "function save(){if(busy)return;var c=collect();\n"
      // The shell drops a save without roots; say so here instead of waiting.
      " if(!c.roots.length){result('failure','Nothing to save yet','The list of sources has not been read. Press "
      "Look again.');return;}\n"
      " setBusy(true);result('','Saving\\u2026','');post({action:'save',roots:c.roots,excluded:c.excluded});}\n"
      "$('rescan').addEventListener('click',rescan);$('continue').addEventListener('click',save);\n"
      "document.addEventListener('keydown',function(e){if(e.key!=='Enter')return;var t=e.target;"
      "if(t&&(t.tagName==='BUTTON'||$('roots').contains(t)))return;e.preventDefault();save();});\n"
      "$('result').setAttribute('role','status');$('result').setAttribute('aria-live','polite');\n"
      "setBusy(false);rescan();\n";
  // The script looks up its buttons and calls rescan() as soon as it runs, so the elements of the
  // body must exist by then. Disk text is set through textContent or el() while the page runs and
  // is not joined into these strings; the C++ texts placed in the script go through P::literal,
  // which makes them script literals.
  return P::document("What may Ombrel Viraro read?", {.deepBackground = true, .warn = true}, css, body, script);
}

}  // namespace shell
