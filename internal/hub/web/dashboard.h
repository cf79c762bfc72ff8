// The dashboard: its route table behind the session guard, the pages, fonts, icons, images and
// the web-app manifest. The JSON APIs are member handlers added to the table one line each.
// Sees the store only through the hub's interfaces; never reads options or the environment.
// Uses alerts (test messages, discovery) and bot (link codes); nothing below depends on it.
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "internal/hub/alerts/service.h"
#include "internal/hub/stores.h"
#include "internal/hub/web/answer_cache.h"
#include "internal/hub/web/read_gate.h"
#include "internal/hub/web/sessions.h"
#include "internal/platform/clock.h"
#include "internal/platform/http/router.h"
#include "internal/platform/times.h"

namespace telvora::hub::bot {
// Defined by the bot; the dashboard only holds it.
class Bot;
}  // namespace telvora::hub::bot

namespace telvora::hub::web {

// Answers 405 with an empty body to any method not listed, and hands the rest to inner.
platform::http::Handler OnlyMethods(std::initializer_list<std::string_view> methods,
                                    platform::http::Handler inner);

// The web-app manifest, exactly as served.
extern const std::string_view kManifest;

class Dashboard {
public:
    // store and sessions must outlive the dashboard and its handler.
    Dashboard(ReadStore& store,
              Sessions& sessions,
              std::string install_url,
              platform::Duration probe_timeout,
              std::string version);

    // When the Telegram bot runs.
    void SetBot(bot::Bot* bot) { bot_ = bot; }
    // Where the users' Telegram links are kept; without it /api/telegram is not served.
    void SetTelegramLinks(TelegramLinkStore* links) { telegram_links_ = links; }
    // When notifications are on: the channels' store and the notifier (test message, discovery).
    // Without them the notification endpoints answer 501.
    void SetNotifications(NotifyStore* notify_store, alerts::NotifyService* notifier) {
        notify_store_ = notify_store;
        notifier_ = notifier;
    }

    // How many heavy reads (fleet, summary, streams, trend, incidents, CSV, report) run at once,
    // in all and per user; the rest wait up to 5 seconds, then get 503 with Retry-After. Ingest
    // and the bot keep the rest of the connection pool. By default 4 and 4.
    void SetReadLimits(std::size_t total, std::size_t per_user);

    // The clock the API reads "now" from (the wall clock unless set; tests set a fake one).
    // clock must outlive the dashboard.
    void SetClock(const platform::Clock& clock) { clock_ = &clock; }

    // The route table wrapped in the session guard. Call once every dependency is set; the
    // dashboard must outlive the handler.
    platform::http::Handler Handler();

private:
    void serveIndex(platform::http::Request& request, platform::http::Response& response);

    // The read API (api_read.cpp). None of them looks at the method.
    void serveMe(platform::http::Request& request, platform::http::Response& response);
    void serveFleet(platform::http::Request& request, platform::http::Response& response);
    void serveTrend(platform::http::Request& request, platform::http::Response& response);
    void serveIncidents(platform::http::Request& request, platform::http::Response& response);
    // The limited page of /api/incidents.
    void incidentsPage(platform::http::Request& request,
                       platform::http::Response& response,
                       platform::Time since,
                       platform::Time at,
                       int limit);
    void serveStream(platform::http::Request& request, platform::http::Response& response);
    void serveTenants(platform::http::Request& request, platform::http::Response& response);
    // /api/summary and /api/streams (fleet_views.cpp): the fleet summed up per tenant and agent,
    // and a page of the streams of one agent or of a filter's matches.
    void serveSummary(platform::http::Request& request, platform::http::Response& response);
    void serveStreams(platform::http::Request& request, platform::http::Response& response);
    void summaryAnswer(platform::http::Request& request, platform::http::Response& response);
    void streamsAnswer(platform::http::Request& request, platform::http::Response& response);
    // The key of a shared answer: the user's scope, the path, the query and the encoding.
    static std::string answerKey(const platform::http::Request& request);
    // The rows of the user's fleet over the request's window, shared for a few seconds.
    platform::Result<std::shared_ptr<const RowsCache::Rows>> fleetRows(
        platform::http::Request& request);
    // The current time from clock_.
    platform::Time now() const;
    // Now minus the query's `since` span: 24 hours when it is missing, unparsable or not
    // positive; at most 2160 hours (90 days).
    platform::Time windowSince(const platform::http::Request& request) const;

    // /api/probes (api_probes.cpp): list, enrol, rotate, revoke or delete, release the binding.
    void serveProbes(platform::http::Request& request, platform::http::Response& response);
    // /api/maintenance (api_maintenance.cpp): list, schedule and end maintenance windows.
    void serveMaintenance(platform::http::Request& request, platform::http::Response& response);
    // /api/notify, /api/notify/test, /api/notify/discover (api_notify.cpp): the alert channels,
    // a test message to one, the chats a bot token reaches.
    void serveNotify(platform::http::Request& request, platform::http::Response& response);
    void serveNotifyTest(platform::http::Request& request, platform::http::Response& response);
    void serveNotifyDiscover(platform::http::Request& request, platform::http::Response& response);

    // /api/telegram (api_telegram.cpp): the user's Telegram link, a code to make one, unlinking.
    void serveTelegram(platform::http::Request& request, platform::http::Response& response);

    // /api/report.csv (csv.cpp): the fleet view as comma-separated values.
    void serveCSV(platform::http::Request& request, platform::http::Response& response);
    // /report (report.cpp): the monthly SLA report page of one tenant.
    void serveReport(platform::http::Request& request, platform::http::Response& response);

    ReadStore& store_;
    Sessions& sessions_;
    const std::string install_url_;
    const platform::Duration probe_timeout_;
    const std::string version_;
    bot::Bot* bot_ = nullptr;
    TelegramLinkStore* telegram_links_ = nullptr;
    NotifyStore* notify_store_ = nullptr;
    alerts::NotifyService* notifier_ = nullptr;
    // Null means the wall clock.
    const platform::Clock* clock_ = nullptr;
    std::unique_ptr<ReadGate> reads_;
    // The summary-first answers, shared for a few seconds by every dashboard of one scope.
    std::unique_ptr<AnswerCache> answers_;
    std::unique_ptr<RowsCache> rows_;
};

}  // namespace telvora::hub::web
