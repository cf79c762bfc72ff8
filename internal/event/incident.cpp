#include "internal/event/incident.h"

#include <algorithm>

namespace telvora::event {
namespace {

using monitor::Health;

bool bad(Health health) {
    return health == Health::kStalled || health == Health::kDegraded || health == Health::kDown;
}

}  // namespace

platform::Duration Incident::Duration(platform::Time now) const {
    return closed_at.value_or(platform::WideTime(now)) - opened_at;
}

std::optional<IncidentSpan> IncidentTracker::Next(const Event& event) {
    std::optional<IncidentSpan> closed;
    if (Boundary(event.kind)) {
        if (open_) {
            open_->closed_at = event.at;
            closed = std::move(open_);
            open_.reset();
        }
        return closed;
    }
    if (Informational(event.kind)) {
        return closed;
    }
    if (bad(event.to) && !open_) {
        open_ = IncidentSpan{&event, std::nullopt, !monitor::Available(event.to)};
    }
    // Any pass through an unavailable health makes it an outage, and it stays one.
    if (open_ && !monitor::Available(event.to)) {
        open_->outage = true;
    }
    if (event.to == Health::kReceiving && open_) {
        open_->closed_at = event.at;
        closed = std::move(open_);
        open_.reset();
    }
    return closed;
}

bool Closes(const Event& event) {
    return Boundary(event.kind) ||
           (!Informational(event.kind) && event.to == monitor::Health::kReceiving);
}

IncidentDay SummarizeDay(const std::vector<Event>& events) {
    IncidentDay day;
    IncidentTracker tracker;
    for (const Event& event : events) {
        const bool before_close = !day.first_close;
        if (before_close && Closes(event)) {
            day.first_close = event.at;
        } else if (before_close && !Boundary(event.kind) && !Informational(event.kind) &&
                   !monitor::Available(event.to)) {
            day.unavailable = true;
        }
        const std::optional<IncidentSpan> closed = tracker.Next(event);
        if (!closed) {
            continue;
        }
        if (before_close) {
            day.first = *closed->opening;
            day.first_outage = closed->outage;
            continue;
        }
        const std::string& category = closed->opening->category;
        auto sum =
            std::find_if(day.closed.begin(), day.closed.end(),
                         [&](const IncidentDay::Closed& c) { return c.category == category; });
        if (sum == day.closed.end()) {
            sum = day.closed.insert(day.closed.end(), IncidentDay::Closed{category});
        }
        ++sum->count;
        sum->time += *closed->closed_at - closed->opening->at;
    }
    if (const auto& open = tracker.Current()) {
        if (day.first_close) {
            day.last = *open->opening;
            day.last_outage = open->outage;
        } else {
            day.first = *open->opening;
            day.first_outage = open->outage;
        }
    }
    return day;
}

Incident IncidentOf(const IncidentSpan& span) {
    const Event& opening = *span.opening;
    Incident incident;
    incident.source_id = opening.source_id;
    incident.name = opening.name;
    incident.cause = opening.to;
    incident.cause_name = std::string(monitor::Name(opening.to));
    incident.detail = opening.detail;
    incident.category = opening.category;
    incident.opened_at = opening.at;
    incident.closed_at = span.closed_at;
    incident.outage = span.outage;
    return incident;
}

std::vector<Incident> DeriveIncidents(const std::vector<Event>& events) {
    // One stable sort by (source, time) groups the streams and keeps events with equal times in
    // the order they were passed.
    std::vector<const Event*> ordered;
    ordered.reserve(events.size());
    for (const Event& event : events) {
        ordered.push_back(&event);
    }
    std::stable_sort(ordered.begin(), ordered.end(), [](const Event* a, const Event* b) {
        if (a->source_id != b->source_id) {
            return a->source_id < b->source_id;
        }
        return a->at < b->at;
    });

    std::vector<Incident> incidents;
    IncidentTracker tracker;
    for (std::size_t index = 0; index < ordered.size(); ++index) {
        const Event& event = *ordered[index];
        // A stream whose events end with trouble keeps its incident open.
        if (index > 0 && ordered[index - 1]->source_id != event.source_id) {
            if (tracker.Current()) {
                incidents.push_back(IncidentOf(*tracker.Current()));
            }
            tracker = IncidentTracker();
        }
        if (auto closed = tracker.Next(event)) {
            incidents.push_back(IncidentOf(*closed));
        }
    }
    if (tracker.Current()) {
        incidents.push_back(IncidentOf(*tracker.Current()));
    }

    std::stable_sort(incidents.begin(), incidents.end(), [](const Incident& a, const Incident& b) {
        return a.opened_at > b.opened_at;
    });
    return incidents;
}

void WriteJson(platform::JsonWriter& writer, const Incident& incident) {
    writer.BeginObject();
    writer.Key("id").Int(incident.id);
    writer.Key("source").String(incident.source_id);
    if (!incident.name.empty()) {
        writer.Key("name").String(incident.name);
    }
    writer.Key("cause").String(incident.cause_name);
    if (!incident.detail.empty()) {
        writer.Key("detail").String(incident.detail);
    }
    if (!incident.category.empty()) {
        writer.Key("category").String(incident.category);
    }
    writer.Key("opened_at").String(platform::FormatRFC3339(incident.opened_at));
    if (incident.closed_at) {
        writer.Key("closed_at").String(platform::FormatRFC3339(*incident.closed_at));
    }
    writer.Key("outage").Bool(incident.outage);
    writer.EndObject();
}

}  // namespace telvora::event
