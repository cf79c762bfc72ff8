-- One stream of tenant-03 that changed state 10,000 times over the last 30 days (every 4.32
-- minutes), on an agent of its own, for the stream page's read. Run after seed.sql.
\set ON_ERROR_STOP on
BEGIN;
INSERT INTO probes (tenant_id, name, token_hash)
SELECT id, 'agent-flap', md5('agent-flap') FROM tenants WHERE name = 'tenant-03';
SELECT set_config('app.current_tenant', id::text, true) FROM tenants WHERE name = 'tenant-03';
INSERT INTO streams (tenant_id, probe_id, source_id, name, health, mbps, updated_at)
SELECT p.tenant_id, p.id, 'cam-flap', 'Canal inestable', 'RECEIVING', 4.5, now()
FROM probes p WHERE p.name = 'agent-flap';
INSERT INTO events (tenant_id, probe_id, source_id, kind, from_state, to_state, detail, category, at)
SELECT p.tenant_id, p.id, 'cam-flap', 'transition',
       (ARRAY['RECEIVING', 'DOWN'])[k % 2 + 1], (ARRAY['DOWN', 'RECEIVING'])[k % 2 + 1],
       'bench', (ARRAY['source_cut', ''])[k % 2 + 1],
       now() - interval '30 days' + k * interval '259.2 seconds'
FROM probes p, generate_series(0, 9999) k
WHERE p.name = 'agent-flap';
COMMIT;
ANALYZE probes, streams, events;
