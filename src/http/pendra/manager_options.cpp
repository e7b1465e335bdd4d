#include "http/pendra/manager_options.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace Pendra {
namespace {

// The record's first version: size, flags and the configuration.
constexpr uint32_t kFirstOptionsBytes = offsetof(PNManagerOptions, config) + sizeof(PNManagerConfig);
constexpr uint32_t kKnownFlags = PN_MANAGER_STORE_ONLY | PN_MANAGER_RETRY_JITTER | PN_MANAGER_QUEUES_SKIP |
                                 PN_MANAGER_TRUST_FOLDER | PN_MANAGER_FAST_DELETE | PN_MANAGER_CREATE_WAL;

}  // namespace

std::optional<PNManagerOptions> ReadManagerOptions(const PNManagerOptions& record) noexcept {
    const uint32_t size = record.size;
    if (size < kFirstOptionsBytes || size > kMostOptionsBytes) return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // For a size up to sizeof(PNManagerOptions) both ends of this range coincide, so a shorter
    // record has no tail to test.
    if (std::any_of(bytes + std::min<size_t>(size, sizeof(PNManagerOptions)), bytes + size,
                    [](unsigned char byte) { return byte != 0; })) {
        return std::nullopt;
    }
    PNManagerOptions options{};
    std::memcpy(&options, &record, std::min<size_t>(size, sizeof options));
    options.size = sizeof options;
    // Tested on the copy, after the size checks have shown that the flags were really given.
    if ((options.flags & ~kKnownFlags) != 0) return std::nullopt;
    return options;
}

}  // namespace Pendra
