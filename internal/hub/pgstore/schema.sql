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
-- are read in the missing-is-NULL form, so an unset one hides everything instead of failing.
ALTER TABLE streams ENABLE ROW LEVEL SECURITY;
ALTER TABLE streams FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation ON streams;
CREATE POLICY tenant_isolation ON streams
    USING (current_setting('app.admin', true) = 'on'
           OR tenant_id = NULLIF(current_setting('app.current_tenant', true), '')::uuid)
    WITH CHECK (tenant_id = NULLIF(current_setting('app.current_tenant', true), '')::uuid);

ALTER TABLE events ENABLE ROW LEVEL SECURITY;
ALTER TABLE events FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation ON events;
CREATE POLICY tenant_isolation ON events
    USING (current_setting('app.admin', true) = 'on'
           OR tenant_id = NULLIF(current_setting('app.current_tenant', true), '')::uuid)
    WITH CHECK (tenant_id = NULLIF(current_setting('app.current_tenant', true), '')::uuid);

ALTER TABLE notify_channels ENABLE ROW LEVEL SECURITY;
ALTER TABLE notify_channels FORCE ROW LEVEL SECURITY;
DROP POLICY IF EXISTS tenant_isolation ON notify_channels;
CREATE POLICY tenant_isolation ON notify_channels
    USING (current_setting('app.admin', true) = 'on'
           OR tenant_id = NULLIF(current_setting('app.current_tenant', true), '')::uuid)
    WITH CHECK (tenant_id = NULLIF(current_setting('app.current_tenant', true), '')::uuid);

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
    USING (current_setting('app.admin', true) = 'on'
           OR tenant_id = NULLIF(current_setting('app.current_tenant', true), '')::uuid)
    WITH CHECK (tenant_id = NULLIF(current_setting('app.current_tenant', true), '')::uuid);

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
