/* ---------- alert channels ---------- */

const notifyDlg = $("dlgNotify");
// The channels as last read, whether the reader is the global administrator, the outcome of the
// last test message per channel, and the chats the last discovery found.
const notify = { channels: null, admin: false, tested: new Map(), chats: null, bot: null };

const timeOf = (iso) => (iso ? new Date(iso).getTime() : 0);

// The last delivery: an error newer than the last success, else the last success, else nothing yet.
// An error without a time (a token the server cannot read) stands until it is fixed.
function deliveryLine(channel) {
  if (channel.last_error && (!channel.last_error_at || timeOf(channel.last_error_at) >= timeOf(channel.last_ok))) {
    const age = channel.last_error_at ? " · " + fmtAge(channel.last_error_at) : "";
    return `<div class="delivery bad">${esc(channel.last_error + age)}</div>`;
  }
  if (channel.last_ok) return `<div class="delivery ok">${esc(t("delivered", { t: fmtAge(channel.last_ok) }))}</div>`;
  return `<div class="delivery">${esc(t("noSends"))}</div>`;
}

function renderChannels() {
  const channels = notify.channels;
  if (!channels) { setHTML("notifyList", ""); return; }
  if (!channels.length) { setHTML("notifyList", `<div class="empty">${esc(t("notifyNone"))}</div>`); return; }
  const admin = notify.admin;
  const rows = channels.map((channel) => {
    const id = esc(channel.id);
    const name = channel.label || channel.target_hint || channel.target;
    const tested = notify.tested.get(channel.id);
    const alarm = channel.alarm_on === "down" ? "down" : "any";
    const option = (value, key) => `<option value="${value}"${alarm === value ? " selected" : ""}>${esc(t(key))}</option>`;
    return `<tr data-channel="${id}">${admin ? `<td class="hide-phone">${esc(channel.tenant || "")}</td>` : ""}` +
      `<td class="c-chat"><div class="cell2"><b>${esc(name)}</b>${clip(channel.target_hint || channel.target, "mono")}` +
      `${admin ? clip(channel.tenant || "", "show-phone") : ""}</div></td>` +
      `<td class="c-alarm"><select class="field" data-alarm="${id}" aria-label="${esc(t("alarm") + ": " + name)}">` +
      `${option("down", "alarmDown")}${option("any", "alarmAny")}</select></td>` +
      `<td class="c-state"><span class="tag ${channel.enabled ? "ok" : ""}">${esc(t(channel.enabled ? "active" : "paused"))}</span>` +
      `${deliveryLine(channel)}${tested ? `<div class="delivery ${tested.ok ? "ok" : "bad"}" data-tested>${esc(tested.text)}</div>` : ""}</td>` +
      `<td class="c-act"><div class="actions">` +
      `<button type="button" class="btn small" data-ch="test" data-id="${id}">${esc(t("test"))}</button>` +
      `<button type="button" class="btn small" data-ch="toggle" data-id="${id}">${esc(t(channel.enabled ? "pause" : "resume"))}</button>` +
      `<button type="button" class="btn small danger" data-ch="delete" data-id="${id}">${esc(t("del"))}</button></div></td></tr>`;
  });
  setHTML("notifyList", `<div class="scroll"><table class="chans"><thead><tr>${admin ? `<th class="hide-phone">${esc(t("client"))}</th>` : ""}` +
    `<th>${esc(t("chat"))}</th><th>${esc(t("alarm"))}</th><th>${esc(t("state"))}</th><th></th></tr></thead>` +
    `<tbody>${rows.join("")}</tbody></table></div>`);
}

function renderChats() {
  const chats = notify.chats;
  if (!chats) { setHTML("chatsFound", ""); return; }
  const bot = notify.bot ? `<span>${esc(t("botIs", { bot: notify.bot.username ? "@" + notify.bot.username : notify.bot.name }))} ·</span>` : "";
  if (!chats.length) { setHTML("chatsFound", `<div class="chats">${bot}<span>${esc(t("noChats"))}</span></div>`); return; }
  const types = TEXTS[lang].chatTypes;
  setHTML("chatsFound", `<div class="chats">${bot}<span>${esc(t("pickChat"))}</span>` + chats.map((chat, idx) =>
    `<button type="button" class="btn small" data-chat="${idx}"><span>${esc(`${chat.title || chat.id} · ${types[chat.type] || chat.type}`)}</span></button>`).join("") + `</div>`);
}

async function loadChannels() {
  try {
    const body = await getJSON("/api/notify");
    notify.channels = body.channels || [];
    notify.admin = body.admin === true;
  } catch {
    $("notifyErr").textContent = t("error");
  }
  renderChannels();
}

function openNotifyDialog() {
  const form = $("notifyForm");
  form.reset();
  notify.chats = null;
  notify.bot = null;
  notify.tested.clear();
  $("notifyErr").textContent = "";
  $("notifyFormErr").textContent = "";
  $("notifyTenantRow").hidden = !state.admin;
  if (state.admin) fillTenantSelect(form.tenant, false);
  renderChats();
  renderChannels();
  notifyDlg.showModal();
  loadChannels();
}

// A channel's on/off switch and alarm level: the channel is named by its id, and the
// administrator names its tenant too; target, token and label stay as stored.
async function updateChannel(channel, changes) {
  const body = { id: channel.id, kind: "telegram", alarm_on: channel.alarm_on, enabled: channel.enabled, ...changes };
  if (notify.admin) body.tenant_id = channel.tenant_id;
  const answer = await sendJSON("POST", "/api/notify", body);
  if (answer.status !== 200) $("notifyErr").textContent = await errorText(answer);
}

async function channelAction(action, id, button) {
  const channel = (notify.channels || []).find((item) => item.id === id);
  if (!channel) return;
  $("notifyErr").textContent = "";
  if (action === "delete" && !confirm(t("confirmDeleteChannel", { name: channel.label || channel.target_hint || channel.target }))) return;
  button.disabled = true;
  try {
    if (action === "test") {
      const answer = await sendJSON("POST", `/api/notify/test?id=${encodeURIComponent(id)}`);
      if (answer.status !== 200) notify.tested.set(id, { ok: false, text: await errorText(answer) });
      else {
        const outcome = await answer.json();
        notify.tested.set(id, outcome.ok ? { ok: true, text: t("testSent") } : { ok: false, text: outcome.error || t("error") });
      }
    } else if (action === "toggle") {
      await updateChannel(channel, { enabled: !channel.enabled });
    } else {
      const answer = await sendJSON("DELETE", `/api/notify?id=${encodeURIComponent(id)}`);
      if (answer.status !== 200) $("notifyErr").textContent = await errorText(answer);
      notify.tested.delete(id);
    }
  } catch {
    $("notifyErr").textContent = t("error");
  } finally {
    button.disabled = false;
  }
  await loadChannels();
}

$("notifyList").addEventListener("click", (event) => {
  const button = event.target.closest("[data-ch]");
  if (button) channelAction(button.dataset.ch, button.dataset.id, button);
});
$("notifyList").addEventListener("change", async (event) => {
  const select = event.target.closest("[data-alarm]");
  const channel = select && (notify.channels || []).find((item) => item.id === select.dataset.alarm);
  if (!channel) return;
  $("notifyErr").textContent = "";
  try {
    await updateChannel(channel, { alarm_on: select.value });
  } catch {
    $("notifyErr").textContent = t("error");
  }
  await loadChannels();
});

$("discoverBtn").addEventListener("click", async () => {
  const form = $("notifyForm");
  const button = $("discoverBtn");
  const error = $("notifyFormErr");
  error.textContent = "";
  notify.chats = null;
  notify.bot = null;
  renderChats();
  button.disabled = true;
  try {
    const answer = await sendJSON("POST", "/api/notify/discover", { secret: form.secret.value.trim() });
    if (answer.status !== 200) { error.textContent = await errorText(answer); return; }
    const found = await answer.json();
    if (!found.ok) { error.textContent = found.error || t("error"); return; }
    notify.bot = found.bot || null;
    notify.chats = found.chats || [];
    renderChats();
  } catch {
    error.textContent = t("error");
  } finally {
    button.disabled = false;
  }
});
$("chatsFound").addEventListener("click", (event) => {
  const button = event.target.closest("[data-chat]");
  const chat = button && notify.chats?.[Number(button.dataset.chat)];
  if (!chat) return;
  const form = $("notifyForm");
  form.target.value = chat.id;
  if (!form.label.value.trim()) form.label.value = [...(chat.title || "")].slice(0, 80).join("");
  form.label.focus();
});

$("notifyForm").addEventListener("submit", async (event) => {
  event.preventDefault();
  const form = event.target;
  const error = $("notifyFormErr");
  const submit = form.querySelector("[type=submit]");
  const body = { kind: "telegram", alarm_on: form.alarm.value, enabled: true, secret: form.secret.value.trim(),
                 target: form.target.value.trim(), label: form.label.value.trim() };
  if (notify.admin) body.tenant_id = form.tenant.value;
  error.textContent = "";
  submit.disabled = true;
  try {
    const answer = await sendJSON("POST", "/api/notify", body);
    if (answer.status !== 200) { error.textContent = await errorText(answer); return; }
    // The token is not kept in the page once it is stored.
    form.reset();
    notify.chats = null;
    notify.bot = null;
    renderChats();
    await loadChannels();
  } catch {
    error.textContent = t("error");
  } finally {
    submit.disabled = false;
  }
});
for (const button of notifyDlg.querySelectorAll("[data-close]")) button.addEventListener("click", () => notifyDlg.close());

