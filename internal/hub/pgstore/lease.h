// The leadership lease as the store keeps it: who holds it, in which term, for how much longer.
#pragma once

#include <cstdint>
#include <string>

#include "internal/platform/times.h"

namespace telvora::pgstore {

struct LeaseState {
    std::string holder;
    std::int64_t term = 0;
    // Until the lease runs out on the database's clock; zero or negative when it has.
    platform::Duration left{};
};

}  // namespace telvora::pgstore
