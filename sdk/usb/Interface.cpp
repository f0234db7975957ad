/*
 * Keeps the registry of subscriber queues that a transport's reader feeds, and the move-only
 * handles that subscribe to it. Interface owns the registry through a shared_ptr and gives each
 * handle a weak_ptr, so a handle that outlives its transport finds the registry gone and only
 * drops its queue. The reader calls the queue* methods, which fan out to every queue under one
 * mutex. The closed flag outlasts the queues so that a later subscriber starts closed, and the
 * atomic empty flag lets the reader skip the lock while nobody listens.
 */
#include "sdk/usb/Interface.h"

namespace Tabrix::Kiv {

std::shared_ptr<ReportQueue> InterfaceImpl::subscribe(std::size_t capacity) {
    // The queue is made before the lock is taken, which keeps the allocation outside the locked
    // section.
    auto queue = std::make_shared<ReportQueue>(capacity);
    const std::lock_guard lock(mutex_);
    // This is checked under the same lock that queueClose and queueOpen take, so a new queue
    // cannot miss a close or an open running at the same moment.
    if (closed_) {
        queue->close();
    }
    queues_.push_back(queue);
    empty_ = false;
    return queue;
}

std::shared_ptr<TimedReportQueue> InterfaceImpl::subscribeTimed(std::size_t capacity) {
    auto queue = std::make_shared<TimedReportQueue>(capacity);
    const std::lock_guard lock(mutex_);
    if (closed_) {
        queue->close();
    }
    timedQueues_.push_back(queue);
    empty_ = false;
    return queue;
}

void InterfaceImpl::unsubscribe(const ReportQueue* queue) {
    const std::lock_guard lock(mutex_);
    // Queues are matched by address, and an unknown pointer removes nothing. empty_ is recomputed
    // from both lists, so a timed subscriber keeps reports flowing after the last plain one
    // leaves.
    queues_.remove_if([queue](const auto& subscribed) { return subscribed.get() == queue; });
    empty_ = queues_.empty() && timedQueues_.empty();
}

void InterfaceImpl::unsubscribe(const TimedReportQueue* queue) {
    const std::lock_guard lock(mutex_);
    timedQueues_.remove_if([queue](const auto& subscribed) { return subscribed.get() == queue; });
    empty_ = queues_.empty() && timedQueues_.empty();
}

template <typename Visit> void InterfaceImpl::forEachQueue(Visit&& visit) {
    // This is the unlocked fast path for a reader with no subscribers; empty_ is written only
    // under mutex_.
    if (empty_) {
        return;
    }
    // Registry before queue: each queue's own lock is taken inside `visit`.
    const std::lock_guard lock(mutex_);
    for (const auto& queue : queues_) {
        visit(*queue);
    }
    for (const auto& queue : timedQueues_) {
        visit(*queue);
    }
}

void InterfaceImpl::queueReport(const Report& report,
                                std::chrono::steady_clock::time_point arrival) {
    if (empty_) {
        return;
    }
    const std::lock_guard lock(mutex_);
    for (const auto& queue : queues_) {
        queue->push(report);
    }
    // The timed item is built only when some queue takes it, and once for all timed queues.
    if (!timedQueues_.empty()) {
        TimedReport timed{report, arrival};
        for (const auto& queue : timedQueues_) {
            queue->push(timed);
        }
        // The local item's bytes are wiped after every timed queue has been offered it, since they
        // may be decrypted pen data.
        timed.wipe();
    }
}

void InterfaceImpl::queueSetException(const std::exception_ptr& failure) {
    forEachQueue([&failure](auto& queue) { queue.set_exception(failure); });
}

void InterfaceImpl::queueClear() {
    forEachQueue([](auto& queue) { queue.clear(); });
}

void InterfaceImpl::queueInterrupt() {
    forEachQueue([](auto& queue) { queue.interrupt(); });
}

void InterfaceImpl::queueNotifyAll() {
    forEachQueue([](auto& queue) { queue.notify_all(); });
}

// Not through forEachQueue: the state must change even while nobody listens, for the queues
// subscribed later.
void InterfaceImpl::queueClose() {
    const std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& queue : queues_) {
        queue->close();
    }
    for (const auto& queue : timedQueues_) {
        queue->close();
    }
}

void InterfaceImpl::queueOpen() {
    const std::lock_guard lock(mutex_);
    // The flag is cleared even when no queue is registered, so later subscribers start open.
    closed_ = false;
    for (const auto& queue : queues_) {
        queue->open();
    }
    for (const auto& queue : timedQueues_) {
        queue->open();
    }
}

namespace {

// Leaves the registry, if it is still there; for both kinds of subscription.
template <typename Queue>
void leave(std::weak_ptr<InterfaceImpl>& registry, std::shared_ptr<Queue>& queue) noexcept {
    if (!queue) {
        return; // moved from
    }
    if (const auto held = registry.lock()) {
        try {
            held->unsubscribe(queue.get());
        } catch (...) {
            // Only a failing mutex could throw here; a destructor must not.
        }
    }
    // Both are reset, so a second call, such as the destructor after a move-assignment, stops at
    // the null check. The queue share is dropped even when the registry is already gone.
    registry.reset();
    queue.reset();
}

} // namespace

InterfaceQueue::InterfaceQueue(std::weak_ptr<InterfaceImpl> registry,
                               std::shared_ptr<ReportQueue> queue)
    : registry_(std::move(registry)), queue_(std::move(queue)) {}

InterfaceQueue& InterfaceQueue::operator=(InterfaceQueue&& other) noexcept {
    if (this != &other) {
        // The old subscription leaves the registry before this handle takes over `other`'s. The
        // moved-from `other` holds a null queue, so its own destructor does nothing.
        unsubscribe();
        registry_ = std::move(other.registry_);
        queue_ = std::move(other.queue_);
    }
    return *this;
}

InterfaceQueue::~InterfaceQueue() {
    unsubscribe();
}

void InterfaceQueue::unsubscribe() noexcept {
    leave(registry_, queue_);
}

TimedInterfaceQueue::TimedInterfaceQueue(std::weak_ptr<InterfaceImpl> registry,
                                         std::shared_ptr<TimedReportQueue> queue)
    : registry_(std::move(registry)), queue_(std::move(queue)) {}

TimedInterfaceQueue& TimedInterfaceQueue::operator=(TimedInterfaceQueue&& other) noexcept {
    if (this != &other) {
        unsubscribe();
        registry_ = std::move(other.registry_);
        queue_ = std::move(other.queue_);
    }
    return *this;
}

TimedInterfaceQueue::~TimedInterfaceQueue() {
    unsubscribe();
}

void TimedInterfaceQueue::unsubscribe() noexcept {
    leave(registry_, queue_);
}

Interface::Interface() : impl(std::make_shared<InterfaceImpl>()) {}

Interface::~Interface() {
    try {
        // Closing wakes every waiter. Handles keep their queues, so reports still queued can be
        // popped after the transport is gone.
        impl->queueClose();
    } catch (...) {
        // Only a failing mutex could throw here; a destructor must not.
    }
}

bool Interface::getReportCountLengths(ReportLengths&) {
    return false;
}

InterfaceQueue Interface::interfaceQueue(std::size_t capacity) {
    // impl converts to the handle's weak_ptr, so the handle never keeps the registry alive.
    return InterfaceQueue(impl, impl->subscribe(capacity));
}

TimedInterfaceQueue Interface::timedInterfaceQueue(std::size_t capacity) {
    return TimedInterfaceQueue(impl, impl->subscribeTimed(capacity));
}

} // namespace Tabrix::Kiv
