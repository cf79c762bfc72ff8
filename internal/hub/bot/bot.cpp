#include "internal/hub/bot/bot.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <list>
#include <thread>
#include <unordered_map>
#include <utility>

#include "internal/platform/crypto.h"
#include "internal/platform/text.h"

namespace telvora::hub::bot {
namespace {

using namespace std::chrono_literals;
using platform::Time;

constexpr platform::Duration kSetupLimit = 10s;
constexpr platform::Duration kStoreLimit = 20s;
constexpr platform::Duration kReplyLimit = 15s;
constexpr platform::Duration kCallbackLimit = 10s;
// Updates handled but not yet confirmed when a poller stops are confirmed within this.
constexpr platform::Duration kConfirmLimit = 2s;
// The HTTP client outlasts the long poll's own limit, so a slow answer is not cut short.
constexpr platform::Duration kClientTimeout = 45s;
// The retry wait stops doubling once it reaches this.
constexpr platform::Duration kRetryCap = 60s;
// A bot whose name Telegram did not tell at start is asked again at most this often.
constexpr platform::Duration kIdentityRetry = 60s;
constexpr std::size_t kCodeBytes = 10;
// Tokens remembered (offset, name, menu sent) beyond those polled now.
constexpr std::size_t kMaxTokens = 1000;
constexpr std::string_view kProfileLanguages[] = {"", "en", "pt"};

// The command menu, in the order Telegram shows it.
const std::vector<chat::Command>& menu() {
    static const std::vector<chat::Command> commands = {
        {"estado", "Resumen de la operación ahora"},
        {"problemas", "Señales con problemas y su causa"},
        {"incidentes", "Incidentes de las últimas 24 horas"},
        {"sla", "Disponibilidad 24 h, 7 y 30 días"},
        {"reporte", "Reporte del mes (o /reporte AAAA-MM)"},
        {"agentes", "Agentes: conexión y versión"},
        {"avisos", "Recibir las alarmas en este chat (privado)"},
        {"ayuda", "Qué puedo contestar"},
        {"desvincular", "Desvincular tu Telegram de telvora"},
    };
    return commands;
}

struct Profile {
    std::string_view description;
    std::string_view short_description;
};

Profile profileFor(std::string_view language) {
    if (language == "en") {
        return {
            "I'm the telvora assistant, Korrin Labs' live stream monitoring.\n\n"
            "📊 /estado — how your operation is doing now\n"
            "⚠️ /problemas — which stream fails and why\n"
            "🕑 /incidentes — what happened in the last 24 h\n"
            "📈 /sla and 🗒 /reporte — availability and the monthly report\n"
            "🔔 /avisos — alerts in this chat\n\n"
            "To start, link your account from telvora: Gestión → Telegram.",
            "Korrin Labs live stream monitoring: status, problems, incidents and SLA of your "
            "operation, on Telegram."};
    }
    if (language == "pt") {
        return {
            "Sou o assistente do telvora, o monitoramento de sinais ao vivo da Korrin Labs.\n\n"
            "📊 /estado — como está sua operação agora\n"
            "⚠️ /problemas — qual sinal falha e por quê\n"
            "🕑 /incidentes — o que aconteceu nas últimas 24 h\n"
            "📈 /sla e 🗒 /reporte — disponibilidade e o relatório do mês\n"
            "🔔 /avisos — os alarmes neste chat\n\n"
            "Para começar, vincule sua conta no telvora: Gestão → Telegram.",
            "Monitoramento de sinais ao vivo da Korrin Labs: estado, problemas, incidentes e "
            "SLA da sua operação, no Telegram."};
    }
    return {
        "Soy el asistente de telvora, el monitoreo de señales en vivo de Korrin Labs.\n\n"
        "📊 /estado — cómo está tu operación ahora\n"
        "⚠️ /problemas — qué señal falla y por qué\n"
        "🕑 /incidentes — lo que pasó en las últimas 24 h\n"
        "📈 /sla y 🗒 /reporte — disponibilidad y el reporte del mes\n"
        "🔔 /avisos — las alarmas en este chat\n\n"
        "Para empezar, vinculá tu cuenta desde telvora: Gestión → Telegram.",
        "Monitoreo de señales en vivo de Korrin Labs: estado, problemas, incidentes y SLA de "
        "tu operación, en Telegram."};
}

constexpr std::string_view kGroupAvisos =
    "En un grupo los avisos se configuran en el central (Gestión → Avisos). <b>/avisos</b> y "
    "<b>/desvincular</b> son para el chat privado con el bot.";
constexpr std::string_view kNotLinkedGroup =
    "<b>Este chat todavía no está vinculado a telvora.</b>\nPara recibir avisos y consultar el "
    "estado desde acá, en el central andá a <b>Gestión → Avisos</b> y creá un canal con este "
    "chat:\n\n<code>";
constexpr std::string_view kGreeting =
    "<b>Hola 👋 soy el bot de telvora.</b>\nPara consultarme, vinculá tu cuenta: en telvora andá a "
    "<b>Gestión → Telegram → Vincular</b> y abrí el enlace que te da (vale 10 minutos).";
constexpr std::string_view kWhat = "¿Qué querés saber?";
constexpr std::string_view kCodeRefused =
    "Ese código venció o ya se usó. Generá otro en telvora: <b>Gestión → Telegram</b>.";
// A code typed to a tenant's bot: whoever holds that bot's token can read it, so it is spent
// there and never links.
constexpr std::string_view kCodeWrongBot =
    "Ese código solo vale en el bot propio de telvora, y ya no sirve. Generá otro en telvora "
    "(<b>Gestión → Telegram</b>) y abrí el enlace que te da.";
constexpr std::string_view kLinkFailed =
    "No pude vincular la cuenta ahora. Probá de nuevo en un rato.";
constexpr std::string_view kUnlinked =
    "Listo: tu Telegram ya no está vinculado. Para volver, generá un enlace nuevo en telvora.";
constexpr std::string_view kUnlinkFailed =
    "No pude desvincular tu Telegram ahora. Probá de nuevo en un rato.";
constexpr std::string_view kAvisosGlobal =
    "Los avisos son por cliente, y vos ves toda la flota: configuralos en el central, "
    "<b>Gestión → Avisos</b>.";
constexpr std::string_view kAvisosNoOwnBot =
    "Este central no tiene bot propio para mandarte avisos en privado: configuralos en el "
    "central, <b>Gestión → Avisos</b>.";
constexpr std::string_view kAvisosUnreadable =
    "No pude leer los avisos ahora. Probá de nuevo en un rato.";
constexpr std::string_view kAvisosFailed =
    "No pude activar los avisos ahora. Probá de nuevo en un rato.";
constexpr std::string_view kAvisosOffFailed =
    "No pude apagar los avisos ahora. Probá de nuevo en un rato.";
constexpr std::string_view kAvisosOff =
    "🔕 Avisos apagados en este chat. <b>/avisos</b> para volver a prenderlos.";
constexpr std::string_view kAvisosTaken =
    "Este chat ya recibe los avisos de otro cliente por este bot: no puedo sumar los tuyos.";
// Appended to the confirmation when the dashboard has the channel paused: the level changed,
// the pause stays the dashboard's decision.
constexpr std::string_view kAvisosPaused =
    "\n⏸ Este chat está <b>en pausa</b> en el central: no te llegan avisos hasta que lo "
    "reactiven en <b>Gestión → Avisos</b>.";

std::string trimSlashes(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

BotSettings normalised(BotSettings settings) {
    settings.public_url = trimSlashes(std::move(settings.public_url));
    settings.link_base = trimSlashes(std::move(settings.link_base));
    return settings;
}

std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// Waits for span, checking ctx often enough that a cancelled poller ends promptly. False when ctx
// ended first.
bool sleepFor(const platform::Context& ctx, platform::Duration span) {
    const auto deadline = std::chrono::steady_clock::now() + span;
    while (!ctx.Done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            return true;
        }
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(100)));
    }
    return false;
}

std::string confirmation(std::string_view level, std::string_view tenant) {
    const bool any = level == "any";
    return fmt::format(
        "🔔 <b>Avisos activados</b> en este chat: te aviso {} de <b>{}</b>, y cuando se "
        "recuperan.\n{}.",
        any ? "<b>cualquier problema</b> (cortes y degradaciones)"
            : "los <b>cortes</b> (señal caída o detenida)",
        chat::EscapeHTML(tenant),
        any ? "<b>/avisos</b> para apagarlos"
            : "<b>/avisos todo</b> para recibir también las degradaciones");
}

}  // namespace

struct Bot::Poller {
    std::string token;
    bool direct = false;
    platform::CancelSource cancel;
    std::int64_t start_offset = 0;
    std::jthread thread;

    // Guards the members below.
    std::mutex mu;
    std::unordered_map<std::string, pgstore::ChannelConfig> links;
    // Lower case; empty while unknown (then a command naming any bot is taken as ours).
    std::string username;
    // Chats seen, most recent first, at most kMaxSeen.
    std::list<chat::Chat> seen_order;
    std::unordered_map<std::string, std::list<chat::Chat>::iterator> seen;
    // Accepted message times per chat, the chat used last first, at most kMaxRateChats chats.
    struct Calls {
        std::deque<Time> times;
        std::list<std::string>::iterator order;
    };
    std::list<std::string> rate_order;
    std::unordered_map<std::string, Calls> calls;

    Poller(std::string token_value, bool is_direct, const platform::Context& parent)
        : token(std::move(token_value)), direct(is_direct), cancel(parent) {}

    // Under mu.
    void see(const chat::Update& update) {
        chat::Chat entry{update.ChatID, update.Title, update.ChatType};
        if (auto found = seen.find(update.ChatID); found != seen.end()) {
            seen_order.erase(found->second);
            seen.erase(found);
        } else if (seen.size() >= kMaxSeen) {
            seen.erase(seen_order.back().ID);
            seen_order.pop_back();
        }
        seen_order.push_front(std::move(entry));
        seen.emplace(update.ChatID, seen_order.begin());
    }

    // Under mu. At most kRateMessages accepted per chat in any kRateSpan; refusals are not
    // counted, so a chat that keeps talking is answered again once its window has passed.
    bool allow(const std::string& chat_id, Time now) {
        auto found = calls.find(chat_id);
        if (found == calls.end()) {
            if (calls.size() >= kMaxRateChats) {
                calls.erase(rate_order.back());
                rate_order.pop_back();
            }
            rate_order.push_front(chat_id);
            found = calls.emplace(chat_id, Calls{{}, rate_order.begin()}).first;
        } else {
            rate_order.splice(rate_order.begin(), rate_order, found->second.order);
        }
        std::deque<Time>& times = found->second.times;
        while (!times.empty() && now - times.front() >= kRateSpan) {
            times.pop_front();
        }
        if (times.size() >= kRateMessages) {
            return false;
        }
        times.push_back(now);
        return true;
    }
};

Bot::Bot(BotStore& store, BotSettings settings, BotDeps deps)
    : store_(store),
      settings_(normalised(std::move(settings))),
      own_clock_(deps.clock == nullptr ? std::make_unique<platform::SystemClock>() : nullptr),
      clock_(deps.clock != nullptr ? deps.clock : own_clock_.get()),
      client_(std::move(deps.client)),
      warn_(std::move(deps.warn)),
      answers_(store, *clock_, settings_.stale_after, settings_.public_url) {
    if (!client_) {
        chat::ClientOptions options;
        options.base_url = chat::BaseURLFromEnv();
        options.timeout = kClientTimeout;
        client_ = std::make_shared<chat::Client>(std::move(options));
    }
    if (!warn_) {
        warn_ = [](std::string_view line) {
            fmt::print(stderr, "{}\n", line);
            std::fflush(stderr);
        };
    }
}

Bot::~Bot() { StopAll(); }

void Bot::warn(std::string_view line) {
    std::lock_guard lock(warn_mu_);
    warn_(line);
}

void Bot::Run(const platform::Context& ctx, std::stop_token stop) {
    while (!ctx.Done() && !stop.stop_requested()) {
        Sync(ctx);
        const auto due = std::chrono::steady_clock::now() + settings_.sync_every;
        while (!ctx.Done() && !stop.stop_requested() && std::chrono::steady_clock::now() < due) {
            std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                due - std::chrono::steady_clock::now(), std::chrono::milliseconds(100)));
        }
    }
    StopAll();
}

void Bot::Sync(const platform::Context& ctx) {
    auto channels = store_.ListChannels(ctx.WithTimeout(kStoreLimit), "");
    if (!channels) {
        // A read cut short by the server stopping is no outage to report.
        if (ctx.Done()) {
            return;
        }
        // Said once per outage: the store being down would otherwise print every 30 seconds.
        if (!channels_failing_) {
            warn(fmt::format("aviso: bot: no pude leer los canales: {}", channels.error().Text()));
        }
        channels_failing_ = true;
        return;
    }
    channels_failing_ = false;

    // Which tenant each polled chat answers for now.
    std::map<std::string, std::unordered_map<std::string, std::string>, std::less<>> held;
    {
        std::lock_guard lock(mu_);
        for (const auto& [token, poller] : pollers_) {
            std::lock_guard poller_lock(poller->mu);
            auto& chats = held[token];
            for (const auto& [chat_id, channel] : poller->links) {
                chats.emplace(chat_id, channel.TenantID);
            }
        }
    }
    // Token → chat id → channel. The server's own token is always polled, for private chats.
    std::map<std::string, std::unordered_map<std::string, pgstore::ChannelConfig>, std::less<>>
        wanted;
    if (!settings_.direct_token.empty()) {
        wanted[settings_.direct_token];
    }
    for (pgstore::ChannelConfig& channel : *channels) {
        if (!channel.Enabled || channel.Secret.empty()) {
            continue;
        }
        auto& chats = wanted[channel.Secret];
        auto present = chats.find(channel.Target);
        if (present == chats.end()) {
            std::string target = channel.Target;
            chats.emplace(std::move(target), std::move(channel));
            continue;
        }
        // A later channel of the same tenant replaces an earlier one. Between tenants the first
        // link holds: the one the chat answers for now, else the oldest channel.
        std::string holder;
        if (auto token_held = held.find(channel.Secret); token_held != held.end()) {
            if (auto chat_held = token_held->second.find(channel.Target);
                chat_held != token_held->second.end()) {
                holder = chat_held->second;
            }
        }
        const pgstore::ChannelConfig& kept = present->second;
        const bool replaces = kept.TenantID == channel.TenantID || holder == channel.TenantID ||
                              (holder != kept.TenantID && channel.CreatedAt < kept.CreatedAt);
        if (replaces) {
            present->second = std::move(channel);
        }
    }

    const Time now = clock_->Now();
    std::vector<std::shared_ptr<Poller>> stopping;
    std::vector<std::string> starting;
    {
        std::lock_guard lock(mu_);
        stopping = std::move(retired_);
        retired_.clear();
        for (auto it = pollers_.begin(); it != pollers_.end();) {
            if (!wanted.contains(it->first)) {
                stopping.push_back(std::move(it->second));
                it = pollers_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& [token, links] : wanted) {
            if (auto running = pollers_.find(token); running != pollers_.end()) {
                std::lock_guard poller_lock(running->second->mu);
                running->second->links = std::move(links);
                continue;
            }
            if (auto paused = bad_.find(token); paused != bad_.end() && paused->second > now) {
                continue;
            }
            starting.push_back(token);
        }
        // A pause that has passed no longer blocks anything.
        std::erase_if(bad_, [&](const auto& entry) { return entry.second <= now; });
        // A token that comes back keeps its menu and offset; only a long history of tokens
        // nobody polls any more is forgotten.
        for (auto it = tokens_.begin(); tokens_.size() > kMaxTokens && it != tokens_.end();) {
            if (!wanted.contains(it->first) && !pollers_.contains(it->first)) {
                it = tokens_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Outside the lock: an ending poller may still take it on its way out.
    for (const auto& poller : stopping) {
        poller->cancel.Cancel();
    }
    for (auto& poller : stopping) {
        if (poller->thread.joinable()) {
            poller->thread.join();
        }
    }
    for (const std::string& token : starting) {
        auto poller = std::make_shared<Poller>(token, token == settings_.direct_token, ctx);
        poller->links = std::move(wanted[token]);
        {
            std::lock_guard lock(mu_);
            poller->start_offset = tokens_[token].offset;
            pollers_[token] = poller;
        }
        poller->thread = std::jthread([this, raw = poller.get()] { poll(*raw); });
    }
}

void Bot::StopAll() {
    std::vector<std::shared_ptr<Poller>> stopping;
    {
        std::lock_guard lock(mu_);
        stopping = std::move(retired_);
        retired_.clear();
        for (auto& [token, poller] : pollers_) {
            stopping.push_back(std::move(poller));
        }
        pollers_.clear();
    }
    for (const auto& poller : stopping) {
        poller->cancel.Cancel();
    }
    for (auto& poller : stopping) {
        if (poller->thread.joinable()) {
            poller->thread.join();
        }
    }
}

Bot::DirectBot Bot::Direct() const {
    std::lock_guard lock(mu_);
    return {!settings_.direct_token.empty(), bot_user_};
}

platform::Result<Bot::LinkCode> Bot::NewLinkCode(const platform::Context& ctx,
                                                 std::string_view user_id) {
    auto bytes = platform::RandomBytes(kCodeBytes);
    if (!bytes) {
        return bytes.error();
    }
    LinkCode made{platform::Base32(*bytes), {}};
    // Kept in the store, so the code still links after a restart and on whichever server polls.
    const Time now = clock_->Now();
    if (auto stored =
            store_.PutLinkCode(ctx.WithTimeout(kStoreLimit), platform::Sha256Hex(made.code),
                               user_id, now, now + kCodeLife);
        !stored) {
        return stored.error();
    }
    std::lock_guard lock(mu_);
    if (!bot_user_.empty()) {
        made.link = settings_.link_base + "/" + bot_user_ + "?start=" + made.code;
    }
    return made;
}

platform::Result<std::optional<std::string>> Bot::takeCode(const platform::Context& ctx,
                                                           const std::string& code) {
    return store_.TakeLinkCode(ctx, platform::Sha256Hex(code), clock_->Now());
}

bool Bot::IsDirect(std::string_view token) const {
    return !settings_.direct_token.empty() && token == settings_.direct_token;
}

bool Bot::Polling(std::string_view token) {
    std::lock_guard lock(mu_);
    return pollers_.find(token) != pollers_.end();
}

std::vector<chat::Chat> Bot::SeenChats(std::string_view token) {
    std::shared_ptr<Poller> poller;
    {
        std::lock_guard lock(mu_);
        auto found = pollers_.find(token);
        if (found == pollers_.end()) {
            return {};
        }
        poller = found->second;
    }
    std::vector<chat::Chat> chats;
    {
        std::lock_guard lock(poller->mu);
        chats.assign(poller->seen_order.begin(), poller->seen_order.end());
    }
    std::stable_sort(chats.begin(), chats.end(),
                     [](const chat::Chat& a, const chat::Chat& b) { return a.Title < b.Title; });
    return chats;
}

void Bot::reject(Poller& poller, const chat::Error& error) {
    warn(fmt::format("aviso: bot: Telegram rechazó el token ({}); no se escucha por {}",
                     error.Text(), platform::FormatDuration(settings_.rejected_pause)));
    std::lock_guard lock(mu_);
    bad_[poller.token] = clock_->Now() + settings_.rejected_pause;
    // Telegram forgot this bot or it changed hands: once the pause is over it is set up anew.
    if (auto known = tokens_.find(poller.token); known != tokens_.end()) {
        known->second.menu_set = false;
        known->second.profile_set = false;
    }
    if (auto found = pollers_.find(poller.token);
        found != pollers_.end() && found->second.get() == &poller) {
        retired_.push_back(std::move(found->second));
        pollers_.erase(found);
    }
}

void Bot::setup(Poller& poller, const chat::Telegram& telegram, const platform::Context& ctx) {
    const platform::Context limited = ctx.WithTimeout(kSetupLimit);
    TokenState state;
    {
        std::lock_guard lock(mu_);
        state = tokens_[poller.token];
    }
    // Every token's name is learned, so that a command addressed to another bot is left to it.
    if (state.username.empty()) {
        if (auto me = telegram.Me(limited)) {
            state.username = me->Username;
        }
    }
    if (poller.direct && !state.profile_set) {
        state.profile_set = true;
        for (std::string_view language : kProfileLanguages) {
            const Profile profile = profileFor(language);
            const chat::Status set = telegram.SetProfile(limited, profile.description,
                                                         profile.short_description, language);
            if (!set) {
                state.profile_set = false;
                warn(fmt::format("aviso: bot: no pude cargar la descripción ({}): {}", language,
                                 set.error().Text()));
            }
        }
    }
    if (!state.menu_set) {
        const chat::Status set = telegram.SetCommands(limited, menu());
        state.menu_set = set.ok();
        if (!set) {
            warn(fmt::format("aviso: bot: no pude registrar el menú de comandos: {}",
                             set.error().Text()));
        }
    }
    {
        std::lock_guard poller_lock(poller.mu);
        poller.username = lowerASCII(state.username);
    }
    std::lock_guard lock(mu_);
    TokenState& kept = tokens_[poller.token];
    kept.username = state.username;
    kept.menu_set = state.menu_set;
    kept.profile_set = state.profile_set;
    if (poller.direct && !state.username.empty()) {
        bot_user_ = state.username;
    }
}

void Bot::poll(Poller& poller) {
    const chat::Telegram telegram(poller.token, "", client_);
    const platform::Context ctx = poller.cancel.context();
    setup(poller, telegram, ctx);
    auto asked_identity = std::chrono::steady_clock::now();

    // Where the last poller of the token got to, in this process or in an earlier life of the
    // server: the store knows both.
    const std::string token_hash = platform::Sha256Hex(poller.token);
    std::int64_t offset = poller.start_offset;
    if (auto stored = store_.BotOffset(ctx.WithTimeout(kStoreLimit), token_hash)) {
        offset = std::max(offset, *stored);
    } else if (!ctx.Done()) {
        // Starting from the offset known here is safe: every update is taken in the store before
        // it is handled, so a repeat is still refused there.
        warn(fmt::format("aviso: bot: no pude leer hasta dónde se atendió: {}",
                         stored.error().Text()));
    }
    // The offset Telegram was last told: updates below it are confirmed and never come again.
    std::int64_t confirmed = offset;
    platform::Duration wait = settings_.first_retry;
    bool told_at_cap = false;
    // The store's refusals to take an update back off on their own, as getUpdates keeps working.
    platform::Duration take_wait = settings_.first_retry;
    bool take_failing = false;
    while (!ctx.Done()) {
        confirmed = offset;
        auto updates =
            telegram.Updates(ctx.WithTimeout(settings_.poll_limit), offset, settings_.poll_timeout);
        if (!updates) {
            if (ctx.Done()) {
                break;
            }
            const chat::Error& error = updates.error();
            if (error.Api && (error.Status == 401 || error.Status == 404)) {
                reject(poller, error);
                break;
            }
            const platform::Duration delay = std::max(wait, error.RetryAfter);
            // Each wait of a run of failures is told once; at the cap, only the first time.
            if (!told_at_cap) {
                warn(fmt::format("aviso: bot: getUpdates falló (reintento en {}): {}",
                                 platform::FormatDuration(delay), error.Text()));
                told_at_cap = wait >= kRetryCap;
            }
            if (!sleepFor(ctx, delay)) {
                break;
            }
            if (wait < kRetryCap) {
                wait *= 2;
            }
            continue;
        }
        wait = settings_.first_retry;
        told_at_cap = false;
        bool stalled = false;
        for (const chat::Update& update : *updates) {
            // Updates not handled stay unconfirmed, so the next poller of this token gets them.
            if (ctx.Done()) {
                break;
            }
            // Telegram never sends an update below the offset again; one that comes is a repeat.
            if (update.ID < offset) {
                continue;
            }
            // Taken in the store before it is handled, so a crash never repeats what a command
            // did (a second /avisos would undo the first); at worst the answer to the one update
            // in hand is lost. One the store cannot take is left, with those after it, for the
            // next getUpdates; one already taken (by an earlier life of the server) is skipped.
            auto taken = store_.TakeUpdate(ctx.WithTimeout(kStoreLimit), token_hash, update.ID);
            if (!taken) {
                if (!ctx.Done() && !take_failing) {
                    warn(
                        fmt::format("aviso: bot: no pude registrar la actualización {} ({}); se "
                                    "reintenta",
                                    update.ID, taken.error().Text()));
                }
                take_failing = true;
                stalled = true;
                break;
            }
            take_failing = false;
            take_wait = settings_.first_retry;
            if (*taken) {
                handle(poller, telegram, ctx, update);
            }
            offset = update.ID + 1;
        }
        if (stalled) {
            if (!sleepFor(ctx, take_wait)) {
                break;
            }
            if (take_wait < kRetryCap) {
                take_wait *= 2;
            }
            continue;
        }
        bool unnamed = false;
        {
            std::lock_guard lock(poller.mu);
            unnamed = poller.username.empty();
        }
        if (unnamed && std::chrono::steady_clock::now() - asked_identity > kIdentityRetry) {
            asked_identity = std::chrono::steady_clock::now();
            setup(poller, telegram, ctx);
        }
    }
    if (offset > confirmed) {
        // Stopped between handling updates and the next poll: confirm what was handled, so a
        // later poller (or process) does not answer it twice. What comes back is not confirmed.
        (void)telegram.Updates(platform::Context::Background().WithTimeout(kConfirmLimit), offset,
                               platform::Duration::zero());
    }
    std::lock_guard lock(mu_);
    tokens_[poller.token].offset = offset;
}

void Bot::handle(Poller& poller,
                 const chat::Telegram& telegram,
                 const platform::Context& ctx,
                 const chat::Update& update) {
    if (update.ChatID.empty()) {
        return;
    }
    std::optional<pgstore::ChannelConfig> channel;
    std::string username;
    {
        std::lock_guard lock(poller.mu);
        poller.see(update);
        if (auto found = poller.links.find(update.ChatID); found != poller.links.end()) {
            channel = found->second;
        }
        username = poller.username;
    }
    if (!update.MigrateTo.empty()) {
        migrateChat(poller, ctx, update.ChatID, update.MigrateTo);
        return;
    }
    if (!update.MigrateFrom.empty()) {
        migrateChat(poller, ctx, update.MigrateFrom, update.ChatID);
        return;
    }
    if (!update.CallbackID.empty()) {
        (void)telegram.AnswerCallback(ctx.WithTimeout(kCallbackLimit), update.CallbackID);
    }
    BotCommand command;
    const bool has_command = ParseCommand(update.Text, command);
    // In a chat with several bots, "/estado@otherbot" belongs to the other one.
    if (has_command && !command.bot.empty() && !username.empty() && command.bot != username) {
        return;
    }
    if (update.ChatType == "private") {
        handlePrivate(poller, telegram, ctx, update);
        return;
    }
    if (!has_command) {
        return;
    }
    handleGroup(poller, telegram, ctx, update, channel, command);
}

void Bot::migrateChat(Poller& poller,
                      const platform::Context& ctx,
                      const std::string& old_chat,
                      const std::string& new_chat) {
    std::optional<pgstore::ChannelConfig> linked;
    {
        std::lock_guard lock(poller.mu);
        if (auto found = poller.links.find(old_chat); found != poller.links.end()) {
            linked = found->second;
        }
    }
    // Telegram tells both chats; the second notice finds the link moved already.
    if (!linked) {
        return;
    }
    const platform::Context limited = ctx.WithTimeout(kStoreLimit);
    auto channels = store_.ListChannels(limited, linked->TenantID);
    if (!channels) {
        warn(
            fmt::format("aviso: bot: el grupo {} pasó a supergrupo ({}) y no pude leer sus "
                        "canales: {}",
                        old_chat, new_chat, channels.error().Text()));
        return;
    }
    bool moved = false;
    for (const pgstore::ChannelConfig& channel : *channels) {
        if (channel.Target != old_chat || channel.Secret != poller.token) {
            continue;
        }
        if (auto saved = store_.SaveChannel(limited, Retargeted(channel, new_chat)); !saved) {
            warn(fmt::format(
                "aviso: bot: el grupo del canal {} pasó a supergrupo ({}) y no pude guardarlo: {}",
                channel.ID, new_chat, saved.error().Text()));
            continue;
        }
        moved = true;
        warn(fmt::format("bot: el grupo del canal {} ({}) pasó a supergrupo: chat_id {} → {}",
                         channel.ID, channel.Tenant, old_chat, new_chat));
    }
    if (!moved) {
        return;
    }
    // The supergroup is answered at once, not after the next synchronisation.
    std::lock_guard lock(poller.mu);
    auto found = poller.links.find(old_chat);
    if (found == poller.links.end()) {
        return;
    }
    pgstore::ChannelConfig channel = std::move(found->second);
    poller.links.erase(found);
    channel.Target = new_chat;
    channel.TargetHint = new_chat;
    poller.links.try_emplace(new_chat, std::move(channel));
}

void Bot::handleGroup(Poller& poller,
                      const chat::Telegram& telegram,
                      const platform::Context& ctx,
                      const chat::Update& update,
                      const std::optional<pgstore::ChannelConfig>& channel,
                      const BotCommand& command) {
    const bool for_private = command.name == "avisos" || command.name == "desvincular";
    const bool not_linked_info = command.name == "start" || command.name == "id";
    if (!channel && !not_linked_info) {
        return;
    }
    {
        std::lock_guard lock(poller.mu);
        if (!poller.allow(update.ChatID, clock_->Now())) {
            return;
        }
    }
    BotReply reply;
    if (channel && for_private) {
        reply = {std::string(kGroupAvisos), MainKeyboard()};
    } else if (channel) {
        const pgstore::User viewer{.ID = "",
                                   .Username = "telegram",
                                   .TenantID = channel->TenantID,
                                   .Tenant = channel->Tenant,
                                   .Role = "viewer"};
        reply = answers_.Answer(ctx, command.name, command.argument, viewer);
    } else {
        reply.text = std::string(kNotLinkedGroup) + chat::EscapeHTML(update.ChatID) + "</code>";
    }
    if (const chat::Status sent =
            telegram.Reply(ctx.WithTimeout(kReplyLimit), update.ChatID, reply.text, reply.keyboard);
        !sent) {
        warn(fmt::format("aviso: bot: no pude contestar en {}: {}", update.ChatID,
                         sent.error().Text()));
    }
}

void Bot::handlePrivate(Poller& poller,
                        const chat::Telegram& telegram,
                        const platform::Context& ctx,
                        const chat::Update& update) {
    // Only the person whose chat it is; anything else in a private chat is not a person asking.
    if (update.UserID.empty() || update.UserID != update.ChatID) {
        return;
    }
    BotCommand command;
    const bool has_command = ParseCommand(update.Text, command);
    {
        std::lock_guard lock(poller.mu);
        if (!poller.allow(update.ChatID, clock_->Now())) {
            return;
        }
    }
    const platform::Context limited = ctx.WithTimeout(kStoreLimit);
    BotReply reply;
    if (has_command && command.name == "start" && !command.argument.empty()) {
        reply.text = linkAccount(poller, limited, update, command.argument, reply.keyboard);
    } else if (auto user = store_.ResolveTelegram(limited, update.UserID); !user) {
        reply.text = std::string(kReadFailed);
    } else if (!*user) {
        reply.text = std::string(kGreeting);
    } else if (has_command && command.name == "avisos") {
        reply = {alertSwitch(limited, update, **user, command.argument), MainKeyboard()};
    } else if (has_command && command.name == "desvincular") {
        // The private alerts of /avisos go with the link, in the same statement.
        reply.text = store_.UnlinkTelegram(limited, "", update.UserID) ? std::string(kUnlinked)
                                                                       : std::string(kUnlinkFailed);
    } else if (has_command) {
        reply = answers_.Answer(ctx, command.name, command.argument, **user);
    } else {
        reply = {std::string(kWhat), MainKeyboard()};
    }
    if (const chat::Status sent =
            telegram.Reply(ctx.WithTimeout(kReplyLimit), update.ChatID, reply.text, reply.keyboard);
        !sent) {
        warn(fmt::format("aviso: bot: no pude contestar en privado: {}", sent.error().Text()));
    }
}

std::string Bot::linkAccount(Poller& poller,
                             const platform::Context& ctx,
                             const chat::Update& update,
                             const std::string& code,
                             chat::Keyboard& keyboard) {
    if (!poller.direct) {
        (void)takeCode(ctx, code);
        return std::string(kCodeWrongBot);
    }
    const auto user_id = takeCode(ctx, code);
    if (!user_id) {
        return std::string(kLinkFailed);
    }
    if (!*user_id) {
        return std::string(kCodeRefused);
    }
    if (!store_.LinkTelegram(ctx, update.UserID, update.ChatID, update.From, **user_id)) {
        return std::string(kLinkFailed);
    }
    pgstore::User user;
    if (auto resolved = store_.ResolveTelegram(ctx, update.UserID); resolved && *resolved) {
        user = **resolved;
    }
    const std::string scope = user.TenantID.empty()
                                  ? std::string("toda la flota")
                                  : "<b>" + chat::EscapeHTML(user.Tenant) + "</b>";
    keyboard = MainKeyboard();
    return CutHTML("✅ <b>Listo, " + chat::EscapeHTML(user.Username) +
                   ".</b> Tu Telegram quedó vinculado a telvora y vas a ver " + scope +
                   ".\n\nPreguntame con los botones o con /estado, /problemas, /incidentes, /sla, "
                   "/reporte y /agentes. Con <b>/avisos</b> te mando las alarmas acá mismo.");
}

std::string Bot::alertSwitch(const platform::Context& ctx,
                             const chat::Update& update,
                             const pgstore::User& user,
                             std::string_view argument) {
    if (user.TenantID.empty()) {
        return std::string(kAvisosGlobal);
    }
    // Alerts to a private chat go out through the server's own bot; without one a channel would
    // be saved that can never deliver.
    if (settings_.direct_token.empty()) {
        return std::string(kAvisosNoOwnBot);
    }
    auto channels = store_.ListChannels(ctx, user.TenantID);
    if (!channels) {
        return std::string(kAvisosUnreadable);
    }
    const std::string level =
        lowerASCII(platform::TrimSpace(argument)).starts_with("todo") ? "any" : "down";
    const auto existing =
        std::find_if(channels->begin(), channels->end(), [&](const pgstore::ChannelConfig& c) {
            return c.Target == update.ChatID && c.Secret == settings_.direct_token;
        });
    if (existing != channels->end()) {
        if (platform::TrimSpace(argument).empty()) {
            if (!store_.DeleteChannel(ctx, user.TenantID, existing->ID)) {
                return std::string(kAvisosOffFailed);
            }
            return std::string(kAvisosOff);
        }
        // Target, token and label left empty keep the stored ones; a pause set in the dashboard
        // is kept as well, only the level changes.
        pgstore::ChannelConfig changed;
        changed.ID = existing->ID;
        changed.TenantID = user.TenantID;
        changed.Kind = "telegram";
        changed.AlarmOn = level;
        changed.Enabled = existing->Enabled;
        if (!store_.SaveChannel(ctx, changed)) {
            return std::string(kAvisosFailed);
        }
        std::string text = confirmation(level, user.Tenant);
        if (!existing->Enabled) {
            text += kAvisosPaused;
        }
        return text;
    }
    pgstore::ChannelConfig created;
    created.TenantID = user.TenantID;
    created.Kind = "telegram";
    created.Target = update.ChatID;
    created.Secret = settings_.direct_token;
    created.Label = "Telegram de " + update.From;
    created.AlarmOn = level;
    created.Enabled = true;
    created.PrivateOf = update.UserID;
    if (auto saved = store_.SaveChannel(ctx, created); !saved) {
        return std::string(platform::Is(saved.error(), pgstore::ErrChatTaken) ? kAvisosTaken
                                                                              : kAvisosFailed);
    }
    return confirmation(level, user.Tenant);
}

}  // namespace telvora::hub::bot
