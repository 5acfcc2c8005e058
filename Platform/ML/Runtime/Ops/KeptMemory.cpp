#include "Platform/ML/Runtime/Ops/KeptMemory.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace platform::runtime {

namespace {

// A model going away waits for a release under way, so none is called on a model being destroyed.
// Both outlive every model, those that statics hold included: never destroyed.
std::mutex& registryMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::vector<KeptMemory*>& registry() {
    static auto* kept = new std::vector<KeptMemory*>;
    return *kept;
}

}  // namespace

KeptMemory::KeptMemory(KeptKind kind, std::function<void()> release, std::function<size_t()> bytes)
    : kind_(kind), release_(std::move(release)), bytes_(std::move(bytes)) {
    std::lock_guard lock(registryMutex());
    registry().push_back(this);
}

KeptMemory::~KeptMemory() {
    std::lock_guard lock(registryMutex());
    auto& all = registry();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

void KeptMemory::release(KeptKind kind) {
    std::lock_guard lock(registryMutex());
    for (KeptMemory* kept : registry())
        if (kept->kind_ == kind) kept->release_();
}

size_t KeptMemory::bytes(KeptKind kind) {
    std::lock_guard lock(registryMutex());
    size_t n = 0;
    for (KeptMemory* kept : registry())
        if (kept->kind_ == kind) n += kept->bytes_();
    return n;
}

}  // namespace platform::runtime
