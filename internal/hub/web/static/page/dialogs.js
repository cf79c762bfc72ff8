/* ---------- dialogs ---------- */

const agentDlg = $("dlgAgent");
let commandShown = false, commandKept = false;

function fillTenantSelect(select, byName) {
  const current = select.value;
  select.innerHTML = (state.tenants || []).map((tenant) =>
    `<option value="${esc(byName ? tenant.name : tenant.id)}">${esc(tenant.name)}</option>`).join("");
  if (current) select.value = current;
}

// Without a command: the enrolment form. With one: the command after a rotation.
function openAgentDialog(command) {
  const form = $("agentForm");
  form.reset();
  $("agentErr").textContent = "";
  $("agentDone").textContent = "";
  $("agentTenantRow").hidden = !state.admin;
  if (state.admin) fillTenantSelect(form.tenant, false);
  commandShown = false;
  commandKept = false;
  form.hidden = !!command;
  $("agentResult").hidden = !command;
  $("agentDlgTitle").textContent = t(command ? "rotated" : "newAgent");
  if (command) showCommand(command);
  agentDlg.showModal();
  if (!command) form.name.focus();
}
function showCommand(command) {
  $("agentCmd").value = command;
  $("agentForm").hidden = true;
  $("agentResult").hidden = false;
  commandShown = true;
}
function closeAgentDialog() {
  if (commandShown && !commandKept && !confirm(t("closeWarn"))) return;
  commandShown = false;
  agentDlg.close();
}

$("agentForm").addEventListener("submit", async (event) => {
  event.preventDefault();
  const form = event.target;
  const name = form.name.value.trim();
  const error = $("agentErr");
  if (!name) { error.textContent = t("agentName"); form.name.focus(); return; }
  const body = { name };
  if (state.admin) body.tenant = form.tenant.value;
  const submit = form.querySelector("[type=submit]");
  submit.disabled = true;
  error.textContent = "";
  try {
    const answer = await sendJSON("POST", "/api/probes", body);
    if (answer.status !== 200 && answer.status !== 201) { error.textContent = await errorText(answer); return; }
    showCommand((await answer.json()).command);
    load(true);
  } catch {
    error.textContent = t("noAnswer");
  } finally {
    submit.disabled = false;
  }
});
$("copyCmd").addEventListener("click", async () => {
  const box = $("agentCmd");
  try {
    await navigator.clipboard.writeText(box.value);
  } catch {
    // Clipboard access needs a secure page; plain HTTP falls back to the selection.
    box.select();
    document.execCommand("copy");
  }
  commandKept = true;
  $("agentDone").textContent = t("copied");
});
$("downloadCmd").addEventListener("click", () => {
  const link = document.createElement("a");
  link.href = URL.createObjectURL(new Blob([$("agentCmd").value + "\n"], { type: "text/x-shellscript" }));
  link.download = "instalar-agente.sh";
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(link.href), 1000);
  commandKept = true;
  $("agentDone").textContent = t("downloaded");
});
agentDlg.addEventListener("cancel", (event) => { event.preventDefault(); closeAgentDialog(); });
for (const button of agentDlg.querySelectorAll("[data-close]")) button.addEventListener("click", closeAgentDialog);

const reportDlg = $("dlgReport");
function openReportDialog() {
  const form = $("reportForm");
  $("reportTenantRow").hidden = !state.admin;
  if (state.admin) fillTenantSelect(form.tenant, true);
  const now = new Date();
  form.month.value = `${now.getFullYear()}-${pad2(now.getMonth() + 1)}`;
  reportDlg.showModal();
}
$("reportForm").addEventListener("submit", (event) => {
  event.preventDefault();
  const form = event.target;
  const tenant = state.admin ? form.tenant.value : state.me.tenant || "";
  const query = [["month", form.month.value], ["lang", lang], ["tenant", tenant]]
    .map(([key, value]) => `${key}=${encodeURIComponent(value)}`).join("&");
  window.open(`/report?${query}`, "_blank");
  reportDlg.close();
});
for (const button of reportDlg.querySelectorAll("[data-close]")) button.addEventListener("click", () => reportDlg.close());

