#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::runtime {

// Sets of float buffers kept between predictions of one model: large activations would
// otherwise come from fresh pages on every call, and faulting them in costs more than the
// layers that fill them. Concurrent predictions each lease their own set.
class BufferPool {
public:
    using Set = std::vector<std::vector<float>>;

    class Lease {
    public:
        Lease(BufferPool& pool, std::unique_ptr<Set> set) : pool_(pool), set_(std::move(set)) {}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease() { pool_.giveBack(std::move(set_)); }

        // Buffer i with at least n elements (contents unspecified).
        float* get(size_t i, size_t n) {
            if (set_->size() <= i) set_->resize(i + 1);
            auto& b = (*set_)[i];
            if (b.size() < n) {
                // Exactly n, the old block freed first: growing in place would copy contents
                // nobody reads and could take twice the old size.
                std::vector<float>().swap(b);
                b.resize(n);
            }
            return b.data();
        }

    private:
        BufferPool& pool_;
        std::unique_ptr<Set> set_;
    };

    Lease lease() {
        std::unique_ptr<Set> set;
        {
            std::lock_guard lock(mutex_);
            if (!free_.empty()) {
                set = std::move(free_.back());
                free_.pop_back();
            }
        }
        if (!set) set = std::make_unique<Set>();
        return Lease(*this, std::move(set));
    }

    // Frees the sets no prediction holds; leased ones come back as usual.
    void clear() {
        std::vector<std::unique_ptr<Set>> gone;
        std::lock_guard lock(mutex_);
        gone.swap(free_);
    }

    // Bytes of the sets no prediction holds.
    size_t keptBytes() {
        std::lock_guard lock(mutex_);
        size_t n = 0;
        for (const auto& set : free_)
            for (const auto& b : *set) n += b.capacity() * sizeof(float);
        return n;
    }

private:
    void giveBack(std::unique_ptr<Set> set) {
        std::lock_guard lock(mutex_);
        free_.push_back(std::move(set));
    }

    std::mutex mutex_;
    std::vector<std::unique_ptr<Set>> free_;
};

}  // namespace platform::runtime
