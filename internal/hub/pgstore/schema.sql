-- The hub's schema. Run on every start as one request (one implicit transaction): every step is
-- safe to repeat, and brings an older database up to date.
--
-- Tenant isolation of streams, events, notify_channels and maintenance is row-level security
-- driven by two transaction-local settings the store sets from the authenticated identity:
-- app.current_tenant (a tenant id) and app.admin ('on' for reads across tenants). Security is
-- forced, so the owning application role is held to the policies as well.

CREATE TABLE IF NOT EXISTS tenants (
    id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    name       text NOT NULL UNIQUE,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS probes (
    id           uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id    uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    name         text NOT NULL,
    token_hash   text NOT NULL UNIQUE,
    created_at   timestamptz NOT NULL DEFAULT now(),
    last_seen_at timestamptz
);
ALTER TABLE probes ADD COLUMN IF NOT EXISTS revoked_at timestamptz;

-- Machine binding of an agent's token.
ALTER TABLE probes ADD COLUMN IF NOT EXISTS machine_id text;
ALTER TABLE probes ADD COLUMN IF NOT EXISTS machine_macs text[] NOT NULL DEFAULT '{}';
ALTER TABLE probes ADD COLUMN IF NOT EXISTS machine_source text;
ALTER TABLE probes ADD COLUMN IF NOT EXISTS machine_bound_at timestamptz;
ALTER TABLE probes ADD COLUMN IF NOT EXISTS machine_conflict_at timestamptz;
ALTER TABLE probes ADD COLUMN IF NOT EXISTS machine_conflicts integer NOT NULL DEFAULT 0;
-- Agents enrolled before this column may run software that sends no fingerprint, so they get
-- false; every agent enrolled afterwards must send one from its first report.
ALTER TABLE probes ADD COLUMN IF NOT EXISTS bind_required boolean NOT NULL DEFAULT false;
ALTER TABLE probes ALTER COLUMN bind_required SET DEFAULT true;
CREATE INDEX IF NOT EXISTS probes_machine_id ON probes (machine_id) WHERE machine_id IS NOT NULL;

ALTER TABLE probes ADD COLUMN IF NOT EXISTS agent_version text;
ALTER TABLE probes ADD COLUMN IF NOT EXISTS agent_version_at timestamptz;

CREATE TABLE IF NOT EXISTS streams (
    id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    probe_id   uuid NOT NULL REFERENCES probes(id) ON DELETE CASCADE,
    source_id  text NOT NULL,
    name       text NOT NULL DEFAULT '',
    uri        text NOT NULL DEFAULT '',
    health     text NOT NULL DEFAULT '',
    mbps       double precision NOT NULL DEFAULT 0,
    updated_at timestamptz NOT NULL DEFAULT now(),
    UNIQUE (probe_id, source_id)
);

CREATE TABLE IF NOT EXISTS events (
    id            bigserial PRIMARY KEY,
    tenant_id     uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    probe_id      uuid NOT NULL REFERENCES probes(id) ON DELETE CASCADE,
    source_id     text NOT NULL,
    kind          text NOT NULL DEFAULT '',
    from_state    text NOT NULL DEFAULT '',
    to_state      text NOT NULL DEFAULT '',
    detail        text NOT NULL DEFAULT '',
    category      text NOT NULL DEFAULT '',
    at            timestamptz NOT NULL,
    mbps          double precision NOT NULL DEFAULT 0,
    cc_errors     bigint NOT NULL DEFAULT 0,
    lost_estimate bigint NOT NULL DEFAULT 0,
    received_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_events_tenant_at ON events (tenant_id, at);
ALTER TABLE events ADD COLUMN IF NOT EXISTS category text NOT NULL DEFAULT '';

-- An agent may resend a batch after a lost answer, so events are deduplicated by their natural
-- key. The kind is part of it: a stop marker at the instant of a transition is a different
-- event. The older key without the kind only ever refused more, so dropping it is safe.
ALTER TABLE events DROP CONSTRAINT IF EXISTS events_probe_id_source_id_at_key;
CREATE UNIQUE INDEX IF NOT EXISTS uq_events_dedup ON events (probe_id, source_id, at, kind);

CREATE TABLE IF NOT EXISTS notify_channels (
    id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    kind       text NOT NULL,
    target     text NOT NULL,
    secret     text NOT NULL DEFAULT '',
    alarm_on   text NOT NULL DEFAULT 'any',
    enabled    boolean NOT NULL DEFAULT true,
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS idx_notify_tenant ON notify_channels (tenant_id);

CREATE TABLE IF NOT EXISTS users (
    id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  uuid REFERENCES tenants(id) ON DELETE CASCADE,
    username   text NOT NULL UNIQUE,
    pass_hash  text NOT NULL,
    role       text NOT NULL DEFAULT 'viewer',
    created_at timestamptz NOT NULL DEFAULT now()
);

-- Visible: the admin mode's rows of every tenant, else the current tenant's. Written: only the
-- current tenant's, so the admin mode can read and delete but never insert or update. Settings
-- are read in the missing-is-NULL form, so an unset one hides everything instead of failing, and
-- as sub-selects, so a statement reads them once rather than once per row.
ALTER TABLE streams ENABLE ROW LEVEL SECURITY;
ALTER TABLE streams FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation ON streams;
CREATE POLICY tenant_isolation ON streams
    USING ((SELECT current_setting('app.admin', true)) = 'on'
           OR tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid))
    WITH CHECK (tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid));

ALTER TABLE events ENABLE ROW LEVEL SECURITY;
ALTER TABLE events FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation ON events;
CREATE POLICY tenant_isolation ON events
    USING ((SELECT current_setting('app.admin', true)) = 'on'
           OR tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid))
    WITH CHECK (tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid));

ALTER TABLE notify_channels ENABLE ROW LEVEL SECURITY;
ALTER TABLE notify_channels FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation ON notify_channels;
CREATE POLICY tenant_isolation ON notify_channels
    USING ((SELECT current_setting('app.admin', true)) = 'on'
           OR tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid))
    WITH CHECK (tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid));

ALTER TABLE notify_channels ADD COLUMN IF NOT EXISTS label text NOT NULL DEFAULT '';
ALTER TABLE notify_channels ADD COLUMN IF NOT EXISTS last_ok_at timestamptz;
ALTER TABLE notify_channels ADD COLUMN IF NOT EXISTS last_error text NOT NULL DEFAULT '';
ALTER TABLE notify_channels ADD COLUMN IF NOT EXISTS last_error_at timestamptz;

-- Telegram is the only channel kind: rows of earlier kinds deliver nothing, and a kind whose
-- destination is a URL the server would fetch is not allowed. The delete needs the admin mode
-- (security is forced), or it would see no rows and the check would fail on the leftovers.
DO $$
BEGIN
    PERFORM set_config('app.admin', 'on', true);
    DELETE FROM notify_channels WHERE kind <> 'telegram';
    PERFORM set_config('app.admin', '', true);
    IF NOT EXISTS (
        SELECT 1 FROM pg_constraint
        WHERE conname = 'notify_channels_kind_telegram'
          AND conrelid = 'notify_channels'::regclass
    ) THEN
        ALTER TABLE notify_channels
            ADD CONSTRAINT notify_channels_kind_telegram CHECK (kind = 'telegram');
    END IF;
END
$$;

CREATE TABLE IF NOT EXISTS maintenance (
    id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    tenant_id  uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    probe_id   uuid REFERENCES probes(id) ON DELETE CASCADE,
    starts_at  timestamptz NOT NULL,
    ends_at    timestamptz NOT NULL CHECK (ends_at > starts_at),
    note       text NOT NULL DEFAULT '',
    created_by text NOT NULL DEFAULT '',
    created_at timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX IF NOT EXISTS maintenance_span ON maintenance (tenant_id, ends_at);
ALTER TABLE maintenance ENABLE ROW LEVEL SECURITY;
ALTER TABLE maintenance FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation ON maintenance;
CREATE POLICY tenant_isolation ON maintenance
    USING ((SELECT current_setting('app.admin', true)) = 'on'
           OR tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid))
    WITH CHECK (tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid));

-- Tenant and role are not copied here: they are read from the user on every request, so a
-- changed role or a deleted user takes effect at once.
CREATE TABLE IF NOT EXISTS telegram_links (
    tg_user_id   text PRIMARY KEY,
    chat_id      text NOT NULL,
    user_id      uuid NOT NULL UNIQUE REFERENCES users(id) ON DELETE CASCADE,
    tg_username  text NOT NULL DEFAULT '',
    created_at   timestamptz NOT NULL DEFAULT now(),
    last_used_at timestamptz
);

-- A channel that /avisos made for a person's private chat belongs to that person's link: when the
-- link goes (unlinked from either side, the account linked to another user, the user deleted) the
-- private alerts go with it.
ALTER TABLE notify_channels ADD COLUMN IF NOT EXISTS private_of text
    REFERENCES telegram_links(tg_user_id) ON DELETE CASCADE;
CREATE INDEX IF NOT EXISTS idx_notify_private_of ON notify_channels (private_of)
    WHERE private_of IS NOT NULL;

-- Read paths. Reads across all tenants take the recent events by time alone; reads of one tenant
-- name it explicitly (row-level security alone does not let the planner use tenant_id indexes).
-- The state in force before a window is one backward probe per stream of the events that carry
-- a health (markers are left out, however many follow the last transition).
CREATE INDEX IF NOT EXISTS idx_events_at ON events (at);
CREATE INDEX IF NOT EXISTS idx_events_health ON events (probe_id, source_id, at, id)
    WHERE kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35');
CREATE INDEX IF NOT EXISTS idx_streams_tenant ON streams (tenant_id);
-- The running windows of every tenant, which the notifier asks for again and again.
CREATE INDEX IF NOT EXISTS idx_maintenance_ends ON maintenance (ends_at);

-- Uptime of each stream per UTC day, kept so that month-long fleet reads need not walk a month of
-- events: a closed day whole, the current day up to its last hour that is over (a row then holds
-- fewer than 24 hours). Each row holds, per hour of its day, the nanoseconds monitored, available and
-- degraded from the day's start to the end of that hour (maintenance cut out, as in every uptime
-- figure), and the state in force at the end of that hour: '-' nothing known yet, 'x' after a
-- stop or removal, '0' to '5' a health. Rows are derived from the events by the server and are
-- deleted whenever something they were derived from changes (a late event, a deleted event, a
-- maintenance window); a read that finds a day missing derives it again.
CREATE TABLE IF NOT EXISTS uptime_days (
    tenant_id uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    probe_id  uuid NOT NULL REFERENCES probes(id) ON DELETE CASCADE,
    source_id text NOT NULL,
    day       timestamptz NOT NULL,
    monitored bigint[] NOT NULL,
    available bigint[] NOT NULL,
    degraded  bigint[] NOT NULL,
    states    text NOT NULL,
    PRIMARY KEY (probe_id, source_id, day)
);
CREATE INDEX IF NOT EXISTS idx_uptime_days_day ON uptime_days (day);
CREATE INDEX IF NOT EXISTS idx_uptime_days_tenant ON uptime_days (tenant_id, day);
ALTER TABLE uptime_days ENABLE ROW LEVEL SECURITY;
ALTER TABLE uptime_days FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation ON uptime_days;
CREATE POLICY tenant_isolation ON uptime_days
    USING ((SELECT current_setting('app.admin', true)) = 'on'
           OR tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid))
    WITH CHECK (tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid));

-- Incidents of each stream per closed UTC day, kept so that month-long incident pages need not walk a
-- month of events. A row is the walk over the day's events from a start with nothing open: the
-- time of its first closing event (a return to RECEIVING, a stop, a removal), whether a health
-- before it was unavailable, the incident opened before it (first_*: closed there, or open at the
-- day's end without one), the incident open at the day's end opened after it (last_*), and the
-- other incidents of the day, closed within it, as [category, count, nanoseconds open] in JSON.
-- A row depends on its day's events alone: it is deleted when one of them is stored late or
-- deleted, under the same lock as uptime_days, and derived again by the next read that needs it.
CREATE TABLE IF NOT EXISTS incident_days (
    tenant_id      uuid NOT NULL REFERENCES tenants(id) ON DELETE CASCADE,
    probe_id       uuid NOT NULL REFERENCES probes(id) ON DELETE CASCADE,
    source_id      text NOT NULL,
    day            timestamptz NOT NULL,
    first_close    timestamptz,
    unavailable    boolean NOT NULL,
    first_at       timestamptz,
    first_cause    text NOT NULL,
    first_category text NOT NULL,
    first_detail   text NOT NULL,
    first_outage   boolean NOT NULL,
    last_at        timestamptz,
    last_cause     text NOT NULL,
    last_category  text NOT NULL,
    last_detail    text NOT NULL,
    last_outage    boolean NOT NULL,
    closed         text NOT NULL,
    PRIMARY KEY (probe_id, source_id, day)
);
CREATE INDEX IF NOT EXISTS idx_incident_days_day ON incident_days (day);
CREATE INDEX IF NOT EXISTS idx_incident_days_tenant ON incident_days (tenant_id, day);
ALTER TABLE incident_days ENABLE ROW LEVEL SECURITY;
ALTER TABLE incident_days FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation ON incident_days;
CREATE POLICY tenant_isolation ON incident_days
    USING ((SELECT current_setting('app.admin', true)) = 'on'
           OR tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid))
    WITH CHECK (tenant_id = (SELECT NULLIF(current_setting('app.current_tenant', true), '')::uuid));

-- Whoever changes what a day was derived from takes the agent's summary lock in shared mode before
-- deleting its days; the server derives days holding it exclusively and reads the events only
-- then. So a day derived while a late event was being stored is either derived with the event or
-- deleted after it. (29812 marks these locks among the advisory locks.)
CREATE OR REPLACE FUNCTION uptime_days_lock(agents uuid[]) RETURNS void LANGUAGE sql AS $$
    SELECT pg_advisory_xact_lock_shared(29812, hashtext(a::text))
    FROM (SELECT DISTINCT a FROM unnest(agents) a ORDER BY a) agents_in_order;
$$;

-- A row covers length(states) hours from its day's start: 24 for a closed day, the hours already
-- over for the current one. An event changes the row that covers its time and every later row of
-- its stream, which are dropped. Events of the current hour drop nothing: no row covers it yet.
-- It also changes the incident day it falls on, if kept.
CREATE OR REPLACE FUNCTION uptime_days_after_insert() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM uptime_days_lock(ARRAY(SELECT DISTINCT probe_id FROM new_events));
    DELETE FROM uptime_days u
    USING (SELECT probe_id, source_id, min(at) AS first_at FROM new_events
           WHERE kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
           GROUP BY probe_id, source_id) n
    WHERE u.probe_id = n.probe_id AND u.source_id = n.source_id
      AND u.day > n.first_at - interval '24 hours'
      AND u.day + length(u.states) * interval '1 hour' > n.first_at;
    DELETE FROM incident_days d
    USING new_events n
    WHERE d.probe_id = n.probe_id AND d.source_id = n.source_id
      AND d.day = date_bin('1 day', n.at, timestamptz '1970-01-01 00:00:00+00')
      AND n.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35');
    RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS uptime_days_after_insert ON events;
CREATE TRIGGER uptime_days_after_insert AFTER INSERT ON events
    REFERENCING NEW TABLE AS new_events
    FOR EACH STATEMENT EXECUTE FUNCTION uptime_days_after_insert();

-- Deleted events change the days from the first of them up to the next remaining event of their
-- stream (retention keeps the state in force at its cut-off, so later days stay), and the
-- incident days they fall on.
CREATE OR REPLACE FUNCTION uptime_days_after_delete() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    PERFORM uptime_days_lock(ARRAY(SELECT DISTINCT probe_id FROM old_events));
    DELETE FROM uptime_days u
    USING (SELECT g.probe_id, g.source_id, g.first_at, next.at AS next_at
           FROM (SELECT probe_id, source_id, min(at) AS first_at, max(at) AS last_at
                 FROM old_events
                 WHERE kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
                 GROUP BY probe_id, source_id) g
           LEFT JOIN LATERAL (
               SELECT e.at FROM events e
               WHERE e.probe_id = g.probe_id AND e.source_id = g.source_id AND e.at >= g.last_at
                 AND e.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35')
               ORDER BY e.at LIMIT 1) next ON true) d
    WHERE u.probe_id = d.probe_id AND u.source_id = d.source_id
      AND u.day > d.first_at - interval '24 hours'
      AND u.day + length(u.states) * interval '1 hour' > d.first_at
      AND (d.next_at IS NULL OR u.day <= d.next_at);
    DELETE FROM incident_days d
    USING old_events o
    WHERE d.probe_id = o.probe_id AND d.source_id = o.source_id
      AND d.day = date_bin('1 day', o.at, timestamptz '1970-01-01 00:00:00+00')
      AND o.kind NOT IN ('audio_silence', 'audio_silence_end', 'scte35');
    RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS uptime_days_after_delete ON events;
CREATE TRIGGER uptime_days_after_delete AFTER DELETE ON events
    REFERENCING OLD TABLE AS old_events
    FOR EACH STATEMENT EXECUTE FUNCTION uptime_days_after_delete();

-- A window, new, changed or deleted, changes the days it covers of its agent or tenant.
CREATE OR REPLACE FUNCTION uptime_days_forget_window(tenant uuid, agent uuid,
                                                     starts timestamptz, ends timestamptz)
RETURNS void LANGUAGE plpgsql AS $$
BEGIN
    PERFORM uptime_days_lock(ARRAY(SELECT p.id FROM probes p
                                   WHERE p.tenant_id = tenant AND (agent IS NULL OR p.id = agent)));
    DELETE FROM uptime_days u
    WHERE u.tenant_id = tenant AND (agent IS NULL OR u.probe_id = agent)
      AND u.day < ends AND u.day > starts - interval '24 hours'
      AND u.day + length(u.states) * interval '1 hour' > starts;
END
$$;
CREATE OR REPLACE FUNCTION uptime_days_after_window() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF TG_OP IN ('INSERT', 'UPDATE') THEN
        PERFORM uptime_days_forget_window(NEW.tenant_id, NEW.probe_id, NEW.starts_at, NEW.ends_at);
    END IF;
    IF TG_OP IN ('UPDATE', 'DELETE') THEN
        PERFORM uptime_days_forget_window(OLD.tenant_id, OLD.probe_id, OLD.starts_at, OLD.ends_at);
    END IF;
    RETURN NULL;
END
$$;
DROP TRIGGER IF EXISTS uptime_days_after_window ON maintenance;
CREATE TRIGGER uptime_days_after_window AFTER INSERT OR UPDATE OR DELETE ON maintenance
    FOR EACH ROW EXECUTE FUNCTION uptime_days_after_window();

-- Dashboard sessions, Telegram link codes and the bot's update offsets, kept here so that a
-- restart ends none of them and every server on the database sees the same ones. Tokens and codes
-- are kept only as their SHA-256 in hex: a copy of these tables opens no session and links no
-- account. None of them is tenant data: a session and a code are looked up before any tenant is
-- known (the user's tenant comes from the user row), so they have no tenant policy, like users and
-- telegram_links; a user's deletion ends its sessions and codes through the foreign key.
CREATE TABLE IF NOT EXISTS sessions (
    token_hash   text PRIMARY KEY,
    user_id      uuid NOT NULL REFERENCES users(id) ON DELETE CASCADE,
    created_at   timestamptz NOT NULL DEFAULT now(),
    expires_at   timestamptz NOT NULL,
    last_used_at timestamptz NOT NULL DEFAULT now()
);
-- The bounds drop the oldest sessions of one user, and of all users.
CREATE INDEX IF NOT EXISTS sessions_user ON sessions (user_id, expires_at);
CREATE INDEX IF NOT EXISTS sessions_expires ON sessions (expires_at);

-- One pending code per user: a new one replaces the user's earlier code.
CREATE TABLE IF NOT EXISTS link_codes (
    code_hash  text PRIMARY KEY,
    user_id    uuid NOT NULL UNIQUE REFERENCES users(id) ON DELETE CASCADE,
    created_at timestamptz NOT NULL DEFAULT now(),
    expires_at timestamptz NOT NULL
);
CREATE INDEX IF NOT EXISTS link_codes_expires ON link_codes (expires_at);

-- Per bot token (its SHA-256), the first update not yet taken: an update is taken here before it
-- is handled, so after a crash it is never handled again, and every later one is still asked for.
CREATE TABLE IF NOT EXISTS bot_offsets (
    token_hash  text PRIMARY KEY,
    next_update bigint NOT NULL,
    updated_at  timestamptz NOT NULL DEFAULT now()
);

-- Leadership among the servers on this database: one row, on the database's clock. The term
-- comes from a sequence, so it only grows, across crashes too; every write a leader makes for
-- its role is fenced by holder and term. Not tenant data: no row-level security.
CREATE SEQUENCE IF NOT EXISTS leader_terms;
CREATE TABLE IF NOT EXISTS leader_lease (
    id         integer PRIMARY KEY CHECK (id = 1),
    holder     text NOT NULL,
    term       bigint NOT NULL,
    expires_at timestamptz NOT NULL
);
