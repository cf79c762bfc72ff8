/*
 * Builds the text served on /metrics and the check placed in front of it. Serve calls metricsGuard
 * once at start-up to settle how requests are admitted; the handler from MetricsHandler then does
 * its work anew on each admitted request. It reads the agents first, then the sources that are
 * set, and gathers the output in a local string. That string becomes the response body only at the
 * end, so a failed read answers 500 without half a list of metrics.
 */
#include "cmd/telvora/metrics.h"

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <utility>

#include "internal/platform/crypto.h"
#include "internal/platform/http/response.h"

namespace telvora::cli {

namespace http = platform::http;

// Works in a single pass over the input, so the backslashes it adds are not escaped again: a"b
// comes out as a\"b. Other bytes, UTF-8 sequences included, are copied unchanged.
std::string promEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '\\':
                out.append("\\\\");
                break;
            case '"':
                out.append("\\\"");
                break;
            case '\n':
                out.append("\\n");
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The handler owns sources, but the callbacks inside may refer to other objects, as those from
// Serve do to the leadership, store and notifier; these must outlive the handler too.
http::Handler MetricsHandler(hub::ProbeLister& probes,
                             const platform::Clock& clock,
                             platform::Duration agent_timeout,
                             MetricsSources sources) {
    return [&probes, &clock, agent_timeout, sources = std::move(sources)](
               http::Request& request, http::Response& response) {
        auto listed = probes.ListProbes(request.Ctx(), "");
        if (!listed) {
            http::Error(response, 500, "error");
            return;
        }
        // One clock reading serves the whole scrape, so the ages of different agents can be
        // compared.
        const platform::Time now = clock.Now();
        const double timeout_seconds = std::chrono::duration<double>(agent_timeout).count();
        // The text format wants the lines of a metric together under its HELP and TYPE, while the
        // loop yields both metrics per agent; hence two buffers.
        std::string up_lines;
        std::string seen_lines;
        for (const pgstore::ProbeInfo& probe : *listed) {
            // A revoked agent gets no line in either metric, so it does not stay at 0 as if it
            // were silent.
            if (probe.Revoked) {
                continue;
            }
            const std::string labels = fmt::format(
                "{{tenant=\"{}\",agent=\"{}\"}}", promEscape(probe.Tenant), promEscape(probe.Name));
            // An agent that has never reported counts as down and gets no last-seen line, since it
            // has no age to show.
            bool up = false;
            if (probe.LastSeen) {
                const double seconds = std::chrono::duration<double>(now - *probe.LastSeen).count();
                seen_lines.append(
                    fmt::format("telvora_agent_last_seen_seconds{} {:.1f}\n", labels, seconds));
                // The limit is inclusive and uses the unrounded age: with a 90 s timeout, 90.0 is
                // up, while 90.04 is down although it prints as 90.0.
                up = seconds <= timeout_seconds;
            }
            up_lines.append(fmt::format("telvora_agent_up{} {}\n", labels, up ? 1 : 0));
        }
        response.SetHeader("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
        std::string body =
            "# HELP telvora_agent_up 1 si el agente reportó dentro del agent-timeout, 0 si está "
            "silencioso.\n"
            "# TYPE telvora_agent_up gauge\n";
        body.append(up_lines);
        body.append(
            "# HELP telvora_agent_last_seen_seconds Segundos desde el último reporte del agente.\n"
            "# TYPE telvora_agent_last_seen_seconds gauge\n");
        body.append(seen_lines);
        // The term is read once so both gauges agree even if the lease changes meanwhile: term 7
        // prints 1 and 7, term 0 prints 0 and 0.
        if (sources.leader_term) {
            const std::int64_t term = sources.leader_term();
            body.append(fmt::format(
                "# HELP telvora_leader 1 si este servidor tiene el lease y corre el bot, el aviso "
                "de agentes silenciosos y la retención.\n"
                "# TYPE telvora_leader gauge\n"
                "telvora_leader {}\n"
                "# HELP telvora_leader_term El término del lease de este servidor mientras lidera; "
                "0 si no.\n"
                "# TYPE telvora_leader_term gauge\n"
                "telvora_leader_term {}\n",
                term != 0 ? 1 : 0, term));
        }
        // This read can fail after the agents were already formatted; the text gathered so far is
        // then dropped and the whole scrape answers 500.
        if (sources.outbox) {
            auto waiting = sources.outbox(request.Ctx());
            if (!waiting) {
                http::Error(response, 500, "error");
                return;
            }
            body.append(fmt::format(
                "# HELP telvora_notify_outbox_rows Mensajes de aviso sin entregar, por estado.\n"
                "# TYPE telvora_notify_outbox_rows gauge\n"
                "telvora_notify_outbox_rows{{state=\"pending\"}} {}\n"
                "telvora_notify_outbox_rows{{state=\"sending\"}} {}\n"
                "# HELP telvora_notify_outbox_oldest_seconds Segundos que espera el mensaje sin "
                "entregar más antiguo; 0 si no hay.\n"
                "# TYPE telvora_notify_outbox_oldest_seconds gauge\n"
                "telvora_notify_outbox_oldest_seconds {:.1f}\n",
                waiting->Pending, waiting->Sending,
                std::chrono::duration<double>(waiting->OldestAge).count()));
        }
        // Both clocks are printed by one format call, so both must be set: calling an empty
        // std::function throws.
        if (sources.last_flush && sources.last_sent) {
            body.append(fmt::format(
                "# HELP telvora_notify_last_flush_timestamp_seconds Cuándo este servidor guardó "
                "su última ronda de avisos (Unix); 0 si nunca.\n"
                "# TYPE telvora_notify_last_flush_timestamp_seconds gauge\n"
                "telvora_notify_last_flush_timestamp_seconds {}\n"
                "# HELP telvora_notify_last_sent_timestamp_seconds Cuándo Telegram aceptó el "
                "último aviso de este servidor (Unix); 0 si nunca.\n"
                "# TYPE telvora_notify_last_sent_timestamp_seconds gauge\n"
                "telvora_notify_last_sent_timestamp_seconds {}\n",
                sources.last_flush(), sources.last_sent()));
        }
        if (sources.discarded) {
            body.append(
                "# HELP telvora_notify_discarded_total Avisos y mensajes descartados por el "
                "notificador, por motivo.\n"
                "# TYPE telvora_notify_discarded_total counter\n");
            // Reasons go into the label without promEscape, so they must hold no quote, backslash
            // or newline.
            for (const auto& [reason, count] : sources.discarded()) {
                body.append(fmt::format("telvora_notify_discarded_total{{reason=\"{}\"}} {}\n",
                                        reason, count));
            }
        }
        response.SetBody(std::move(body));
    };
}

// The order of the checks matters: "off" has three bytes and would be refused as too short if the
// length were tested first.
platform::Result<http::Handler> metricsGuard(std::string_view token,
                                             http::Handler inner,
                                             const std::function<void(std::string_view)>& warn) {
    if (token.empty()) {
        warn(
            "aviso: -metrics sin -metrics-token (o TELVORA_METRICS_TOKEN): /metrics queda cerrado "
            "(lista los tenants y sus agentes)");
        return http::Handler([](http::Request&, http::Response& response) {
            http::Error(response, 503,
                        "/metrics deshabilitado: falta TELVORA_METRICS_TOKEN en el central");
        });
    }
    // The match is exact, so "OFF" falls through to the length check and is an error.
    if (token == "off") {
        warn(
            "aviso: -metrics-token off: /metrics sin autenticación lista los tenants y sus "
            "agentes; acotalo por red");
        return inner;
    }
    // At 23 bytes the token is refused, at 24 accepted; Serve returns this error and does not
    // start.
    if (token.size() < kMinMetricsToken) {
        return platform::Error::New(fmt::format(
            "-metrics-token: al menos {} caracteres (ej. openssl rand -hex 24)", kMinMetricsToken));
    }
    // The expected header is built once and owned by the handler, because token is only a view and
    // Serve passes it a temporary string.
    return http::Handler([expected = "Bearer " + std::string(token), inner = std::move(inner)](
                             http::Request& request, http::Response& response) {
        // Every byte is compared, so the answer time does not reveal how much of a guess was right.
        if (!platform::ConstantTimeEquals(request.Header("Authorization"), expected)) {
            // HTTP requires a 401 to carry a challenge naming the scheme to use.
            response.SetHeader("WWW-Authenticate", "Bearer realm=\"telvora-metrics\"");
            http::Error(response, 401, "no autorizado");
            return;
        }
        inner(request, response);
    });
}

}  // namespace telvora::cli
