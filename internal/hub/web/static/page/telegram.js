/* ---------- Telegram account ---------- */

const telegramDlg = $("dlgTelegram");
const TG_POLL_MS = 3000;
const TG_COMMANDS = ["estado", "problemas", "incidentes", "sla", "reporte", "agentes", "avisos", "desvincular"];
// What GET /api/telegram last answered, the pending code (with the instant it lapses), and the
// dialog's session: opening or closing the dialog starts a new one, and answers or timers of an
// older session are dropped.
const tg = { info: null, code: null, until: 0, session: 0, timer: 0, busy: false, base: "https://t.me" };

const tgBotName = () => tg.info?.bot || tg.code?.bot || "";
const tgBot = () => (tgBotName() ? "@" + tgBotName() : t("tgTheBot"));

function tgSince(iso) {
  const at = new Date(iso);
  if (isNaN(at)) return "";
  return new Intl.DateTimeFormat(lang, { dateStyle: "long", timeStyle: "short" }).format(at);
}

function telegramView() {
  const info = tg.info;
  if (!info) return "";
  if (!info.enabled) return `<p class="lead">${esc(t("tgOff"))}</p>`;
  if (info.linked) {
    const commands = TG_COMMANDS.map((name) => `<dt>/${name}</dt><dd>${esc(TEXTS[lang].tgCmds[name])}</dd>`).join("");
    const chat = tgBotName()
      ? `<a class="btn" id="tgChat" href="${esc(tg.base + "/" + tgBotName())}" target="_blank" rel="noopener" title="@${esc(tgBotName())}"><span>${esc(t("tgOpenChat"))} · @${esc(tgBotName())}</span></a>`
      : "";
    return `<div class="block"><p class="who-tg">${esc(t("tgLinkedTo"))} <b>${esc(info.tg_user || "")}</b></p>` +
      (info.since ? `<p class="lead" id="tgSinceText">${esc(t("tgSince", { date: tgSince(info.since) }))}</p>` : "") + `</div>` +
      `<div class="block"><p class="lead">${esc(t("tgCmdsTitle"))}</p><dl class="cmds">${commands}</dl></div>` +
      `<div class="dfoot">${chat}<button type="button" class="btn danger" id="tgUnlink"${tg.busy ? " disabled" : ""}>${esc(t("tgUnlink"))}</button></div>`;
  }
  const code = tg.code;
  if (!code) {
    return `<p class="lead">${esc(t("tgIntro", { bot: tgBot() }))}</p>` +
      `<div class="dfoot"><button type="button" class="btn primary" id="tgLink"${tg.busy ? " disabled" : ""}>${esc(t("tgLink"))}</button></div>`;
  }
  const expired = Date.now() >= tg.until;
  const message = `/start ${code.code}`;
  const open = code.link && !expired
    ? `<div class="block"><p>${esc(t("tgOpen", { bot: tgBot() }))}</p><div class="dfoot" style="justify-content:flex-start">` +
      `<a class="btn primary" id="tgOpen" href="${esc(code.link)}" target="_blank" rel="noopener"><span>${esc(t("tgOpenBtn"))}</span></a></div></div>`
    : "";
  const manual = expired ? "" : `<div class="block"><p>${esc(t(code.link ? "tgManual" : "tgManualOnly", { bot: tgBot() }))}</p>` +
    `<div class="start"><code id="tgStart">${esc(message)}</code>` +
    `<button type="button" class="btn small" id="tgCopy">${esc(t("copy"))}</button><span class="okmsg" id="tgCopied"></span></div></div>`;
  const minutes = Math.max(1, Math.round((Number(code.expires_in) || 600) / 60));
  const footer = expired
    ? `<p class="lead">${esc(t("tgExpired"))}</p><div class="dfoot"><button type="button" class="btn primary" id="tgLink"${tg.busy ? " disabled" : ""}>${esc(t("tgNew"))}</button></div>`
    : `<div class="block"><p class="lead">${esc(t("tgValid", { n: minutes }))}</p><p class="wait">${esc(t("tgWaiting"))}</p></div>`;
  return open + manual + footer;
}

function renderTelegram() {
  const view = $("tgView");
  const had = telegramDlg.open && view.contains(document.activeElement);
  setHTML("tgView", telegramView());
  // A button that was pressed may be gone: the keyboard stays in the dialog.
  if (had && !view.contains(document.activeElement)) (view.querySelector("a, button") || telegramDlg.querySelector("[data-close]")).focus();
}

// One GET of the link's state for this session; false once the session is over.
async function readTelegram(session) {
  let info = null;
  try {
    info = await getJSON("/api/telegram");
  } catch {
    if (session === tg.session) $("tgErr").textContent = t("error");
  }
  if (session !== tg.session) return false;
  if (info) {
    $("tgErr").textContent = "";
    tg.info = info;
    if (info.linked) tg.code = null;
  }
  renderTelegram();
  return true;
}

// While a code waits, the link's state is asked for every few seconds, also with the page hidden
// (the user is in Telegram meanwhile), until the account is linked or the dialog closes. The next
// question is only scheduled once the previous one was answered.
function waitForLink(session) {
  clearTimeout(tg.timer);
  tg.timer = setTimeout(async () => {
    if (session !== tg.session || !telegramDlg.open) return;
    if (!(await readTelegram(session))) return;
    if (!tg.info?.linked) waitForLink(session);
  }, TG_POLL_MS);
}

function openTelegramDialog() {
  clearTimeout(tg.timer);
  const session = ++tg.session;
  tg.info = null;
  tg.code = null;
  tg.busy = false;
  $("tgErr").textContent = "";
  renderTelegram();
  telegramDlg.showModal();
  readTelegram(session);
}
telegramDlg.addEventListener("close", () => {
  tg.session++;
  clearTimeout(tg.timer);
  tg.code = null;
});
for (const button of telegramDlg.querySelectorAll("[data-close]")) button.addEventListener("click", () => telegramDlg.close());

async function telegramLink() {
  const session = tg.session;
  tg.busy = true;
  renderTelegram();
  $("tgErr").textContent = "";
  try {
    const answer = await sendJSON("POST", "/api/telegram");
    if (session !== tg.session) return;
    if (answer.status !== 200) { $("tgErr").textContent = await errorText(answer); return; }
    const code = await answer.json();
    if (session !== tg.session) return;
    tg.code = code;
    tg.until = Date.now() + (Number(code.expires_in) || 600) * 1000;
    // The deep link names the server's Telegram address; the chat button uses the same.
    const cut = code.link && code.bot ? code.link.lastIndexOf("/" + code.bot + "?") : -1;
    if (cut > 0) tg.base = code.link.slice(0, cut);
    waitForLink(session);
  } catch {
    if (session === tg.session) $("tgErr").textContent = t("error");
  } finally {
    if (session === tg.session) {
      tg.busy = false;
      renderTelegram();
    }
  }
}

async function telegramUnlink() {
  const session = tg.session;
  if (!confirm(t("tgConfirmUnlink", { user: tg.info?.tg_user || "" }))) return;
  tg.busy = true;
  renderTelegram();
  $("tgErr").textContent = "";
  try {
    const answer = await sendJSON("DELETE", "/api/telegram");
    if (session !== tg.session) return;
    if (answer.status !== 204 && answer.status !== 200) $("tgErr").textContent = await errorText(answer);
  } catch {
    if (session === tg.session) $("tgErr").textContent = t("error");
  }
  if (session !== tg.session) return;
  tg.busy = false;
  await readTelegram(session);
}

$("tgView").addEventListener("click", async (event) => {
  const target = event.target;
  if (target.closest("#tgLink")) telegramLink();
  else if (target.closest("#tgUnlink")) telegramUnlink();
  else if (target.closest("#tgCopy")) {
    const text = $("tgStart").textContent;
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      getSelection().selectAllChildren($("tgStart"));
      document.execCommand("copy");
    }
    $("tgCopied").textContent = t("copied");
  }
});

