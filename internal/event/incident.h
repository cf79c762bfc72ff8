// Incidents: the periods of trouble of a stream, derived on demand from its event history.
// Pure: no storage, no clock; safe to call from any number of requests at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/event/wire.h"
#include "internal/monitor/health.h"
#include "internal/platform/json.h"
#include "internal/platform/times.h"

namespace telvora::event {

struct Incident {
    std::int64_t id = 0;  // the derivation leaves it 0
    std::string source_id;
    std::string name;
    monitor::Health cause = monitor::Health::kConnecting;  // STALLED, DEGRADED or DOWN; not written
    std::string cause_name;
    std::string detail;
    std::string category;
    // The times of the opening and closing events, as the agent sent them.
    platform::WideTime opened_at;
    std::optional<platform::WideTime> closed_at;  // absent while open
    // True once the stream was in a health that is not available at any moment of the incident.
    bool outage = false;

    bool Open() const { return !closed_at.has_value(); }
    // Closed minus opened, or now minus opened while open (saturated, as the agent's times may lie
    // centuries apart).
    platform::Duration Duration(platform::Time now) const;
};

// An incident as IncidentTracker finds it, without copies: the opening event gives its source,
// name, cause (the health it went to), detail, category and opening time.
struct IncidentSpan {
    const Event* opening = nullptr;
    std::optional<platform::WideTime> closed_at;  // absent while open
    bool outage = false;

    bool Open() const { return !closed_at.has_value(); }
};

// The walk over one stream's events, in time order (equal times in the order given), that finds
// its incidents: at most one open at a time, opened by a bad health, made an outage by any
// unavailable one, closed by RECEIVING, a stop or a removal. The events fed must outlive the
// spans returned.
class IncidentTracker {
public:
    IncidentTracker() = default;
    // A walk that starts with that incident open (found by an earlier walk).
    explicit IncidentTracker(std::optional<IncidentSpan> open) : open_(std::move(open)) {}

    // Takes the next event; the incident it closed, if any.
    std::optional<IncidentSpan> Next(const Event& event);
    // The incident still open after the events so far, if any.
    const std::optional<IncidentSpan>& Current() const { return open_; }

private:
    std::optional<IncidentSpan> open_;
};

// Hands found each incident of one stream's events (in time order), in the order they end, the
// one still open last; each span's opening points into events.
template <typename Found>
void EachIncident(const std::vector<Event>& events, Found&& found) {
    IncidentTracker tracker;
    for (const Event& event : events) {
        if (const auto closed = tracker.Next(event)) {
            found(*closed);
        }
    }
    if (tracker.Current()) {
        found(*tracker.Current());
    }
}

// True when the event closes whatever incident is open: a return to RECEIVING, a stop or a removal.
bool Closes(const Event& event);

// What one day of a stream's events holds of its incidents, so that reads over many days need not
// walk them again. It is the walk from a start with nothing open, and what differs when an incident
// was open as the day began: that one takes in every bad health up to the day's first closing
// event and closes there, so the walk's first incident is then not one of the day's.
struct IncidentDay {
    // The events of every incident the day keeps whole, by category (empty for none).
    struct Closed {
        std::string category;
        std::int64_t count = 0;
        platform::Duration time{};  // from each opening to its closing, summed
    };

    std::optional<platform::WideTime> first_close;
    // Whether a health before first_close (or in a day without one) was unavailable.
    bool unavailable = false;
    // The incident the walk opens before first_close: it closes there, or is open at the day's
    // end without one. Its opening is the event kept (kind, health, detail, category, time).
    std::optional<Event> first;
    bool first_outage = false;
    // The incident opened after first_close and still open at the day's end.
    std::optional<Event> last;
    bool last_outage = false;
    // The incidents opened after first_close that closed within the day.
    std::vector<Closed> closed;
};

// The day of a stream whose events (of that day alone, in time order) are given.
IncidentDay SummarizeDay(const std::vector<Event>& events);

// The incident a span describes.
Incident IncidentOf(const IncidentSpan& span);

// Turns event histories into incidents, newest first. The events may come in any order and may
// belong to several streams, grouped by source id alone: callers pass the events of one agent.
// Equal opening times keep their order of emission within one source.
std::vector<Incident> DeriveIncidents(const std::vector<Event>& events);

// {"id","source","name","cause","detail","category","opened_at","closed_at","outage"}; name,
// detail and category left out when empty, closed_at while the incident is open.
void WriteJson(platform::JsonWriter& writer, const Incident& incident);

}  // namespace telvora::event
