// `telvora serve`: reads the options, opens the store, builds every service, serves until a signal.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "cmd/telvora/commands.h"
#include "cmd/telvora/metrics.h"
#include "cmd/telvora/open_store.h"
#include "cmd/telvora/retention.h"
#include "cmd/telvora/signals.h"
#include "cmd/telvora/summaries_task.h"
#include "cmd/telvora/version.h"
#include "internal/audit/origin.h"
#include "internal/audit/proxies.h"
#include "internal/hub/alerts/notifier.h"
#include "internal/hub/bot/bot.h"
#include "internal/hub/ingest/handler.h"
#include "internal/hub/leader/leader.h"
#include "internal/hub/stores.h"
#include "internal/hub/web/dashboard.h"
#include "internal/hub/web/report.h"
#include "internal/hub/web/sessions.h"
#include "internal/loginlimit/limiter.h"
#include "internal/notify/chat/chat.h"
#include "internal/platform/clock.h"
#include "internal/platform/cpus.h"
#include "internal/platform/flags.h"
#include "internal/platform/http/server.h"

namespace telvora::cli {

namespace {

using namespace std::chrono_literals;
namespace http = platform::http;

constexpr const char* kDefaultInstallURL = "https://get.telvora.dev/instalar-agente.sh";

struct ServeOptions {
    std::string db;
    std::string listen;
    std::string tls_cert;
    std::string tls_key;
    std::string install_url;
    platform::Duration agent_timeout{};
    bool metrics = false;
    std::string metrics_token;
    bool notify = true;
    std::string public_url;
    std::string telegram_token;
    bool telegram_bot = true;
    platform::Duration notify_for{};
    platform::Duration notify_group{};
    platform::Duration notify_repeat{};
    std::string trusted_proxies;
    platform::Duration retention{};
};

ServeOptions parseOptions(Args args) {
    ServeOptions options;
    platform::FlagSet flags("serve");
    flags.StringVar(&options.db, "db", "",
                    "DSN de Postgres (rol de la app, no superusuario); o env TELVORA_DB");
    flags.StringVar(&options.listen, "listen", ":8090", "dirección de escucha");
    flags.StringVar(&options.tls_cert, "tls-cert", "",
                    "certificado TLS en PEM (con -tls-key habilita HTTPS)");
    flags.StringVar(&options.tls_key, "tls-key", "", "clave privada TLS en PEM");
    flags.StringVar(&options.install_url, "install-url", "",
                    fmt::format("URL del script instalador de agentes para el comando 'Agregar "
                                "agente' (default {})",
                                kDefaultInstallURL));
    // Two names over one setting: whichever is given last wins.
    flags.DurationVar(&options.agent_timeout, "agent-timeout", 90s,
                      "sin reportar por más de esto, un agente se marca silencioso/offline "
                      "(dead-man switch)");
    flags.DurationVar(&options.agent_timeout, "probe-timeout", 90s,
                      "(alias de -agent-timeout, compatibilidad)");
    flags.BoolVar(&options.metrics, "metrics", false,
                  "exponer /metrics (Prometheus) con el estado de los agentes; sin -metrics-token "
                  "queda cerrado (503)");
    flags.StringVar(&options.metrics_token, "metrics-token", "",
                    "token Bearer que exige /metrics (Prometheus: authorization.credentials); "
                    "mejor por env TELVORA_METRICS_TOKEN. \"off\" lo sirve sin auth — solo si el "
                    "puerto está acotado por red: lista tenants y agentes");
    flags.BoolVar(&options.notify, "notify", true,
                  "avisos a chat (Telegram) por cliente, configurables en el dashboard");
    flags.StringVar(&options.public_url, "public-url", "",
                    "URL pública del dashboard, para el link de los avisos (ej. "
                    "https://telvora.example.com)");
    flags.StringVar(&options.telegram_token, "telegram-token", "",
                    "token del bot PROPIO del central (BotFather), para que cada usuario le hable "
                    "en privado tras vincular su cuenta desde el tablero; mejor por env "
                    "TELVORA_TELEGRAM_TOKEN (un argumento se ve en ps)");
    flags.BoolVar(&options.telegram_bot, "telegram-bot", true,
                  "el bot de Telegram además contesta comandos (/estado, /problemas, /incidentes, "
                  "/sla, /reporte, /agentes) en los chats vinculados; requiere -notify");
    flags.DurationVar(&options.notify_for, "notify-for", 3min,
                      "el problema debe sostenerse esto antes de avisar (antiflapping); 0 = avisar "
                      "al instante");
    flags.DurationVar(&options.notify_group, "notify-group", 30s,
                      "ventana de agrupación: junta la ráfaga en un solo mensaje");
    flags.DurationVar(&options.notify_repeat, "notify-repeat", 4h,
                      "recordatorio de lo que sigue abierto; 0 = sin recordatorio");
    flags.StringVar(&options.trusted_proxies, "trusted-proxies", "",
                    "reverse proxies/gateway de adelante (lista separada por comas, CIDR o IP "
                    "suelta). El freno del login cuenta fallos por IP: sin esto, detrás de un "
                    "gateway todos comparten la IP del gateway y un atacante bloquea el login de "
                    "todos. Con esto se lee X-Forwarded-For, SOLO si la conexión viene de una de "
                    "estas direcciones");
    flags.DurationVar(&options.retention, "retention", 0s,
                      "retención de eventos en la DB (ej. 4320h = 180 días); 0 = conservar todo. "
                      "Conserva siempre el último evento de cada stream");
    flags.ParseOrExit(std::vector<std::string>(args.begin(), args.end()));
    return options;
}

void registerBaseRoutes(http::Router& router) {
    router.HandleInline("/healthz", [](http::Request&, http::Response& response) {
        response.SetHeader("Content-Type", "text/plain; charset=utf-8");
        response.SetBody("ok\n");
    });
    router.HandleInline("/version", [](http::Request&, http::Response& response) {
        response.SetHeader("Content-Type", "text/plain; charset=utf-8");
        response.SetBody(fmt::format("telvora {}\n", kBuildVersion));
    });
    router.HandleInline("/favicon.ico",
                        [](http::Request&, http::Response& response) { response.SetStatus(204); });
}

// The option's value, or the environment variable's when the option is empty.
std::string optionOrEnv(const std::string& option, const char* variable) {
    if (!option.empty()) {
        return option;
    }
    const char* value = std::getenv(variable);
    return value != nullptr ? value : "";
}

void printWarning(std::string_view line) { fmt::print(stderr, "{}\n", line); }

// The notifier's loop on its own thread. It ends when the process context is cancelled or this
// object is destroyed: its context is cancelled first, so a Telegram call in flight is abandoned
// instead of holding the exit for its whole time-out.
class NotifierLoop {
public:
    NotifierLoop(hub::alerts::Notifier& notifier, const platform::Context& process)
        : stop_(process), thread_([&notifier, ctx = stop_.context()](std::stop_token stop) {
              notifier.Run(ctx, std::move(stop));
          }) {}
    ~NotifierLoop() { stop_.Cancel(); }

private:
    platform::CancelSource stop_;
    std::jthread thread_;
};

// The election's loop on its own thread: it takes and renews the lease until the process
// context is cancelled or this object is destroyed, then gives the lease up.
class ElectionLoop {
public:
    ElectionLoop(hub::leader::Leadership& leadership, const platform::Context& process)
        : stop_(process), thread_([&leadership, ctx = stop_.context()](std::stop_token stop) {
              leadership.Run(ctx, std::move(stop));
          }) {}
    ~ElectionLoop() { stop_.Cancel(); }

private:
    platform::CancelSource stop_;
    std::jthread thread_;
};

// How long a stream or agent may stay silent before the dashboard and the bot call it stale or
// offline. -agent-timeout 0s turns off the notifier's silent-agent check, not the readings: they
// keep 90 s.
platform::Duration staleAfter(const ServeOptions& options) {
    return options.agent_timeout > platform::Duration::zero() ? options.agent_timeout
                                                              : platform::Duration(90s);
}

// The bot with the server's own token from -telegram-token or TELVORA_TELEGRAM_TOKEN, and
// Telegram's short-link address from TELVORA_TELEGRAM_LINK.
std::unique_ptr<hub::bot::Bot> newBot(const ServeOptions& options, hub::BotStore& store) {
    hub::bot::BotSettings settings;
    settings.public_url = options.public_url;
    settings.stale_after = staleAfter(options);
    settings.direct_token = optionOrEnv(options.telegram_token, "TELVORA_TELEGRAM_TOKEN");
    if (std::string link = optionOrEnv("", "TELVORA_TELEGRAM_LINK"); !link.empty()) {
        settings.link_base = std::move(link);
    }
    return std::make_unique<hub::bot::Bot>(store, std::move(settings));
}

// The notifier with the options applied; values out of range keep its defaults.
DiscardCounts discardCounts(const hub::alerts::Notifier* notifier) {
    if (notifier == nullptr) {
        return {};
    }
    return [notifier] {
        std::vector<std::pair<std::string_view, std::uint64_t>> counts;
        for (std::size_t i = 0; i < hub::alerts::kDropReasons; ++i) {
            const auto reason = static_cast<hub::alerts::DropReason>(i);
            counts.emplace_back(hub::alerts::DropReasonName(reason), notifier->Dropped(reason));
        }
        return counts;
    };
}

// The outbox's waiting rows for /metrics; nothing without notifications.
std::function<platform::Result<pgstore::OutboxWaiting>(const platform::Context&)> outboxWaiting(
    pgstore::Store& store, const hub::alerts::Notifier* notifier) {
    if (notifier == nullptr) {
        return {};
    }
    return [&store](const platform::Context& ctx) { return store.WaitingOutbox(ctx); };
}

// One of the notifier's clocks for /metrics; nothing without notifications.
std::function<std::int64_t()> notifierClock(const hub::alerts::Notifier* notifier,
                                            std::int64_t (hub::alerts::Notifier::*read)() const) {
    if (notifier == nullptr) {
        return {};
    }
    return [notifier, read] { return (notifier->*read)(); };
}

std::unique_ptr<hub::alerts::Notifier> newNotifier(const ServeOptions& options,
                                                   hub::NotifyStore& channels,
                                                   hub::ProbeLister& probes,
                                                   hub::MaintenanceSource& maintenance,
                                                   hub::AlertStore& alerts,
                                                   const platform::Clock& clock,
                                                   const hub::leader::Leadership& leadership) {
    hub::alerts::NotifierSettings settings;
    if (options.notify_for >= platform::Duration::zero()) {
        settings.for_dur = options.notify_for;
    }
    if (options.notify_group > platform::Duration::zero()) {
        settings.flush = options.notify_group;
    }
    if (options.notify_repeat >= platform::Duration::zero()) {
        settings.repeat = options.notify_repeat;
    }
    settings.agent_timeout = options.agent_timeout;
    settings.base_url = options.public_url;
    hub::alerts::NotifierDeps deps;
    deps.probes = &probes;
    deps.maintenance = &maintenance;
    deps.alerts = &alerts;
    deps.clock = &clock;
    deps.leading = [&leadership] { return leadership.Leading(); };
    // The Bot API base address comes from TELVORA_TELEGRAM_API.
    deps.client = chat::DefaultClient();
    return std::make_unique<hub::alerts::Notifier>(channels, settings, std::move(deps));
}

}  // namespace

platform::Status Serve(Args args) {
    ServeOptions options = parseOptions(args);
    SignalWatch signals;

    // Opening may wait on the database (a lock held by another session, a server that does not
    // answer): a signal meanwhile ends the start-up at once instead of being swallowed.
    auto opened = OpenStore(signals.context(), options.db);
    if (signals.context().Done()) {
        return platform::Error::New("arranque interrumpido por una señal");
    }
    if (!opened) {
        return opened.error();
    }
    std::unique_ptr<pgstore::Store> store = std::move(*opened);
    store->ReportOutages(printWarning);
    // Whatever the path out, the store is closed after serving has stopped.
    struct StoreCloser {
        pgstore::Store& store;
        ~StoreCloser() { store.Close(); }
    } closer{*store};
    // The channels' bot tokens are kept encrypted when a key is given; a malformed key stops the
    // start rather than leave tokens in the clear by mistake.
    if (platform::Status keys =
            store->UseSecretKeys(signals.context(), optionOrEnv("", "TELVORA_SECRET_KEY"),
                                 optionOrEnv("", "TELVORA_SECRET_KEY_OLD"));
        !keys) {
        return keys.error();
    }
    if (!store->EncryptsSecrets()) {
        printWarning(
            "aviso: TELVORA_SECRET_KEY no está definida: los tokens de los canales se guardan sin "
            "cifrar");
    }

    platform::SystemClock clock;
    // What must run once among the servers on this database runs on the one holding the lease;
    // the first step is taken now, so a server alone leads from its start.
    hub::leader::PgLeaseStore lease_store(*store);
    hub::leader::Leadership leadership(lease_store, hub::leader::NewHolderName());
    leadership.Step(signals.context());
    // Ends (before the store closes) with the process context or when serve returns.
    std::optional<RetentionTask> retention;
    if (options.retention > platform::Duration::zero()) {
        if (leadership.Leading()) {
            RetentionPass(*store, signals.context(), clock, options.retention);
        }
        retention.emplace(*store, signals.context(), clock, options.retention,
                          [&leadership] { return leadership.Leading(); });
    }

    // Summaries are derived off the request path from now on; ends before the store closes.
    SummariesTask summaries(*store, signals.context());

    auto listener = http::Listener::Open(options.listen);
    if (!listener) {
        return listener.error();
    }

    http::Router router;
    registerBaseRoutes(router);
    // For load balancers: this replica can serve when its database answers.
    router.Handle("/readyz", [&store](http::Request& request, http::Response& response) {
        response.SetHeader("Content-Type", "text/plain; charset=utf-8");
        if (platform::Status ready = store->Ping(request.Ctx()); !ready) {
            response.SetStatus(503);
            response.SetHeader("Retry-After", "5");
            response.SetBody("sin base de datos\n");
            return;
        }
        response.SetBody("ok\n");
    });

    // The objects below serve requests until the server has stopped, so they outlive it.
    hub::PgReadStore read_store(*store);

    // Notifications: without them there is no notifier, ingest observes nothing and the channel
    // endpoints answer 501.
    hub::PgNotifyStore notify_store(*store);
    std::unique_ptr<hub::alerts::Notifier> notifier;
    // The Telegram bot runs only beside the notifier; the links it makes are read by the
    // dashboard whether it runs or not. Each loop is declared after what it runs, so it ends first.
    hub::PgBotStore bot_store(*store);
    std::unique_ptr<hub::bot::Bot> bot;
    // Only the leader polls Telegram: a second poller of a token would end the first's long
    // polls. Each loop is declared after what it runs, so it ends first; the election ends after
    // the bot's, so no poll outlives the lease.
    ElectionLoop election(leadership, signals.context());
    std::optional<hub::leader::WhileLeading> bot_loop;
    std::optional<NotifierLoop> notifier_loop;
    if (options.notify) {
        notifier = newNotifier(options, notify_store, read_store, notify_store, notify_store, clock,
                               leadership);
        // What was followed and announced before the restart, and the messages still waiting:
        // loaded before the first batch is observed and before the loop runs.
        if (platform::Status loaded = notifier->Load(signals.context()); !loaded) {
            return platform::Error::Wrap("notify: no pude leer el estado de los avisos",
                                         loaded.error());
        }
        if (options.telegram_bot) {
            bot = newBot(options, bot_store);
            notifier->SetChatSeer(bot.get());
            bot_loop.emplace(leadership, signals.context(),
                             [&bot](const platform::Context& ctx, std::stop_token stop) {
                                 bot->Run(ctx, std::move(stop));
                             });
        }
        notifier_loop.emplace(*notifier, signals.context());
    }

    hub::ingest::PgIngestStore ingest_store(*store);
    router.Handle("/api/v1/ingest", hub::ingest::IngestHandler(ingest_store, notifier.get()));

    if (options.metrics) {
        auto metrics = metricsGuard(
            optionOrEnv(options.metrics_token, "TELVORA_METRICS_TOKEN"),
            MetricsHandler(
                read_store, clock, options.agent_timeout,
                {.discarded = discardCounts(notifier.get()),
                 .leader_term = [&leadership] { return leadership.Term(); },
                 .outbox = outboxWaiting(*store, notifier.get()),
                 .last_flush = notifierClock(notifier.get(), &hub::alerts::Notifier::LastFlush),
                 .last_sent = notifierClock(notifier.get(), &hub::alerts::Notifier::LastSent)}),
            printWarning);
        if (!metrics) {
            return metrics.error();
        }
        router.Handle("/metrics", std::move(*metrics));
    }

    loginlimit::Limiter limiter(clock);
    // Parsed before the sessions are built, which cannot fail, so the error order is unchanged.
    auto proxies = audit::ParseTrustedProxies(options.trusted_proxies);
    if (!proxies) {
        return platform::Wrap("-trusted-proxies", proxies.error());
    }
    hub::web::Sessions sessions(read_store, limiter, std::move(*proxies), clock,
                                hub::web::StderrLog(clock), audit::SameOrigin(options.public_url));
    if (auto report_page = hub::web::LoadReportTemplate(); !report_page) {
        return report_page.error();
    }
    hub::web::Dashboard dashboard(
        read_store, sessions,
        options.install_url.empty() ? kDefaultInstallURL : options.install_url, staleAfter(options),
        kBuildVersion);
    if (notifier) {
        dashboard.SetNotifications(&notify_store, notifier.get());
    }
    // Dashboard reads may hold a quarter of the pool at most: ingest and the bot keep the rest.
    dashboard.SetReadLimits(std::max(4, store->PoolSize() / 4), 4);
    dashboard.SetBot(bot.get());
    dashboard.SetTelegramLinks(&bot_store);
    http::Handler dashboard_routes = dashboard.Handler();
    // The public pages, fonts and images are embedded files behind no session: they are answered
    // on the I/O threads, so they load even while every worker waits on the database.
    for (const char* path :
         {"/login", "/privacidad", "/manifest.webmanifest", "/fonts/", "/icons/", "/img/"}) {
        router.HandleInline(path, dashboard_routes);
    }
    // Anyone may send logins, in any number: the refusals that need no password check are
    // answered on the I/O threads.
    router.HandleScreened(
        "/api/login",
        [&sessions](http::Request& request, http::Response& response) {
            return sessions.ScreenLogin(request, response);
        },
        dashboard_routes);
    router.Handle("/", std::move(dashboard_routes));

    http::ServerOptions server_options;
    server_options.read_header_timeout = 15s;
    server_options.read_timeout = 60s;
    server_options.idle_timeout = 120s;
    server_options.max_header_bytes = 64 * 1024;
    // Sized by the CPUs this process may use (affinity mask, cgroup quota), not the host's.
    const int cpus = platform::UsableCpus();
    server_options.max_workers = http::DefaultMaxWorkers(cpus);
    http::Server server(std::move(router), server_options);

    const bool use_tls = !options.tls_cert.empty() && !options.tls_key.empty();
    // The certificate and key are read here, so a file that cannot be read stops the start-up
    // with its error instead of leaving a server that never answers.
    const platform::Status started =
        use_tls ? server.StartTLS(std::move(*listener), options.tls_cert, options.tls_key)
                : server.Start(std::move(*listener));
    if (!started) {
        return started;
    }
    fmt::print("telvora escuchando en {}://{} (dashboard en /, ingest en POST /api/v1/ingest)\n",
               use_tls ? "https" : "http", options.listen);
    fmt::print(
        "telvora: {} CPU utilizables: hasta {} conexiones a PostgreSQL y {} hilos de trabajo\n",
        cpus, store->PoolSize(), server_options.max_workers);
    std::fflush(stdout);

    signals.Wait();
    return server.Shutdown(1s);
}

}  // namespace telvora::cli
