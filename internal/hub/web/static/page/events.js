/* ---------- events ---------- */

// The management menu: a button that shows a list of actions. Arrows move between the actions,
// Escape closes the list and gives the focus back to the button, leaving it with Tab closes it.
const menuItems = () => [...$("menu").querySelectorAll("button, a")].filter((item) => !item.hidden && item.getClientRects().length);
function openMenu(focusFirst) {
  $("menu").hidden = false;
  $("menuBtn").setAttribute("aria-expanded", "true");
  if (focusFirst) menuItems()[0]?.focus();
}
function closeMenu(refocus) {
  if ($("menu").hidden) return;
  $("menu").hidden = true;
  $("menuBtn").setAttribute("aria-expanded", "false");
  if (refocus === true) $("menuBtn").focus();
}
const menuBox = $("menu").parentElement;
menuBox.addEventListener("keydown", (event) => {
  if (event.key === "Escape" && !$("menu").hidden) {
    event.preventDefault();
    closeMenu(true);
  } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
    event.preventDefault();
    if ($("menu").hidden) openMenu(false);
    const items = menuItems();
    const at = items.indexOf(document.activeElement);
    const down = event.key === "ArrowDown";
    items[at < 0 ? (down ? 0 : items.length - 1) : (at + (down ? 1 : -1) + items.length) % items.length]?.focus();
  }
});
menuBox.addEventListener("focusout", (event) => { if (!menuBox.contains(event.relatedTarget)) closeMenu(); });
document.addEventListener("pointerover", (event) => {
  const cut = event.target.closest?.(".clip, .tag");
  if (cut && !cut.title) cut.title = cut.textContent;
});
document.addEventListener("click", (event) => {
  const target = event.target;
  if (!target.closest(".menu")) closeMenu();
  const cut = target.closest(".clip, .tag");
  if (cut && !target.closest("a, button") && (cut.classList.contains("whole") || cut.scrollWidth > cut.clientWidth)) {
    cut.classList.toggle("whole");
  }
  const act = target.closest("[data-act]");
  if (act) { agentAction(act.dataset.act, act.dataset.id); return; }
  if (target.closest("#back, [data-back]")) { goBack(); return; }
  const sort = target.closest("[data-sort]");
  if (sort) { sortProblems(sort.dataset.sort); return; }
  const maint = target.closest("[data-maint]");
  if (maint) { endMaintenance(maint.dataset.maint, maint.dataset.phase); return; }
  const head = target.closest(".ghead");
  if (head && !target.closest("a")) {
    const key = head.dataset.group;
    if (state.expanded.has(key)) state.expanded.delete(key); else state.expanded.add(key);
    renderFleet();
    // The group was drawn anew: the keyboard stays on its toggle.
    if (target.closest(".chevbtn")) {
      [...document.querySelectorAll("#fleet .ghead")].find((node) => node.dataset.group === key)?.querySelector(".chevbtn").focus();
    }
  }
});

// Going back closes the agent page; when it was opened straight from an address, back would
// leave the dashboard, so the fragment is dropped instead.
let inAppNavigations = 0;
function goBack() {
  if (inAppNavigations > 0) {
    history.back();
    return;
  }
  history.replaceState(null, "", location.pathname + location.search);
  route();
}
const ownPage = /#(agent=|stream=|problems$)/;
window.addEventListener("hashchange", (event) => {
  if (ownPage.test(event.newURL) && !ownPage.test(event.oldURL)) inAppNavigations++;
  else if (!ownPage.test(event.newURL) && inAppNavigations > 0) inAppNavigations--;
  route();
});

async function endMaintenance(id, phase) {
  if (!confirm(t(phase === "running" ? "confirmEnd" : "confirmRemove"))) return;
  const error = $("maintErr");
  error.textContent = "";
  try {
    const answer = await sendJSON("DELETE", `/api/maintenance?id=${encodeURIComponent(id)}`);
    if (answer.status >= 300) error.textContent = await errorText(answer);
  } catch {
    error.textContent = t("error");
  }
  loadAgentExtras(true);
}
$("maintForm").addEventListener("submit", async (event) => {
  event.preventDefault();
  const form = event.target;
  const error = $("maintErr");
  const start = new Date(form.start.value);
  if (isNaN(start)) { error.textContent = t("start"); return; }
  const end = new Date(start.getTime() + Number(form.minutes.value) * 60000);
  const submit = form.querySelector("[type=submit]");
  submit.disabled = true;
  error.textContent = "";
  try {
    const answer = await sendJSON("POST", "/api/maintenance",
      { probe_id: state.agentId, starts_at: start.toISOString(), ends_at: end.toISOString(),
        note: form.note.value.trim().slice(0, 200) });
    if (answer.status >= 300) { error.textContent = await errorText(answer); return; }
    form.note.value = "";
    form.start.value = defaultMaintStart();
    await loadAgentExtras(true);
  } catch {
    error.textContent = t("error");
  } finally {
    submit.disabled = false;
  }
});

for (const button of document.querySelectorAll("[data-lang]")) {
  button.addEventListener("click", () => {
    lang = button.dataset.lang;
    localStorage.setItem("tvlang", lang);
    renderAll();
    renderChannels();
    renderChats();
    renderTelegram();
  });
}
for (const button of document.querySelectorAll("[data-w]")) {
  button.addEventListener("click", () => {
    if (button.dataset.w === state.windowKey) return;
    state.windowKey = button.dataset.w;
    writeAddress();
    applyStatic();
    load();
  });
}
$("theme").addEventListener("click", () => {
  const next = document.documentElement.dataset.theme === "light" ? "dark" : "light";
  document.documentElement.dataset.theme = next;
  localStorage.setItem("tvtheme", next);
});
$("refresh").addEventListener("click", () => load());
// A click from the keyboard (detail 0) puts the focus on the first action.
$("menuBtn").addEventListener("click", (event) => { if ($("menu").hidden) openMenu(event.detail === 0); else closeMenu(); });
// A dialog opened from the menu gives the focus back to the menu's button when it closes: the
// action that opened it is gone with the list.
function fromMenu(open, dialog) {
  return () => {
    closeMenu();
    dialog.addEventListener("close", () => { if (!dialog.open) $("menuBtn").focus(); }, { once: true });
    open();
  };
}
$("mReport").addEventListener("click", fromMenu(openReportDialog, $("dlgReport")));
$("mNotify").addEventListener("click", fromMenu(openNotifyDialog, $("dlgNotify")));
$("mTelegram").addEventListener("click", fromMenu(openTelegramDialog, $("dlgTelegram")));
$("mAddAgent").addEventListener("click", fromMenu(() => openAgentDialog(""), $("dlgAgent")));
$("mTheme").addEventListener("click", () => $("theme").click());
for (const button of document.querySelectorAll("[data-lang-menu]")) {
  button.addEventListener("click", () => document.querySelector(`#langs [data-lang="${button.dataset.langMenu}"]`).click());
}
$("mCsv").addEventListener("click", () => closeMenu());
$("addAgent").addEventListener("click", () => openAgentDialog(""));
$("seeProblems").addEventListener("click", () => { location.hash = "#problems"; });
let filterTimer = 0;
$("filter").addEventListener("input", () => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(() => { renderFleet(); writeAddress(); }, 120);
});
$("pfilter").addEventListener("input", () => {
  clearTimeout(filterTimer);
  filterTimer = setTimeout(() => { renderProblems(); writeAddress(); }, 120);
});
$("onlyProblems").addEventListener("change", () => { renderFleet(); writeAddress(); });
document.addEventListener("keydown", onShortcut);
for (const button of $("dlgKeys").querySelectorAll("[data-close]")) button.addEventListener("click", () => $("dlgKeys").close());
// The skip link goes to the heading of the view on screen.
$("skip").addEventListener("click", (event) => {
  event.preventDefault();
  const view = [...document.querySelectorAll("main")].find((node) => !node.hidden);
  const heading = view?.querySelector("h1");
  if (heading && !heading.hasAttribute("tabindex")) heading.setAttribute("tabindex", "-1");
  heading?.focus();
});
$("logout").addEventListener("click", async () => {
  try { await sendJSON("POST", "/api/logout"); } catch { /* leaves all the same */ }
  location.href = "/login";
});
document.addEventListener("visibilitychange", () => {
  if (document.hidden) {
    clearInterval(pollTimer);
    pollTimer = null;
    return;
  }
  load();
  startPolling();
  if (Date.now() - state.trendAt >= TREND_MS) loadTrend();
});
phoneQuery.addEventListener("change", () => {
  renderAll();
  // Back on a wide screen the overview shows more incident rows than a phone asked for.
  if (!isPhone() && !state.agentId && state.me) loadIncidents();
  if (!isPhone() && !state.trend) loadTrend();
});

