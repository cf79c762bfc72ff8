#include "internal/event/window.h"

#include <algorithm>

namespace telvora::event {

std::vector<Window> Complement(platform::Time from,
                               platform::Time to,
                               const std::vector<Window>& windows) {
    std::vector<Window> sorted = windows;
    std::sort(sorted.begin(), sorted.end(),
              [](const Window& a, const Window& b) { return a.from < b.from; });

    std::vector<Window> gaps;
    platform::Time cursor = from;
    for (const Window& window : sorted) {
        // An inverted window covers nothing; taking it would move the cursor backwards and
        // make later gaps overlap, counting the same time twice.
        if (window.to < window.from) {
            continue;
        }
        if (window.to <= cursor || window.from >= to) {
            continue;
        }
        if (window.from > cursor) {
            gaps.push_back({cursor, window.from});
        }
        cursor = window.to;
    }
    if (to > cursor) {
        gaps.push_back({cursor, to});
    }
    return gaps;
}

}  // namespace telvora::event
