/*
 * Builds the node's web page as one string from a status snapshot. page_html writes the values of
 * the moment into the HTML, so the page can be read without scripts, and embeds the style sheet
 * and the script inline. Text from the status passes through escaped, fractional values through
 * number. In the browser the script fetches the state and the configuration, polls for changes and
 * draws the LEDs from binary WebSocket messages. Markup and script meet only through element ids,
 * class names, form field names and output indexes, so both sides have to change together.
 */
#include "web_page.h"

#include "effects.h"

#include <cmath>
#include <cstdio>

namespace ws2811d::web {
namespace {

// Replaces the five characters that HTML gives a meaning, both kinds of quote included, so the
// result fits element text as well as a quoted attribute. The name R&D grows from 3 bytes to 7.
// UTF-8 passes unchanged, because the bytes of a multi-byte character never equal an ASCII one.
// Apply it exactly once: a second pass would escape the ampersands the first one wrote.
std::string escaped(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        default: out += c;
        }
    }
    return out;
}

// Six significant digits with trailing zeros dropped: 2.0 gives 2, 0.1 gives 0.1, and 1234567
// gives 1.23457e+06. The decimal sign follows the process's LC_NUMERIC locale, which is a dot
// unless the program sets another; the gamma field's value attribute needs that dot.
std::string number(double v)
{
    // The longest %g result is a sign, six digits, a point and a three-digit exponent, such as
    // -1.23457e-308 with 13 characters, so 32 bytes hold it with its terminator.
    char text[32];
    std::snprintf(text, sizeof text, "%g", v);
    return text;
}

// A raw string with its own delimiter, so the quotes and brackets of the CSS need no escaping. The
// four-digit colours carry transparency and so suit the light and the dark scheme alike. The
// canvas is stretched to the page's width, and pixelated scaling keeps the LED squares sharp. The
// class bad is set by the script's show function; the other selectors name ids and classes that
// page_html and light_form write.
const char style[] = R"css(<style>
:root{color-scheme:light dark;font-family:system-ui,sans-serif}
body{margin:0 auto;max-width:60rem;padding:.5rem;overflow-wrap:break-word}
h1{font-size:1.4rem;margin:.3rem 0}h2{font-size:1.1rem;margin:.8rem 0 .3rem}
table{border-collapse:collapse;width:100%;font-size:.9rem}td,th{border-bottom:1px solid #8884;padding:.2rem .3rem;text-align:left}
td{overflow-wrap:anywhere}@media(max-width:26rem){table{font-size:.8rem}td,th{padding:.2rem}}
.id{display:block;word-break:break-all;font-size:.75rem;opacity:.8}
canvas{display:block;width:100%;background:#000;image-rendering:pixelated;margin:.3rem 0}
.output{border:1px solid #8886;border-radius:.4rem;padding:.3rem .6rem;margin:.5rem 0}
form{display:grid;grid-template-columns:repeat(auto-fill,minmax(8.5rem,1fr));gap:.4rem;align-items:end}
label{display:flex;flex-direction:column;font-size:.85rem}input,select,button{font-size:1rem;padding:.3rem}
#patterns button{min-width:4.5rem;margin:.2rem}.note{background:#fd04;padding:.4rem;border-radius:.3rem}
.message{font-size:.85rem;grid-column:1/-1}.message.bad{color:#d22}
#player progress{width:100%}#player td button{padding:.1rem .4rem}
#light form button{grid-column:span 1}
</style>)css";

// A live message carries no LED indexes, so setupCanvases has to pick the same LEDs as
// live_message: outputs of 1000 and 500 LEDs give step ceil(1500 / 1024) = 2, hence 500 and 250
// shown LEDs and 2 + 750 * 3 = 2252 bytes. The count runs on across outputs, and draw steps over a
// null pixel's three bytes although it paints nothing. start awaits the state and the
// configuration before it calls setupCanvases and fillForms, which read them. save sends a copy of
// the whole configuration without its http table.
const char script[] = R"js(<script>
"use strict";
const $ = (s, e = document) => e.querySelector(s);
let state = null, config = null, canvases = [];
function password() { const p = $("#password"); return p && p.value ? {Authorization: "Basic " + btoa("admin:" + p.value)} : {}; }
async function change(method, url, body) {
  const r = await fetch(url, {method, headers: {"Content-Type": "application/json", ...password()}, body: JSON.stringify(body)});
  let j = {}; try { j = await r.json(); } catch (e) {}
  return {ok: r.ok, status: r.status, json: j};
}
function show(el, text, bad) { el.textContent = text; el.classList.toggle("bad", !!bad); }
// A strip wraps into rows of 64; a zigzag chain is a matrix of rows of
// that many LEDs, wired back and forth, its null pixels left out.
function layout(o, shown) {
  const matrix = o.zigzag > 0;
  const leds = matrix ? o.count - o.null_pixels : shown.length;
  const cols = Math.max(1, matrix ? Math.min(o.zigzag, leds) : Math.min(leds, 64));
  return {cols, rows: Math.max(1, Math.ceil(leds / cols)), matrix};
}
function cell(v, n) {
  const q = v.lay.matrix ? v.shown[n] - v.o.null_pixels : n;
  if (q < 0) return null;
  let row = Math.floor(q / v.lay.cols), col = q % v.lay.cols;
  if (v.lay.matrix && row % 2) col = v.lay.cols - 1 - col;
  return {row, col};
}
const size = 12;
function setupCanvases() {
  const step = Math.max(1, Math.ceil(state.outputs.reduce((n, o) => n + o.count, 0) / 1024));
  let first = 0;
  canvases = state.outputs.map((o, k) => {
    const c = document.getElementById("leds-" + k);
    const shown = [];
    for (let i = 0; i < o.count; i++) if ((first + i) % step === 0) shown.push(i);
    first += o.count;
    const lay = layout(o, shown);
    c.width = lay.cols * size; c.height = lay.rows * size;
    return {c, o, lay, shown};
  });
}
// Where LED `index` of output `k` is drawn, in page coordinates: for the tests and for a reader.
window.ledCentre = (k, index) => {
  const v = canvases[k], n = v.shown.indexOf(index), at = n < 0 ? null : cell(v, n);
  if (!at) return null;
  const {row, col} = at, r = v.c.getBoundingClientRect(), scale = r.width / v.c.width;
  return {x: r.left + window.scrollX + (col + 0.5) * size * scale, y: r.top + window.scrollY + (row + 0.5) * size * scale};
};
function draw(bytes) {
  let p = 2;
  for (const v of canvases) {
    const g = v.c.getContext("2d");
    g.fillStyle = "#000"; g.fillRect(0, 0, v.c.width, v.c.height);
    v.shown.forEach((_, n) => {
      if (p + 3 > bytes.length) return;
      const at = cell(v, n);
      if (at) {
        g.fillStyle = "rgb(" + bytes[p] + "," + bytes[p + 1] + "," + bytes[p + 2] + ")";
        g.fillRect(at.col * size + 1, at.row * size + 1, size - 2, size - 2);
      }
      p += 3;
    });
  }
  window.liveFrames = (window.liveFrames || 0) + 1;
  window.lastLive = bytes;
}
function live() {
  const ws = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/live");
  ws.binaryType = "arraybuffer";
  ws.onmessage = e => { const b = new Uint8Array(e.data); if (b[0] === 76 && b[1] === 1) draw(b); };
  ws.onclose = () => setTimeout(live, 2000);
}
// An output's counters, each over its value: a phone's width holds them.
const counterNames = ["frames", "fps", "brightness", "mA"];
function counters(values) {
  return "<tr>" + counterNames.map(n => "<th>" + n + "</th>").join("") + "</tr><tr>" +
    values.map((v, i) => "<td class=" + counterNames[i] + ">" + v + "</td>").join("") + "</tr>";
}
function fillText(s) {
  $("#uptime").textContent = s.uptime_s + " s";
  $("#pattern").textContent = s.test_pattern || "none";
  s.outputs.forEach((o, k) => {
    const t = $("#counters-" + k);
    if (t) t.innerHTML = counters([o.frames, o.fps, o.brightness, o.current_ma]);
  });
  const rows = Object.entries(s.counters).map(([p, c]) => "<tr><td>" + p + (c.enabled ? "" : " (off)") + "</td><td>" + c.packets + "</td><td>" + c.frames + "</td><td>" + c.sources + "</td><td>" +
    (Object.entries(c.dropped).map(([k, n]) => k + " " + n).join(", ") || "0") + "</td></tr>");
  $("#protocols tbody").innerHTML = rows.join("");
  const esc = t => String(t).replace(/[&<>"']/g, c => "&#" + c.charCodeAt(0) + ";");
  $("#sources tbody").innerHTML = s.sources.map(x => "<tr><td>" + esc(x.protocol) + "</td><td>" + esc(x.name) + "<span class=id>" + esc(x.id) + "</span></td><td>" + x.priority + "</td><td>" + x.universes.join(" ") + "</td><td>" + x.last_seen_s + " s</td></tr>").join("") || "<tr><td colspan=5>none</td></tr>";
}
async function refresh() {
  try { const r = await fetch("/api/state"); state = await r.json(); fillText(state); } catch (e) {}
}
function fillForms() {
  document.querySelectorAll("form.output-settings").forEach(f => {
    const o = config.output[+f.dataset.output];
    for (const k of ["brightness", "count", "universe", "strip"]) f.elements[k].value = o[k];
    f.elements.gamma.value = o.gamma === undefined ? "" : o.gamma;
    f.elements.save.disabled = false;
  });
}
async function save(f) {
  const next = JSON.parse(JSON.stringify(config)), o = next.output[+f.dataset.output];
  for (const k of ["brightness", "count", "universe"]) o[k] = Number(f.elements[k].value);
  o.strip = f.elements.strip.value;
  if (f.elements.gamma.value === "") delete o.gamma; else o.gamma = Number(f.elements.gamma.value);
  delete next.http;
  const r = await change("PUT", "/api/config", next);
  const m = $(".message", f);
  if (r.ok) { config = r.json; fillForms(); show(m, "saved"); await refresh(); setupCanvases(); }
  else show(m, r.status + ": " + (r.json.error || "refused"), true);
}
// The player panel: the folder's sequences, what plays and how far.
async function refreshPlayer() {
  try {
    const [list, p] = await Promise.all([fetch("/api/sequences").then(r => r.json()), fetch("/api/player").then(r => r.json())]);
    const esc = t => String(t).replace(/[&<>"']/g, c => "&#" + c.charCodeAt(0) + ";");
    $("#sequences tbody").innerHTML = list.sequences.map(q => "<tr><td>" + esc(q.name) + "</td><td>" +
      (q.error ? esc(q.error) : q.channels + " channels, " + q.frames + " frames, " + q.duration_s.toFixed(1) + " s, " + esc(q.compression)) +
      "</td><td>" + (q.error ? "" : "<button data-play=\"" + esc(q.name) + "\">play</button>") + "</td></tr>").join("") ||
      "<tr><td colspan=3>none</td></tr>";
    document.querySelectorAll("#sequences button[data-play]").forEach(b => b.addEventListener("click", () => command({play: b.dataset.play})));
    $("#playing").textContent = p.playing ? p.playing + (p.playlist ? " (playlist " + p.playlist + ")" : "") + ", frame " + (p.frame + 1) + " of " + p.frames : "nothing";
    $("#progress").value = p.playing ? p.progress : 0;
  } catch (e) {}
}
async function command(body) {
  const r = await change("POST", "/api/player", body);
  show($("#player-message"), r.ok ? "ok" : r.status + ": " + (r.json.error || "refused"), !r.ok);
  refreshPlayer();
}
async function upload() {
  const file = $("#upload-file").files[0], m = $("#player-message");
  if (!file) return show(m, "choose a file first", true);
  const r = await fetch("/api/sequences/" + encodeURIComponent(file.name), {method: "PUT", headers: {"Content-Type": "application/octet-stream", ...password()}, body: file});
  let j = {}; try { j = await r.json(); } catch (e) {}
  show(m, r.ok ? "uploaded " + j.name : r.status + ": " + (j.error || "refused"), !r.ok);
  refreshPlayer();
}
// The light: its switch and brightness over every output, the colour and
// effect of one output or all, as home-automation clients change them.
function hex(c) { return "#" + c.slice(0, 3).map(v => v.toString(16).padStart(2, "0")).join(""); }
function fillLight(l) {
  const f = $("#light form"), k = f.elements.output.value, seg = l.seg[k === "all" ? 0 : +k];
  f.elements.bri.value = l.bri;
  f.dataset.on = l.on;
  f.elements.colour.value = hex(seg.col[0]);
  f.elements.fx.value = seg.fx; f.elements.sx.value = seg.sx; f.elements.ix.value = seg.ix;
  window.light = l;
}
async function setLight(f, on) {
  const c = f.elements.colour.value, k = f.elements.output.value;
  const col = [1, 3, 5].map(i => parseInt(c.substr(i, 2), 16));
  const ids = k === "all" ? window.light.seg.map(s => s.id) : [+k];
  const body = {on, bri: Number(f.elements.bri.value), v: true,
                seg: ids.map(id => ({id, col: [col], fx: Number(f.elements.fx.value), sx: Number(f.elements.sx.value), ix: Number(f.elements.ix.value)}))};
  const r = await change("POST", "/api/light", body);
  if (r.ok) fillLight(r.json);
  show($(".message", f), r.ok ? (on ? "light on" : "light off") : r.status + ": " + (r.json.error || "refused"), !r.ok);
}
async function startLight() {
  const f = $("#light form");
  try { fillLight(await (await fetch("/api/light")).json()); } catch (e) { return; }
  f.elements.output.addEventListener("change", () => fillLight(window.light));
  f.addEventListener("submit", e => { e.preventDefault(); setLight(f, e.submitter ? e.submitter.value !== "off" : true); });
  f.querySelectorAll("button").forEach(b => b.disabled = false);
}
async function start() {
  await refresh();
  config = await (await fetch("/api/config")).json();
  setupCanvases(); fillForms(); live(); startLight();
  document.querySelectorAll("form.output-settings").forEach(f => f.addEventListener("submit", e => { e.preventDefault(); save(f); }));
  document.querySelectorAll("#patterns button").forEach(b => {
    b.disabled = false;
    b.addEventListener("click", async () => {
      const r = await change("POST", "/api/test", {pattern: b.value});
      show($("#patterns .message"), r.ok ? "showing " + b.value : r.status + ": " + (r.json.error || "refused"), !r.ok);
      refresh();
    });
  });
  $("#upload").addEventListener("click", upload);
  $("#stop").addEventListener("click", () => command({stop: true}));
  refreshPlayer();
  setInterval(refresh, 2000);
  setInterval(refreshPlayer, 1000);
}
start();
</script>)js";

// The light's controls: filled and sent by the script (/api/light).
std::string light_form(const node_status &s)
{
    // "all" comes first, so the browser preselects it and fillLight has a choice to read on its
    // first call. For "all" the script shows the values of the first segment and sends one entry
    // for each segment it knows.
    std::string h = "<section id=\"light\"><h2>Light</h2><form><label>Output<select name=\"output\">"
                    "<option value=\"all\">all</option>";
    // The option's value is the output's index; the script uses it both as a position in the
    // light's segment list and as the segment id it sends.
    for (size_t k = 0; k < s.outputs.size(); k++)
        h += "<option value=\"" + std::to_string(k) + "\">" + std::to_string(k) + "</option>";
    // A colour field holds a hash sign and six hex digits, which setLight cuts at positions 1, 3
    // and 5: #ff8000 is sent as 255, 128, 0.
    h += "</select></label><label>Brightness<input name=\"bri\" type=\"range\" "
         "min=\"0\" max=\"255\"></label><label>Colour<input name=\"colour\" type=\"color\"></label>"
         "<label>Effect<select name=\"fx\">";
    // The option's value is the effect's number, which the script sends as fx. The cast relies on
    // the effects being numbered from 0 to effect_count - 1 without gaps. The names go in
    // unescaped, so they must hold no HTML characters.
    for (int i = 0; i < ws2811net::effect_count; i++)
        h += "<option value=\"" + std::to_string(i) + "\">" + ws2811net::effect_name(static_cast<ws2811net::effect>(i)) +
             "</option>";
    // Both buttons submit the form, and the script tells them apart by the value of the one used:
    // "off" switches off, anything else on. On stands first and so is also the form's default
    // button for the Enter key. Both stay disabled until startLight has received the light's
    // state, because setLight needs its segment list.
    h += "</select></label><label>Speed<input name=\"sx\" type=\"range\" min=\"0\" max=\"255\"></label>"
         "<label>Intensity<input name=\"ix\" type=\"range\" min=\"0\" max=\"255\"></label>"
         "<button name=\"apply\" value=\"on\" disabled>On</button><button name=\"off\" value=\"off\" disabled>Off</button>"
         "<output class=\"message\"></output></form></section>\n";
    return h;
}

} // namespace

// Appends the page in document order and changes nothing in the status. A new text field of the
// status has to go through escaped here; integers need no escaping. With no outputs, counters or
// sources the loops add nothing and the page is still complete.
std::string page_html(const node_status &s)
{
    // The charset matches escaped, which passes UTF-8 bytes through. The literals on the left join
    // into one at compile time, so the first + already has a std::string on its right.
    std::string h = "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
                    "<title>" + escaped(s.name) + " - ws2811d</title>" + style + "</head><body>\n";
    // The unit " s" and the fallback "none" stand inside the spans, because fillText replaces a
    // span's whole text and writes both again.
    h += "<header><h1 id=\"name\">" + escaped(s.name) + "</h1><p>" + escaped(s.long_name) + " &middot; ws2811d " +
         escaped(s.version) + " &middot; up <span id=\"uptime\">" + number(s.uptime_seconds) +
         " s</span> &middot; test pattern: <span id=\"pattern\">" +
         (s.test_pattern.empty() ? std::string("none") : escaped(s.test_pattern)) + "</span></p></header>\n";
    h += "<noscript><p class=\"note\">Without scripts this page shows the state as it was when loaded; the live "
         "view, the settings and the test patterns need scripts.</p></noscript>\n";
    // The password field exists only when a password is set; without it the script's password
    // function finds no element and sends no Authorization header. The field belongs to no form:
    // the script reads it anew for each change and sends it for the user "admin", the one
    // basic_password accepts.
    if (!s.http.password_set)
        h += "<p class=\"note\" id=\"no-password\">No password is set: changes are taken from this machine only. To "
             "change settings from another machine, run <code>ws2811d --hash-password</code>, type a password, and "
             "put the line it prints into the <code>[http]</code> table of the configuration file; then reload "
             "(<code>systemctl reload ws2811d</code>).</p>\n";
    else
        h += "<p><label>Password (user admin) <input id=\"password\" type=\"password\" autocomplete=\"current-password\">"
             "</label></p>\n";
    h += "<section id=\"outputs\">\n";
    // The index k ties an output's parts together: leds-k for the canvas, counters-k for the table
    // and data-output for the form. The script uses it on the state's outputs and on the
    // configuration's output list alike, so all three have to keep the same order.
    for (size_t k = 0; k < s.outputs.size(); k++) {
        const output_status &o = s.outputs[k];
        const std::string n = std::to_string(k);
        // The last universe is inclusive, hence the - 1: first universe 5 with 3 universes reads
        // "universes 5-7". The canvas is a 1 by 1 placeholder that setupCanvases resizes to 12
        // pixels a cell; a plain strip of 150 LEDs, all shown, becomes 64 columns by 3 rows, 768
        // by 36. The counters repeat the headings, classes and order of the script's counters
        // function, which replaces the table's content at each refresh.
        h += "<article class=\"output\"><h2>Output " + n + ": " + (o.parallel ? "lane of the parallel output, " : "") +
             "GPIO " + std::to_string(o.gpio) + ", " +
             std::to_string(o.count) + " LEDs (" + escaped(o.strip) + "), universe" + (o.universes > 1 ? "s " : " ") +
             std::to_string(o.universe) +
             (o.universes > 1 ? "-" + std::to_string(o.universe + o.universes - 1) : std::string()) +
             (o.zigzag > 0 ? ", a zigzag matrix " + std::to_string(o.zigzag) + " wide" : std::string()) +
             "</h2>\n<canvas id=\"leds-" + n + "\" width=\"1\" height=\"1\" aria-label=\"the LEDs of output " + n +
             "\"></canvas>\n<table id=\"counters-" + n + "\"><tr><th>frames</th><th>fps</th><th>brightness</th>"
             "<th>mA</th></tr><tr><td class=\"frames\">" + std::to_string(o.frames) + "</td><td class=\"fps\">" +
             number(o.fps) + "</td><td class=\"brightness\">" + std::to_string(o.brightness) +
             "</td><td class=\"mA\">" + number(std::round(o.current_ma)) + "</td></tr></table>\n";
        // The field names are the configuration keys that fillForms and save use. An empty gamma
        // means that none is set, which differs from a gamma of 1: the field then shows its
        // placeholder, and save removes the key instead of sending a number. Save stays disabled
        // until fillForms has put the configuration's values over the ones written here.
        h += "<form class=\"output-settings\" data-output=\"" + n + "\">"
             "<label>Brightness<input name=\"brightness\" type=\"number\" min=\"0\" max=\"255\" value=\"" +
             std::to_string(o.brightness) + "\"></label><label>Gamma<input name=\"gamma\" type=\"number\" min=\"0.1\" "
             "max=\"10\" step=\"0.1\" placeholder=\"linear\" value=\"" + (o.gamma ? number(*o.gamma) : "") +
             "\"></label><label>Order<select name=\"strip\">";
        // The six orders of three colours, then the same six with white last. An option without a
        // value attribute submits its text, so these words are what save stores as strip. If the
        // status names another order, no option is marked and the browser shows the first.
        for (const char *order : {"rgb", "rbg", "grb", "gbr", "brg", "bgr", "rgbw", "rbgw", "grbw", "gbrw", "brgw", "bgrw"})
            h += std::string("<option") + (o.strip == order ? " selected" : "") + ">" + order + "</option>";
        // The browser checks these limits before it fires the submit event, so save runs only with
        // fields inside them; config_from_json does its own check of the body. The output element
        // receives the result of this form alone.
        h += "</select></label><label>LEDs<input name=\"count\" type=\"number\" min=\"1\" max=\"65535\" value=\"" +
             std::to_string(o.count) + "\"></label><label>Universe<input name=\"universe\" type=\"number\" min=\"1\" "
             "max=\"63999\" value=\"" + std::to_string(o.universe) + "\"></label>"
             "<button name=\"save\" disabled>Save</button><output class=\"message\"></output></form></article>\n";
    }
    h += "</section>\n" + light_form(s) + "<section id=\"patterns\"><h2>Test pattern</h2>";
    // The button's value is sent as the pattern, so these words have to be ones that
    // test_pattern_from_json takes. The buttons stay disabled until start has attached their
    // handlers.
    for (const char *p : {"red", "green", "blue", "white", "chase", "off"})
        h += std::string("<button value=\"") + p + "\" disabled>" + p + "</button>";
    h += "<output class=\"message\"></output></section>\n";
    // The status holds nothing about sequences, so this section starts empty and refreshPlayer
    // fills it every second. Only the table's body is replaced; the headings stay. The bar's
    // maximum is 1 because the script assigns progress as a fraction. The accept attribute merely
    // filters the file chooser.
    h += "<section id=\"player\"><h2>Sequences</h2><p>Playing: <span id=\"playing\">nothing</span> "
         "<button id=\"stop\">stop</button></p><progress id=\"progress\" max=\"1\" value=\"0\"></progress>"
         "<table id=\"sequences\"><thead><tr><th>name</th><th>sequence</th><th></th></tr></thead><tbody></tbody></table>"
         "<p><label>Upload a sequence (.fseq)<input id=\"upload-file\" type=\"file\" accept=\".fseq\"></label> "
         "<button id=\"upload\">upload</button></p><output id=\"player-message\" class=\"message\"></output></section>\n";
    // The script's fillText rewrites the body of this table with the same five columns in the same
    // order, so a column added here has to be added there too.
    h += "<section id=\"protocols\"><h2>Protocols</h2><table><thead><tr><th>protocol</th><th>packets</th><th>frames</th>"
         "<th>sources</th><th>dropped</th></tr></thead><tbody>";
    for (const auto &c : s.counters) {
        std::string drops;
        // The separator goes before every reason but the first: 2 under "late" and 1 under "short"
        // read "late 2, short 1". The map iterates in key order, so the reasons keep their places
        // from one load to the next.
        for (const auto &[reason, count] : c.drops)
            drops += (drops.empty() ? "" : ", ") + escaped(reason) + " " + std::to_string(count);
        // A protocol that is switched off keeps its row and its counts and is only marked. An
        // empty list of drops shows as 0 rather than as a blank cell.
        h += "<tr><td>" + escaped(c.protocol) + (c.enabled ? "" : " (off)") + "</td><td>" + std::to_string(c.packets) +
             "</td><td>" + std::to_string(c.frames) + "</td><td>" + std::to_string(c.sources) + "</td><td>" +
             (drops.empty() ? "0" : drops) + "</td></tr>";
    }
    h += "</tbody></table></section>\n<section id=\"sources\"><h2>Sources</h2><table><thead><tr><th>protocol</th>"
         "<th>source</th><th>priority</th><th>universes</th><th>last seen</th></tr></thead><tbody>";
    // The name is what a source calls itself, so this text can come from the network; protocol,
    // name and id all pass through escaped. The id sits in a block of its own below the name,
    // where the style lets a long one break anywhere.
    for (const auto &src : s.sources) {
        std::string universes;
        // Universes 1, 2 and 7 become "1 2 7", the same form as the script's join; a source
        // without any gets an empty cell.
        for (int u : src.universes)
            universes += (universes.empty() ? "" : " ") + std::to_string(u);
        h += "<tr><td>" + escaped(src.protocol) + "</td><td>" + escaped(src.name) + "<span class=\"id\">" + escaped(src.id) +
             "</span></td><td>" + std::to_string(src.priority) + "</td><td>" + universes + "</td><td>" +
             number(src.seen_seconds_ago) + " s</td></tr>";
    }
    // The placeholder spans the five columns of the heading, and fillText writes the same row when
    // its list is empty.
    if (s.sources.empty())
        h += "<tr><td colspan=\"5\">none</td></tr>";
    h += "</tbody></table></section>\n";
    // The script calls start as soon as it is parsed, without waiting for a load event, so it has
    // to follow every element it looks up. It goes in unescaped because it is constant text: the
    // node's values reach it through its own requests, not through this string.
    h += script;
    h += "</body></html>\n";
    return h;
}

} // namespace ws2811d::web
