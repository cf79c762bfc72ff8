// Whether a report comes from the machine an agent's token is bound to. A pure predicate, kept in
// the store because the binding transaction decides with it; depends on the wire records only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/event/wire.h"

namespace telvora::pgstore {

// True when bound_id is non-empty and equal to the reported id and, when both address lists are
// non-empty, at least one reported address is among the bound ones. A machine whose network
// interfaces change keeps its binding as long as one address is shared.
bool MachineMatches(std::string_view bound_id,
                    const std::vector<std::string>& bound_macs,
                    const event::Machine& reported);

}  // namespace telvora::pgstore
