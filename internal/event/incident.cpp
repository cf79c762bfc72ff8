#include "internal/event/incident.h"

#include <algorithm>

namespace telvora::event {
namespace {

using monitor::Health;

bool bad(Health health) {
    return health == Health::kStalled || health == Health::kDegraded || health == Health::kDown;
}

Incident openIncident(const Event& event) {
    Incident incident;
    incident.source_id = event.source_id;
    incident.name = event.name;
    incident.cause = event.to;
    incident.cause_name = std::string(monitor::Name(event.to));
    incident.detail = event.detail;
    incident.category = event.category;
    incident.opened_at = event.at;
    incident.outage = !monitor::Available(event.to);
    return incident;
}

}  // namespace

platform::Duration Incident::Duration(platform::Time now) const {
    return closed_at.value_or(platform::WideTime(now)) - opened_at;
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
    std::optional<Incident> open;
    const auto close = [&](platform::WideTime at) {
        if (open) {
            open->closed_at = at;
            incidents.push_back(std::move(*open));
            open.reset();
        }
    };
    for (std::size_t index = 0; index < ordered.size(); ++index) {
        const Event& event = *ordered[index];
        // A stream whose events end with trouble keeps its incident open.
        if (index > 0 && ordered[index - 1]->source_id != event.source_id && open) {
            incidents.push_back(std::move(*open));
            open.reset();
        }
        if (Boundary(event.kind)) {
            close(event.at);
            continue;
        }
        if (Informational(event.kind)) {
            continue;
        }
        if (bad(event.to) && !open) {
            open = openIncident(event);
        }
        // Any pass through an unavailable health makes it an outage, and it stays one.
        if (open && !monitor::Available(event.to)) {
            open->outage = true;
        }
        if (event.to == Health::kReceiving) {
            close(event.at);
        }
    }
    if (open) {
        incidents.push_back(std::move(*open));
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
