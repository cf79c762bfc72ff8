/* ---------- language, theme, chrome ---------- */

function applyStatic() {
  document.documentElement.lang = lang;
  for (const node of document.querySelectorAll("[data-t]")) node.textContent = t(node.dataset.t);
  for (const node of document.querySelectorAll("[data-tl]")) node.setAttribute("aria-label", t(node.dataset.tl));
  for (const button of document.querySelectorAll("[data-lang]")) button.setAttribute("aria-pressed", String(button.dataset.lang === lang));
  for (const button of document.querySelectorAll("[data-lang-menu]")) button.setAttribute("aria-pressed", String(button.dataset.langMenu === lang));
  for (const button of document.querySelectorAll("[data-w]")) button.setAttribute("aria-pressed", String(button.dataset.w === state.windowKey));
  $("filter").placeholder = t("filter");
  $("pfilter").placeholder = t("filter");
  $("theme").title = t("theme");
  if (state.me) {
    $("user").textContent = state.me.username;
    $("scope").textContent = state.admin ? t("adminScope") : state.me.tenant || "";
  }
  $("mCsv").href = `/api/report.csv?since=${state.windowKey}`;
}
function renderAll() {
  applyStatic();
  updateAge();
  renderTitle();
  if (state.stream) renderStream();
  else if (state.agentId) renderAgent();
  else if (state.problems) renderProblems();
  else renderOverview();
}

