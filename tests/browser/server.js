// Starts a real `telvora serve` on a fresh database for the browser tests, seeds it with the admin
// commands and feeds it agent reports. Run directly (`node server.js [--big]`) it keeps the server up
// and prints the address and the logins, for looking at the pages by hand.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdtempSync, rmSync } from "node:fs";
import net from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, "../..");
export const telvora = process.env.TELVORA_BIN || path.join(root, "build/cmd/telvora/telvora");
export const agentsim = process.env.AGENTSIM_BIN || path.join(root, "build/tools/agentsim/agentsim");
export const fakebot = process.env.FAKEBOT_BIN || path.join(root, "build/tests/support/fakebot");
export const chromiumPath = process.env.CHROMIUM || "/usr/bin/chromium";

export const ADMIN = { username: "admin", password: "admin-clave-1" };
export const VIEWER = { username: "visor", password: "visor-clave-1", tenant: "Acme Media" };

// The DSN of another database on the same server: the URL's path, or dbname= in key=value form.
function withDatabase(dsn, name) {
  if (/^postgres(ql)?:\/\//.test(dsn)) {
    const url = new URL(dsn);
    url.pathname = "/" + name;
    return url.toString();
  }
  return /\bdbname=\S+/.test(dsn) ? dsn.replace(/\bdbname=\S+/, `dbname=${name}`) : `${dsn} dbname=${name}`;
}

function psql(dsn, sql) {
  execFileSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", dsn, "-c", sql], { stdio: ["ignore", "ignore", "pipe"] });
}

function admin(dsn, ...args) {
  const [command, ...rest] = args;
  return execFileSync(telvora, [command, "-db", dsn, ...rest], { encoding: "utf8" });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function waitHealthy(url, child) {
  const deadline = Date.now() + 20000;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`telvora serve ended with ${child.exitCode}`);
    try {
      if ((await fetch(url + "/healthz")).ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  throw new Error("telvora serve did not answer /healthz");
}

// The fake Telegram Bot API of the test tree, so that nothing the server sends reaches Telegram.
// control() drives it (scripted answers, pushed updates, recorded calls; see its header).
async function startFakebot() {
  const child = spawn(fakebot, [], { stdio: ["ignore", "pipe", "pipe"] });
  const port = await new Promise((resolve, reject) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      if (out.includes("\n")) resolve(Number(out.trim()));
    });
    child.once("exit", (code) => reject(new Error(`fakebot ended with ${code}`)));
  });
  const url = `http://127.0.0.1:${port}`;
  return {
    url,
    async control(path, body) {
      const answer = await fetch(url + "/_control/" + path, body === undefined ? {} :
        { method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
      if (answer.status !== 200) throw new Error(`fakebot ${path}: ${answer.status} ${await answer.text()}`);
      return answer.json();
    },
    stop() {
      if (child.exitCode === null) child.kill("SIGTERM");
    },
  };
}

const iso = (ms) => new Date(ms).toISOString();

// One agent's report: every stream's history as [seconds ago, health, category] steps, turned into
// transitions, plus the heartbeat with the last state of each.
export function batchFor(agentName, streams, now = Date.now()) {
  const events = [];
  const heartbeat = [];
  for (const stream of streams) {
    let from = "CONNECTING";
    const first = stream.steps[0][0];
    events.push({ kind: "start", source: stream.source, name: stream.name, from, to: from, at: iso(now - first * 1000 - 1000),
                  metrics: { mbps: 0, cc_errors: 0, lost_estimate: 0 } });
    for (const [ago, to, category] of stream.steps) {
      events.push({ kind: "transition", source: stream.source, name: stream.name, from, to, at: iso(now - ago * 1000),
                    ...(category ? { category, detail: `problema ${category}` } : {}),
                    metrics: { mbps: to === "RECEIVING" ? 5.2 : 0, cc_errors: 0, lost_estimate: 0 } });
      from = to;
    }
    heartbeat.push({ source: stream.source, name: stream.name, uri: stream.uri, health: from, mbps: from === "RECEIVING" ? 5.2 : 0, at: iso(now) });
  }
  return { probe: agentName, sent_at: iso(now), heartbeat, events, version: streams.version,
           machine: { id: `machine-${agentName}`, macs: ["02:00:00:00:00:01"], source: "browser-test" } };
}

// A small fleet with every kind of trouble: Acme (two agents) and Beta (one agent whose stream
// flapped 120 times in the last day, so the incident list passes its cap).
function fixtureFleet() {
  const hour = 3600, day = 24 * hour;
  const since = 6.5 * day;
  const acmeNorte = [
    { source: "src-01", name: "Canal 1", uri: "udp://239.1.1.1:1234", steps: [[since, "RECEIVING"]] },
    { source: "src-02", name: "Noticias 24", uri: "srt://10.0.0.2:9000", steps: [[since, "RECEIVING"], [2 * hour, "DOWN", "source_cut"]] },
    { source: "src-03", name: "Deportes HD", uri: "udp://239.1.1.3:1234", steps: [[since, "RECEIVING"], [hour, "DEGRADED", "pcr_timing"]] },
    { source: "src-04", name: "Radio Uno", uri: "https://cdn.example.net/radio1.m3u8", steps: [[since, "RECEIVING"], [4 * day, "DOWN", "packet_loss"], [4 * day - 3 * hour, "RECEIVING"], [3 * hour, "STALLED", "hls_stale"]] },
    { source: "src-05", name: "Música", uri: "udp://239.1.1.5:1234", steps: [[since, "RECEIVING"], [600, "NO DATA"]] },
    { source: "src-06", name: "Cine", uri: "udp://239.1.1.6:1234", steps: [[since, "RECEIVING"], [2 * day, "DEGRADED", "crc"], [2 * day - 2 * hour, "RECEIVING"], [5 * hour, "DOWN", "packet_loss"], [4 * hour, "RECEIVING"]] },
  ];
  acmeNorte.version = "v2026.03.10.abc1234";
  const acmeSur = [1, 2, 3, 4].map((n) => ({ source: `sur-${n}`, name: `Sur ${n}`, uri: `udp://239.2.2.${n}:1234`, steps: [[since, "RECEIVING"]] }));
  acmeSur.version = "v2026.01.05.0ff1ce0";
  const flaps = [[since, "RECEIVING"], [5 * day, "DOWN", "srt_link"], [5 * day - 20 * hour, "RECEIVING"]];
  for (let idx = 0; idx < 120; idx++) {
    const at = 20 * hour - idx * 600;
    flaps.push([at, "DOWN", idx % 3 ? "no_connect" : "srt_link"], [at - 60, "RECEIVING"]);
  }
  const betaCentral = [
    { source: "b-01", name: "Beta Señal", uri: "srt://beta.example.net:9000", steps: flaps },
    { source: "b-02", name: "Beta Dos", uri: "udp://239.3.3.2:1234", steps: [[since, "RECEIVING"]] },
  ];
  betaCentral.version = "v2026.03.10.abc1234";
  return [
    { tenant: "Acme Media", name: "acme-norte", streams: acmeNorte },
    { tenant: "Acme Media", name: "acme-sur", streams: acmeSur },
    { tenant: "Beta TV", name: "beta-central", streams: betaCentral },
  ];
}

// An agent whose reports carry what never wraps: a version with a full commit hash, an SRT address
// as a stream's source, unbroken names and category keys this page has no label for.
function longValuesFleet() {
  const hour = 3600, since = 3 * 24 * hour;
  const streams = [
    { source: "srt://[2001:db8:85a3::8a2e:370:7334]:9000?streamid=#!::r=live/canal-internacional-hd,m=request&latency=2000",
      name: "CanalInternacionalDeNoticiasVeinticuatroHorasAltaDefinición", uri: "srt://[2001:db8:85a3::8a2e:370:7334]:9000?streamid=#!::r=live/canal-internacional-hd,m=request&latency=2000",
      steps: [[since, "RECEIVING"], [hour, "DEGRADED", "audio_loudness_out_of_range_ebu_r128_short_term"]] },
    { source: "srt://transmisiones-satelitales.proveedor-de-contenidos.example.net:10080?mode=caller",
      name: "Señal de respaldo", uri: "srt://transmisiones-satelitales.proveedor-de-contenidos.example.net:10080?mode=caller",
      steps: [[since, "RECEIVING"], [2 * hour, "DOWN", "upstream_transcoder_license_expired_on_primary_node"]] },
  ];
  streams.version = "v2026.03.12.9f8e7d6c5b4a39281706f5e4d3c2b1a098765432-dirty+build.20260312T101500Z";
  return [{ tenant: "Gamma Broadcasting Internacional de Señales Satelitales S.A.",
            name: "gamma-encoder-rack07-sala-de-control-principal-edificio-norte", streams }];
}

export async function ingest(url, token, batch) {
  const answer = await fetch(url + "/api/v1/ingest", {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify(batch),
  });
  if (answer.status !== 200) throw new Error(`ingest ${answer.status}: ${await answer.text()}`);
}

// Starts the server on a database of its own. With big, 100 agents × 20 streams more are enrolled
// and fed by agentsim (2,000 streams); with longValues, the agent of longValuesFleet joins the fleet;
// with telegramToken, the server has a Telegram bot of its own (on the fake Bot API) with that token.
export async function startServer({ big = false, longValues = false, telegramToken = "" } = {}) {
  const baseDsn = process.env.TELVORA_TEST_DB;
  if (!baseDsn) throw new Error("TELVORA_TEST_DB is not set");
  const dbName = `telvora_browser_${process.pid}_${randomBytes(4).toString("hex")}`;
  psql(baseDsn, `CREATE DATABASE ${dbName}`);
  const dsn = withDatabase(baseDsn, dbName);
  const work = mkdtempSync(path.join(tmpdir(), "telvora-browser-"));
  let child = null, bot = null;
  const stop = async () => {
    bot?.stop();
    if (child && child.exitCode === null) {
      const ended = new Promise((resolve) => child.once("exit", resolve));
      child.kill("SIGTERM");
      await Promise.race([ended, new Promise((resolve) => setTimeout(resolve, 5000))]);
      if (child.exitCode === null) child.kill("SIGKILL");
    }
    try {
      psql(baseDsn, `DROP DATABASE IF EXISTS ${dbName} WITH (FORCE)`);
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  };
  try {
    const fleet = longValues ? [...fixtureFleet(), ...longValuesFleet()] : fixtureFleet();
    const tokens = {};
    for (const tenant of new Set(fleet.map((agent) => agent.tenant))) admin(dsn, "tenant-add", tenant);
    for (const agent of fleet) {
      const printed = admin(dsn, "agent-add", "-tenant", agent.tenant, agent.name);
      tokens[agent.name] = /token \(guardalo[^\n]*\n\s*(\S+)/.exec(printed)[1];
    }
    admin(dsn, "user-add", "-pass", ADMIN.password, ADMIN.username);
    admin(dsn, "user-add", "-tenant", VIEWER.tenant, "-pass", VIEWER.password, VIEWER.username);

    bot = await startFakebot();
    const port = await freePort();
    const url = `http://127.0.0.1:${port}`;
    child = spawn(telvora, ["serve", "-db", dsn, "-listen", `127.0.0.1:${port}`, "-agent-timeout", "2h"],
                  { stdio: ["ignore", "ignore", "pipe"],
                    env: { ...process.env, TELVORA_TELEGRAM_API: bot.url, TELVORA_TELEGRAM_TOKEN: telegramToken } });
    let log = "";
    child.stderr.on("data", (chunk) => { log = (log + chunk).slice(-4000); });
    await waitHealthy(url, child).catch((error) => { throw new Error(`${error.message}\n${log}`); });

    for (const agent of fleet) await ingest(url, tokens[agent.name], batchFor(agent.name, agent.streams));
    if (big) {
      const tokenFile = path.join(work, "tokens");
      execFileSync(agentsim, ["-url", url, "-enroll", "100", "-telvora", telvora, "-db", dsn, "-tenant", "Flota grande",
                              "-save-tokens", tokenFile, "-streams", "20", "-events", "4", "-batches", "400",
                              "-duration", "60s"], { stdio: "ignore" });
    }
    return { url, dsn, tokens, bot, stop, log: () => log };
  } catch (error) {
    await stop();
    throw error;
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const server = await startServer({ big: process.argv.includes("--big"), longValues: process.argv.includes("--long") });
  console.log(`${server.url}  (${ADMIN.username} / ${ADMIN.password}, ${VIEWER.username} / ${VIEWER.password}); Bot API ${server.bot.url}`);
  const end = async () => { await server.stop(); process.exit(0); };
  process.on("SIGINT", end);
  process.on("SIGTERM", end);
}
