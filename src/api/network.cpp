// api/network.cpp: the library's network, a thin layer over the router
// (src/net) that forwards its events and turns its failures into Errors.

#include <new>
#include <stdexcept>

#include "api/impl.hpp"
#include "mem/budget.hpp"
#include "net/network.hpp"
#include "vmnet/vmnet.hpp"

static_assert(vmnet::machines == ::Network::machines);
static_assert(vmnet::monitor == ::Network::monitor);

namespace vmnet {

namespace {

// Hands the router's events on to a public observer, one call for one.
class Forwarder final : public ::Observer {
public:
    explicit Forwarder(vmnet::Observer& to) : to_(to) {}

    void booted() override { to_.booted(); }
    void idleTurn(std::uint64_t turn, int k) override { to_.idleTurn(turn, k); }
    void packet(std::uint64_t turn, int from, int to, Word x, Word y) override { to_.packet(turn, from, to, x, y); }
    void monitorPacket(std::uint64_t turn, int from, Word x, Word y, bool printed) override {
        to_.monitorPacket(turn, from, x, y, printed);
    }
    void wakeUp(std::uint64_t turn, Word x, Word y) override { to_.wakeUp(turn, x, y); }
    void finalAnswer(std::uint64_t turn, Word y) override { to_.finalAnswer(turn, y); }

private:
    vmnet::Observer& to_;
};

Engine::Options engineOptions(const Options& options) {
    Engine::Options engine;
    if (options.workers) engine.workers = *options.workers < 0 ? 0 : *options.workers;
    engine.compiled = options.compiled;
    engine.portsAhead = options.portsAhead;
    return engine;
}

}  // namespace

struct Network::Impl {
    Impl(std::shared_ptr<const Image::Impl> held, LineHandler onLine, const Options& options)
        : image(std::move(held)), network(image->image, std::move(onLine), engineOptions(options)) {
        network.skipQuiet(options.skipQuiet);
    }

    enum class State { fresh, booted, ended };

    std::shared_ptr<const Image::Impl> image;  // the router reads it as long as it lives
    std::optional<Forwarder> forwarder;
    State state = State::fresh;
    ::Network network;  // last: it goes first, while the image and the forwarder live
};

Network::Network(const Image& image, LineHandler onLine, Options options) try
    : impl_(std::make_unique<Impl>(image.impl_, std::move(onLine), options)) {
} catch (const std::bad_alloc&) {
    throw Error(Error::Kind::memory, "out of memory while routing");
}

Network::~Network() = default;

void Network::observe(Observer& observer) {
    if (impl_->state != Impl::State::fresh) throw std::logic_error("vmnet::Network::observe after run");
    impl_->network.observe(&impl_->forwarder.emplace(observer));
}

Word Network::run() { return *run(~std::uint64_t(0)); }

std::optional<Word> Network::run(std::uint64_t turnLimit) {
    if (impl_->state == Impl::State::ended) throw std::logic_error("vmnet::Network::run after the network ended");
    try {
        if (impl_->state == Impl::State::fresh) {
            impl_->state = Impl::State::ended;  // until boot returns
            impl_->network.boot();
            impl_->state = Impl::State::booted;
        }
        impl_->state = Impl::State::ended;  // unless the run stops at the limit
        const std::optional<Word> answer = impl_->network.route(turnLimit);
        if (!answer) impl_->state = Impl::State::booted;
        return answer;
    } catch (const NetworkError& e) {
        throw Error(Error::Kind::network, e.what());
    } catch (const std::bad_alloc&) {  // machines report their own; this is the router's
        throw Error(Error::Kind::memory, "out of memory while routing");
    }
}

std::uint64_t Network::turns() const noexcept { return impl_->network.turns(); }

void limitMemoryToSystem() { budget::limit(budget::ofSystem()); }

}  // namespace vmnet
