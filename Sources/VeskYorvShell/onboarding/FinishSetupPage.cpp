// The "Finish setting up" page. Rows arrive as JSON and are drawn as text.
#include "onboarding/FinishSetup.hpp"
#include "onboarding/FirstRunPage.hpp"

#include "YorvCopy.hpp"

namespace shell {

namespace {
// As long as the Integrations pane waits before it names the keyring.
constexpr int keyringNoteAfterMs = 3000;
}  // namespace

std::string FinishSetup::page() {
  using P = FirstRunPage;
  const std::string css =
      ".frame{max-width:720px}\n.lede{max-width:64ch}\n"
      "h2{margin:22px 0 8px;font-size:13px;text-transform:uppercase;letter-spacing:.06em;color:var(--text-2)}\n"
      "ol.rows{list-style:none;display:grid;gap:8px}\n"
      "ol.rows li{background:var(--bg-2);border:1px solid var(--line);border-radius:6px;padding:12px 14px;"
      "display:grid;grid-template-columns:1.2em 1fr auto;gap:4px 10px;align-items:start}\n"
      ".mark{grid-row:span 3;color:var(--text-3)}\n.title{color:var(--text-0);font-weight:600}\n"
      ".about,.status,.outcome{grid-column:2}.about{color:var(--text-2);font-size:12.5px}\n"
      ".outcome{color:var(--text-2)}.outcome.ok{color:var(--good)}.outcome.warn{color:var(--warn)}"
      ".outcome.bad{color:var(--bad)}\n"
      "li button{grid-column:3;grid-row:1 / span 3;align-self:center}\n"
      "li[data-state=done] .mark,li[data-state=done] .status{color:var(--good)}\n"
      "li[data-state=unknown] .status,li[data-state=attention] .mark,li[data-state=attention] .status"
      "{color:var(--warn)}\n"
      ".result{margin-top:18px;min-height:2.8em}.result.warn b{color:var(--warn)}\n"
      "#library.stopped b{color:var(--warn)}.startLine{margin:10px 0 0}\n"
      ".end{display:flex;justify-content:flex-end;margin-top:12px}\n";
  const std::string ready =
      "Your library is ready, and Ombrel Viraro is reading your sessions now. Search covers what it has read so far.";
  const std::string body =
      "<h1>Finish setting up</h1>\n<p class=\"lede\"><span id=\"library\">" + P::text(ready) +
      "</span> Each step below is yours to take now or to skip; all of them stay in Settings for later.</p>\n"
      // Start, while the library is stopped.
      "<p class=\"startLine\" id=\"startLine\" hidden><button id=\"start\"></button></p>\n"
      // A heading shows once rows stand under it: not over an empty list
      // while the first reply is on its way.
      "<h2 id=\"agentsHead\" hidden>Connect a coding agent</h2>\n<ol class=\"rows\" id=\"agents\"></ol>\n"
      "<h2 id=\"moreHead\" hidden>Search and Topics</h2>\n<ol class=\"rows\" id=\"more\"></ol>\n"
      "<p class=\"result\" id=\"result\" role=\"status\" aria-live=\"polite\"><b id=\"resultHead\"></b>"
      "<span id=\"resultDetail\"></span></p>\n"
      "<div class=\"end\"><button class=\"primary\" id=\"done\">Open Ombrel Viraro</button></div>";
  const std::string script =
      // Each press waits for the reply to its own message, by id: the rows
      // are drawn again whenever the clients change or the window regains
      // focus, and none of those redraws ends a press or clears its row's
      // word. A row's outcome stays at that row (and in the page's status
      // line for screen readers) until the row says something else.
      "var next=1,inflight={},leaving=false,outcomes={};\n"
      "var KEYRING=" + P::literal(yorv::YorvCopy::keyringWaiting) + ",READY=" + P::literal(ready) + ";\n"
      "function busy(){return leaving||Object.keys(inflight).length>0;}\n"
      "function sentence(head){var h=String(head||'');return /[.\u2026!?]$/.test(h)||!h?h:h+'.';}\n"
      "function rowOf(id){var found=null;document.querySelectorAll('ol.rows li').forEach(function(li){"
      "if(li.getAttribute('data-id')===id)found=li;});return found;}\n"
      "function drawOutcome(id){var li=rowOf(id);if(!li)return false;var o=li.querySelector('.outcome');"
      "var at=outcomes[id];if(!at){if(o)li.removeChild(o);return true;}"
      "if(!o){o=el('span','outcome');o.setAttribute('role','status');li.insertBefore(o,li.querySelector('button'));}"
      "o.className='outcome'+(at.kind?' '+at.kind:'');o.textContent=at.text;return true;}\n"
      // `line`: the reply's one sentence of a result; a line of the page's own
      // is its headline alone. `live`: the word of a press still out.
      "function atRow(id,kind,head,detail,line,live){outcomes[id]={kind:String(kind||''),"
      "text:typeof line==='string'&&line?line:sentence(head),live:!!live};"
      "if(!drawOutcome(id))return false;result(kind,head,detail);$('result').classList.add('sr');return true;}\n"
      "var MARKS={done:['\\u2713','done'],todo:['\\u00b7','not done'],working:['\\u2022','in progress'],"
      "off:['\\u2013','off'],unknown:['?','not known'],attention:['!','needs you']};\n"
      "function result(kind,head,detail){var r=$('result');r.className='result'+(kind==='ok'||kind==='warn'||"
      "kind==='bad'?' '+kind:'');$('resultHead').textContent=String(head||'');"
      "$('resultDetail').textContent=String(detail||'');}\n"
      "function setBusy(){var on=busy();document.querySelectorAll('button').forEach(function(b){"
      "b.disabled=on||b.hasAttribute('data-held');});}\n"
      "function post(msg){msg.id=next++;try{postTo('veskOnboard',msg);return true;}catch(e){"
      "$('result').classList.remove('sr');result('bad'," + P::literal(P::cannotRun) + "," +
      P::literal(P::quitAndReopen) + ");return false;}}\n"
      // Connect may wait on the keyring's password prompt; after a few
      // seconds its row says so, as Settings does.
      "function press(a,id){if(busy())return;var n=next;var head=a.action==='connect'?'Connecting\\u2026':"
      "a.action==='start'?'Starting\\u2026':'Working\\u2026';inflight[n]=id||'';"
      "if(!id||!atRow(id,'',head,'','',true)){$('result').classList.remove('sr');result('',head,'');}setBusy();"
      "var msg={action:String(a.action)};if(a.client!==undefined)msg.client=String(a.client);"
      "if(typeof a.on==='boolean')msg.on=a.on;"
      "if(!post(msg)){delete inflight[n];if(id){delete outcomes[id];drawOutcome(id);}setBusy();return;}"
      "if(a.action==='connect'&&id)setTimeout(function(){if(inflight[n]===id)atRow(id,'',KEYRING,'','',true);},"
      + std::to_string(keyringNoteAfterMs) + ");}\n"
      "function row(r){var m=MARKS[r.state]||MARKS.unknown;var li=el('li');"
      "li.setAttribute('data-state',String(r.state));li.setAttribute('data-id',String(r.id));"
      "var mark=el('span','mark',m[0]);mark.setAttribute('aria-hidden','true');li.appendChild(mark);"
      "var title=el('span','title');title.appendChild(el('span','sr',m[1]+': '));"
      "title.appendChild(document.createTextNode(String(r.title)));li.appendChild(title);"
      "li.appendChild(el('span','about',r.about));li.appendChild(el('span','status',r.status||''));\n"
      " if(r.act&&typeof r.act==='object'){var a=r.act;var b=el('button','',a.label);"
      "if(a.disabled===true)b.setAttribute('data-held','');"
      "b.addEventListener('click',function(){press(a,String(r.id));});li.appendChild(b);}\n"
      " return li;}\n"
      // Where the page says the library is ready: the stopped page's words
      // while it does not run, and Start where that is what is left to do.
      "function drawLibrary(lib){var s=$('library');clear(s);var on=!!lib&&typeof lib==='object';"
      "s.className=on?'stopped':'';if(!on)s.textContent=READY;else{s.appendChild(el('b','',String(lib.headline||'')));"
      "s.appendChild(document.createTextNode(' '+String(lib.reason||'')));}"
      "var offer=on&&typeof lib.start==='string'&&lib.start!=='';$('startLine').hidden=!offer;"
      "if(offer)$('start').textContent=lib.start;}\n"
      "window.__veskFinish=function(text){var r=parse(text);if(!r)return;clear($('agents'));clear($('more'));\n"
      " (Array.isArray(r.rows)?r.rows:[]).forEach(function(x){if(!x||typeof x!=='object')return;"
      "$(x.group==='agents'?'agents':'more').appendChild(row(x));});\n"
      " $('agentsHead').hidden=!$('agents').children.length;$('moreHead').hidden=!$('more').children.length;\n"
      " drawLibrary(r.library);\n"
      // The press this reply answers, if any: its row's own end.
      " var key=String(r.id),mine=Object.prototype.hasOwnProperty.call(inflight,key)?inflight[key]:null;"
      "if(mine!==null)delete inflight[key];\n"
      " var waiting={};Object.keys(inflight).forEach(function(k){if(inflight[k])waiting[inflight[k]]=true;});\n"
      // A row's outcome speaks of the row as it was when the outcome came:
      // once the row says something else (a keyring locked, a credential
      // gone), the outcome goes with what it spoke of. The word of a press
      // stays exactly as long as the press is out.
      " var now={};(Array.isArray(r.rows)?r.rows:[]).forEach(function(x){if(x&&typeof x==='object')"
      "now[String(x.id)]=String(x.state)+'|'+String(x.status||'');});\n"
      " Object.keys(outcomes).forEach(function(id){var o=outcomes[id];if(o.live?!waiting[id]:"
      "(o.seen!==undefined&&o.seen!==now[id]))delete outcomes[id];});\n"
      " Object.keys(outcomes).forEach(drawOutcome);setBusy();\n"
      " if(r.note&&typeof r.note==='object'){if(mine&&atRow(mine,r.note.kind,r.note.headline,r.note.detail,"
      "r.note.line))outcomes[mine].seen=now[mine];"
      "else{$('result').classList.remove('sr');result(r.note.kind,r.note.headline,r.note.detail);}}\n"
      " else if(mine!==null)result('','','');};\n"
      "$('start').addEventListener('click',function(){press({action:'start'},null);});\n"
      "$('done').addEventListener('click',function(){if(busy())return;leaving=true;setBusy();"
      "$('result').classList.remove('sr');result('','Opening Ombrel Viraro\\u2026','');"
      "if(!post({action:'finishDone'})){leaving=false;setBusy();}});\n"
      "window.addEventListener('focus',function(){if(!busy())post({action:'finish'});});\n"
      "post({action:'finish'});\n";
  return P::document("Finish setting up", {.deepBackground = true, .warn = true}, css, body, script);
}

}  // namespace shell
