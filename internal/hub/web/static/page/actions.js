/* ---------- agent actions ---------- */

async function agentAction(action, id) {
  const probe = (state.probes || []).find((item) => item.id === id);
  const name = probe ? probe.name : id;
  const ask = { rotate: "confirmRotate", revoke: "confirmRevoke", delete: "confirmDelete", rebind: "confirmRebind" }[action];
  if (!confirm(t(ask, { name }))) return;
  const target = encodeURIComponent(id);
  let answer;
  try {
    if (action === "rotate") answer = await fetch(`/api/probes?rotate=${target}`, { method: "POST" });
    else if (action === "revoke") answer = await fetch(`/api/probes?id=${target}`, { method: "DELETE" });
    else if (action === "delete") answer = await fetch(`/api/probes?id=${target}&hard=1`, { method: "DELETE" });
    else answer = await fetch(`/api/probes?id=${target}`, { method: "PATCH", headers: { "Content-Type": "application/json" },
                                                            body: JSON.stringify({ rebind: true }) });
  } catch {
    alert(t("error"));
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

