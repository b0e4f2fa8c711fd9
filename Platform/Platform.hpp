#pragma once
#include <atomic>

namespace vornell {

// The process-wide registry of platform facilities. Each facility is an interface type `I` with a
// `static I& live()` that returns the real backend; a test replaces it for its scope with an
// `Platform::Override<I>`. Production code only ever asks `Platform::get<I>()`.
// `get` is safe from any thread; an `Override` is made and ended on the thread that owns the scope,
// while no other thread uses the facility it replaces.
class Platform {
public:
    template <class I>
    static I& get() {
        if (I* substitute = slot<I>.load(std::memory_order_acquire)) {
            return *substitute;
        }
        return I::live();
    }

    template <class I>
    class Override {
    public:
        explicit Override(I& substitute) : previous_(slot<I>.exchange(&substitute, std::memory_order_acq_rel)) {}
        ~Override() { slot<I>.store(previous_, std::memory_order_release); }
        Override(const Override&) = delete;
        Override& operator=(const Override&) = delete;

    private:
        I* previous_;
    };

private:
    template <class I>
    static inline std::atomic<I*> slot{nullptr};
};

}  // namespace vornell
