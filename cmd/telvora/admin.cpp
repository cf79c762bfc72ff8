// The administration subcommands: tenants, agents and dashboard users. Each checks its own
// arguments, then opens the store, runs a few store operations, prints a short report on standard
// output and closes the store. Tokens and passwords go to standard output only, never into an
// error text.
#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cmd/telvora/commands.h"
#include "cmd/telvora/open_store.h"
#include "internal/platform/crypto.h"
#include "internal/platform/flags.h"
#include "internal/platform/text.h"
#include "internal/platform/times.h"

namespace telvora::cli {

namespace {

using platform::Error;
using platform::Quote;
using platform::Status;

constexpr const char* kDbHelp = "DSN de Postgres";
constexpr const char* kAgentTenantHelp = "tenant del agente";
constexpr std::size_t kGeneratedPasswordBytes = 9;  // 12 characters in URL-safe base64

// Parses args, exiting with 2 on an option error and 0 on -h, and returns the command's
// positional name: the first argument left after the options ("" when none; the rest are ignored).
std::string parse(platform::FlagSet& flags, Args args) {
    const std::vector<std::string> rest =
        flags.ParseOrExit(std::vector<std::string>(args.begin(), args.end()));
    return rest.empty() ? std::string() : rest.front();
}

// Opens the store, runs fn with it and closes it whatever fn returned. Store operations run
// without a time limit.
Status withStore(const std::string& db,
                 const std::function<Status(pgstore::Store&, const platform::Context&)>& fn) {
    const platform::Context ctx = platform::Context::Background();
    auto opened = OpenStore(ctx, db);
    if (!opened) {
        return opened.error();
    }
    std::unique_ptr<pgstore::Store> store = std::move(*opened);
    Status status = fn(*store, ctx);
    store->Close();
    return status;
}

// s padded with spaces on the right to width code points; longer texts are kept whole.
std::string padRight(std::string_view s, std::size_t width) {
    std::string padded(s);
    const std::size_t length = platform::RuneCount(s);
    if (length < width) {
        padded.append(width - length, ' ');
    }
    return padded;
}

// A stored name as the terminal may show it: whole when every code point is printable, else in its
// quoted form with escapes. Any dashboard user can name an agent, and a name holding an escape
// sequence or a newline would otherwise forge lines on the operator's terminal.
std::string shown(std::string_view name) {
    for (std::string_view rest = name; !rest.empty();) {
        const platform::DecodedRune decoded = platform::DecodeRune(rest);
        if ((decoded.rune == platform::kReplacementChar && decoded.size == 1) ||
            !platform::IsPrint(decoded.rune)) {
            return Quote(name);
        }
        rest.remove_prefix(decoded.size);
    }
    return std::string(name);
}

// "2024-03-05 14:07" in the process's local time zone.
std::string localMinute(platform::Time t) {
    const platform::LocalTime local = platform::SplitLocal(t);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local.year, local.month, local.day,
                       local.hour, local.minute);
}

// The one active agent of that name in the tenant. Names are not unique, so a command that acts
// on one agent refuses to guess among several; advice tells the operator where to choose.
struct TenantAgent {
    std::string tenant_id;
    pgstore::ProbeInfo agent;
};

platform::Result<TenantAgent> singleActive(pgstore::Store& store,
                                           const platform::Context& ctx,
                                           const std::string& tenant,
                                           const std::string& name,
                                           std::string_view advice) {
    auto tenant_id = store.TenantIDByName(ctx, tenant);
    if (!tenant_id) {
        return tenant_id.error();
    }
    auto probes = store.ListProbes(ctx, *tenant_id);
    if (!probes) {
        return probes.error();
    }
    std::vector<pgstore::ProbeInfo> matches;
    for (pgstore::ProbeInfo& probe : *probes) {
        if (!probe.Revoked && probe.Name == name) {
            matches.push_back(std::move(probe));
        }
    }
    if (matches.empty()) {
        return Error::New(
            fmt::format("no hay agente activo {} en el tenant {}", Quote(name), Quote(tenant)));
    }
    if (matches.size() > 1) {
        return Error::New(fmt::format("hay {} agentes activos llamados {}; {}", matches.size(),
                                      Quote(name), advice));
    }
    return TenantAgent{std::move(*tenant_id), std::move(matches.front())};
}

}  // namespace

Status TenantAdd(Args args) {
    platform::FlagSet flags("tenant-add");
    std::string db;
    flags.StringVar(&db, "db", "", kDbHelp);
    const std::string name = parse(flags, args);
    if (name.empty()) {
        return Error::New("uso: telvora tenant-add -db <dsn> <nombre>");
    }
    return withStore(db, [&](pgstore::Store& store, const platform::Context& ctx) -> Status {
        auto id = store.CreateTenant(ctx, name);
        if (!id) {
            return id.error();
        }
        fmt::print("tenant {} listo (id {})\n", Quote(name), *id);
        return {};
    });
}

Status AgentAdd(Args args) {
    platform::FlagSet flags("agent-add");
    std::string db;
    std::string tenant;
    flags.StringVar(&db, "db", "", kDbHelp);
    flags.StringVar(&tenant, "tenant", "", "nombre del tenant al que pertenece el agente");
    const std::string name = parse(flags, args);
    if (name.empty() || tenant.empty()) {
        return Error::New("uso: telvora agent-add -db <dsn> -tenant <nombre> <nombre-agente>");
    }
    return withStore(db, [&](pgstore::Store& store, const platform::Context& ctx) -> Status {
        auto token = store.CreateProbe(ctx, tenant, name);
        if (!token) {
            return token.error();
        }
        fmt::print("agente {} enrolado en el tenant {}.\n\n", Quote(name), Quote(tenant));
        fmt::print("token (guardalo — no se vuelve a mostrar):\n  {}\n\n", *token);
        fmt::print(
            "en el agente:\n  senrika -web :8080 -hub <URL-del-central> -hub-token {} "
            "-agent-name {} ...\n",
            *token, name);
        return {};
    });
}

Status AgentLs(Args args) {
    platform::FlagSet flags("agent-ls");
    std::string db;
    std::string tenant;
    flags.StringVar(&db, "db", "", kDbHelp);
    flags.StringVar(&tenant, "tenant", "", "tenant a listar (vacío = todas)");
    parse(flags, args);
    return withStore(db, [&](pgstore::Store& store, const platform::Context& ctx) -> Status {
        std::string tenant_id;
        if (!tenant.empty()) {
            auto id = store.TenantIDByName(ctx, tenant);
            if (!id) {
                return id.error();
            }
            tenant_id = std::move(*id);
        }
        auto probes = store.ListProbes(ctx, tenant_id);
        if (!probes) {
            return probes.error();
        }
        if (probes->empty()) {
            fmt::print("(sin agentes)\n");
            return {};
        }
        for (const pgstore::ProbeInfo& probe : *probes) {
            fmt::print("{}  {}  {}  visto:{}  [{}]\n", probe.ID, padRight(shown(probe.Name), 22),
                       padRight(probe.Revoked ? "revocada" : "activa", 9),
                       probe.LastSeen ? localMinute(*probe.LastSeen) : "nunca",
                       shown(probe.Tenant));
        }
        return {};
    });
}

Status AgentRm(Args args) {
    platform::FlagSet flags("agent-rm");
    std::string db;
    std::string tenant;
    bool hard = false;
    flags.StringVar(&db, "db", "", kDbHelp);
    flags.StringVar(&tenant, "tenant", "", kAgentTenantHelp);
    flags.BoolVar(&hard, "hard", false,
                  "ELIMINAR (borra el historial, cascadea) en vez de dar de baja");
    const std::string name = parse(flags, args);
    if (name.empty() || tenant.empty()) {
        return Error::New("uso: telvora agent-rm -db <dsn> -tenant <n> [-hard] <nombre-agente>");
    }
    return withStore(db, [&](pgstore::Store& store, const platform::Context& ctx) -> Status {
        auto tenant_id = store.TenantIDByName(ctx, tenant);
        if (!tenant_id) {
            return tenant_id.error();
        }
        auto probes = store.ListProbes(ctx, *tenant_id);
        if (!probes) {
            return probes.error();
        }
        // Every agent of that name is affected: names are not unique.
        int count = 0;
        for (const pgstore::ProbeInfo& probe : *probes) {
            if (probe.Name != name || (!hard && probe.Revoked)) {
                continue;
            }
            auto done = store.RevokeProbe(ctx, *tenant_id, probe.ID, hard);
            if (!done) {
                return done.error();
            }
            count += *done ? 1 : 0;
        }
        if (count == 0) {
            return Error::New(fmt::format("no hay agente {} para {} en el tenant {}", Quote(name),
                                          hard ? "eliminar" : "dar de baja", Quote(tenant)));
        }
        fmt::print("{} agente(s) {} {} en el tenant {}\n", count, Quote(name),
                   hard ? "eliminada(s) con su historial" : "dada(s) de baja (conserva historial)",
                   Quote(tenant));
        return {};
    });
}

Status AgentRotate(Args args) {
    platform::FlagSet flags("agent-rotate");
    std::string db;
    std::string tenant;
    flags.StringVar(&db, "db", "", kDbHelp);
    flags.StringVar(&tenant, "tenant", "", kAgentTenantHelp);
    const std::string name = parse(flags, args);
    if (name.empty() || tenant.empty()) {
        return Error::New("uso: telvora agent-rotate -db <dsn> -tenant <n> <nombre-agente>");
    }
    return withStore(db, [&](pgstore::Store& store, const platform::Context& ctx) -> Status {
        auto found =
            singleActive(store, ctx, tenant, name, "rotá desde el dashboard (por id) para elegir");
        if (!found) {
            return found.error();
        }
        auto rotation = store.RotateProbe(ctx, found->tenant_id, found->agent.ID);
        if (!rotation) {
            return rotation.error();
        }
        if (!rotation->Done) {
            return Error::New(fmt::format("no se pudo rotar {}", Quote(name)));
        }
        fmt::print("token de {} rotado — el viejo dejó de funcionar.\n\n", Quote(rotation->Name));
        fmt::print("token nuevo (guardalo, no se vuelve a mostrar):\n  {}\n\n", rotation->Token);
        fmt::print("re-provisioná el agente con ese token (mismo -agent-name {}).\n",
                   shown(rotation->Name));
        return {};
    });
}

Status AgentSet(Args args) {
    platform::FlagSet flags("agent-set");
    std::string db;
    std::string tenant;
    bool rebind = false;
    flags.StringVar(&db, "db", "", kDbHelp);
    flags.StringVar(&tenant, "tenant", "", kAgentTenantHelp);
    flags.BoolVar(&rebind, "rebind", false,
                  "soltar la máquina a la que está vinculado (cambio de hardware); el próximo "
                  "reporte fija la nueva");
    const std::string name = parse(flags, args);
    if (name.empty() || tenant.empty()) {
        return Error::New("uso: telvora agent-set -db <dsn> -tenant <n> [-rebind] <nombre-agente>");
    }
    if (!rebind) {
        return Error::New("nada que cambiar: pasá -rebind");
    }
    return withStore(db, [&](pgstore::Store& store, const platform::Context& ctx) -> Status {
        auto found =
            singleActive(store, ctx, tenant, name, "gestionalos desde el dashboard (por id)");
        if (!found) {
            return found.error();
        }
        auto done = store.RebindProbe(ctx, found->agent.ID);
        if (!done) {
            return done.error();
        }
        if (!*done) {
            return Error::New(fmt::format("no se pudo re-vincular {}", Quote(name)));
        }
        fmt::print("agente {} sin máquina vinculada: el próximo reporte fija la nueva.\n",
                   Quote(name));
        return {};
    });
}

Status UserAdd(Args args) {
    platform::FlagSet flags("user-add");
    std::string db;
    std::string tenant;
    std::string role;
    std::string pass;
    flags.StringVar(&db, "db", "", kDbHelp);
    flags.StringVar(&tenant, "tenant", "",
                    "tenant del usuario (vacío = admin global, ve toda la flota)");
    flags.StringVar(&role, "role", "",
                    "admin | viewer (default: admin sin tenant, viewer con tenant)");
    flags.StringVar(&pass, "pass", "", "clave (si se omite, se genera una y se muestra)");
    const std::string name = parse(flags, args);
    if (name.empty()) {
        return Error::New(
            "uso: telvora user-add -db <dsn> [-tenant <n>] [-role <r>] [-pass <clave>] <usuario>");
    }
    if (role.empty()) {
        role = tenant.empty() ? "admin" : "viewer";
    }
    // An empty -pass counts as omitted: a user is never created without a password. The
    // generated one is drawn before the store is opened, so a failing random source touches
    // nothing.
    const bool generated = pass.empty();
    if (generated) {
        auto bytes = platform::RandomBytes(kGeneratedPasswordBytes);
        if (!bytes) {
            return bytes.error();
        }
        pass = platform::Base64URL(*bytes);
    }
    return withStore(db, [&](pgstore::Store& store, const platform::Context& ctx) -> Status {
        if (Status created = store.CreateUser(ctx, tenant, name, pass, role); !created) {
            return created;
        }
        fmt::print("usuario {} creado (rol {}, {})\n", Quote(name), role,
                   tenant.empty() ? "admin global" : "tenant " + tenant);
        if (generated) {
            fmt::print("clave generada: {}\n", pass);
        }
        return {};
    });
}

}  // namespace telvora::cli
