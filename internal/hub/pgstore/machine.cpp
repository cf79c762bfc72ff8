/*
 * Decides by id first, then by exact string comparison of addresses, with no state or I/O.
 */
#include "internal/hub/pgstore/machine.h"

#include <algorithm>

namespace telvora::pgstore {

bool MachineMatches(std::string_view bound_id,
                    const std::vector<std::string>& bound_macs,
                    const event::Machine& reported) {
    // Without the empty check, an unset binding would match a report whose id is also empty.
    if (bound_id.empty() || bound_id != reported.id) {
        return false;
    }
    // With either list empty there is nothing to compare, so the id alone decides.
    if (bound_macs.empty() || reported.macs.empty()) {
        return true;
    }
    // Bound {a, b} against reported {b, c} matches on b; spelling and letter case must agree.
    return std::any_of(reported.macs.begin(), reported.macs.end(), [&](const std::string& mac) {
        return std::find(bound_macs.begin(), bound_macs.end(), mac) != bound_macs.end();
    });
}

}  // namespace telvora::pgstore
