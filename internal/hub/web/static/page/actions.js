/* ---------- agent actions ---------- */

async function agentAction(action, id) {
  const probe = (state.probes || []).find((item) => item.id === id);
  const name = probe ? probe.name : id;
  const ask = { rotate: "confirmRotate", revoke: "confirmRevoke", delete: "confirmDelete", rebind: "confirmRebind" }[action];
  if (!confirm(t(ask, { name }))) return;
  const target = encodeURIComponent(id);
  let answer;
  try {
    if (action === "rotate") answer = await sendJSON("POST", `/api/probes?rotate=${target}`);
    else if (action === "revoke") answer = await sendJSON("DELETE", `/api/probes?id=${target}`);
    else if (action === "delete") answer = await sendJSON("DELETE", `/api/probes?id=${target}&hard=1`);
    else answer = await sendJSON("PATCH", `/api/probes?id=${target}`, { rebind: true });
  } catch {
    alert(t("noAnswer"));
    return;
  }
  if (answer.status >= 300) { alert(await errorText(answer)); return; }
  if (action === "rotate") {
    const body = await answer.json();
    openAgentDialog(body.command);
  }
  if (action === "delete" && state.agentId === id) history.back();
  load(true);
}

