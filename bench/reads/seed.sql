-- A fleet for the read benchmarks: 10 tenants x 10 agents x 20 streams (2,000 streams) and 30
-- days of history, 750 events per stream (1.5 million rows), ending at the moment of seeding.
-- Runs as the application role: row-level security is forced, so each tenant's rows are
-- written under that tenant's setting.
\set ON_ERROR_STOP on
BEGIN;
INSERT INTO tenants (name)
SELECT format('tenant-%s', lpad(t::text, 2, '0')) FROM generate_series(0, 9) t;
INSERT INTO probes (tenant_id, name, token_hash)
SELECT t.id, format('agent-%s', lpad(a::text, 2, '0')), md5(t.name || a)
FROM tenants t, generate_series(0, 9) a;

DO $$
DECLARE
    tenant record;
BEGIN
    FOR tenant IN SELECT id FROM tenants ORDER BY name LOOP
        PERFORM set_config('app.current_tenant', tenant.id::text, true);
        INSERT INTO streams (tenant_id, probe_id, source_id, name, health, mbps, updated_at)
        SELECT tenant.id, p.id, format('cam-%s', lpad(s::text, 2, '0')), format('Canal %s', s),
               'RECEIVING', 4.5,
               -- One agent in ten has been silent for two days.
               CASE WHEN p.name = 'agent-09' THEN now() - interval '2 days' ELSE now() END
        FROM probes p, generate_series(0, 19) s
        WHERE p.tenant_id = tenant.id;
        -- A tenant-wide window running now and one past window per agent.
        INSERT INTO maintenance (tenant_id, probe_id, starts_at, ends_at, note)
        VALUES (tenant.id, NULL, now() - interval '1 hour', now() + interval '1 hour', 'bench');
        INSERT INTO maintenance (tenant_id, probe_id, starts_at, ends_at, note)
        SELECT tenant.id, p.id, now() - interval '5 days', now() - interval '5 days' + interval '2 hours', 'bench'
        FROM probes p WHERE p.tenant_id = tenant.id;
    END LOOP;
END
$$;

-- Every stream cycles DEGRADED, RECEIVING, STALLED, RECEIVING, NO DATA: one change every 57.6
-- minutes, shifted per stream. Stored day by day and in time order within each tenant's share of
-- a day, as agents report them, so the table's pages hold the events of one time as they do in
-- a running hub.
DO $$
DECLARE
    day int;
    tenant record;
BEGIN
    FOR day IN 0..29 LOOP
        FOR tenant IN SELECT id FROM tenants ORDER BY name LOOP
            PERFORM set_config('app.current_tenant', tenant.id::text, true);
            INSERT INTO events (tenant_id, probe_id, source_id, kind, from_state, to_state, detail,
                                category, at)
            SELECT tenant.id, s.probe_id, s.source_id, 'transition',
                   (ARRAY['NO DATA', 'DEGRADED', 'RECEIVING', 'STALLED', 'RECEIVING'])[k % 5 + 1],
                   (ARRAY['DEGRADED', 'RECEIVING', 'STALLED', 'RECEIVING', 'NO DATA'])[k % 5 + 1],
                   'bench', (ARRAY['pcr_timing', '', 'cc_errors', '', ''])[k % 5 + 1],
                   now() - interval '30 days' + k * interval '57.6 minutes'
                       + (hashtext(s.probe_id::text || s.source_id) % 3000) * interval '1 second'
            FROM streams s, generate_series(day * 25, day * 25 + 24) k
            WHERE s.tenant_id = tenant.id
            ORDER BY k, s.probe_id, s.source_id;
        END LOOP;
    END LOOP;
END
$$;
COMMIT;
ANALYZE tenants, probes, streams, events, maintenance;
